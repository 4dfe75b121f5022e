#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/snapshot.hpp"
#include "sources/discovery.hpp"

namespace tarnwick {

// Codex desktop keeps a projection of its conversation history in thread_history_*.sqlite files in
// the Codex home. These are only read: opened read-only, queries only, one read transaction each.

// An integer count of milliseconds since 1970-01-01 UTC as ISO 8601 text with three fraction digits and
// "+00:00"; null for a boolean, a non-integer, or a time outside the years 1 to 9999.
Json milliseconds(const Json& value);

struct HistoryResult {
    std::map<std::string, Snapshot> snapshots;  // by thread id
    std::vector<Json> diagnostics;              // {status, ..., file (the database's name), reason}
};

// One snapshot per thread of the project found in the newest readable history database: every visible
// user and assistant item, with the catalog's thread metadata and membership decision. Databases are
// tried from the highest number down; a file with an unsupported schema or that fails while being read
// becomes a diagnostic and the next one is tried, and only one database is ever read to its end. What a
// failed database yielded before its failure is dropped (its diagnostics stay), so the result always
// reflects one consistent state of one file. Problems of single items become diagnostics too. Never
// throws for the databases' content; std::bad_alloc passes through.
HistoryResult read_history(const Catalog& catalog, const Json& project);

// The snapshot to store for one thread: the history snapshot itself without a log snapshot; otherwise
// the log snapshot with the history messages joined in (an unambiguous match gains history_evidence,
// anything else is added as a message of its own), ordered, renumbered, and with the sources, records,
// warnings and, when the log has none, the source account of both.
Snapshot merge_history(const Snapshot& history, const Snapshot* rollout);

}  // namespace tarnwick
