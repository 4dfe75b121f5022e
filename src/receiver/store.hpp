#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/sqlite.hpp"

namespace tarnwick::receiver {

inline constexpr std::string_view database_file_name = "received.sqlite3";

// A new connection to the directory's received.sqlite3 (WAL, 30-second busy time-out). Each request
// opens its own and closes it; connections are not shared between threads.
sqlite::Database open_store(const std::filesystem::path& directory);

// True when the connection's last failure was a primary-key or uniqueness refusal. Read it before a
// rollback replaces the error code.
bool uniqueness_violation(const sqlite::Database& database);

// Creates the snapshots table and its indexes when missing; existing rows stay untouched.
void create_snapshot_table(sqlite::Database& database);

// One row of the snapshots table.
struct StoredSnapshot {
    std::string snapshot_id;
    std::string participant_id;
    std::string device_id;  // the observation device key
    std::string project_id;
    std::string project_name;
    std::string session_id;  // the storage session id
    std::int64_t client_sequence = 0;
    std::string received_at;
    std::int64_t message_count = 0;
    std::string package;  // canonical JSON text
};

// The row at the statement's current step; extra columns are ignored.
StoredSnapshot read_snapshot(const sqlite::Statement& statement);

// The row with that snapshot id, if any.
std::optional<StoredSnapshot> find_snapshot(sqlite::Database& database, const std::string& snapshot_id);

// Inserts the row in its own transaction. Returns false, with nothing stored, when the primary key or the
// (participant_id, device_id, client_sequence) uniqueness refuses it; other engine failures throw.
bool insert_snapshot(sqlite::Database& database, const StoredSnapshot& row);

}  // namespace tarnwick::receiver
