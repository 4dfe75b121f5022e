#include "receiver/heartbeat.hpp"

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

bool one_of(const Json& value, const auto& allowed) {
    return value.is_string() && std::ranges::find(allowed, value.get<std::string>()) != allowed.end();
}

bool empty_value(const Json& value) {
    return value.is_null() || ((value.is_object() || value.is_array()) && value.empty()) ||
           (value.is_string() && value.get_ref<const std::string&>().empty());
}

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
    return Receipt{id.is_string() ? std::optional(id.get<std::string>()) : std::nullopt,
                   status.get<std::string>(), canonical(result.is_null() ? Json::object() : result)};
}

}  // namespace

Response heartbeat(const Accounts& accounts, const SessionAccount& session, const Json& body) {
    if (session.device_id.empty() || member_or_null(body, "device_id") != session.device_id) {
        throw Refusal(Status::forbidden, "设备身份不匹配");
    }
    const Json& status = body.contains("status") ? body["status"] : Json("idle");
    if (!one_of(status, device_states)) {
        throw CheckError("无效状态");
    }
    // Everything is checked before the transaction, so a refused heartbeat never takes the write lock.
    const std::optional<Receipt> receipt = receipt_of(body);
    const std::string name = computer_name(body);
    const std::string reported = details(body);
    const std::string& user_id = session.user.id;

    return accounts.db([&](sqlite::Database& database) {
        const double moment = accounts.now();
        database
            .prepare(
                "INSERT OR REPLACE INTO devices (user_id, device_id, name, last_seen, status, details) "
                "VALUES (?, ?, ?, ?, ?, ?)")
            .bind_all(user_id, session.device_id, name, moment, status.get<std::string>(), reported)
            .run();
        if (receipt && receipt->id) {
            // Finished commands and other devices' commands are left as they are.
            database
                .prepare(
                    "UPDATE sync_commands SET status = ?, updated_at = ?, result = ? WHERE id = ? "
                    "AND user_id = ? AND device_id = ? AND status IN ('queued', 'running')")
                .bind_all(receipt->status, moment, receipt->result, *receipt->id, user_id, session.device_id)
                .run();
        }
        return reply(Status::ok, Json{{"ok", true},
                                      {"interval_seconds", sync_interval(database)},
                                      {"command", active_command(database, user_id, session.device_id)}});
    });
}

}  // namespace tarnwick::receiver
