/*
 * Converts the snapshot records into nested JSON objects. Each to_json writes its required members
 * directly and passes every std::optional member through put, so an unset member is left out as a
 * key rather than written as null. Snapshot::to_json nests Coverage::to_json and messages_json,
 * which calls Message::to_json and from there Representation::to_json, so a whole conversation
 * becomes one object.
 */
#include "core/snapshot.hpp"

namespace tarnwick {
namespace {

// Only nullopt skips the key; an optional holding a JSON null is still written, as null.
template <class T>
void put(Json& object, const char* key, const std::optional<T>& value) {
    if (value) {
        object[key] = *value;
    }
}

}  // namespace

Json Representation::to_json() const {
    return {{"family", family}, {"line", line}, {"timestamp", timestamp}};
}

Json Message::to_json() const {
    // role, text and attachments are always present, even when text is empty or attachments is [].
    Json out = {{"role", role}, {"text", text}, {"attachments", attachments}};
    put(out, "phase", phase);
    put(out, "turn_id", turn_id);
    put(out, "source_message_id", source_message_id);
    put(out, "message_key", message_key);
    put(out, "sequence", sequence);
    put(out, "source_timestamp", source_timestamp);
    put(out, "source_timestamp_raw", source_timestamp_raw);
    put(out, "timestamp_utc", timestamp_utc);
    put(out, "time_basis", time_basis);
    put(out, "family", family);
    // representations holds structs, not Json, so put cannot write it; each entry is converted,
    // and a set but empty vector still yields [].
    if (representations) {
        Json list = Json::array();
        for (const auto& representation : *representations) {
            list.push_back(representation.to_json());
        }
        out["representations"] = std::move(list);
    }
    put(out, "source_line", source_line);
    put(out, "order_line", order_line);
    put(out, "source_ordinal", source_ordinal);
    put(out, "started_at_ms", started_at_ms);
    put(out, "completed_at_ms", completed_at_ms);
    put(out, "created_at_ms", created_at_ms);
    put(out, "updated_at_ordinal", updated_at_ordinal);
    put(out, "turn_status", turn_status);
    put(out, "source_locator", source_locator);
    put(out, "history_evidence", history_evidence);
    put(out, "alternate_representation", alternate_representation);
    put(out, "source_node_id", source_node_id);
    put(out, "source_children_ids", source_children_ids);
    put(out, "parent_node_id", parent_node_id);
    put(out, "on_current_branch", on_current_branch);
    put(out, "model", model);
    return out;
}

Json Coverage::to_json() const {
    Json out = {{"scope", scope}};
    put(out, "subagents", subagents);
    put(out, "tools", tools);
    put(out, "attachments", attachments);
    // A plain bool, so it is always written and false appears explicitly.
    out["complete_history_guaranteed"] = complete_history_guaranteed;
    put(out, "incomplete_tail", incomplete_tail);
    put(out, "sources", sources);
    put(out, "adapter", adapter);
    put(out, "parent_links", parent_links);
    put(out, "note", note);
    return out;
}

Json Snapshot::to_json() const {
    Json out = {{"schema", schema}};
    put(out, "parser_version", parser_version);
    put(out, "source_app", source_app);
    put(out, "source_version", source_version);
    // session_id, title, project and session_created_at are not optional and so are always
    // written; session_created_at may be null.
    out["session_id"] = session_id;
    put(out, "source_header_session_id", source_header_session_id);
    out["title"] = title;
    out["project"] = project;
    put(out, "project_evidence", project_evidence);
    out["session_created_at"] = session_created_at;
    put(out, "source_updated_at", source_updated_at);
    put(out, "source_created_at_raw", source_created_at_raw);
    put(out, "source_updated_at_raw", source_updated_at_raw);
    put(out, "cwd", cwd);
    put(out, "current_node", current_node);
    put(out, "source_project_id", source_project_id);
    put(out, "source_records", source_records);
    // Always written, as [] when there are no messages.
    out["messages"] = messages_json(messages);
    put(out, "warnings", warnings);
    out["coverage"] = coverage.to_json();
    put(out, "source_account", source_account);
    return out;
}

// The array keeps the vector's order.
Json messages_json(const std::vector<Message>& messages) {
    Json list = Json::array();
    for (const auto& message : messages) {
        list.push_back(message.to_json());
    }
    return list;
}

}  // namespace tarnwick
