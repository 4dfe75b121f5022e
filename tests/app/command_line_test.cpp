// Runs the real program with command lines and checks exit codes, streams and written files.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "../core/temporary_folder.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "local_process.hpp"
#include "receiver/settings.hpp"

namespace tarnwick {
namespace {

struct Outcome {
    int exit_code;
    std::string out;
    std::string err;
};

class ProgramTest : public ::testing::Test {
protected:
    Outcome run(const std::string& arguments) {
        const auto out = folder.path() / "stdout.txt";
        const auto err = folder.path() / "stderr.txt";
        const std::string command = "HOME='" + path_text(folder.path()) + "' '" TARNWICK_PROGRAM "' " +
                                    arguments + " >'" + path_text(out) + "' 2>'" + path_text(err) + "'";
        const int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out, 1 << 20),
                read_file(err, 1 << 20)};
    }

    TemporaryFolder folder;
};

TEST_F(ProgramTest, HelpListsEveryOptionAndExitsZero) {
    const Outcome outcome = run("--help");
    EXPECT_EQ(outcome.exit_code, 0);
    for (const char* text : {"Tarnwick", "--config", "静默采集上传一次，然后退出", "导出当前项目",
                             "虚拟数据与本机接收端演示", "运行低占用托盘后台", "运行指定本机演示接收端",
                             "本机演示端口", "生成虚拟数据界面预览后退出（发布验证）"}) {
        EXPECT_NE(outcome.out.find(text), std::string::npos) << text;
    }
}

TEST_F(ProgramTest, BadCommandLinesPrintUsageAndExitTwo) {
    for (const char* arguments :
         {"--bogus", "--config", "--serve-port abc", "--serve-port 1.5", "-r", "extra"}) {
        const Outcome outcome = run(arguments);
        EXPECT_EQ(outcome.exit_code, 2) << arguments;
        EXPECT_TRUE(outcome.out.empty()) << arguments;
        EXPECT_NE(outcome.err.find("Usage"), std::string::npos) << arguments;
    }
}

TEST_F(ProgramTest, RunWithMissingConfigurationWritesLastErrorBesideIt) {
    const auto config = folder.path() / "missing" / "dir" / "config.json";
    const Outcome outcome = run("--run --config '" + path_text(config) + "'");
    EXPECT_EQ(outcome.exit_code, 1);
    const std::string written = read_file(config.parent_path() / "last-error.json", 4096);
    const Json error = parse_json(written);
    EXPECT_EQ(error["status"], "error");
    EXPECT_EQ(error["error"], "FileNotFoundError：请检查目录权限、网络或磁盘空间");
    EXPECT_EQ(written, to_indented(error));
    EXPECT_EQ(outcome.err, error["error"].get<std::string>() + "\n");
}

TEST_F(ProgramTest, ConfigurationThatIsNotJsonIsReportedWithTheReadersMessage) {
    const auto config = folder.path() / "config.json";
    atomic_write(config, "{not json");
    const Outcome outcome = run("--export --config '" + path_text(config) + "'");
    EXPECT_EQ(outcome.exit_code, 1);
    const Json error = parse_json(read_file(folder.path() / "last-error.json", 4096));
    EXPECT_NE(error["error"].get<std::string>().find("parse error"), std::string::npos);
}

TEST_F(ProgramTest, PausedRunWritesItsSingleLineResultAndExitsZero) {
    const auto config = folder.path() / "config.json";
    const auto data = folder.path() / "data";
    atomic_write(config, canonical(Json{{"data_dir", path_text(data)}, {"enabled", false}}));
    const Outcome outcome = run("--run --config '" + path_text(config) + "'");
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    const std::string written = read_file(data / "last-run.json", 4096);
    const Json result = parse_json(written);
    EXPECT_EQ(result["status"], "paused");
    EXPECT_EQ(written, to_line(result));
    EXPECT_EQ(outcome.out, written + "\n");
}

TEST_F(ProgramTest, ExportPrintsTheArchivePathAndWritesNoRunResult) {
    const auto config = folder.path() / "config.json";
    const auto data = folder.path() / "data";
    atomic_write(config,
                 canonical(Json{{"participant_id", "P001"},
                                {"device_id", "d"},
                                {"data_dir", path_text(data)},
                                {"project", {{"id", "p"}, {"name", "项目"}, {"roots", Json::array()}}}}));
    const Outcome outcome = run("--export --config '" + path_text(config) + "'");
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    const Json printed = parse_json(outcome.out);
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_TRUE(std::filesystem::is_regular_file(path_from_text(printed["zip"].get<std::string>())));
    EXPECT_EQ(outcome.out, to_line(printed) + "\n");
    EXPECT_FALSE(std::filesystem::exists(data / "last-run.json"));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "last-error.json"));
}

TEST_F(ProgramTest, ServeLocalWinsOverEveryOtherModeAndServesTheFolder) {
    const auto server_folder = folder.path() / "server";
    receiver::initialize(server_folder, "P001");
    const int port = testing::free_port();
    {
        const testing::ChildProcess server({TARNWICK_PROGRAM, "--run", "--agent", "--serve-local",
                                            path_text(server_folder), "--serve-port", std::to_string(port)});
        ASSERT_TRUE(testing::wait_for_health(port));
        const std::string answer = testing::http_get_raw(port, "/health");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
        EXPECT_TRUE(answer.ends_with(R"({"status": "ok", "schema": "tarnwick-chat/v1"})")) << answer;
    }
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "last-error.json"));
}

TEST_F(ProgramTest, ServeLocalOnAnUninitialisedFolderFails) {
    const Outcome outcome = run("--serve-local '" + path_text(folder.path() / "empty") + "' --serve-port 0");
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(outcome.err, "请先初始化接收端\n");
}

}  // namespace
}  // namespace tarnwick
