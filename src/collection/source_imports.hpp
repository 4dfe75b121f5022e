#pragma once

#include <string>

#include "core/json.hpp"
#include "core/sqlite.hpp"

namespace tarnwick {

// The run steps of the two non-Codex kinds of target. Both add to the run result being built and never
// throw for one file, batch or conversation: those become error entries.

// WorkBuddy and Qwen Work: stores every conversation of the selected project; changes the result's
// new_snapshots and errors.
void collect_office(const Json& config, sqlite::Database& db, Json& result, const Json& computer);

// ChatGPT exports: stages every export file of chatgpt_export_dir, then stores the snapshots of every
// staged batch, older export revisions first; changes errors, discovered_files, scanned_files,
// discovery_diagnostics and new_snapshots.
void collect_chatgpt(const Json& config, sqlite::Database& db, Json& result, const Json& computer,
                     const std::string& scan_key);

}  // namespace tarnwick
