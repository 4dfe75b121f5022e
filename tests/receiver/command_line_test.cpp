// The tarnwick-receiver program: init, add-client, create-admin and run, started as a real process.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "receiver/accounts.hpp"
#include "receiver/settings.hpp"
#include "support.hpp"

// Passed to posix_spawn so the spawned receiver inherits the test process's own environment.
extern char** environ;

namespace tarnwick::receiver {
namespace {

// Result of one program run: exit_code is -1 when the process did not exit normally, and out and
// err hold whatever it wrote to standard output and standard error.
struct Outcome {
    int exit_code;
    std::string out;
    std::string err;
};

// Each test gets a fresh TemporaryFolder. The receiver's data goes under its "data" subfolder,
// while the stdin, stdout and stderr files sit beside it.
class ReceiverProgramTest : public ::testing::Test {
protected:
    // Runs the program with input as its standard input.
    Outcome run(const std::string& arguments, const std::string& input = "") {
        // The three capture files are reused by every call in a test. The shell's ">" redirection
        // truncates them, so each Outcome holds only that run's output.
        const auto in = folder.path() / "stdin.txt";
        const auto out = folder.path() / "stdout.txt";
        const auto err = folder.path() / "stderr.txt";
        atomic_write(in, input);
        // TARNWICK_RECEIVER is a string literal joined to "'" at compile time. The arguments are
        // pasted in unquoted, so callers quote their own values for the shell, as data_dir and the
        // "'a b'" and "'P 001'" cases do.
        const std::string command = "'" TARNWICK_RECEIVER "' " + arguments + " <'" + path_text(in) + "' >'" +
                                    path_text(out) + "' 2>'" + path_text(err) + "'";
        // std::system returns a wait status. A run ended by a signal becomes -1 here, and each
        // output is read up to 1 << 20 = 1048576 bytes.
        const int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out, 1 << 20),
                read_file(err, 1 << 20)};
    }

    // The directory need not exist yet; init is the command expected to create
    // server-settings.json inside it.
    std::string data_dir() const { return "--data-dir '" + path_text(folder.path() / "data") + "'"; }

    TemporaryFolder folder;
};

// A first init succeeds with the chosen participant; a second init on the same directory exits 1
// and must leave the settings file byte for byte unchanged.
TEST_F(ReceiverProgramTest, InitPrintsTheTokensOnceAndRefusesASecondTime) {
    const Outcome first = run("init " + data_dir() + " --participant P042");
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const Json result = parse_json(first.out);
    // Comparing the raw output with its own indented re-serialisation fixes the exact layout and
    // the single trailing newline.
    EXPECT_EQ(first.out, to_indented(result) + "\n");
    EXPECT_EQ(result["participant_id"], "P042");
    const std::string settings = read_file(folder.path() / "data" / "server-settings.json", 1 << 20);

    const Outcome second = run("init " + data_dir());
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.err, "接收端已初始化；请使用 add-client 添加参与者\n");
    EXPECT_EQ(read_file(folder.path() / "data" / "server-settings.json", 1 << 20), settings);
}

// The password comes from standard input. The prompt goes to standard error and the public account
// view goes to standard output as one JSON line.
TEST_F(ReceiverProgramTest, CreateAdminReadsThePasswordAndPrintsThePublicView) {
    const Outcome uninitialised = run("create-admin " + data_dir(), "a long password\n");
    EXPECT_EQ(uninitialised.exit_code, 1);
    EXPECT_EQ(uninitialised.err, "请先初始化接收端\n");

    ASSERT_EQ(run("init " + data_dir()).exit_code, 0);
    // The password is sent with a CRLF ending, but logging in with the bare text succeeds below,
    // so both the CR and the LF are stripped before hashing.
    const Outcome created = run("create-admin " + data_dir(), "a long password\r\n");
    ASSERT_EQ(created.exit_code, 0) << created.err;
    EXPECT_EQ(created.err, "管理员密码（至少 10 位）: ");
    const Json view = parse_json(created.out);
    EXPECT_EQ(created.out, to_line(view) + "\n");
    EXPECT_EQ(view["username"], "admin");
    EXPECT_EQ(view["role"], "admin");
    EXPECT_EQ(view["enabled"], 1);
    EXPECT_FALSE(view.contains("password"));

    const Accounts accounts(folder.path() / "data");
    // Logging in as "ADMIN" finds the account created as "admin", so username lookup here ignores
    // case.
    EXPECT_EQ(accounts.login("ADMIN", "a long password").status, 200);

    // Input with no trailing newline at all is also accepted as a complete password.
    const Outcome named = run("create-admin " + data_dir() + " --username root.2", "another password");
    ASSERT_EQ(named.exit_code, 0) << named.err;
    EXPECT_EQ(parse_json(named.out)["username"], "root.2");

    struct Case {
        std::string arguments;
        std::string input;
        std::string message;
    };
    // Empty cases use the default username "admin", which already exists by now; that gives the
    // third row. Every refusal still prints the prompt first, then the message on stderr, with
    // nothing on stdout.
    const Case refusals[] = {
        {"", "short\n", "密码需为 10–256 个字符"},
        {"", "", "密码需为 10–256 个字符"},
        {"", "a long password\n", "账号已存在"},
        {" --username 'a b'", "a long password\n", "账号需为 3–64 位字母、数字、点、下划线或短横线"},
    };
    for (const Case& c : refusals) {
        const Outcome refused = run("create-admin " + data_dir() + c.arguments, c.input);
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, "管理员密码（至少 10 位）: " + c.message + "\n");
    }
}

// Without --participant, add-client assigns P001; an id containing a space is refused with exit
// code 1.
TEST_F(ReceiverProgramTest, AddClientDefaultsToP001AndChecksTheId) {
    ASSERT_EQ(run("init " + data_dir()).exit_code, 0);
    const Outcome added = run("add-client " + data_dir());
    ASSERT_EQ(added.exit_code, 0) << added.err;
    EXPECT_EQ(parse_json(added.out)["participant_id"], "P001");

    const Outcome refused = run("add-client " + data_dir() + " --participant 'P 001'");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "参与者编号格式无效\n");
}

TEST_F(ReceiverProgramTest, BadCommandLinesAndUninitialisedDirectories) {
    // Each of these is a malformed command line: no command, no data directory, an unknown
    // command, or a non-numeric port. All exit 2 with usage text on stderr, unlike the exit 1 used
    // for refusals on valid commands.
    for (const std::string& arguments : std::vector<std::string>{
             "", "init", "create-admin", "bogus " + data_dir(), "run " + data_dir() + " --port x"}) {
        const Outcome outcome = run(arguments);
        EXPECT_EQ(outcome.exit_code, 2) << arguments;
        EXPECT_NE(outcome.err.find("Usage"), std::string::npos) << arguments;
    }
    const Outcome help = run("--help");
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("Tarnwick接收端"), std::string::npos);

    // The command line here is valid, so an uninitialised directory gives exit 1 and a plain
    // message rather than usage text.
    const Outcome not_ready = run("run " + data_dir() + " --port 0");
    EXPECT_EQ(not_ready.exit_code, 1);
    EXPECT_EQ(not_ready.err, "请先初始化接收端\n");
}

// posix_spawn is used instead of run() so the test holds the child's pid to signal it and can read
// its stdout while it is still serving.
TEST_F(ReceiverProgramTest, RunServesUntilStopped) {
    ASSERT_EQ(run("init " + data_dir()).exit_code, 0);
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, stdout becomes the pipe's write end and the inherited read end is closed, so
    // only the parent reads.
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    const std::string directory = path_text(folder.path() / "data");
    std::vector<std::string> arguments = {TARNWICK_RECEIVER, "run", "--data-dir", directory, "--port", "0"};
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, TARNWICK_RECEIVER, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end so that read() reports end of file if the child dies before
    // printing a newline, instead of blocking forever.
    close(pipe_ends[1]);

    // The line comes at once, flushed, with the port actually bound.
    std::string line;
    char c = 0;
    // Reads one byte at a time up to the first newline; it also stops on end of file or a read
    // error, leaving a partial line for the regex to reject.
    while (read(pipe_ends[0], &c, 1) == 1 && c != '\n') {
        line += c;
    }
    close(pipe_ends[0]);
    std::smatch match;
    // Port 0 lets the system pick a free port, so the number is taken from the printed line and
    // proves the socket was already bound when it was written.
    ASSERT_TRUE(std::regex_match(line, match, std::regex(R"(Receiver listening on 127\.0\.0\.1:(\d+))")))
        << line;
    const auto answer = testing::http_get("http://127.0.0.1:" + match[1].str() + "/health");
    EXPECT_EQ(answer.status, 200);

    // After SIGTERM the child is expected to end by the signal itself, not through a normal exit.
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
}

}  // namespace
}  // namespace tarnwick::receiver
