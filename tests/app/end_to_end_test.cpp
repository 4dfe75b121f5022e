// The collection path over real processes: the demonstration folder, the receiver started with
// --serve-local, and two collections run with --run, read back through the version 1 reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "../core/temporary_folder.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "demo/demo.hpp"
#include "demo/local_folder.hpp"
#include "local_process.hpp"

namespace tarnwick {
namespace {

// Points the secret store at the test's folder for this process and the programs it starts.
class SecretStoreHome {
public:
    // The value already in XDG_DATA_HOME is kept so the destructor can put it back. setenv with
    // overwrite 1 replaces it for this process, and programs started later from this process's
    // environment (ChildProcess passes environ) see the test's folder.
    explicit SecretStoreHome(const std::filesystem::path& folder) {
        if (const char* value = std::getenv("XDG_DATA_HOME")) {
            previous_ = value;
        }
        ::setenv("XDG_DATA_HOME", path_text(folder).c_str(), 1);
    }
    // Restores the earlier value, or removes the variable when there was none, so later tests in
    // the same process find the environment as it was.
    ~SecretStoreHome() {
        if (previous_) {
            ::setenv("XDG_DATA_HOME", previous_->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
    }
    SecretStoreHome(const SecretStoreHome&) = delete;
    SecretStoreHome& operator=(const SecretStoreHome&) = delete;

private:
    // Empty when XDG_DATA_HOME was unset at construction, which keeps "unset" apart from "set to
    // an empty string".
    std::optional<std::string> previous_;
};

// Takes a whole raw answer as http_get_raw returns it. A status other than 200 is only a non-fatal
// failure. The body is everything after the first blank line (CRLF CRLF), parsed as JSON.
Json body_of(const std::string& answer) {
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    return parse_json(answer.substr(answer.find("\r\n\r\n") + 4));
}

// Everything the receiver keeps, database and record files alike, as raw bytes.
std::string stored_bytes(const std::filesystem::path& server) {
    // Every regular file below the receiver's folder, at any depth, is appended in the order the
    // iterator yields them. The result is only searched with find, never parsed.
    std::string bytes;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(server)) {
        if (entry.is_regular_file()) {
            // Each file is read with a 64 MiB cap (64 << 20 = 67,108,864 bytes).
            bytes += read_file(entry.path(), 64 << 20);
        }
    }
    return bytes;
}

// Runs one collection as a separate process with a 3 minute limit, then reads the run summary the
// client leaves in client-data/last-run.json beside the config.
Json run_collection(const std::filesystem::path& config_path) {
    const RunResult run =
        hidden_run({TARNWICK_PROGRAM, "--run", "--config", path_text(config_path)}, std::chrono::minutes(3));
    // A bad exit code is only a non-fatal failure, so the summary is still read and the checks
    // that use it can report what the run left.
    EXPECT_EQ(run.exit_code, 0) << run.output << run.error;
    // The summary is read with a 1 MiB cap (1 << 20 bytes).
    return parse_json(read_file(config_path.parent_path() / "client-data" / "last-run.json", 1 << 20));
}

// Steps: prepare the demonstration folder pointed at a free port, start the receiver there,
// collect once and check all eight conversations and the stored bytes, then collect again and
// expect no change.
TEST(EndToEnd, DemonstrationFolderIsCollectedUploadedAndReadBackOnce) {
    const TemporaryFolder folder;
    const SecretStoreHome secrets(folder.path() / "secrets");
    // The port is picked before the folder is prepared because the config written there embeds the
    // receiver's URL. It was only free when probed, so another program could take it before the
    // receiver binds.
    const int port = testing::free_port();
    const auto local =
        demo::prepare_local_folder(folder.path() / "demo", "http://127.0.0.1:" + std::to_string(port));
    const std::filesystem::path server_folder = folder.path() / "demo" / "server";
    // Declared after folder, so it is destroyed first. The receiver gets SIGTERM and is reaped
    // before the temporary folder it writes into is removed.
    const testing::ChildProcess server(
        {TARNWICK_PROGRAM, "--serve-local", path_text(server_folder), "--serve-port", std::to_string(port)});
    // ASSERT ends the test when /health never answers within wait_for_health's roughly 20 s.
    ASSERT_TRUE(testing::wait_for_health(port));
    // The admin token is sent as a bearer token on every /api/v1 read below, but not on the health
    // probe.
    const std::string token = local.credentials.at("admin_token").get<std::string>();

    const Json first = run_collection(local.config_path);
    EXPECT_EQ(first.at("status"), "ok") << to_indented(first);
    // Eight, matching the eight entries of expected below.
    EXPECT_EQ(first.at("new_snapshots"), 8);
    EXPECT_EQ(first.at("uploaded"), 8);

    // What each conversation must look like: application, collection target, title, message times.
    struct Expected {
        const char* app;
        const char* project;
        const char* title;
        std::vector<std::string> times;
    };
    // These carry six fractional digits, unlike the millisecond times of the history-only
    // conversation, so the two sources stay apart in text.
    const std::vector<std::string> log_times = {"2026-11-01T01:00:02.123000+00:00",
                                                "2026-11-01T01:00:03.456000+00:00",
                                                "2026-11-01T01:00:10.789000+00:00"};
    const std::vector<std::string> desktop_times = {"2026-11-02T08:00:00+00:00", "2026-11-02T08:00:01+00:00"};
    const std::vector<Expected> expected = {
        {"codex", "虚拟演示 · 首页文案项目", "首页文案讨论", log_times},
        // Only in the history database: timed from completed_at_ms.
        {"codex",
         "虚拟演示 · 首页文案项目",
         "文案修改",
         {"2026-11-01T01:00:02.123+00:00", "2026-11-01T01:00:03.456+00:00", "2026-11-01T01:00:10.789+00:00"}},
        {"codex", "虚拟演示 · 另一个项目", "首页文案讨论", log_times},
        {"codex", "Codex 独立／未归组聊天", "【虚拟演示数据】今天不做项目，我想聊聊怎样安排学习时间。",
         log_times},
        {"chatgpt",
         "ChatGPT 导入聊天",
         "虚拟演示 · 日常阅读",
         {"2026-11-01T01:00:02.123456+00:00", "2026-11-01T01:00:10.654321+00:00"}},
        {"workbuddy", "活动策划", "周末活动方案", desktop_times},
        {"qwen_work", "学习与办公", "整理每周工作计划", desktop_times},
        {"qwen_work", "学习与办公", "阅读笔记归纳", desktop_times},
    };

    // Read once here and compared again after the second run.
    const Json sessions = body_of(testing::http_get_raw(port, "/api/v1/sessions", token));
    // Each of the eight (app, project, title) triples in expected is distinct. With equal sizes,
    // each find_if then hits a different row, so every listed session is checked exactly once.
    ASSERT_EQ(sessions.size(), expected.size()) << to_indented(sessions);
    for (const Expected& conversation : expected) {
        // Adds the project and title to any failure inside this loop iteration.
        SCOPED_TRACE(std::string(conversation.project) + " · " + conversation.title);
        const auto row = std::find_if(sessions.begin(), sessions.end(), [&](const Json& candidate) {
            return member_or_null(candidate, "source_app").get<std::string>() == conversation.app &&
                   candidate.at("project_name") == conversation.project &&
                   candidate.at("title") == conversation.title;
        });
        ASSERT_NE(row, sessions.end());
        // Every session must be filed under the demonstration participant.
        EXPECT_EQ(row->at("participant_id"), demo::demo_participant);
        // Fetches the full stored package for this row by its snapshot_id.
        const Json package = body_of(testing::http_get_raw(
            port, "/api/v1/snapshots/" + row->at("snapshot_id").get<std::string>(), token));
        std::vector<std::string> times;
        // Times are gathered in message order and compared as one vector, so count, order and
        // exact text must all match.
        for (const auto& message : package.at("snapshot").at("messages")) {
            times.push_back(message.at("timestamp_utc").get<std::string>());
            // Only ChatGPT messages are checked for lying on the current branch.
            if (std::string_view(conversation.app) == "chatgpt") {
                EXPECT_EQ(message.at("on_current_branch"), true);
            }
        }
        EXPECT_EQ(times, conversation.times);
        // canonical serialises the whole source_account value, so the check finds the marker
        // wherever it sits inside it.
        if (std::string_view(conversation.project) == "Codex 独立／未归组聊天") {
            EXPECT_NE(canonical(row->at("source_account")).find("synthetic-codex-user"), std::string::npos)
                << to_line(row->at("source_account"));
        }
    }

    // Searching the raw bytes of the database and record files shows that none of the strings in
    // demo::must_not_collect reached storage in any form the receiver wrote.
    const std::string stored = stored_bytes(server_folder);
    for (const auto hidden : demo::must_not_collect) {
        EXPECT_EQ(stored.find(hidden), std::string::npos) << hidden;
    }

    // Same config and same folders, so every conversation is already known.
    const Json second = run_collection(local.config_path);
    EXPECT_EQ(second.at("new_snapshots"), 0);
    EXPECT_EQ(second.at("uploaded"), 0);
    // Compared as parsed JSON, so the listing must keep the same rows, in the same order, with the
    // same values.
    EXPECT_EQ(body_of(testing::http_get_raw(port, "/api/v1/sessions", token)), sessions);
}

}  // namespace
}  // namespace tarnwick
