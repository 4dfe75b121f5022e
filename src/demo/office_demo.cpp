/*
 * Creates synthetic stores of two desktop applications inside a folder and records their locations
 * in a configuration's office_sources. write_workbuddy makes a sessions database and a JSON Lines
 * transcript for one chat. write_qwen_work makes one database of projects, chats, sub-chats and
 * messages for two chats. Both place must-not-collect texts in reasoning, tool-call and thinking
 * parts beside the visible messages. prepare creates the event folder that serves as the chat's
 * working folder, then writes both stores.
 */
#include "demo/office_demo.hpp"

#include <string>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "demo/fixture_database.hpp"

namespace tarnwick::office_demo {
namespace {

// 2026-11-02T08:00:00Z and one second later, in milliseconds.
constexpr std::int64_t created_at = 1793606400000;
// Both stores use these two times, 1000 ms apart.
constexpr std::int64_t updated_at = 1793606401000;

// The database object lives only inside this scope, so it is gone before the transcript is
// written.
void write_workbuddy(const std::filesystem::path& folder, const std::filesystem::path& cwd) {
    {
        auto db = demo::create_fixture_database(folder / "workbuddy.db");
        // Columns have no declared types, so each value keeps the kind it was bound with: text for
        // ids, integers for times.
        db.execute(
            "CREATE TABLE sessions (id, cwd, user_id, title, custom_title, created_at, updated_at, "
            "project_id, "
            "deleted_at)");
        // custom_title and deleted_at are left NULL.
        db.prepare("INSERT INTO sessions VALUES (?, ?, ?, ?, NULL, ?, ?, ?, NULL)")
            .bind_all("wb-chat", path_text(cwd), "synthetic-user", "周末活动方案", created_at, updated_at,
                      "wb-project")
            .run();
    }
    // The reasoning and function_call lines carry no role or id and sit between question and
    // answer; the answer links to the question through parentId.
    const Json lines = Json::array({
        Json{{"type", "message"},
             {"role", "user"},
             {"id", "u"},
             {"sessionId", "wb-chat"},
             {"timestamp", "2026-11-02T08:00:00Z"},
             {"content",
              Json::array({Json{{"type", "input_text"}, {"text", "【虚拟演示】帮我准备周末活动。"}}})}},
        Json{{"type", "reasoning"},
             {"sessionId", "wb-chat"},
             {"content", "hidden-reasoning-must-not-collect"}},
        Json{{"type", "function_call"},
             {"sessionId", "wb-chat"},
             {"arguments", "tool-internals-must-not-collect"}},
        Json{{"type", "message"},
             {"role", "assistant"},
             {"id", "a"},
             {"parentId", "u"},
             {"sessionId", "wb-chat"},
             {"timestamp", "2026-11-02T08:00:01Z"},
             {"content", Json::array({Json{{"type", "output_text"},
                                           {"text", "【虚拟演示】可以安排阅读、交流与总结。"}}})}},
    });
    std::string transcript;
    for (const auto& line : lines) {
        transcript += to_line(line) + "\n";
    }
    // The transcript is named after the session id wb-chat, under projects/demo.
    atomic_write(folder / "projects" / "demo" / "wb-chat.jsonl", transcript);
}

void write_qwen_work(const std::filesystem::path& database, const std::filesystem::path& workspace) {
    auto db = demo::create_fixture_database(database);
    sqlite::Transaction transaction(db);
    db.execute("CREATE TABLE projects (id, name, path)");
    // local_projects keeps its roots as canonical JSON array text rather than a single path.
    db.execute("CREATE TABLE local_projects (id, name, root_paths)");
    db.execute(
        "CREATE TABLE chats (id, name, created_at, updated_at, project_id, local_project_id, deleted_at)");
    db.execute("CREATE TABLE sub_chats (id, chat_id, session_id, created_at)");
    db.execute(
        "CREATE TABLE messages (id, message_id, chat_id, sub_chat_id, sequence, role, parts, metadata, "
        "created_at)");
    db.prepare("INSERT INTO projects VALUES ('qp', '工作空间', ?)").bind_all(path_text(workspace)).run();
    db.prepare("INSERT INTO local_projects VALUES ('qlp', '学习与办公', ?)")
        .bind_all(canonical(Json::array({path_text(workspace)})))
        .run();

    // Every chat belongs to project qp and local project qlp, with deleted_at NULL.
    auto add_chat = db.prepare("INSERT INTO chats VALUES (?, ?, ?, ?, 'qp', 'qlp', NULL)");
    auto add_sub_chat = db.prepare("INSERT INTO sub_chats VALUES (?, ?, ?, ?)");
    auto add_message = db.prepare("INSERT INTO messages VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // Both chats share one metadata text and one assistant answer, whose tool-Thinking part comes
    // before its text part.
    const std::string metadata = canonical(Json{{"modelId", "synthetic-model"}});
    const std::string answer = canonical(
        Json::array({Json{{"type", "tool-Thinking"}, {"input", "hidden-must-not-collect"}},
                     Json{{"type", "text"}, {"text", "【虚拟演示】我们可以先列出重点，再按顺序安排。"}}}));
    const char* titles[] = {"整理每周工作计划", "阅读笔记归纳"};
    // For n = 1 this gives q-chat-1, q-sub-1, session-1, and the messages q-sub-1-0 (user,
    // sequence 0) and q-sub-1-1 (assistant, sequence 1).
    for (int n = 0; n < 2; ++n) {
        const std::string number = std::to_string(n);
        const std::string chat = "q-chat-" + number;
        const std::string sub_chat = "q-sub-" + number;
        add_chat.bind_all(chat, titles[n], created_at, updated_at).run();
        add_sub_chat.bind_all(sub_chat, chat, "session-" + number, created_at).run();
        // The question is the fixed prefix followed by the chat's title.
        const std::string question = canonical(
            Json::array({Json{{"type", "text"}, {"text", std::string("【虚拟演示】请帮我") + titles[n]}}}));
        add_message
            .bind_all(sub_chat + "-0", sub_chat + "-0", chat, sub_chat, std::int64_t{0}, "user", question,
                      metadata, created_at)
            .run();
        add_message
            .bind_all(sub_chat + "-1", sub_chat + "-1", chat, sub_chat, std::int64_t{1}, "assistant", answer,
                      metadata, updated_at)
            .run();
    }
    transaction.commit();
}

}  // namespace

// config is taken by value and returned changed; the caller's copy is left as it was.
Json prepare(Json config, const std::filesystem::path& given) {
    // Made absolute and normalized so the paths stored in the stores and the configuration are
    // too.
    const std::filesystem::path directory = std::filesystem::absolute(given).lexically_normal();
    const std::filesystem::path workbuddy_folder = directory / "workbuddy";
    const std::filesystem::path qwen_database = directory / "qwen" / "agents.db";
    const std::filesystem::path event_folder = directory / path_from_text("活动策划");
    std::filesystem::create_directories(event_folder);
    write_workbuddy(workbuddy_folder, event_folder);
    // The workspace folder is only named by the store, never created.
    write_qwen_work(qwen_database, directory / "workspace");
    // office_sources is replaced as a whole, dropping any earlier entries.
    config["office_sources"] =
        Json{{"workbuddy", path_text(workbuddy_folder)}, {"qwen_work", path_text(qwen_database)}};
    return config;
}

}  // namespace tarnwick::office_demo
