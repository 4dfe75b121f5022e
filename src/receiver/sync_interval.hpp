#pragma once

#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "receiver/accounts.hpp"

namespace tarnwick::receiver {

inline constexpr std::int64_t min_interval_seconds = 300;
inline constexpr std::int64_t max_interval_seconds = 86400;

// The server's sync interval, read inside the caller's open transaction.
std::int64_t sync_interval(sqlite::Database& database);

// Stores the body's interval_seconds and records "update_sync_interval" inside the caller's transaction;
// returns {interval_seconds}. Throws CheckError("同步周期需为 5 分钟至 24 小时") unless the value is a JSON
// integer from 300 to 86400.
Json change_sync_interval(sqlite::Database& database, const Accounts& accounts, const std::string& actor,
                          const Json& body);

}  // namespace tarnwick::receiver
