/*
 * Writes the two SQLite stores that accompany synthetic Codex logs: a state index linking
 * projects, their roots and threads to log paths, and a history database holding one turn and its
 * items. Both open their file through create_fixture_database, so an existing file is refused
 * before anything is written. Each fills its tables inside one transaction whose commit is the
 * last step. history_item decides which log records become history items and in what shape.
 */
#include "demo/codex_index.hpp"

#include <optional>

#include "core/paths.hpp"
#include "demo/fixture_database.hpp"

namespace tarnwick::demo {
namespace {

// The history item of a log record: the completed user item renamed "userMessage", or an assistant
// message as "agentMessage" with its first text; nothing for any other record.
std::optional<Json> history_item(const Json& record) {
    // Every record must carry payload and type, because at is used for them; value with an empty
    // default lets a payload without a type simply fail to match.
    const Json& payload = record.at("payload");
    const std::string type = record.at("type");
    if (type == "event_msg" && payload.value("type", "") == "item_completed" &&
        payload.at("item").value("type", "") == "UserMessage") {
        // The item is copied whole and only its type is rewritten, so its id and content reach the
        // history unchanged.
        Json item = payload.at("item");
        item["type"] = "userMessage";
        return item;
    }
    if (type == "response_item" && payload.value("type", "") == "message" &&
        payload.value("role", "") == "assistant") {
        // Only the first content part's text is kept; the payload must have id, content and phase,
        // or at throws.
        return Json{{"type", "agentMessage"},
                    {"id", payload.at("id")},
                    {"text", payload.at("content").at(0).at("text")},
                    {"phase", payload.at("phase")}};
    }
    // Session headers, turn contexts and tool calls such as function_call end here and produce no
    // item.
    return std::nullopt;
}

}  // namespace

void write_state_index(const std::filesystem::path& database, const std::vector<IndexedProject>& projects,
                       const std::vector<IndexedThread>& threads) {
    auto db = create_fixture_database(database);
    sqlite::Transaction transaction(db);
    db.execute("CREATE TABLE projects (id TEXT, name TEXT)");
    db.execute("CREATE TABLE project_roots (project_id TEXT, path TEXT, position INTEGER)");
    db.execute("CREATE TABLE threads (id TEXT, rollout_path TEXT, project_id TEXT, title TEXT)");
    auto add_project = db.prepare("INSERT INTO projects (id, name) VALUES (?, ?)");
    // Position is fixed at 0 because each project is written with exactly one root.
    auto add_root = db.prepare("INSERT INTO project_roots (project_id, path, position) VALUES (?, ?, 0)");
    for (const auto& project : projects) {
        add_project.bind_all(project.id, project.name).run();
        add_root.bind_all(project.id, path_text(project.root)).run();
    }
    auto add_thread =
        db.prepare("INSERT INTO threads (id, rollout_path, project_id, title) VALUES (?, ?, ?, ?)");
    for (const auto& thread : threads) {
        // Threads refer to projects only through the project_id text; nothing checks that the id
        // appears among the projects.
        add_thread.bind_all(thread.id, path_text(thread.rollout_path), thread.project_id, thread.title).run();
    }
    transaction.commit();
}

void write_history(const std::filesystem::path& database, const SampleLog& log) {
    // Equals the turn id written into the log records, so the turn row matches the log.
    const std::string turn_id = "demo-turn-1";
    auto db = create_fixture_database(database);
    sqlite::Transaction transaction(db);
    db.execute("CREATE TABLE thread_turns (thread_id TEXT, turn_id TEXT, status TEXT)");
    db.execute(
        "CREATE TABLE thread_items (thread_id TEXT, turn_id TEXT, item_id TEXT, rollout_ordinal INTEGER, "
        "created_at_ms INTEGER, item_json TEXT, item_type TEXT, updated_at_ordinal INTEGER, "
        "started_at_ms INTEGER, completed_at_ms INTEGER)");
    // One completed turn row, which every item below belongs to.
    db.prepare("INSERT INTO thread_turns (thread_id, turn_id, status) VALUES (?, ?, 'completed')")
        .bind_all(log.session_id, turn_id)
        .run();
    // started_at_ms stays NULL, while created_at_ms and completed_at_ms both receive the record's
    // time.
    auto add_item = db.prepare(
        "INSERT INTO thread_items (thread_id, turn_id, item_id, rollout_ordinal, created_at_ms, item_json, "
        "item_type, updated_at_ordinal, started_at_ms, completed_at_ms) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, ?)");
    for (std::size_t position = 0; position < log.records.size(); ++position) {
        const auto& [millis, record] = log.records[position];
        const auto item = history_item(record);
        if (!item) {
            continue;
        }
        // The ordinal is the record's position in the whole log, skipped records included: for the
        // six-record sample log the items get ordinals 2, 3 and 5. It fills both rollout_ordinal
        // and updated_at_ordinal.
        const auto ordinal = static_cast<std::int64_t>(position);
        // item_json holds the item's canonical text, and item_type its type, "userMessage" or
        // "agentMessage".
        add_item
            .bind_all(log.session_id, turn_id, item->at("id").get<std::string>(), ordinal, millis,
                      canonical(*item), item->at("type").get<std::string>(), ordinal, millis)
            .run();
    }
    transaction.commit();
}

}  // namespace tarnwick::demo
