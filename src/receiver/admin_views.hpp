#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "receiver/accounts.hpp"
#include "receiver/http.hpp"
#include "receiver/query.hpp"

namespace tarnwick::receiver {

// One administrator request that has passed the gate, running inside its own write transaction: the
// caller commits when an answer comes back and rolls back when anything is thrown.
struct AdminRequest {
    sqlite::Database& database;  // the request's connection, transaction already open
    const Accounts& accounts;
    const UserRow& administrator;
    const std::filesystem::path& directory;
    std::string_view method;
    std::string_view path;  // the whole request path, "/api/v2/..."
    const QueryParameters& query;
    const Json& body;  // the body object of POST and PATCH, an empty object otherwise
};

// Answers the administrator's views: overview, accounts, devices, audit, projects and records.
// Returns nullopt when the path and method are none of these routes. Throws CheckError with the
// system's message for a bad value (answered 400) and Refusal for any other refusal.
std::optional<Response> answer_admin_view(const AdminRequest& request);

}  // namespace tarnwick::receiver
