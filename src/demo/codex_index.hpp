#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "demo/codex_log.hpp"

namespace tarnwick::demo {

struct IndexedProject {
    std::string id;
    std::string name;
    std::filesystem::path root;
};

struct IndexedThread {
    std::string id;
    std::filesystem::path rollout_path;
    std::string project_id;
    std::string title;
};

// Writes a Codex state index (tables projects, project_roots and threads) holding the projects, one root
// each at position 0, and the threads. Throws Failure("FileExistsError", ...) when the file exists,
// Failure("DatabaseError", ...) for engine errors.
void write_state_index(const std::filesystem::path& database, const std::vector<IndexedProject>& projects,
                       const std::vector<IndexedThread>& threads);

// Writes a Codex history database (tables thread_turns and thread_items) with the completed turn of the
// log and one item per completed user item and assistant message of it, in file order. Throws
// Failure("FileExistsError", ...) when the file exists, Failure("DatabaseError", ...) for engine errors.
void write_history(const std::filesystem::path& database, const SampleLog& log);

}  // namespace tarnwick::demo
