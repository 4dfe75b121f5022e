// Qwen Work: chats with their sub-chats in one database; each sub-chat is a conversation.
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/sqlite.hpp"
#include "sources/office_readers.hpp"

namespace tarnwick::office {
namespace {

using sqlite::column_json;

// Identifiers may be stored as numbers; they are keys as text.
std::string key_text(const Json& value) {
    // Text passes unchanged and null gives ""; any other value, such as a numeric id, takes its
    // canonical JSON text.
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return value.is_null() ? "" : canonical(value);
}

bool present(const Json& value) {
    // Null and the empty string both count as absent; 0 and false count as present.
    return !value.is_null() && !(value.is_string() && value.get<std::string>().empty());
}

Json roots_of(const Json& root_paths, const Json& project_path) {
    // A non-empty root_paths text must parse to a JSON array, returned as stored; otherwise the
    // project path alone, or no roots.
    if (root_paths.is_string() && !root_paths.get<std::string>().empty()) {
        Json roots = parse_json(root_paths.get<std::string>());
        if (!roots.is_array()) {
            throw CheckError("root_paths 不是 JSON 列表");
        }
        return roots;
    }
    return present(project_path) ? Json::array({project_path}) : Json::array();
}

Json parse_column_json(const Json& value, const char* name) {
    // Only text columns are accepted: a null or numeric column is a CheckError naming the column,
    // not an empty value.
    if (!value.is_string()) {
        throw CheckError(std::string(name) + " 缺少 JSON 内容");
    }
    return parse_json(value.get<std::string>());
}

}  // namespace

void catalog_qwen_work(const std::filesystem::path& database, OfficeCatalog& catalog) {
    std::error_code missing;
    // A missing database, or one whose existence cannot be checked, adds nothing and raises
    // nothing.
    if (!std::filesystem::exists(database, missing)) {
        return;
    }
    // Opened through its canonical path as a read-only view with the busy timeout, so a locked
    // database is waited on for that long.
    sqlite::ReadOnlyView view(std::filesystem::canonical(database), busy_timeout);
    // One row per sub-chat of a chat that is not deleted; the inner joins drop chats without a
    // project row or without sub-chats, the left join keeps chats with no local project, and rows
    // follow chat then sub-chat creation time.
    auto rows = view.prepare(
        "SELECT c.id AS chat_id, c.name AS chat_name, c.created_at AS created_at, c.updated_at AS "
        "updated_at, "
        "c.project_id AS project_id, c.local_project_id AS local_project_id, p.name AS project_name, "
        "p.path AS project_path, lp.name AS local_name, lp.root_paths AS root_paths, s.id AS sub_chat_id "
        "FROM chats c JOIN projects p ON p.id = c.project_id JOIN sub_chats s ON s.chat_id = c.id "
        "LEFT JOIN local_projects lp ON lp.id = c.local_project_id "
        "WHERE c.deleted_at IS NULL ORDER BY c.created_at, s.created_at");
    while (rows.step()) {
        const Json local_project_id = column_json(rows, "local_project_id");
        const std::string key =
            key_text(present(local_project_id) ? local_project_id : column_json(rows, "project_id"));
        const Json local_name = column_json(rows, "local_name");
        const std::string name =
            text_of(present(local_name) ? local_name : column_json(rows, "project_name"));
        const Json record =
            project(qwen_work, key, name,
                    roots_of(column_json(rows, "root_paths"), column_json(rows, "project_path")));
        // Called for every row, so a project is passed once for each sub-chat of its chats.
        add_project(catalog, record);
        const Json chat_name = column_json(rows, "chat_name");
        // Each sub-chat becomes one entry, with its own id as conversation id and its chat's id
        // beside it; a chat without a name gets a fixed placeholder title.
        catalog.entries.push_back(OfficeEntry{qwen_work,
                                              record,
                                              key_text(column_json(rows, "sub_chat_id")),
                                              key_text(column_json(rows, "chat_id")),
                                              present(chat_name) ? chat_name : Json("未命名聊天"),
                                              column_json(rows, "created_at"),
                                              column_json(rows, "updated_at"),
                                              nullptr,
                                              {},
                                              database});
    }
}

std::optional<Json> read_qwen_work(const OfficeEntry& entry) {
    // Opens the entry's database again for each read; yields no snapshot when no user or assistant
    // message has text.
    sqlite::ReadOnlyView view(std::filesystem::canonical(entry.database), busy_timeout);
    auto rows = view.prepare(
        "SELECT id, message_id, role, parts, metadata, sequence, created_at FROM messages "
        "WHERE sub_chat_id = ? AND chat_id = ? ORDER BY sequence, id");
    // Both ids filter the messages; ordering by sequence then row id keeps one order when
    // sequences tie.
    rows.bind_all(entry.conversation_id, entry.chat_id);
    Json messages = Json::array();
    while (rows.step()) {
        const Json role = column_json(rows, "role");
        // Only the user and assistant roles are kept; a role that is not text also fails both
        // comparisons and is skipped.
        if (role != "user" && role != "assistant") {
            continue;
        }
        std::string text = text_parts(parse_column_json(column_json(rows, "parts"), "parts"));
        // Empty text skips the row before its metadata is parsed, so such rows never need valid
        // metadata.
        if (text.empty()) {
            continue;
        }
        // Every kept message needs metadata that parses to a JSON object; anything else fails the
        // whole read.
        const Json metadata = parse_column_json(column_json(rows, "metadata"), "metadata");
        if (!metadata.is_object()) {
            throw CheckError("metadata 不是 JSON 对象");
        }
        // The locator records the database path, the table, and the row id and sequence of the
        // message.
        const Json locator{{"path", path_text(entry.database)},
                           {"table", "messages"},
                           {"row_id", column_json(rows, "id")},
                           {"sequence", column_json(rows, "sequence")}};
        Json message = office_message(role, std::move(text), column_json(rows, "message_id"), nullptr,
                                      timestamp(column_json(rows, "created_at")), locator);
        // model is null when the metadata has no modelId.
        message["model"] = metadata.value("modelId", Json());
        messages.push_back(std::move(message));
    }
    if (messages.empty()) {
        return std::nullopt;
    }
    // The snapshot's record list names the sub_chats row the conversation came from, with its chat
    // id.
    const Json records = Json::array({Json{{"path", path_text(entry.database)},
                                           {"table", "sub_chats"},
                                           {"row_id", entry.conversation_id},
                                           {"chat_id", entry.chat_id}}});
    return office_snapshot(entry, records, std::move(messages));
}

}  // namespace tarnwick::office
