/*
 * Reads and changes interval_seconds in the single sync_settings row with id 1, using the caller's
 * connection.
 */
#include "receiver/sync_interval.hpp"

#include "core/errors.hpp"

namespace tarnwick::receiver {

std::int64_t sync_interval(sqlite::Database& database) {
    auto statement = database.prepare("SELECT interval_seconds FROM sync_settings WHERE id = 1");
    // The row must already exist; its absence is reported as a database failure, not replaced by a
    // default.
    if (!statement.step()) {
        throw Failure("DatabaseError", "the sync_settings row is missing");
    }
    return statement.integer("interval_seconds");
}

Json change_sync_interval(sqlite::Database& database, const Accounts& accounts, const std::string& actor,
                          const Json& body) {
    // is_number_integer excludes true and false, 600.0 and integers beyond 64 bits.
    const Json& value = member_or_null(body, "interval_seconds");
    // The bounds are inclusive: 300 and 86400 pass, while 299 and 86401 are refused. The
    // comparisons are reached only for integers.
    if (!value.is_number_integer() || value < min_interval_seconds || value > max_interval_seconds) {
        throw CheckError("同步周期需为 5 分钟至 24 小时");
    }
    const auto seconds = value.get<std::int64_t>();
    database.prepare("UPDATE sync_settings SET interval_seconds = ? WHERE id = 1").bind_all(seconds).run();
    accounts.audit(database, actor, "update_sync_interval", std::to_string(seconds));
    return Json{{"interval_seconds", seconds}};
}

}  // namespace tarnwick::receiver
