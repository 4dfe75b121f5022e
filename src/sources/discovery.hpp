#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "sources/catalog_index.hpp"
#include "sources/log_header.hpp"
#include "sources/ordered_map.hpp"
#include "sources/root_index.hpp"

namespace tarnwick {

// What Codex's own index says about its sessions and projects: a read-only snapshot of the Codex home
// taken at construction (state database, global state file, continued threads); nothing is re-read
// later. Other applications' files are only read: every path below the home passes safe_source first,
// every database is opened read-only with writes forbidden inside one read transaction.
//
// Unreadable or unexpected parts never stop the catalog: each becomes an object in diagnostics() with
// its file, status and, for failures, a short failure-kind name in reason.
//
// Not thread-safe: discover(), git_root() and choices() fill the catalog's caches.
class Catalog {
public:
    // Reads the index of the Codex home. Never throws for the home's content (a missing home gives an
    // empty catalog); std::bad_alloc passes through.
    explicit Catalog(const std::filesystem::path& home);

    // The home, resolved to its real absolute path.
    const std::filesystem::path& home() const { return index_.home; }
    // Native project id -> {native_id, name, roots}.
    const OrderedMap<Json>& projects() const { return index_.projects; }
    // Thread id -> the thread's index row (only the columns that exist), {id, project_id} for threads
    // known only from the global state, copies for continued threads.
    const OrderedMap<Json>& threads() const { return index_.threads; }
    // Normalised path -> path of each session log to read; filled by discover().
    const std::map<std::string, std::filesystem::path>& paths() const { return paths_; }
    const std::vector<Json>& diagnostics() const { return index_.diagnostics; }
    // Normalised folder -> git working-tree root text or null; filled by git_root().
    const std::unordered_map<std::string, Json>& git_cache() const { return git_cache_; }
    const std::unordered_set<std::string>& projectless() const { return index_.projectless; }
    // Normalised log path -> {id, session_id, source_header_session_id} for logs of continued threads.
    const std::unordered_map<std::string, Json>& history_aliases() const { return index_.history_aliases; }

    // The session logs to read, sorted by normalised path text: every indexed log path that is safe and a
    // file (others become "indexed_source_unavailable"), then every other safe *.jsonl below sessions
    // and archived_sessions. The first call lists and fills paths(); later calls return the same list.
    std::vector<std::filesystem::path> discover();

    // The log's header metadata with its history alias, if any, laid over it. Throws the
    // operating-system Failure when the log cannot be read, filesystem_error when its path cannot be
    // normalised.
    Json metadata(const std::filesystem::path& path) const;

    // Whether a session belongs to the project record: (status, evidence) with evidence's basis.
    // meta is session metadata (a log header or a thread row); contexts are the session's working
    // folders. Throws filesystem_error when a path cannot be normalised.
    std::pair<std::string, Json> resolve(const Json& meta, const std::vector<std::string>& contexts,
                                         const Json& project) const;

    // The git working-tree root that holds cwd (text), or null; cached per normalised folder. Folders
    // that cannot be examined count as not being in a working tree.
    Json git_root(const Json& cwd);

    // Digest of [projects, threads, the projectless ids sorted]: changes whenever the loaded index does.
    std::string cache_key() const;

    // The projects a participant may choose, with the sessions discovered for each: the two scoped
    // entries first, then native and folder projects sorted by case-folded name. Calls discover(); a log
    // whose header cannot be read adds "header_unreadable" and is passed over.
    Json choices();

private:
    // Maps an indexed log that is safe and a file; false otherwise.
    bool add_indexed(const std::filesystem::path& path);

    CatalogIndex index_;
    RootIndex project_roots_;  // roots of every catalog project, owner = any
    std::map<std::string, std::filesystem::path> paths_;
    std::optional<std::vector<std::filesystem::path>> discovered_;
    std::unordered_map<std::string, Json> git_cache_;
};

// {"projects": choices() of a new catalog of home, "diagnostics": its diagnostics}.
Json discover_projects(const std::filesystem::path& home);

// True when the lower-cased canonical text of [source, thread_source] of the metadata mentions
// "subagent" (missing members count as null).
bool subagent_thread(const Json& metadata);

}  // namespace tarnwick
