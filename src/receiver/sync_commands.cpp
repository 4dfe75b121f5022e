/*
 * Keeps the sync_commands table. request_sync checks through device_takes_commands that the body
 * names a device of an enabled participant. It then reuses that device's open command from
 * active_command, or inserts a queued one and audits it. command_list reads the newest commands.
 * All work runs on the caller's connection and transaction.
 */
#include "receiver/sync_commands.hpp"

#include <algorithm>

#include "core/crypto.hpp"
#include "core/errors.hpp"

namespace tarnwick::receiver {
namespace {

bool device_takes_commands(sqlite::Database& database, const Json& user_id, const Json& device_id) {
    // Non-string ids, including null members, fail here; this is what lets request_sync call
    // get<std::string> on them later without a type error.
    if (!user_id.is_string() || !device_id.is_string()) {
        return false;
    }
    auto statement = database.prepare(
        "SELECT 1 FROM devices JOIN users ON users.id = devices.user_id "
        "WHERE devices.user_id = ? AND devices.device_id = ? AND users.enabled = 1 "
        "AND users.role = 'participant'");
    statement.bind_all(user_id.get<std::string>(), device_id.get<std::string>());
    return statement.step();
}

}  // namespace

Json command_list(sqlite::Database& database) {
    // rowid breaks ties between commands made within one clock tick.
    auto statement = database.prepare(
        "SELECT sync_commands.id, sync_commands.user_id, sync_commands.device_id, sync_commands.created_at, "
        "sync_commands.status, sync_commands.updated_at, sync_commands.result, users.username "
        "FROM sync_commands LEFT JOIN users ON users.id = sync_commands.user_id "
        "ORDER BY sync_commands.created_at DESC, sync_commands.rowid DESC LIMIT ?");
    statement.bind_all(std::int64_t{command_list_limit});
    Json list = Json::array();
    while (statement.step()) {
        Json item = Json::object();
        for (const char* column :
             {"id", "user_id", "device_id", "created_at", "status", "updated_at", "result", "username"}) {
            item[column] = sqlite::column_json(statement, column);
        }
        list.push_back(std::move(item));
    }
    return list;
}

Json active_command(sqlite::Database& database, const std::string& user_id, const std::string& device_id) {
    auto statement = database.prepare(
        "SELECT id, status FROM sync_commands WHERE user_id = ? AND device_id = ? "
        "AND status IN ('queued', 'running') ORDER BY created_at LIMIT 1");
    statement.bind_all(user_id, device_id);
    if (!statement.step()) {
        return nullptr;
    }
    return Json{{"id", statement.text("id")}, {"status", statement.text("status")}};
}

Response request_sync(sqlite::Database& database, const Accounts& accounts, const std::string& actor,
                      const Json& body) {
    const Json& user_id = member_or_null(body, "user_id");
    const Json& device_id = member_or_null(body, "device_id");
    if (!device_takes_commands(database, user_id, device_id)) {
        throw CheckError("设备不存在或账号已停用");
    }
    const Json active = active_command(database, user_id.get<std::string>(), device_id.get<std::string>());
    if (!active.is_null()) {
        // The existing command's id is returned with status "pending" instead of queueing a second
        // command, so repeated requests for one device collapse into one.
        return reply(Status::ok, Json{{"id", active["id"]}, {"status", "pending"}});
    }
    std::string id = uuid4();
    // A UUID's text has 36 characters including four hyphens; removing them leaves 32 hexadecimal
    // digits as the id.
    std::erase(id, '-');
    const double moment = accounts.now();
    // created_at and updated_at start equal, and result starts as the text of an empty JSON
    // object.
    database
        .prepare(
            "INSERT INTO sync_commands (id, user_id, device_id, created_at, status, updated_at, result) "
            "VALUES (?, ?, ?, ?, 'queued', ?, '{}')")
        .bind_all(id, user_id.get<std::string>(), device_id.get<std::string>(), moment, moment)
        .run();
    accounts.audit(database, actor, "request_sync", id);
    return reply(Status::created, Json{{"id", id}, {"status", "queued"}});
}

}  // namespace tarnwick::receiver
