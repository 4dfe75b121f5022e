/*
 * Records a device heartbeat. The code checks the reported state and any command receipt, then in
 * one transaction it authenticates the session, writes the device row and applies the receipt to a
 * pending command. report_of finishes all checking before the database is touched, but its problem
 * is answered only after the session and device checks. So a bad body with an unresolved token
 * still gets 401. The reply carries the sync interval and the device's active command, read after
 * the receipt is applied in the same transaction.
 */
#include "receiver/heartbeat.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "core/errors.hpp"
#include "receiver/sync_commands.hpp"
#include "receiver/sync_interval.hpp"
#include "receiver/unicode.hpp"

namespace tarnwick::receiver {
namespace {

constexpr std::array<std::string_view, 5> device_states = {"idle", "collecting", "paused", "error",
                                                           "offline"};
constexpr std::array<std::string_view, 3> receipt_states = {"running", "completed", "failed"};

// A value that is not a string never matches.
bool one_of(const Json& value, const auto& allowed) {
    return value.is_string() && std::ranges::find(allowed, value.get<std::string>()) != allowed.end();
}

// Numbers and booleans, 0 and false included, are not empty, so a command_receipt of 0 is
// malformed rather than absent.
bool empty_value(const Json& value) {
    return value.is_null() || ((value.is_object() || value.is_array()) && value.empty()) ||
           (value.is_string() && value.get_ref<const std::string&>().empty());
}

// A null name gives "". Any other non-string is turned into a line of text, and the result is cut
// to max_computer_name_length code points.
std::string computer_name(const Json& body) {
    const Json& name = member_or_null(body, "computer_name");
    if (name.is_null()) {
        return "";
    }
    return first_code_points(name.is_string() ? name.get<std::string>() : to_line(name),
                             max_computer_name_length);
}

// What the device reported besides its state, kept as sent.
std::string details(const Json& body) {
    // All six keys are always present in the stored object, so its shape is fixed.
    Json kept = Json::object();
    for (const char* key : {"version", "last_run", "pending", "last_error", "computer_id", "os_user_id"}) {
        kept[key] = member_or_null(body, key);
    }
    return canonical(kept);
}

struct Receipt {
    std::optional<std::string> id;  // a receipt whose id is not text names no command
    std::string status;
    std::string result;
};

// The receipt to apply, nullopt for none; throws CheckError("无效指令回执") for a malformed one.
std::optional<Receipt> receipt_of(const Json& body) {
    const Json& receipt = member_or_null(body, "command_receipt");
    if (empty_value(receipt)) {
        return std::nullopt;
    }
    const Json& status = member_or_null(receipt, "status");
    if (!receipt.is_object() || !one_of(status, receipt_states)) {
        throw CheckError("无效指令回执");
    }
    const Json& id = member_or_null(receipt, "id");
    const Json& result = member_or_null(receipt, "result");
    // A null result is stored as the canonical text of an empty object. A receipt whose id is not
    // text still passes the checks but updates no command.
    return Receipt{id.is_string() ? std::optional(id.get<std::string>()) : std::nullopt,
                   status.get<std::string>(), canonical(result.is_null() ? Json::object() : result)};
}

// What a heartbeat will write, checked before the transaction; problem holds the 400 message otherwise.
struct Report {
    std::string status;
    std::string name;
    std::string details;
    std::optional<Receipt> receipt;
    std::optional<std::string> problem;
};

Report report_of(const Json& body) {
    Report report;
    // A missing status means idle, but a status present as null is not a string and is refused.
    const Json status = body.contains("status") ? body["status"] : Json("idle");
    if (!one_of(status, device_states)) {
        report.problem = "无效状态";
        return report;
    }
    try {
        // Status is checked first, so a body with both a bad status and a bad receipt reports the
        // status message.
        report.receipt = receipt_of(body);
    } catch (const CheckError& malformed) {
        report.problem = malformed.what();
        return report;
    }
    report.status = status.get<std::string>();
    report.name = computer_name(body);
    report.details = details(body);
    return report;
}

}  // namespace

Response heartbeat(const Accounts& accounts, const std::string& token, const Json& body) {
    const Report report = report_of(body);
    // Heartbeats are the busiest writes: the session renewal and the device row share one commit. Refusals
    // are answered, not thrown, so that the renewal that resolving made is kept as on any other route.
    return accounts.db([&](sqlite::Database& database) {
        const auto session = accounts.resolve(database, token);
        if (!session) {
            return error_reply(Status::unauthorized, "请重新登录");
        }
        // A session bound to no device is refused. So is a body whose device_id differs in value
        // or type from the session's.
        if (session->device_id.empty() || member_or_null(body, "device_id") != session->device_id) {
            return error_reply(Status::forbidden, "设备身份不匹配");
        }
        if (report.problem) {
            return error_reply(Status::bad_request, *report.problem);
        }
        const std::string& user_id = session->user.id;
        // One moment stamps both last_seen and the command's updated_at.
        const double moment = accounts.now();
        database
            .prepare(
                "INSERT OR REPLACE INTO devices (user_id, device_id, name, last_seen, status, details) "
                "VALUES (?, ?, ?, ?, ?, ?)")
            .bind_all(user_id, session->device_id, report.name, moment, report.status, report.details)
            .run();
        // A receipt naming no queued or running command of this user and device matches no row,
        // and this is not reported.
        if (report.receipt && report.receipt->id) {
            // Finished commands and other devices' commands are left as they are.
            database
                .prepare(
                    "UPDATE sync_commands SET status = ?, updated_at = ?, result = ? WHERE id = ? "
                    "AND user_id = ? AND device_id = ? AND status IN ('queued', 'running')")
                .bind_all(report.receipt->status, moment, report.receipt->result, *report.receipt->id,
                          user_id, session->device_id)
                .run();
        }
        return reply(Status::ok, Json{{"ok", true},
                                      {"interval_seconds", sync_interval(database)},
                                      {"command", active_command(database, user_id, session->device_id)}});
    });
}

}  // namespace tarnwick::receiver
