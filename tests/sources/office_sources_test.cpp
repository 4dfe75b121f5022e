// WorkBuddy and Qwen Work stores built by the tests as real SQLite files and transcripts.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#endif

#include <atomic>
#include <fstream>
#include <map>
#include <system_error>
#include <thread>

#include "../core/temporary_folder.hpp"
#include "core/crypto.hpp"
#include "core/digest.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/sqlite.hpp"
#include "sources/office_sources.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// SHA-256 of every file below a folder, to prove that reading changed nothing.
std::map<std::string, std::string> checksums(const std::filesystem::path& folder) {
    // Keyed by path text. Each file is read with a 16 MiB limit, and symlinks are skipped, so only
    // real files inside the folder count.
    std::map<std::string, std::string> sums;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && !entry.is_symlink()) {
            sums[path_text(entry.path())] = sha256_hex(read_file(entry.path(), 1 << 24));
        }
    }
    return sums;
}

#if defined(__linux__)
// Appends a line to a file exactly when someone next opens it: a write lease on the file makes that open
// wait until the lease is given up, and the lease is given up only after the append. A reader that looks
// at the file's state before opening it therefore always sees the file change under it.
class AppendWhenOpened {
public:
    // SIGIO is ignored before the lease is taken, and release restores the earlier handler. If
    // either the open or the lease fails, errno is saved before release can change it, and then it
    // is thrown as a system_error.
    AppendWhenOpened(const std::filesystem::path& path, std::string line) : line_(std::move(line)) {
        // The kernel announces the waiting opener with SIGIO, which would otherwise end the process.
        previous_ = std::signal(SIGIO, SIG_IGN);
        fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd_ < 0 || ::fcntl(fd_, F_SETLEASE, F_WRLCK) != 0) {
            const int error = errno;
            release();
            throw std::system_error(error, std::generic_category(), "cannot lease " + path_text(path));
        }
        // The holder thread starts only after the lease is in place, so it always polls a held
        // lease.
        holder_ = std::thread([this] { hold_until_opened(); });
    }
    // Setting stop_ first lets the holder leave its polling loop even if nobody opened the file.
    // The join comes before release because the thread still uses fd_.
    ~AppendWhenOpened() {
        stop_ = true;
        holder_.join();
        release();
    }
    AppendWhenOpened(const AppendWhenOpened&) = delete;
    AppendWhenOpened& operator=(const AppendWhenOpened&) = delete;

    bool appended() const { return appended_; }

private:
    // Polls every millisecond. When an opener arrives, F_GETLEASE no longer reads F_WRLCK, so the
    // loop exits, the line is appended, and the unlock then lets the waiting open finish.
    // appended_ is true only if the whole line was written in one write call.
    void hold_until_opened() {
        // While an opener waits, the lease reads as being broken.
        while (!stop_ && ::fcntl(fd_, F_GETLEASE) == F_WRLCK) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!stop_) {
            appended_ = ::write(fd_, line_.data(), line_.size()) == static_cast<ssize_t>(line_.size());
        }
        ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    }
    void release() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        std::signal(SIGIO, previous_);
    }

    // The bytes to append, written once when the file is opened.
    const std::string line_;
    int fd_ = -1;
    // The SIGIO handler that was in place before construction, restored by release.
    void (*previous_)(int) = SIG_DFL;
    std::atomic<bool> stop_{false};
    std::atomic<bool> appended_{false};
    std::thread holder_;
};
#endif

class OfficeTest : public ::testing::Test {
protected:
    // Both sources point inside the temporary folder, and neither store exists until a make_
    // helper creates it.
    void SetUp() override {
        config =
            Json{{"office_sources",
                  {{"workbuddy", path_text(folder.path() / "wb")}, {"qwen_work", path_text(qwen_path())}}}};
    }

    std::filesystem::path qwen_path() const { return folder.path() / "qwen" / "agents.db"; }

    // s1 has every field, s2 has mostly nulls and no transcript, s3 has a Windows path, and gone
    // carries a deleted_at value. The timestamps are milliseconds since the epoch.
    void make_workbuddy() {
        std::filesystem::create_directories(folder.path() / "wb" / "projects" / "p1");
        auto db = sqlite::Database::open_own(folder.path() / "wb" / "workbuddy.db", 1000ms);
        db.execute(
            "CREATE TABLE sessions (id TEXT, cwd TEXT, user_id TEXT, title TEXT, custom_title TEXT, "
            "created_at, "
            "updated_at, project_id TEXT, deleted_at);"
            "INSERT INTO sessions VALUES ('s1', '/work/app', 'u1', 'Auto', 'Mine', 1793606400000, "
            "1793606401234, "
            "'proj-a', NULL);"
            "INSERT INTO sessions VALUES ('s2', NULL, NULL, NULL, NULL, 1, 2, NULL, NULL);"
            "INSERT INTO sessions VALUES ('s3', 'C:\\work\\other', 'u1', 'T', NULL, 1, 2, 'proj-b', NULL);"
            "INSERT INTO sessions VALUES ('gone', '/x', 'u1', 'T', NULL, 1, 2, 'proj-a', 5);");
        // Switches to a rollback journal that is deleted after each transaction, so the folder
        // holds just the database file when checksums are taken.
        db.execute("PRAGMA journal_mode = DELETE");
        transcript(
            "p1", "s1",
            R"({"sessionId":"s1","type":"message","role":"user","id":"m1","content":"hello","timestamp":"2026-11-02T08:00:00"})"
            "\n"
            R"({"sessionId":"s1","type":"reasoning","role":"assistant","content":"thinking"})"
            "\n\n"
            R"({"sessionId":"s1","type":"function_call","role":"assistant","content":"call"})"
            "\r\n"
            R"({"sessionId":"s1","type":"message","role":"assistant","id":"m2","parentId":"m1","content":[{"type":"text","text":"draft"}],"timestamp":"2026-11-02T08:00:01Z"})"
            "\n"
            R"({"sessionId":"s1","type":"message","role":"assistant","id":"m3","content":[{"type":"tool_use","text":"x"}]})"
            "\n"
            R"({"sessionId":"s1","type":"message","role":"assistant","id":"m2","content":[{"type":"text","text":"fin"},{"type":"link","text":"al"}]})"
            "\n");
    }

    // Overwrites any earlier transcript with the same project folder and id.
    void transcript(const char* project_folder, const char* id, const std::string& content) {
        std::filesystem::create_directories(folder.path() / "wb" / "projects" / project_folder);
        std::ofstream(folder.path() / "wb" / "projects" / project_folder / (std::string(id) + ".jsonl"),
                      std::ios::binary)
            << content;
    }

    // Chat c1 has two sub-chats. sub2's only message has parts that are not JSON, and the chat
    // named orphan points at a project that does not exist.
    void make_qwen_work() {
        std::filesystem::create_directories(qwen_path().parent_path());
        auto db = sqlite::Database::open_own(qwen_path(), 1000ms);
        db.execute(
            "CREATE TABLE projects (id TEXT, name TEXT, path TEXT);"
            "CREATE TABLE local_projects (id TEXT, name TEXT, root_paths TEXT);"
            "CREATE TABLE chats (id TEXT, name TEXT, created_at, updated_at, project_id TEXT, "
            "local_project_id TEXT, "
            "deleted_at);"
            "CREATE TABLE sub_chats (id TEXT, chat_id TEXT, created_at);"
            "CREATE TABLE messages (id INTEGER, message_id TEXT, role TEXT, parts TEXT, metadata TEXT, "
            "sequence, "
            "created_at, sub_chat_id TEXT, chat_id TEXT);"
            "INSERT INTO projects VALUES ('p', 'Project P', '/srv/p');"
            "INSERT INTO chats VALUES ('c1', 'Chat one', 10, 20, 'p', NULL, NULL);"
            "INSERT INTO sub_chats VALUES ('sub1', 'c1', 1), ('sub2', 'c1', 2);"
            "INSERT INTO messages VALUES (1, 'q1', 'user', '[{\"type\":\"text\",\"text\":\"ask\"}]', '{}', "
            "1, "
            "1793606400000, 'sub1', 'c1');"
            "INSERT INTO messages VALUES (2, 'q2', 'assistant', '[{\"type\":\"tool-Thinking\",\"input\":{}},"
            "{\"type\":\"text\",\"text\":\"answer\"}]', '{\"modelId\":\"qwen-max\"}', 2, 1793606401234, "
            "'sub1', 'c1');"
            "INSERT INTO messages VALUES (3, 'q3', 'system', '[]', '{}', 3, 0, 'sub1', 'c1');"
            "INSERT INTO messages VALUES (4, 'q4', 'user', 'not json', '{}', 1, 0, 'sub2', 'c1');"
            "INSERT INTO chats VALUES ('orphan', 'No project', 1, 1, 'missing', NULL, NULL);"
            "INSERT INTO sub_chats VALUES ('sub3', 'orphan', 1);");
        db.execute("PRAGMA journal_mode = DELETE");
    }

    // Throws when the id is absent, which fails the calling test.
    const OfficeEntry& entry(const OfficeCatalog& found, const std::string& id) {
        for (const auto& e : found.entries) {
            if (e.conversation_id == id) {
                return e;
            }
        }
        throw std::runtime_error("no entry " + id);
    }

    // Returns empty text both for a snapshot and for an empty result; only CheckError is turned
    // into text, and any other exception propagates.
    std::string failure_of(const OfficeEntry& e) {
        try {
            read_entry(e);
            return "";
        } catch (const CheckError& error) {
            return error.what();
        }
    }

    TemporaryFolder folder;
    Json config;
};

TEST_F(OfficeTest, MissingStoresContributeNothing) {
    const OfficeCatalog found = catalog(config);
    EXPECT_TRUE(found.projects.empty());
    EXPECT_TRUE(found.entries.empty());
    EXPECT_TRUE(found.errors.empty());
    // An empty office_sources object likewise yields no entries.
    EXPECT_TRUE(catalog(Json{{"office_sources", Json::object()}}).entries.empty());
}

TEST_F(OfficeTest, WorkBuddySessionsBecomeProjectsAndSnapshots) {
    make_workbuddy();
    const auto before = checksums(folder.path());
    const OfficeCatalog found = catalog(config);
    ASSERT_TRUE(found.errors.empty()) << found.errors.dump();
    // The deleted session is not listed. proj-a takes its name from the last component of
    // "/work/app", s2 without a project falls under the unassigned key, and proj-b is named from
    // the last component of the Windows path.
    ASSERT_EQ(found.entries.size(), 3u);
    ASSERT_EQ(found.projects.size(), 3u);
    EXPECT_EQ(found.projects[0], project("workbuddy", "proj-a", "app", Json::array({"/work/app"})));
    EXPECT_EQ(found.projects[1]["source_project_key"], "unassigned");
    EXPECT_EQ(found.projects[1]["name"], "普通聊天");
    EXPECT_EQ(found.projects[2]["name"], "other");

    const auto snapshot = read_entry(entry(found, "s1"));
    ASSERT_TRUE(snapshot);
    EXPECT_EQ((*snapshot)["title"], "Mine");
    // 1793606400000 ms becomes a whole second with no fraction, while 1793606401234 keeps .234 as
    // six fractional digits.
    EXPECT_EQ((*snapshot)["session_created_at"], "2026-11-02T08:00:00+00:00");
    EXPECT_EQ((*snapshot)["source_updated_at"], "2026-11-02T08:00:01.234000+00:00");
    // The account key is the digest of the app name and user_id.
    EXPECT_EQ((*snapshot)["source_account"]["account_key"], digest(Json::array({"workbuddy", "u1"})));
    const Json& messages = (*snapshot)["messages"];
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["text"], "hello");
    // The raw timestamp has no zone, so it is kept as source text and no UTC value is derived from
    // it.
    EXPECT_EQ(messages[0]["source_timestamp"], "2026-11-02T08:00:00");
    EXPECT_EQ(messages[0]["timestamp_utc"], nullptr);
    EXPECT_EQ(messages[1]["text"], "final");  // the repeated id replaced the draft in place
    EXPECT_EQ(messages[1]["source_locator"]["line"], 7);
    EXPECT_EQ((*snapshot)["source_records"][0]["kind"], "main_transcript");
    EXPECT_FALSE(snapshot->contains("parser_version"));

    // s2 has no transcript file, so reading it is refused.
    EXPECT_EQ(failure_of(entry(found, "s2")), "会话日志缺失或存在多个候选文件，等待复核");
    // Cataloguing and reading must leave every file byte-for-byte unchanged.
    EXPECT_EQ(checksums(folder.path()), before);
}

TEST_F(OfficeTest, WorkBuddyTranscriptsThatCannotBeTakenAreReported) {
    make_workbuddy();
    // A last line without a feed marks the session as still being written.
    transcript("p1", "s3", R"({"sessionId":"s3","type":"message","role":"user","content":"x"})");
    EXPECT_EQ(failure_of(entry(catalog(config), "s3")), "会话正在写入，下次同步重试");

    transcript("p1", "s3",
               R"({"sessionId":"other","type":"message","role":"user","content":"x"})"
               "\n");
    EXPECT_EQ(failure_of(entry(catalog(config), "s3")), "来源会话编号不一致");

    // Text that is not JSON must produce some error, whatever its wording.
    transcript("p1", "s3", "{broken\n");
    EXPECT_NE(failure_of(entry(catalog(config), "s3")), "");

    // A message whose only part is an image yields no snapshot at all.
    transcript("p1", "s3",
               R"({"type":"message","role":"user","content":[{"type":"image"}]})"
               "\n");
    EXPECT_FALSE(read_entry(entry(catalog(config), "s3")));

    // A second s3.jsonl in another project folder makes the match ambiguous.
    transcript("p2", "s3", "\n");
    EXPECT_EQ(failure_of(entry(catalog(config), "s3")), "会话日志缺失或存在多个候选文件，等待复核");
}

#if defined(__linux__)
TEST_F(OfficeTest, AWorkBuddyTranscriptAppendedDuringTheReadIsRetriedLater) {
    make_workbuddy();
    const OfficeEntry s1 = entry(catalog(config), "s1");
    const std::string line =
        R"({"sessionId":"s1","type":"message","role":"user","id":"m9","content":"appended"})"
        "\n";
    {
        // Every line is whole, so only the changed size and time can tell that the file moved.
        const AppendWhenOpened writer(s1.transcripts.front(), line);
        // read_entry's open of the transcript triggers the append before that open returns, so the
        // reader sees the file change after it looked at it.
        EXPECT_EQ(failure_of(s1), "会话正在写入，下次同步重试");
        EXPECT_TRUE(writer.appended());
    }
    // Once the writer is gone, a fresh read of the same entry succeeds and includes the appended
    // message.
    const auto snapshot = read_entry(s1);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ((*snapshot)["messages"].back()["text"], "appended");
}
#endif

TEST_F(OfficeTest, WorkBuddyIgnoresLinkedTranscripts) {
    make_workbuddy();
    std::filesystem::create_directories(folder.path() / "outside");
    std::ofstream(folder.path() / "outside" / "s3.jsonl") << "\n";
    std::filesystem::create_symlink(folder.path() / "outside" / "s3.jsonl",
                                    folder.path() / "wb" / "projects" / "p1" / "s3.jsonl");
    std::filesystem::create_directory_symlink(folder.path() / "outside",
                                              folder.path() / "wb" / "projects" / "p9");
    // Neither a linked file nor a file reached through a linked folder counts as a transcript.
    EXPECT_TRUE(entry(catalog(config), "s3").transcripts.empty());
}

TEST_F(OfficeTest, QwenWorkSubChatsAreConversations) {
    make_qwen_work();
    const auto before = checksums(folder.path());
    const OfficeCatalog found = catalog(config);
    ASSERT_TRUE(found.errors.empty()) << found.errors.dump();
    // The two sub-chats of c1 become the entries and share c1's title. The orphan chat's sub-chat
    // is not listed.
    ASSERT_EQ(found.entries.size(), 2u);
    EXPECT_EQ(found.projects, Json::array({project("qwen_work", "p", "Project P", Json::array({"/srv/p"}))}));
    EXPECT_EQ(found.entries[0].title, found.entries[1].title);

    const auto snapshot = read_entry(entry(found, "sub1"));
    ASSERT_TRUE(snapshot);
    const Json& messages = (*snapshot)["messages"];
    // In sub1, the system message with empty parts is dropped, and the tool-Thinking part leaves
    // only "answer" as the text of q2.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1]["text"], "answer");
    // The model comes from modelId in the message metadata.
    EXPECT_EQ(messages[1]["model"], "qwen-max");
    EXPECT_EQ(messages[1]["timestamp_utc"], "2026-11-02T08:00:01.234000+00:00");
    EXPECT_EQ((*snapshot)["source_account"]["account_key"], nullptr);
    EXPECT_EQ((*snapshot)["coverage"]["adapter"], "qwen_work/1");
    // sub2 fails because its parts are not JSON.
    EXPECT_NE(failure_of(entry(found, "sub2")), "");
    EXPECT_EQ(checksums(folder.path()), before);
}

// Text in place of one database and a folder in place of the other give exactly one error per app,
// WorkBuddy first.
TEST_F(OfficeTest, AnUnreadableStoreIsOneErrorPerApplication) {
    std::filesystem::create_directories(folder.path() / "wb");
    std::ofstream(folder.path() / "wb" / "workbuddy.db") << "this is not a database, just text";
    std::filesystem::create_directories(qwen_path());  // a folder where the database should be
    const OfficeCatalog found = catalog(config);
    ASSERT_EQ(found.errors.size(), 2u);
    EXPECT_EQ(found.errors[0]["source_app"], "workbuddy");
    EXPECT_TRUE(found.errors[0]["error"].get<std::string>().starts_with("来源格式无法读取："));
    EXPECT_EQ(found.errors[1]["source_app"], "qwen_work");
}

// Integer milliseconds become UTC text with microseconds only when there is a fraction. Text and
// null pass through unchanged, and 1e300 is returned as the same number.
TEST(OfficeTimestamp, MillisecondsBecomeUtcText) {
    EXPECT_EQ(timestamp(1793606400000), "2026-11-02T08:00:00+00:00");
    EXPECT_EQ(timestamp(1793606401234), "2026-11-02T08:00:01.234000+00:00");
    EXPECT_EQ(timestamp("2026-11-02"), "2026-11-02");
    EXPECT_EQ(timestamp(nullptr), nullptr);
    EXPECT_EQ(timestamp(1e300), 1e300);
}

}  // namespace
}  // namespace tarnwick
