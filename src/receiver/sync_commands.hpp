#pragma once

#include <string>

#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "receiver/accounts.hpp"
#include "receiver/http.hpp"

namespace tarnwick::receiver {

inline constexpr int command_list_limit = 100;

// The 100 newest sync commands, each with every column (result as the stored JSON text) and the
// account's username. Runs inside the caller's transaction.
Json command_list(sqlite::Database& database);

// Queues a sync command for the body's user_id and device_id: 201 {id, status "queued"} with the audit
// event "request_sync", or 200 {id, status "pending"} naming the device's active command. Must run inside
// a transaction that already holds the write lock, so that concurrent requests see one another's
// command. Throws CheckError("设备不存在或账号已停用") unless the device has sent a heartbeat and its
// account is an enabled participant.
Response request_sync(sqlite::Database& database, const Accounts& accounts, const std::string& actor,
                      const Json& body);

// The oldest queued or running command of the account's device, as {id, status}, or null.
Json active_command(sqlite::Database& database, const std::string& user_id, const std::string& device_id);

}  // namespace tarnwick::receiver
