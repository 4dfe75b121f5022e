/*
 * Builds the administrator's device, audit and project lists, each from a single query on the
 * request's open connection, returned as a JSON array. Rows come newest first, with rowid, id or
 * the grouping columns breaking ties, so equal timestamps list in a fixed order.
 */
#include "receiver/admin_routes.hpp"

namespace tarnwick::receiver {
namespace {

// At most this many audit events are returned, the newest by id; older events are not paged.
constexpr std::int64_t audit_page = 200;

// details is stored as JSON text and parsed back into the list entry; a NULL column stays JSON
// null.
Json parsed_details(const sqlite::Statement& row) {
    return row.is_null("details") ? Json(nullptr) : parse_json(row.text("details"));
}

}  // namespace

Response device_list(const AdminRequest& request) {
    // Outer join: a device row stays listed even if its account row were ever missing.
    auto statement = request.database.prepare(
        "SELECT devices.*, users.username, users.participant_id, users.enabled FROM devices "
        "LEFT JOIN users ON users.id = devices.user_id ORDER BY devices.last_seen DESC, devices.rowid DESC");
    // A device counts as online when last_seen is strictly after now minus online_seconds; a
    // device whose last_seen is not a number is never online.
    const double online_after = request.accounts.now() - online_seconds;
    Json list = Json::array();
    while (statement.step()) {
        const Json last_seen = sqlite::column_json(statement, "last_seen");
        list.push_back(Json{
            {"user_id", statement.text("user_id")},
            {"device_id", statement.text("device_id")},
            {"name", sqlite::column_json(statement, "name")},
            {"last_seen", last_seen},
            {"status", sqlite::column_json(statement, "status")},
            {"details", parsed_details(statement)},
            {"username", sqlite::column_json(statement, "username")},
            {"participant_id", sqlite::column_json(statement, "participant_id")},
            {"enabled", sqlite::column_json(statement, "enabled")},
            {"online", last_seen.is_number() && last_seen.get<double>() > online_after},
        });
    }
    return reply(Status::ok, list);
}

Response audit_list(const AdminRequest& request) {
    // actor_name is the username when actor matches a user id, and otherwise the actor text
    // itself, such as "setup" for accounts created with the default actor.
    auto statement = request.database.prepare(
        "SELECT audit_events.*, coalesce(users.username, audit_events.actor) AS actor_name "
        "FROM audit_events LEFT JOIN users ON users.id = audit_events.actor "
        "ORDER BY audit_events.id DESC LIMIT ?");
    statement.bind_all(audit_page);
    Json list = Json::array();
    while (statement.step()) {
        list.push_back(Json{
            {"id", statement.integer("id")},
            {"created_at", statement.real("created_at")},
            {"actor", statement.text("actor")},
            {"action", statement.text("action")},
            {"target", statement.text("target")},
            {"actor_name", statement.text("actor_name")},
        });
    }
    return reply(Status::ok, list);
}

Response project_list(const AdminRequest& request) {
    // Snapshots whose package has no snapshot.source_app are counted as 'codex'. Grouping by
    // application lists a project once for each application that sent it, and latest is the newest
    // received_at within that group.
    auto statement = request.database.prepare(R"sql(
        SELECT project_id, project_name,
               coalesce(json_extract(package, '$.snapshot.source_app'), 'codex') AS application,
               count(DISTINCT session_id) AS sessions,
               count(DISTINCT participant_id) AS participants,
               max(received_at) AS latest
        FROM snapshots
        GROUP BY project_id, project_name, application
        ORDER BY latest DESC, project_id, project_name, application
    )sql");
    Json list = Json::array();
    while (statement.step()) {
        list.push_back(Json{
            {"project_id", statement.text("project_id")},
            {"project_name", statement.text("project_name")},
            {"source_app", statement.text("application")},
            {"sessions", statement.integer("sessions")},
            {"participants", statement.integer("participants")},
            {"received_at", statement.text("latest")},
        });
    }
    return reply(Status::ok, list);
}

}  // namespace tarnwick::receiver
