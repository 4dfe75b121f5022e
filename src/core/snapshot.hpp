#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/version.hpp"

namespace tarnwick {

// The records that every reader builds. A member held in std::optional is left out of the JSON form when
// the reader does not set it (nullopt); a std::optional<Json> set to a JSON null is written as null.
// Members typed Json hold whatever the source gave ("any JSON value") or a text-or-null value.

// One log record that showed a message.
struct Representation {
    std::string family;
    std::int64_t line = 0;
    Json timestamp;  // the record's raw time, null when it had none

    Json to_json() const;
};

struct Message {
    std::string role;                  // "user" or "assistant"
    std::string text;                  // empty only when there are attachments
    Json attachments = Json::array();  // {"type", "status": "not_collected"} objects, never content

    std::optional<Json> phase;  // text or null
    std::optional<Json> turn_id;
    std::optional<Json> source_message_id;
    std::optional<std::string> message_key;
    std::optional<std::int64_t> sequence;
    std::optional<Json> source_timestamp;  // text, number or null
    std::optional<Json> source_timestamp_raw;
    std::optional<Json> timestamp_utc;
    std::optional<std::string> time_basis;
    std::optional<std::string> family;
    std::optional<std::vector<Representation>> representations;
    std::optional<std::int64_t> source_line;
    std::optional<std::int64_t> order_line;
    std::optional<Json> source_ordinal;
    std::optional<Json> started_at_ms;
    std::optional<Json> completed_at_ms;
    std::optional<Json> created_at_ms;
    std::optional<Json> updated_at_ordinal;
    std::optional<Json> turn_status;
    std::optional<Json> source_locator;
    std::optional<Json> history_evidence;
    std::optional<Json> alternate_representation;
    std::optional<Json> source_node_id;
    std::optional<Json> source_children_ids;
    std::optional<Json> parent_node_id;
    std::optional<Json> on_current_branch;
    std::optional<Json> model;

    Json to_json() const;
};

struct Coverage {
    std::string scope;  // "main_chat_text", "all_visible_export_branches", "local_main_chat_text"
    std::optional<std::string> subagents;
    std::optional<std::string> tools;
    std::optional<std::string> attachments;
    bool complete_history_guaranteed = false;  // a snapshot confirms only what could be read
    std::optional<bool> incomplete_tail;
    std::optional<std::vector<std::string>> sources;
    std::optional<std::string> adapter;
    std::optional<std::string> parent_links;
    std::optional<std::string> note;

    Json to_json() const;
};

// One observation of one conversation. The provenance members (collection_identity, attribution,
// conversation_key, content_fingerprint) are added to the JSON form at storage by attach_provenance.
struct Snapshot {
    std::string schema{SCHEMA};
    std::optional<std::string> parser_version;
    std::optional<std::string> source_app;  // absent counts as "codex" everywhere
    std::optional<Json> source_version;     // text or null
    std::string session_id;                 // never empty
    std::optional<Json> source_header_session_id;
    std::string title;  // never empty
    Json project = Json::object();
    std::optional<Json> project_evidence;
    Json session_created_at;  // text or null
    std::optional<Json> source_updated_at;
    std::optional<Json> source_created_at_raw;
    std::optional<Json> source_updated_at_raw;
    std::optional<Json> cwd;
    std::optional<Json> current_node;
    std::optional<Json> source_project_id;
    std::optional<Json> source_records;  // list of objects, shaped by each reader
    std::vector<Message> messages;       // display order, never empty in a returned snapshot
    std::optional<Json> warnings;        // list of {"reason", ...} objects
    Coverage coverage;
    std::optional<Json> source_account;

    Json to_json() const;
};

// The JSON form of a message list, as hashed into a log snapshot's source record.
Json messages_json(const std::vector<Message>& messages);

}  // namespace tarnwick
