/*
 * Returns the dashboard counts: participants enrolled, devices, devices seen recently, stored
 * snapshots, the bytes of their packages and distinct sessions. Each figure is its own query on
 * the request's connection.
 */
#include "receiver/admin_routes.hpp"

namespace tarnwick::receiver {
namespace {

// Every query must name its count n. A null parameter means nothing is bound, so a query with a
// placeholder needs a non-null value.
std::int64_t count_of(sqlite::Database& database, std::string_view sql, const sqlite::Value& parameter = {}) {
    auto statement = database.prepare(sql);
    if (!std::holds_alternative<std::nullptr_t>(parameter)) {
        statement.bind(1, parameter);
    }
    statement.step();
    return statement.integer("n");
}

}  // namespace

Response overview(const AdminRequest& request) {
    // A session is counted as one distinct participant, device, project and session id together,
    // the same four columns that versions_of uses to group versions.
    sqlite::Database& database = request.database;
    // Disabled participants count too: the figure is of people enrolled, not of people active.
    return reply(
        Status::ok,
        Json{
            {"participants",
             count_of(database, "SELECT count(*) AS n FROM users WHERE role = 'participant'")},
            {"devices", count_of(database, "SELECT count(*) AS n FROM devices")},
            {"online", count_of(database, "SELECT count(*) AS n FROM devices WHERE last_seen > ?",
                                request.accounts.now() - online_seconds)},
            {"versions", count_of(database, "SELECT count(*) AS n FROM snapshots")},
            // CAST to BLOB makes length() count bytes rather than characters.
            {"bytes", count_of(database,
                               "SELECT coalesce(sum(length(CAST(package AS BLOB))), 0) AS n FROM snapshots")},
            {"sessions", count_of(database,
                                  "SELECT count(*) AS n FROM (SELECT DISTINCT participant_id, device_id, "
                                  "project_id, session_id FROM snapshots)")},
        });
}

}  // namespace tarnwick::receiver
