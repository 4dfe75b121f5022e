#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "receiver/store.hpp"

namespace tarnwick::receiver {

// SQL text of a SELECT over the latest version of every observed conversation, in no order: every column
// of snapshots plus `position` (the rowid, later rows higher). For use as a subquery; takes no parameters.
std::string_view latest_versions_select();

// The latest version of every observed conversation (rows sharing participant_id, device_id, project_id
// and session_id), newest received_at first. ChatGPT versions rank by the snapshot's source_updated_at
// (as stored, absent as ""), descending, then every version by client_sequence, descending. One query
// with a window function; nothing is cached.
std::vector<StoredSnapshot> latest_versions(sqlite::Database& database);

// The answer of GET /api/v1/sessions: per latest version the row's columns, the snapshot's own
// session_id in place of the storage session id, then title, source_app, source_account,
// collection_identity, attribution and conversation_key (null when absent).
Json session_list(sqlite::Database& database);

// Joins the observations of one conversation (packages of latest versions, in session-list order) into
// conversation groups, in the order first met. Claims nothing about who wrote a conversation.
Json group_observations(const std::vector<Json>& packages);

// The answer of GET /api/v1/conversations.
Json conversation_groups(sqlite::Database& database);

// The stored package with that id, parsed; nullopt when there is no such row.
std::optional<Json> stored_package(sqlite::Database& database, const std::string& snapshot_id);

}  // namespace tarnwick::receiver
