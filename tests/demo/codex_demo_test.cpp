// The Codex fixture and the ChatGPT export read back by the real readers.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "../core/temporary_folder.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/sqlite.hpp"
#include "core/zip.hpp"
#include "demo/demo.hpp"
#include "hidden_text.hpp"
#include "receiver/settings.hpp"
#include "sources/discovery.hpp"
#include "sources/history.hpp"
#include "sources/parser.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Splits a JSON Lines log into parsed records, passing 1 << 20 to read_file. Text after the last
// newline is never parsed, which is why the trailing newline is asserted first.
std::vector<Json> records(const std::filesystem::path& log) {
    std::vector<Json> out;
    const std::string text = read_file(log, 1 << 20);
    EXPECT_TRUE(text.ends_with("\n"));
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        out.push_back(parse_json(std::string_view(text).substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

// Flattens messages to "role:text" strings so a whole conversation compares in one assertion. at()
// throws if a message lacks either field.
Strings texts(const Json& snapshot) {
    Strings out;
    for (const auto& message : snapshot.at("messages")) {
        out.push_back(message.at("role").get<std::string>() + ":" + message.at("text").get<std::string>());
    }
    return out;
}

// Parses one log, optionally with a resolver and an index row. A status other than collected is
// reported together with the diagnostic line. A missing snapshot gives an empty object, so later
// field checks fail instead of dereferencing nothing.
Json collected(const std::filesystem::path& log, const Json& project, const Resolver& resolver = {},
               const Json& index_meta = Json()) {
    const SessionResult result = parse_session(log, project, resolver, index_meta);
    EXPECT_EQ(result.diagnostic["status"], "collected") << to_line(result.diagnostic);
    return result.snapshot ? result.snapshot->to_json() : Json::object();
}

// Only the diagnostic status, for logs that are expected to be refused.
std::string status(const std::filesystem::path& log, const Json& project) {
    return parse_session(log, project).diagnostic.at("status");
}

// Rows as arrays; plain braces would turn two-column rows that start with a text into object members.
Json rows_of(std::initializer_list<std::vector<Json>> rows) {
    Json out = Json::array();
    for (const auto& row : rows) {
        // Each row is built from a vector, so it becomes an array even when it has two columns and
        // begins with a string.
        out.push_back(Json(row));
    }
    return out;
}

// Minimal project whose only root is the given folder, with id and name both "p".
Json project_of(const std::filesystem::path& root) {
    return Json{{"id", "p"}, {"name", "p"}, {"roots", Json::array({path_text(root)})}};
}

// Directory iteration order is unspecified, so the paths are sorted for stable indexing and
// comparison.
std::vector<std::filesystem::path> logs_in(const std::filesystem::path& home) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(home / "sessions" / "demo")) {
        out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Expected texts of the first demo conversation, which is reused by the logs built from the same
// template.
const std::string first_user = "【虚拟演示数据】请帮我整理这个项目的首页文案，先给我一个简洁版本。";
const std::string commentary = "我会先梳理目标用户和页面结构，再给出文案建议。";
const std::string first_answer =
    "建议首页标题：把想法变成可以展示的作品。\n\n副标题：从项目记录到成果整理，让每一步都有迹可循。";

TEST(WriteSample, WritesSixRecordsThatParseToThreeMessages) {
    const TemporaryFolder folder;
    const auto home = folder.path() / "home";
    const auto root = folder.path() / "项目";
    const auto path = demo::write_sample(home, root);

    EXPECT_EQ(path.parent_path(), home / "sessions" / "demo");
    std::smatch match;
    const std::string name = path_text(path.filename());
    // The captured session id keeps its "demo-session-" prefix plus 36 hex digits and dashes, and
    // the header id must equal it.
    ASSERT_TRUE(std::regex_match(name, match, std::regex("rollout-(demo-session-[0-9a-f-]{36})\\.jsonl")));
    const std::string session_id = match[1];
    // A second call must not reuse the path, so each call picks a fresh session id.
    EXPECT_NE(demo::write_sample(home, root), path);

    const auto lines = records(path);
    ASSERT_EQ(lines.size(), 6u);
    Strings shape;
    for (const auto& line : lines) {
        // value("type", "") gives an empty tail for the two header records, whose payload has no
        // type, hence "session_meta/".
        shape.push_back(line.at("timestamp").get<std::string>() + " " + line.at("type").get<std::string>() +
                        "/" + line.at("payload").value("type", ""));
    }
    EXPECT_EQ(shape,
              (Strings{"2026-11-01T01:00:00.000Z session_meta/", "2026-11-01T01:00:01.000Z turn_context/",
                       "2026-11-01T01:00:02.123Z event_msg/item_completed",
                       "2026-11-01T01:00:03.456Z response_item/message",
                       "2026-11-01T01:00:04.000Z response_item/function_call",
                       "2026-11-01T01:00:10.789Z response_item/message"}));
    EXPECT_EQ(lines[0]["payload"], (Json{{"id", session_id},
                                         {"cwd", path_text(root)},
                                         {"source", "cli"},
                                         {"cli_version", "synthetic-demo"},
                                         {"timestamp", "2026-11-01T01:00:00.000Z"}}));
    EXPECT_EQ(lines[1]["payload"], (Json{{"turn_id", "demo-turn-1"}, {"cwd", path_text(root)}}));
    EXPECT_EQ(lines[4]["payload"]["name"], "edit_file");
    // Non-ASCII text is written as it is.
    EXPECT_NE(read_file(path, 1 << 20).find(first_user), std::string::npos);

    // Parsing against a project rooted at the log's cwd must give a snapshot.
    const SessionResult result = parse_session(path, project_of(root));
    ASSERT_TRUE(result.snapshot.has_value()) << to_line(result.diagnostic);
    const Json snapshot = result.snapshot->to_json();
    EXPECT_EQ(snapshot["session_id"], session_id);
    // Of the six records only three become messages. The user message comes from the
    // item_completed event and the answers from the two message items. The function call is
    // counted in ignored_event_counts rather than shown.
    EXPECT_EQ(texts(snapshot),
              (Strings{"user:" + first_user, "assistant:" + commentary, "assistant:" + first_answer}));
    Strings phases;
    for (const auto& message : snapshot["messages"]) {
        // to_line writes null as null and strings with quotes, so the user message with no phase
        // reads "null".
        phases.push_back(to_line(message["phase"]) + " " + message["source_timestamp"].get<std::string>());
    }
    EXPECT_EQ(phases, (Strings{"null 2026-11-01T01:00:02.123Z", "\"commentary\" 2026-11-01T01:00:03.456Z",
                               "\"final_answer\" 2026-11-01T01:00:10.789Z"}));
    EXPECT_EQ(result.diagnostic["ignored_event_counts"], (Json{{"response_item/function_call", 1}}));
    EXPECT_EQ(snapshot["warnings"], Json::array());
    expect_no_hidden_text(snapshot);
}

// Each test gets its own fresh folder. at() converts through path_from_text so the non-ASCII
// folder names form correct paths.
class PrepareTest : public ::testing::Test {
protected:
    std::filesystem::path at(std::string_view name) const { return folder.path() / path_from_text(name); }
    std::filesystem::path home() const { return at("sample-codex"); }

    TemporaryFolder folder;
};

// The plain demo writes one log, an empty project folder and receiver settings. The second
// project, the export archive, the client data folder and both SQLite indexes must all be absent.
TEST_F(PrepareTest, WithoutTheRichOptionOnlyTheFirstConversation) {
    const auto [config, credentials] = demo::prepare(folder.path(), false);

    const auto logs = logs_in(home());
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(at("示例项目")));
    for (const char* absent : {"另一个示例项目", "synthetic-chatgpt-export.zip", "client-data"}) {
        EXPECT_FALSE(std::filesystem::exists(at(absent))) << absent;
    }
    for (const char* absent : {"state_5.sqlite", "thread_history_1.sqlite"}) {
        EXPECT_FALSE(std::filesystem::exists(home() / absent)) << absent;
    }

    EXPECT_EQ(config["participant_id"], "DEMO001");
    EXPECT_EQ(config["codex_home"], path_text(home()));
    EXPECT_EQ(config["data_dir"], path_text(at("client-data")));
    EXPECT_EQ(config["office_sources"], Json::object());
    EXPECT_EQ(config["demo"], true);
    EXPECT_EQ(config["server_url"], "");
    EXPECT_EQ(config["project"]["name"], "虚拟演示 · 首页文案项目");
    EXPECT_EQ(config["project"]["roots"], Json::array({path_text(at("示例项目"))}));
    EXPECT_FALSE(config["project"].contains("native_id"));
    EXPECT_NO_THROW(validate_config(config));

    EXPECT_EQ(credentials["participant_id"], "DEMO001");
    // The client and the receiver share the upload token, but the receiver settings hold only
    // hashes of it and of the admin token.
    EXPECT_EQ(config["upload_token"], credentials["upload_token"]);
    const auto settings = receiver::read_settings(at("server"));
    EXPECT_EQ(settings.admin_token_hash, receiver::token_hash(credentials["admin_token"].get<std::string>()));
    EXPECT_EQ(settings.clients,
              (std::map<std::string, std::string>{
                  {receiver::token_hash(credentials["upload_token"].get<std::string>()), "DEMO001"}}));

    // The written log must be collected under the generated config's own project.
    const Json snapshot = collected(logs[0], config["project"]);
    EXPECT_EQ(texts(snapshot),
              (Strings{"user:" + first_user, "assistant:" + commentary, "assistant:" + first_answer}));
}

// A second prepare over an initialised receiver must fail with this exact CheckError message. It
// is checked inside and rethrown so EXPECT_THROW still sees the type. The unchanged settings file
// and the missing state index show it stopped before writing anything.
TEST_F(PrepareTest, RefusesAReceiverThatExistsAlready) {
    demo::prepare(folder.path(), false);
    const std::string settings = read_file(at("server") / "server-settings.json", 1 << 20);
    EXPECT_THROW(
        {
            try {
                demo::prepare(folder.path(), true);
            } catch (const CheckError& error) {
                EXPECT_STREQ(error.what(), "接收端已初始化；请使用 add-client 添加参与者");
                throw;
            }
        },
        CheckError);
    EXPECT_EQ(read_file(at("server") / "server-settings.json", 1 << 20), settings);
    EXPECT_FALSE(std::filesystem::exists(home() / "state_5.sqlite"));
}

// A rich prepare must not write into an existing second-project folder. It fails with kind
// FileExistsError, leaves the user's file as it was and creates no state index.
TEST_F(PrepareTest, RichRefusesASecondProjectFolderThatExists) {
    std::filesystem::create_directories(at("另一个示例项目"));
    atomic_write(at("另一个示例项目") / "mine.txt", "kept");
    try {
        demo::prepare(folder.path(), true);
        ADD_FAILURE() << "prepared over an existing second project";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.kind(), "FileExistsError");
    }
    EXPECT_EQ(read_file(at("另一个示例项目") / "mine.txt", 16), "kept");
    EXPECT_FALSE(std::filesystem::exists(home() / "state_5.sqlite"));
}

// The rich demonstration folder, built once for the tests that read it.
class RichPrepareTest : public ::testing::Test {
protected:
    // Runs once for the suite, so every test reads the same prepared folder and none may change
    // it.
    static void SetUpTestSuite() {
        folder = std::make_unique<TemporaryFolder>();
        prepared = std::make_unique<demo::Prepared>(demo::prepare(folder->path(), true));
    }
    // The prepared result is released before the folder, and the folder's destructor then removes
    // everything.
    static void TearDownTestSuite() {
        prepared.reset();
        folder.reset();
    }

    static std::filesystem::path at(std::string_view name) { return folder->path() / path_from_text(name); }
    static std::filesystem::path home() { return at("sample-codex"); }
    static const Json& config() { return prepared->config; }

    // The remaining logs by the working folder of their header.
    static std::map<std::string, std::filesystem::path> logs_by_cwd() {
        // The log with an empty cwd is stored under "". Logs with equal cwd would overwrite one
        // another, which the size checks in the tests would catch.
        std::map<std::string, std::filesystem::path> out;
        for (const auto& log : logs_in(home())) {
            out[records(log).at(0)["payload"]["cwd"]] = log;
        }
        return out;
    }

    // The named columns of every row, each row as an array.
    static Json rows(const std::filesystem::path& database, const std::string& sql, const Strings& columns) {
        // Opens the database read-only with a one-second value passed to the view and reads only
        // the listed columns, in the given order.
        sqlite::ReadOnlyView view(database, 1s);
        auto statement = view.prepare(sql);
        Json out = Json::array();
        while (statement.step()) {
            Json row = Json::array();
            for (const auto& column : columns) {
                row.push_back(sqlite::column_json(statement, column));
            }
            out.push_back(row);
        }
        return out;
    }

    // Static inline members hold the shared state from SetUpTestSuite until TearDownTestSuite.
    static inline std::unique_ptr<TemporaryFolder> folder;
    static inline std::unique_ptr<demo::Prepared> prepared;
};

// The rich demo leaves three logs: one in the main project, one in the second project and one with
// no cwd. The second conversation's log is deleted.
TEST_F(RichPrepareTest, LeavesTheFirstThirdAndFourthLogs) {
    const std::string main_root = path_text(at("示例项目"));
    const std::string other_root = path_text(at("另一个示例项目"));
    const auto logs = logs_by_cwd();
    ASSERT_EQ(logs.size(), 3u);
    ASSERT_EQ(logs.count(main_root), 1u);
    ASSERT_EQ(logs.count(other_root), 1u);
    ASSERT_EQ(logs.count(""), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(at("另一个示例项目")));
    EXPECT_EQ(config()["project"]["native_id"], "demo-main");
    EXPECT_EQ(config()["project"]["roots"], Json::array({main_root}));
    EXPECT_NO_THROW(validate_config(config()));

    const Json first = collected(logs.at(main_root), config()["project"]);
    EXPECT_EQ(texts(first),
              (Strings{"user:" + first_user, "assistant:" + commentary, "assistant:" + first_answer}));

    // The second-project log is refused for the main config yet collected for a project rooted at
    // its own folder, with the same texts as the first.
    EXPECT_EQ(status(logs.at(other_root), config()["project"]), "other_project");
    const Json third = collected(logs.at(other_root), project_of(at("另一个示例项目")));
    EXPECT_EQ(texts(third), texts(first));

    const std::filesystem::path& fourth_log = logs.at("");
    EXPECT_EQ(status(fourth_log, config()["project"]), "other_project");
    const Json header = records(fourth_log).at(0)["payload"];
    EXPECT_EQ(header["creator_user_id"], "synthetic-codex-user");
    EXPECT_EQ(header["creator_account_id"], "synthetic-workspace");
    // Ignores its inputs and always collects, so the log with no cwd can be read without a
    // catalog.
    const Resolver unassigned = [](const Json&, const std::vector<std::string>&) {
        return std::pair<std::string, Json>("collected", Json{{"basis", "unassigned_local_session"}});
    };
    const Json fourth = collected(
        fourth_log, Json{{"id", "u"}, {"name", "u"}, {"roots", Json::array()}, {"scope", "codex_unassigned"}},
        unassigned);
    EXPECT_EQ(texts(fourth), (Strings{"user:【虚拟演示数据】今天不做项目，我想聊聊怎样安排学习时间。",
                                      "assistant:" + commentary,
                                      "assistant:可以先留出一段专注学习时间，再安排休息和复盘。"}));
    EXPECT_EQ(fourth["source_account"]["creator_user_id"], "synthetic-codex-user");
    EXPECT_EQ(fourth["source_account"]["creator_account_id"], "synthetic-workspace");
    EXPECT_EQ(fourth["cwd"], "");

    // Pointers let one loop check all three snapshots without copying them.
    for (const Json* snapshot : {&first, &third, &fourth}) {
        expect_no_hidden_text(*snapshot);
        EXPECT_TRUE((*snapshot)["messages"][0]["text"].get<std::string>().starts_with(demo::codex_marker));
    }
}

// Checks the state index schema column by column, the two projects with one root each at position
// 0, and three threads in rowid order.
TEST_F(RichPrepareTest, StateIndexNamesTheProjectsAndTheFirstThreeLogs) {
    const auto database = home() / "state_5.sqlite";
    const std::string main_root = path_text(at("示例项目"));
    const std::string other_root = path_text(at("另一个示例项目"));
    EXPECT_EQ(rows(database, "SELECT name, type FROM pragma_table_info('project_roots')", {"name", "type"}),
              rows_of({{"project_id", "TEXT"}, {"path", "TEXT"}, {"position", "INTEGER"}}));
    EXPECT_EQ(rows(database, "SELECT name, type FROM pragma_table_info('threads')", {"name", "type"}),
              rows_of({{"id", "TEXT"}, {"rollout_path", "TEXT"}, {"project_id", "TEXT"}, {"title", "TEXT"}}));
    EXPECT_EQ(rows(database, "SELECT id, name FROM projects", {"id", "name"}),
              rows_of({{"demo-main", "虚拟演示 · 首页文案项目"}, {"demo-other", "虚拟演示 · 另一个项目"}}));
    EXPECT_EQ(rows(database, "SELECT project_id, path, position FROM project_roots",
                   {"project_id", "path", "position"}),
              rows_of({{"demo-main", main_root, 0}, {"demo-other", other_root, 0}}));

    const auto logs = logs_by_cwd();
    const Json threads = rows(database, "SELECT id, rollout_path, project_id, title FROM threads",
                              {"id", "rollout_path", "project_id", "title"});
    ASSERT_EQ(threads.size(), 3u);
    // A thread's id is the id in its log header.
    const auto thread_of = [](const std::filesystem::path& log) {
        const Json header = records(log).at(0)["payload"];
        return header["id"].get<std::string>();
    };
    EXPECT_EQ(threads[0], Json::array({thread_of(logs.at(main_root)), path_text(logs.at(main_root)),
                                       "demo-main", "首页文案讨论"}));
    EXPECT_EQ(threads[2], Json::array({thread_of(logs.at(other_root)), path_text(logs.at(other_root)),
                                       "demo-other", "首页文案讨论"}));
    // The second conversation's log is gone while the index still names it.
    const std::filesystem::path second = path_from_text(threads[1][1].get<std::string>());
    // The name of the missing log still follows the rollout-<thread id>.jsonl pattern.
    EXPECT_EQ(second.parent_path(), home() / "sessions" / "demo");
    EXPECT_EQ(path_text(second.filename()), "rollout-" + threads[1][0].get<std::string>() + ".jsonl");
    EXPECT_FALSE(std::filesystem::exists(second));
    EXPECT_EQ(threads[1][2], "demo-main");
    EXPECT_EQ(threads[1][3], "文案修改");
}

// The history index holds only the deleted conversation. Its thread id is looked up by title in
// the state index.
TEST_F(RichPrepareTest, HistoryDatabaseHoldsTheDeletedConversation) {
    const auto database = home() / "thread_history_1.sqlite";
    const Json second_thread =
        rows(home() / "state_5.sqlite", "SELECT id FROM threads WHERE title = '文案修改'", {"id"})
            .at(0)
            .at(0);
    EXPECT_EQ(rows(database, "SELECT thread_id, turn_id, status FROM thread_turns",
                   {"thread_id", "turn_id", "status"}),
              rows_of({{second_thread, "demo-turn-1", "completed"}}));
    const Json items = rows(database, "SELECT * FROM thread_items",
                            {"thread_id", "turn_id", "item_id", "rollout_ordinal", "created_at_ms",
                             "item_type", "updated_at_ordinal", "started_at_ms", "completed_at_ms"});
    // rollout_ordinal 2, 3 and 5 are the 0-based record positions of the three messages in the
    // sample layout, skipping the function call at 4. created_at_ms and completed_at_ms hold the
    // same millisecond times that the history test below reads back as 01:00:02.123, 01:00:03.456
    // and 01:00:10.789.
    EXPECT_EQ(items, rows_of({
                         {second_thread, "demo-turn-1", "demo-user-1", 2, 1793494802123, "userMessage", 2,
                          nullptr, 1793494802123},
                         {second_thread, "demo-turn-1", "demo-ai-1", 3, 1793494803456, "agentMessage", 3,
                          nullptr, 1793494803456},
                         {second_thread, "demo-turn-1", "demo-ai-2", 5, 1793494810789, "agentMessage", 5,
                          nullptr, 1793494810789},
                     }));
    Json item_json = Json::array();
    for (const auto& row : rows(database, "SELECT item_json FROM thread_items", {"item_json"})) {
        item_json.push_back(parse_json(row[0].get<std::string>()));
    }
    // The stored JSON text is canonical, so compare canonical forms.
    EXPECT_EQ(
        canonical(item_json[0]),
        canonical(Json{
            {"type", "userMessage"},
            {"id", "demo-user-1"},
            {"content", Json::array({Json{{"type", "text"},
                                          {"text", "【虚拟演示数据】请把首页文案改得更亲切一些。"}}})}}));
    EXPECT_EQ(
        canonical(item_json[1]),
        canonical(Json{
            {"type", "agentMessage"}, {"id", "demo-ai-1"}, {"text", commentary}, {"phase", "commentary"}}));
    EXPECT_EQ(canonical(item_json[2]),
              canonical(Json{{"type", "agentMessage"},
                             {"id", "demo-ai-2"},
                             {"text", "新的标题建议：从一个想法开始，一起完成你的作品。"},
                             {"phase", "final_answer"}}));
    // No stored item mentions the edit_file tool, so the function call was not kept in the
    // history.
    for (const auto& item : item_json) {
        EXPECT_EQ(canonical(item).find("edit_file"), std::string::npos);
    }
}

// Each archive entry's compressed size equals its size, so the entries are stored rather than
// deflated. The staged batch file is named after the archive's source_sha256.
TEST_F(RichPrepareTest, ChatGptExportIsStoredUncompressedAndStaged) {
    const auto reader = zip::Reader::from_file(at("synthetic-chatgpt-export.zip"));
    Strings names;
    for (const auto& entry : reader.entries()) {
        names.push_back(entry.name);
        EXPECT_EQ(entry.compressed_size, entry.size) << entry.name;
    }
    EXPECT_EQ(names, (Strings{"conversations.json", "user.json"}));
    EXPECT_EQ(parse_json(reader.read(reader.entries()[1], 1 << 20, "too large")),
              (Json{{"id", "synthetic-chatgpt-user"}}));

    const auto staged = at("client-data") / "chatgpt-imports";
    const auto files = std::vector<std::filesystem::directory_entry>(
        std::filesystem::directory_iterator(staged), std::filesystem::directory_iterator());
    ASSERT_EQ(files.size(), 1u);
    const Json batch = parse_json(read_file(files[0].path(), 1 << 20));
    EXPECT_EQ(path_text(files[0].path().filename()), batch["source_sha256"].get<std::string>() + ".json");
    EXPECT_EQ(batch["format"], "collector-chatgpt-import/v1");
    EXPECT_EQ(batch["source_conversation_count"], 1);
    EXPECT_EQ(batch["diagnostics"], Json::array());
    ASSERT_EQ(batch["snapshots"].size(), 1u);

    const Json& chat = batch["snapshots"][0];
    EXPECT_EQ(chat["session_id"], "synthetic-chatgpt-chat");
    EXPECT_EQ(chat["title"], "虚拟演示 · 日常阅读");
    EXPECT_EQ(chat["session_created_at"], "2026-11-01T01:00:00+00:00");
    EXPECT_EQ(chat["source_updated_at"], "2026-11-01T01:00:11+00:00");
    EXPECT_EQ(chat["source_account"]["creator_user_id"], "synthetic-chatgpt-user");
    EXPECT_EQ(chat["warnings"], Json::array());
    EXPECT_EQ(texts(chat), (Strings{"user:【虚拟演示数据】请帮我安排今天的阅读计划。",
                                    "assistant:【虚拟演示数据】先阅读二十分钟，再用五分钟写下你的理解。"}));
    Strings times;
    for (const auto& message : chat["messages"]) {
        // Microsecond times are kept, and both messages lie on the current branch.
        times.push_back(message["timestamp_utc"].get<std::string>() + " " +
                        to_line(message["on_current_branch"]));
    }
    EXPECT_EQ(times,
              (Strings{"2026-11-01T01:00:02.123456+00:00 true", "2026-11-01T01:00:10.654321+00:00 true"}));
    expect_no_hidden_text(chat);
}

// Compares the catalog's index view with the files on disk. Projects are compared in canonical
// form, the three index threads are all counted, and discover must list exactly the remaining
// logs.
TEST_F(RichPrepareTest, CatalogSeesTheProjectsAndTheLogsThatRemain) {
    const std::string main_root = path_text(at("示例项目"));
    const std::string other_root = path_text(at("另一个示例项目"));
    Catalog catalog(home());

    Json projects = Json::array();
    for (const auto& [id, project] : catalog.projects()) {
        projects.push_back(project);
    }
    EXPECT_EQ(canonical(projects), canonical(Json::array({Json{{"native_id", "demo-main"},
                                                               {"name", "虚拟演示 · 首页文案项目"},
                                                               {"roots", Json::array({main_root})}},
                                                          Json{{"native_id", "demo-other"},
                                                               {"name", "虚拟演示 · 另一个项目"},
                                                               {"roots", Json::array({other_root})}}})));
    EXPECT_EQ(catalog.threads().size(), 3u);

    Strings listed;
    for (const auto& path : catalog.discover()) {
        listed.push_back(normpath(path_text(path)));
    }
    Strings remaining;
    for (const auto& path : logs_in(home())) {
        remaining.push_back(normpath(path_text(path)));
    }
    std::sort(remaining.begin(), remaining.end());
    // remaining is sorted but listed is not, so discover must already return the logs in that
    // sorted order.
    EXPECT_EQ(listed, remaining);

    // The deleted log of the history-only conversation is still named by the index.
    const Json second_thread =
        rows(home() / "state_5.sqlite", "SELECT id FROM threads WHERE title = '文案修改'", {"id"})
            .at(0)
            .at(0);
    // The only diagnostic is the index thread whose log is gone.
    ASSERT_EQ(catalog.diagnostics().size(), 1u);
    EXPECT_EQ(catalog.diagnostics()[0]["status"], "indexed_source_unavailable");
    EXPECT_EQ(catalog.diagnostics()[0]["session_id"], second_thread);
    EXPECT_EQ(catalog.diagnostics()[0]["title"], "文案修改");

    // Excluding both project roots keeps logs inside either project out of the unassigned scope.
    const Json unassigned{{"id", "u"},
                          {"name", "u"},
                          {"scope", "codex_unassigned"},
                          {"roots", Json::array()},
                          {"excluded_roots", Json::array({main_root, other_root})}};
    const Json other{
        {"id", "o"}, {"name", "o"}, {"roots", Json::array({other_root})}, {"native_id", "demo-other"}};
    const auto logs = logs_by_cwd();
    // Membership of each remaining log in the main project, the other project and the unassigned chats.
    const std::vector<std::pair<std::string, Strings>> expected = {
        {main_root,
         {"collected/codex_native_project", "other_project/native_project_conflict",
          "other_project/native_project_assigned"}},
        {other_root,
         {"other_project/native_project_conflict", "collected/codex_native_project",
          "other_project/native_project_assigned"}},
        {"",
         {"other_project/outside_selected_roots", "other_project/outside_selected_roots",
          "collected/unassigned_local_session"}},
    };
    // Resolves each remaining log against the main project, the second project and the unassigned
    // scope, with no extra contexts. Each log is collected by exactly one of them, and the others
    // give the basis for refusing it.
    for (const auto& [cwd, decisions] : expected) {
        const Json meta = catalog.metadata(logs.at(cwd));
        Strings got;
        for (const Json* project : {&config()["project"], &other, &unassigned}) {
            const auto [status, evidence] = catalog.resolve(meta, {}, *project);
            got.push_back(status + "/" + evidence["basis"].get<std::string>());
        }
        EXPECT_EQ(got, decisions) << cwd;
    }

    Strings choices;
    // The main project shows 2 discovered sessions although only one of its logs remains, and the
    // export choice shows 0.
    for (const auto& choice : catalog.choices()) {
        choices.push_back(choice["name"].get<std::string>() + " " + to_line(choice["discovered_sessions"]));
    }
    EXPECT_EQ(choices, (Strings{"Codex 独立／未归组聊天 1", "ChatGPT 导入聊天 0", "虚拟演示 · 另一个项目 1",
                                "虚拟演示 · 首页文案项目 2"}));
}

TEST_F(RichPrepareTest, LogsReadThroughTheCatalogCarryTheIndexTitles) {
    Catalog catalog(home());
    const Json& project = config()["project"];
    // Captures the catalog and project by reference, so both must outlive each parse that uses the
    // resolver.
    const Resolver resolver = [&](const Json& meta, const std::vector<std::string>& contexts) {
        return catalog.resolve(meta, contexts, project);
    };
    const std::filesystem::path first = logs_by_cwd().at(path_text(at("示例项目")));
    // The index row passed as metadata supplies the title, while the resolver supplies the project
    // evidence.
    const Json* row = catalog.threads().find(catalog.metadata(first)["id"].get<std::string>());
    ASSERT_NE(row, nullptr);
    const Json snapshot = collected(first, project, resolver, *row);
    EXPECT_EQ(snapshot["title"], "首页文案讨论");
    EXPECT_EQ(snapshot["project_evidence"]["basis"], "codex_native_project");

    const Json unassigned{
        {"id", "u"}, {"name", "u"}, {"scope", "codex_unassigned"}, {"roots", Json::array()}};
    const Resolver unassigned_resolver = [&](const Json& meta, const std::vector<std::string>& contexts) {
        return catalog.resolve(meta, contexts, unassigned);
    };
    // This log has no index row, so its title equals its first user message.
    const Json fourth = collected(logs_by_cwd().at(""), unassigned, unassigned_resolver);
    EXPECT_EQ(fourth["title"], "【虚拟演示数据】今天不做项目，我想聊聊怎样安排学习时间。");
    EXPECT_EQ(fourth["source_account"]["creator_user_id"], "synthetic-codex-user");
}

// read_history yields only the conversation whose log is gone. Merged without a log snapshot, it
// is timed from completed_at_ms to milliseconds. The second project's history has nothing.
TEST_F(RichPrepareTest, HistoryGivesTheConversationWithoutLogTimedByCompletion) {
    const Catalog catalog(home());
    const HistoryResult history = read_history(catalog, config()["project"]);
    EXPECT_TRUE(history.diagnostics.empty());
    ASSERT_EQ(history.snapshots.size(), 1u);
    const auto& [thread, found] = *history.snapshots.begin();
    const Json snapshot = merge_history(found, nullptr).to_json();
    EXPECT_EQ(snapshot["title"], "文案修改");
    EXPECT_EQ(snapshot["session_id"], thread);
    EXPECT_EQ(texts(snapshot),
              (Strings{"user:【虚拟演示数据】请把首页文案改得更亲切一些。", "assistant:" + commentary,
                       "assistant:新的标题建议：从一个想法开始，一起完成你的作品。"}));
    Strings times;
    for (const auto& message : snapshot["messages"]) {
        times.push_back(message["timestamp_utc"].get<std::string>() + " " +
                        message["time_basis"].get<std::string>() + " " +
                        message["turn_status"].get<std::string>());
    }
    EXPECT_EQ(times, (Strings{"2026-11-01T01:00:02.123+00:00 history_completed_at_ms completed",
                              "2026-11-01T01:00:03.456+00:00 history_completed_at_ms completed",
                              "2026-11-01T01:00:10.789+00:00 history_completed_at_ms completed"}));
    expect_no_hidden_text(snapshot);

    const Json other{{"id", "o"},
                     {"name", "o"},
                     {"roots", Json::array({path_text(at("另一个示例项目"))})},
                     {"native_id", "demo-other"}};
    EXPECT_TRUE(read_history(catalog, other).snapshots.empty());
}

}  // namespace
}  // namespace tarnwick
