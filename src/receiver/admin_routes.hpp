#pragma once

#include <string>
#include <string_view>

#include "receiver/admin_views.hpp"
#include "receiver/http.hpp"

namespace tarnwick::receiver {

// The handlers behind answer_admin_view. Each runs on the request's connection inside its open
// transaction, throws CheckError with the system's message for a bad value and Refusal otherwise.

// A device counts as online while its last heartbeat lies less than this many seconds in the past.
inline constexpr double online_seconds = 600;

// GET /api/v2/overview: {participants, devices, online, versions, bytes, sessions}.
Response overview(const AdminRequest& request);

// GET /api/v2/accounts: the public views of all accounts, newest first.
Response account_list(const AdminRequest& request);
// POST /api/v2/accounts: 201 with the new account's public view; the account messages on bad values.
Response create_account(const AdminRequest& request);
// PATCH /api/v2/accounts/<id>: applies `enabled` and `password`, ends the account's sessions; 200 {ok}.
Response change_account(const AdminRequest& request, const std::string& account_id);

// GET /api/v2/devices: every device row with its account, newest heartbeat first.
Response device_list(const AdminRequest& request);
// GET /api/v2/audit: the 200 newest audit events with the acting account's name.
Response audit_list(const AdminRequest& request);
// GET /api/v2/projects: one entry per project and application over every stored version.
Response project_list(const AdminRequest& request);

// GET /api/v2/records: one page of the latest versions that pass the query's filters.
Response record_list(const AdminRequest& request);

// GET or PATCH /api/v2/records/<snapshot id> with suffix "", "file", "versions" or "bundle". Throws
// Refusal 404 "记录不存在" for an id that is not stored and 404 "not_found" for PATCH with a suffix.
Response record_view(const AdminRequest& request, const std::string& snapshot_id, std::string_view suffix);

}  // namespace tarnwick::receiver
