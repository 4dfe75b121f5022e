/*
 * Routes an administrator request to its handler. Exact method and path pairs in fixed_routes are
 * tried first. A path that only begins with the accounts or records prefix is then parsed for its
 * id, and for records an optional suffix, before the handler is called. Any method, path or id
 * that fits none of these yields nullopt, which leaves the answer to the caller.
 */
#include "receiver/admin_views.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "receiver/admin_routes.hpp"

namespace tarnwick::receiver {
namespace {

using Handler = Response (*)(const AdminRequest& request);

struct Route {
    std::string_view method;
    std::string_view path;
    Handler handler;
};

// Matched by exact equality, so "/api/v2/accounts" never reaches the prefix branch, whose prefix
// ends in a slash.
constexpr std::array fixed_routes{
    Route{"GET", "/api/v2/overview", overview},        Route{"GET", "/api/v2/accounts", account_list},
    Route{"POST", "/api/v2/accounts", create_account}, Route{"GET", "/api/v2/devices", device_list},
    Route{"GET", "/api/v2/audit", audit_list},         Route{"GET", "/api/v2/projects", project_list},
    Route{"GET", "/api/v2/records", record_list},
};

constexpr std::string_view account_prefix = "/api/v2/accounts/";
constexpr std::string_view record_prefix = "/api/v2/records/";
constexpr std::size_t account_id_length = 32;
constexpr std::size_t snapshot_id_length = 64;

// True only for exactly `length` characters of 0-9 and a-f, so an id in uppercase hex is no route.
bool lowercase_hex(std::string_view text, std::size_t length) {
    return text.size() == length &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<Response> account_route(const AdminRequest& request) {
    const std::string_view id = request.path.substr(account_prefix.size());
    // Only PATCH has a handler here; a GET on an account id falls through as nullopt.
    if (request.method != "PATCH" || !lowercase_hex(id, account_id_length)) {
        return std::nullopt;
    }
    return change_account(request, std::string(id));
}

std::optional<Response> record_route(const AdminRequest& request) {
    const std::string_view rest = request.path.substr(record_prefix.size());
    // The id is at most 64 characters. A shorter remainder leaves suffix empty and fails the
    // length check below: "/api/v2/records/abc" gives id "abc" and nullopt.
    const std::string_view id = rest.substr(0, snapshot_id_length);
    std::string_view suffix = rest.substr(id.size());
    if (!suffix.empty()) {
        if (!suffix.starts_with('/')) {
            return std::nullopt;
        }
        suffix.remove_prefix(1);
        if (suffix != "file" && suffix != "versions" && suffix != "bundle") {
            return std::nullopt;
        }
    }
    if ((request.method != "GET" && request.method != "PATCH") || !lowercase_hex(id, snapshot_id_length)) {
        return std::nullopt;
    }
    return record_view(request, std::string(id), suffix);
}

}  // namespace

std::optional<Response> answer_admin_view(const AdminRequest& request) {
    for (const Route& route : fixed_routes) {
        if (request.method == route.method && request.path == route.path) {
            return route.handler(request);
        }
    }
    if (request.path.starts_with(account_prefix)) {
        return account_route(request);
    }
    if (request.path.starts_with(record_prefix)) {
        return record_route(request);
    }
    return std::nullopt;
}

}  // namespace tarnwick::receiver
