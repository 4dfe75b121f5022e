#pragma once

// The steps of one collection run, shared by run.cpp and its helpers.

#include <string>

#include "core/json.hpp"
#include "core/sqlite.hpp"

namespace tarnwick::run_steps {

// What every step of one run works with.
struct RunState {
    const Json& config;
    sqlite::Database& db;
    std::string owner;
    std::string scan_key;
    Json computer;
    Json& result;
};

// Reads a Codex target: logs, desktop history, membership and the coverage report (steps of a Codex
// target); fills the result's file counters, diagnostics, history and coverage members.
void collect_codex(RunState& state);

// Uploads this owner's pending versions, oldest first, stopping at the first failure.
void upload_pending(RunState& state);

// pending and sessions of the owner.
void count_store(RunState& state);

// review_required, incomplete_files and read_warnings of the file diagnostics under the scan key.
void count_diagnostics(RunState& state);

// Inserts or replaces the owner's membership row of a session.
void store_membership(sqlite::Database& db, const std::string& owner, const std::string& session_id,
                      bool excluded);

}  // namespace tarnwick::run_steps
