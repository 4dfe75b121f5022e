// Collection runs over real source stores, a real local store and a real receiver or an HTTP stand-in.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "../core/temporary_folder.hpp"
#include "../sources/session_log.hpp"
#include "collection/run.hpp"
#include "collection/store.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/run_lock.hpp"
#include "core/sqlite.hpp"
#include "receiver/demo_server.hpp"
#include "receiver/settings.hpp"
#include "receiver/store.hpp"
#include "scripted_server.hpp"
#include "sources/office_sources.hpp"

namespace tarnwick {
namespace {

using namespace test_log;
using namespace std::chrono_literals;

// A real receiver with one upload token for participant P001, served on 127.0.0.1 until destroyed.
class ServedReceiver {
public:
    ServedReceiver()
        : upload_token_(receiver::initialize(folder_.path(), "P001")["upload_token"].get<std::string>()),
          server_(receiver::make_demo_server(folder_.path())),
          serving_([this] { server_->serve_forever(); }) {}
    ~ServedReceiver() {
        server_->stop();
        serving_.join();
    }
    ServedReceiver(const ServedReceiver&) = delete;
    ServedReceiver& operator=(const ServedReceiver&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
    const std::string& upload_token() const { return upload_token_; }

    // (source_app, session_id) of every stored package.
    std::multiset<std::pair<std::string, std::string>> stored() const {
        auto db = receiver::open_store(folder_.path());
        auto row = db.prepare(
            "SELECT json_extract(package, '$.snapshot.source_app') AS app, "
            "json_extract(package, '$.snapshot.session_id') AS session FROM snapshots");
        std::multiset<std::pair<std::string, std::string>> found;
        while (row.step()) {
            found.emplace(row.text("app"), row.text("session"));
        }
        return found;
    }

private:
    TemporaryFolder folder_;
    std::string upload_token_;
    std::unique_ptr<receiver::ThreadedServer> server_;
    std::thread serving_;
};

// SHA-256 of every file below a folder; also shows files that appeared or vanished.
std::map<std::string, std::string> checksums(const std::filesystem::path& folder) {
    std::map<std::string, std::string> sums;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            sums[path_text(entry.path())] = sha256_hex(read_file(entry.path(), 1 << 24));
        }
    }
    return sums;
}

// A WorkBuddy store (sessions wb-1, wb-2 of one project, with transcripts) and a Qwen Work store (one chat
// with the sub-chats q-1, q-2) below folder, in the rollback journal mode that those applications leave.
Json write_office_stores(const std::filesystem::path& folder) {
    const auto workbuddy = folder / "workbuddy";
    {
        std::filesystem::create_directories(workbuddy);
        auto db = sqlite::Database::open_own(workbuddy / "workbuddy.db", 1000ms);
        db.execute(
            "PRAGMA journal_mode = DELETE;"
            "CREATE TABLE sessions (id, cwd, user_id, title, custom_title, created_at, updated_at, "
            "project_id, deleted_at);"
            "INSERT INTO sessions VALUES ('wb-1', '/home/p/plans', 'u-1', '计划', NULL, 1793606400000, "
            "1793606401000, 'wb-p', NULL), ('wb-2', '/home/p/plans', 'u-1', '总结', NULL, 1793606400000, "
            "1793606402000, 'wb-p', NULL);");
    }
    for (const char* id : {"wb-1", "wb-2"}) {
        std::string transcript;
        for (const char* role : {"user", "assistant"}) {
            transcript += to_line(Json{{"sessionId", id},
                                       {"type", "message"},
                                       {"role", role},
                                       {"id", std::string(id) + "-" + role},
                                       {"timestamp", "2026-11-02T08:00:00Z"},
                                       {"content", std::string(role) + " text of " + id}}) +
                          "\n";
        }
        atomic_write(workbuddy / "projects" / "plans" / (std::string(id) + ".jsonl"), transcript);
    }
    const auto qwen = folder / "qwen" / "agents.db";
    std::filesystem::create_directories(qwen.parent_path());
    auto db = sqlite::Database::open_own(qwen, 1000ms);
    db.execute(
        "PRAGMA journal_mode = DELETE;"
        "CREATE TABLE projects (id, name, path);"
        "CREATE TABLE local_projects (id, name, root_paths);"
        "CREATE TABLE chats (id, name, created_at, updated_at, project_id, local_project_id, deleted_at);"
        "CREATE TABLE sub_chats (id, chat_id, created_at);"
        "CREATE TABLE messages (id, message_id, role, parts, metadata, sequence, created_at, sub_chat_id, "
        "chat_id);"
        "INSERT INTO projects VALUES ('qp', '办公', '/home/p/office');"
        "INSERT INTO chats VALUES ('c-1', '周报', 1793606400000, 1793606401000, 'qp', NULL, NULL);"
        "INSERT INTO sub_chats VALUES ('q-1', 'c-1', 1), ('q-2', 'c-1', 2);"
        "INSERT INTO messages VALUES "
        "(1, 'm-1', 'user', '[{\"type\":\"text\",\"text\":\"问题一\"}]', '{}', 1, 1793606400000, 'q-1', "
        "'c-1'),"
        "(2, 'm-2', 'assistant', '[{\"type\":\"text\",\"text\":\"回答一\"}]', '{}', 2, 1793606401000, "
        "'q-1', 'c-1'),"
        "(3, 'm-3', 'user', '[{\"type\":\"text\",\"text\":\"问题二\"}]', '{}', 1, 1793606400000, 'q-2', "
        "'c-1');");
    return Json{{"workbuddy", path_text(workbuddy)}, {"qwen_work", path_text(qwen)}};
}

class RunTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(sessions());
        config = Json{{"version", 1},
                      {"participant_id", "P001"},
                      {"device_id", "dev-1"},
                      {"codex_home", path_text(folder.path() / "codex")},
                      {"project", {{"id", "p-1"}, {"name", "App"}, {"roots", {"C:\\Work\\App"}}}},
                      {"data_dir", path_text(folder.path() / "data")},
                      {"server_url", ""},
                      {"upload_token", ""},
                      {"enabled", true}};
    }

    std::filesystem::path sessions() const { return folder.path() / "codex" / "sessions" / "2025" / "01"; }

    void write_session(const char* id, const std::string& text, bool finished = true) {
        const auto path = sessions() / ("rollout-" + std::string(id) + ".jsonl");
        write_log(path, {header({{"id", id}}), turn_context("t1"), event("user", text),
                         event("assistant", "reply to " + text, {{"phase", "final_answer"}})});
        if (!finished) {
            std::string content = read_file(path, 1 << 20);
            atomic_write(path, content.substr(0, content.size() - 1));
        }
    }

    std::int64_t count(const char* sql) {
        auto db = database(folder.path() / "data");
        auto row = db.prepare(sql);
        row.step();
        return row.integer("n");
    }

    TemporaryFolder folder;
    Json config;
};

TEST_F(RunTest, StoresNewVersionsOnceAndSkipsUnchangedLogs) {
    write_session("s-1", "first question");
    write_session("s-2", "second question");
    const Json first = run_once(config);
    EXPECT_EQ(first["new_snapshots"], 2) << to_line(first);
    EXPECT_EQ(first["scanned_files"], 2);
    EXPECT_EQ(first["pending"], 2);  // no receiver: every version waits
    EXPECT_EQ(first["sessions"], 2);
    EXPECT_EQ(first["uploaded"], 0);
    EXPECT_TRUE(first.contains("coverage"));
    EXPECT_EQ(parse_json(read_file(folder.path() / "data" / "last-run.json", 1 << 20)), first);

    const Json second = run_once(config);
    EXPECT_EQ(second["new_snapshots"], 0);
    EXPECT_EQ(second["unchanged_files"], 2);
    EXPECT_EQ(second["scanned_files"], 0);

    config["project"]["name"] = "Renamed";  // a new scan key: every log is read again
    const Json renamed = run_once(config);
    EXPECT_EQ(renamed["scanned_files"], 2);
    EXPECT_EQ(renamed["new_snapshots"], 2);
    EXPECT_EQ(count("SELECT count(*) AS n FROM runs"), 3);
}

TEST_F(RunTest, AnUnfinishedLogIsDeferredUntilItIsComplete) {
    write_session("s-1", "question", false);
    const Json first = run_once(config);
    EXPECT_EQ(first["deferred_files"], 1);
    EXPECT_EQ(first["new_snapshots"], 0);
    EXPECT_EQ(first["status"], "partial");
    EXPECT_EQ(count("SELECT count(*) AS n FROM files WHERE signature = 'retry-next-run' AND "
                    "json_extract(diagnostic, '$.status') = 'incomplete_tail_retry'"),
              1);

    write_session("s-1", "question");
    const Json second = run_once(config);
    EXPECT_EQ(second["deferred_files"], 0);
    EXPECT_EQ(second["new_snapshots"], 1);
}

TEST_F(RunTest, UploadsStopAtTheFirstFailureAndKeepVersionsPending) {
    write_session("s-1", "one");
    write_session("s-2", "two");
    ScriptedServer server(ScriptedReply{500, R"({"error": "internal"})"});
    config["server_url"] = server.url() + "/";
    config["upload_token"] = "token-1";
    const Json result = run_once(config);
    EXPECT_EQ(result["uploaded"], 0);
    EXPECT_EQ(result["pending"], 2);
    EXPECT_EQ(result["status"], "partial");
    ASSERT_EQ(server.received().size(), 1u);  // the second version was not tried
    EXPECT_EQ(server.received()[0].path, "/api/v1/snapshots");
    EXPECT_EQ(result["errors"].back()["error"], "服务器返回 HTTP 500");
    EXPECT_EQ(
        count(
            "SELECT count(*) AS n FROM snapshots WHERE attempts = 1 AND last_error = '服务器返回 HTTP 500'"),
        1);
    const Json failure = parse_json(read_file(folder.path() / "data" / "last-upload-error.json", 1 << 20));
    EXPECT_EQ(failure["type"], "HTTPError");
    EXPECT_TRUE(failure["frames"].is_array());
}

TEST_F(RunTest, PausedAndLockedRunsDoNothing) {
    config["enabled"] = false;
    const Json paused = run_once(config);
    EXPECT_EQ(paused, (Json{{"status", "paused"}, {"finished_at", paused["finished_at"]}}));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "data" / "collector.sqlite3"));

    config["enabled"] = true;
    const RunLock held = run_lock(folder.path() / "data");
    try {
        run_once(config);
        ADD_FAILURE() << "ran while locked";
    } catch (const CheckError& error) {
        EXPECT_STREQ(error.what(), "另一次采集正在运行，请稍后再试");
    }
}

TEST_F(RunTest, ScheduledRunCoversEveryTargetAndIsolatesFailures) {
    write_session("s-1", "question");
    config["collection_targets"] =
        Json::array({{{"id", "broken"}, {"name", "Broken"}, {"roots", {"relative"}}}});
    const Json result = run_scheduled(config);
    ASSERT_EQ(result["collections"].size(), 4u) << to_line(result);
    EXPECT_EQ(result["collections"][0]["collection_name"], "Broken");
    EXPECT_EQ(result["collections"][0]["errors"][0]["error"], "项目目录必须是绝对路径");
    EXPECT_EQ(result["collections"][1]["collection_name"], "App");
    EXPECT_EQ(result["collections"][1]["new_snapshots"], 1);
    EXPECT_EQ(result["collections"][2]["collection_name"], "Codex 独立／未归组聊天");
    EXPECT_EQ(result["collections"][3]["collection_name"], "ChatGPT 导入聊天");
    EXPECT_EQ(result["status"], "partial");
    EXPECT_EQ(result["new_snapshots"], 1);
    EXPECT_EQ(result.begin().key(), "status");

    // The scoped targets keep their identifiers from run to run.
    const Json again = run_scheduled(config);
    EXPECT_EQ(again["new_snapshots"], 0);
    EXPECT_EQ(parse_json(read_file(folder.path() / "data" / "last-run.json", 1 << 20)), again);
}

TEST_F(RunTest, ChatgptTargetImportsWatchedExportsOnce) {
    const auto watched = folder.path() / "exports";
    const Json node = {{"id", "n1"},
                       {"parent", nullptr},
                       {"message",
                        {{"id", "m1"},
                         {"author", {{"role", "user"}}},
                         {"content", {{"content_type", "text"}, {"parts", {"你好"}}}},
                         {"create_time", 1793494810.654321}}}};
    atomic_write(watched / "conversations.json", canonical(Json::array({{{"id", "c1"},
                                                                         {"mapping", {{"n1", node}}},
                                                                         {"current_node", "n1"},
                                                                         {"update_time", 1793494900}}})));
    atomic_write(watched / "notes.txt", "not an export");
    config["chatgpt_export_dir"] = path_text(watched);
    config["project"] = {
        {"id", "chat"}, {"name", "ChatGPT 导入聊天"}, {"scope", "chatgpt_imports"}, {"roots", Json::array()}};

    const Json first = run_once(config);
    EXPECT_EQ(first["new_snapshots"], 1) << to_line(first);
    EXPECT_EQ(first["discovered_files"], 1);
    EXPECT_TRUE(first["errors"].empty());
    EXPECT_FALSE(first.contains("coverage"));
    EXPECT_EQ(
        count(
            "SELECT count(*) AS n FROM files WHERE json_extract(diagnostic, '$.status') = 'imported_export'"),
        1);
    EXPECT_EQ(
        count(
            "SELECT count(*) AS n FROM snapshots WHERE json_extract(snapshot, '$.messages[0].timestamp_utc') "
            "= '2026-11-01T01:00:10.654321+00:00'"),
        1);
    EXPECT_EQ(run_once(config)["new_snapshots"], 0);

    config["chatgpt_export_dir"] = path_text(folder.path() / "missing");
    EXPECT_EQ(run_once(config)["errors"], Json::array({Json{{"error", "ChatGPT 专用导出文件夹不存在"}}}));
}

TEST_F(RunTest, OfficeTargetsStoreAndUploadEachConversationOnce) {
    const auto stores = folder.path() / "stores";
    config["office_sources"] = write_office_stores(stores);
    const auto before = checksums(stores);
    const ServedReceiver receiver;
    config["server_url"] = receiver.url();
    config["upload_token"] = receiver.upload_token();

    // One target per source project, as the automatic configuration makes them.
    const OfficeCatalog found = catalog(config);
    ASSERT_TRUE(found.errors.empty()) << to_line(found.errors);
    ASSERT_EQ(found.projects.size(), 2u);
    for (const Json& target : found.projects) {
        config["project"] = target;
        const Json first = run_once(config);
        EXPECT_EQ(first["new_snapshots"], 2) << to_line(first);
        EXPECT_EQ(first["uploaded"], 2);
        EXPECT_EQ(first["pending"], 0);
        EXPECT_EQ(first["sessions"], 2);
        EXPECT_EQ(first["status"], "ok");

        const Json second = run_once(config);
        EXPECT_EQ(second["new_snapshots"], 0) << to_line(second);
        EXPECT_EQ(second["uploaded"], 0);
        EXPECT_EQ(second["status"], "ok");
    }
    EXPECT_EQ(receiver.stored(), (std::multiset<std::pair<std::string, std::string>>{
                                     {"qwen_work", "q-1"},
                                     {"qwen_work", "q-2"},
                                     {"workbuddy", "wb-1"},
                                     {"workbuddy", "wb-2"},
                                 }));
    EXPECT_EQ(count("SELECT count(*) AS n FROM snapshots"), 4);
    EXPECT_EQ(checksums(stores), before);
}

}  // namespace
}  // namespace tarnwick
