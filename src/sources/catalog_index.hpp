#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/json.hpp"
#include "sources/ordered_map.hpp"

namespace tarnwick {

// What a catalog reads from the Codex home at construction, filled step by step by the loaders below.
struct CatalogIndex {
    std::filesystem::path home;  // real absolute path
    std::string home_text;       // its normalised text
    OrderedMap<Json> projects;   // native id -> {native_id, name, roots}
    OrderedMap<Json> threads;    // thread id -> index row (only columns that exist)
    std::unordered_set<std::string> projectless;
    std::unordered_map<std::string, Json> history_aliases;  // normalised log path -> alias members
    std::vector<Json> diagnostics;
};

// The loaders never throw for what they read: each failure becomes a diagnostic (or, for continued
// threads, a move to the next database) and what was loaded before it stays.

// The threads and native projects of the highest-numbered usable state_*.sqlite.
void load_state_index(CatalogIndex& index);

// Projects, project assignments and projectless threads of .codex-global-state.json.
void load_global_state(CatalogIndex& index);

// Threads that Codex continued under a new id, recognised from the history databases.
void recognize_continued_threads(CatalogIndex& index);

// The failure kind of the exception being handled, for a diagnostic's reason.
std::string current_failure_kind();

}  // namespace tarnwick
