#pragma once

#include "core/sqlite.hpp"

namespace tarnwick::receiver {

// Creates, when missing, the account tables (users, auth_sessions, login_failures, audit_events,
// sync_settings with its one row of 3600 seconds) and the management tables (devices, record_notes,
// sync_commands) with their indexes. Existing rows stay untouched.
void create_account_tables(sqlite::Database& database);

}  // namespace tarnwick::receiver
