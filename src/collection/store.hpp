#pragma once

#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "core/sqlite.hpp"

namespace tarnwick {

// Opens directory/collector.sqlite3, creating the folder with its missing parents, the file and the six
// tables (files, snapshots, runs, receipts, membership, coverage) when missing. WAL journal, busy
// time-out 30 s. The caller owns the connection. Throws Failure("DatabaseError" / "DatabaseBusy", ...)
// or filesystem_error.
sqlite::Database database(const std::filesystem::path& directory);

// Digest of [participant_id, device_id, project.id] of the configuration, a missing member counting as
// null. Every query of a run is limited to this owner.
std::string owner_key(const Json& config);

// Completes the snapshot in place with its provenance (attach_provenance), then stores it as a version of
// the configuration's owner under its storage session id, unless a row with the same snapshot id (digest
// of [participant_id, device_id, completed snapshot]) exists; such a row keeps its seq, collected_at and
// upload state. Returns 1 when a row was added, 0 otherwise. Runs inside the caller's transaction, if
// any. Throws what attach_provenance throws, CheckError for text that is not UTF-8, and Failure for
// engine errors.
int store_snapshot(sqlite::Database& db, const Json& config, Json& snapshot, const Json& computer);

}  // namespace tarnwick
