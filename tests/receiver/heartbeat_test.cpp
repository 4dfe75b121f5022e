// Heartbeats through the real server: the device row, refusals that change nothing, and the receipts that
// move a sync command through its states.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "management_support.hpp"
#include "receiver/store.hpp"

namespace tarnwick::receiver {
namespace {

using testing::Answer;
using testing::error_of;
using testing::ManagedServer;
using testing::SignedIn;

// Drives the heartbeat endpoint of a running server and checks its effects by reading the database
// file directly. The fixture signs up one participant session bound to a device and one
// administrator browser session with no device. Tests send heartbeats through the helper that
// merges their own members over a default body, queue sync commands through the administrator, and
// carry command receipts inside later heartbeats. The two row helpers let a test capture the
// device row and one command row before and after a request and compare them whole.
class HeartbeatTest : public ::testing::Test {
protected:
    HeartbeatTest()
        : device(server.sign_up("alice", "participant", "device-A")),
          administrator(server.sign_up("root", "admin", "")) {}

    Json device_row() const {
        // The user id is pasted into the SQL text as returned by sign-in; the result is null until
        // the device has sent a heartbeat.
        return server.row("SELECT name, last_seen, status, details FROM devices WHERE user_id = '" +
                          device.user_id + "' AND device_id = 'device-A'");
    }
    Json command_row(const std::string& id) const {
        // Null when no command has this id.
        return server.row("SELECT status, result, updated_at FROM sync_commands WHERE id = '" + id + "'");
    }
    // Uses EXPECT rather than ASSERT, since GoogleTest's ASSERT macros cannot be used in a
    // function that returns a value.
    std::string queue_command() const {
        const Answer queued = server.request_sync(administrator, device);
        EXPECT_EQ(queued.status, 201) << queued.body;
        return queued.json()["id"].get<std::string>();
    }
    // Builds the command_receipt member of a heartbeat; the result defaults to an empty object.
    Json receipt(const std::string& id, const char* status, const Json& result = Json::object()) const {
        return Json{{"command_receipt", Json{{"id", id}, {"status", status}, {"result", result}}}};
    }

    ManagedServer server;
    SignedIn device;
    SignedIn administrator;
};

TEST_F(HeartbeatTest, DeviceRowKeepsWhatWasReported) {
    // 250 characters of three bytes each: the name is cut by characters, not bytes.
    std::string long_name;
    for (int i = 0; i < 250; ++i) {
        long_name += "机";
    }
    const Json last_run{{"status", "ok"},
                        {"finished_at", "2025-03-01T08:15:30.250+00:00"},
                        {"sessions", 4},
                        {"uploaded", 2},
                        {"pending", 1}};
    // These members replace beat's defaults; "ignored" is not a member the server knows and must
    // not reach the row.
    const Answer answer = server.beat(device, Json{{"computer_name", long_name},
                                                   {"status", "collecting"},
                                                   {"version", "0.6.0"},
                                                   {"pending", 1},
                                                   {"last_run", last_run},
                                                   {"ignored", "not kept"}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    // Nothing is queued yet, so the answer names no command.
    EXPECT_EQ(answer.json(), (Json{{"ok", true}, {"interval_seconds", 3600}, {"command", nullptr}}));

    const Json row = device_row();
    std::string expected_name;
    // 200 characters, 600 bytes; a cut at 200 bytes would keep only 66 whole characters.
    for (int i = 0; i < 200; ++i) {
        expected_name += "机";
    }
    EXPECT_EQ(row["name"], expected_name);
    EXPECT_EQ(row["status"], "collecting");
    // Version, last run and pending are kept as sent, unreported members as null; name and status
    // go to their own columns, and details is stored as canonical JSON text.
    EXPECT_EQ(row["details"], canonical(Json{{"version", "0.6.0"},
                                             {"last_run", last_run},
                                             {"pending", 1},
                                             {"last_error", nullptr},
                                             {"computer_id", nullptr},
                                             {"os_user_id", nullptr}}));
    // The bound only rules out a zero or unset time.
    EXPECT_GT(row["last_seen"].get<double>(), 1.7e9);

    // The next heartbeat replaces the row; a missing status counts as idle, a missing name as empty.
    ASSERT_EQ(server.call("POST", "/api/v2/devices/heartbeat", Json{{"device_id", "device-A"}}, device.token)
                  .status,
              200);
    // The heartbeat above went through call rather than beat, so no default status or name was
    // sent.
    EXPECT_EQ(device_row()["status"], "idle");
    EXPECT_EQ(device_row()["name"], "");
    // Same user and device both times, so the row was replaced rather than a second one added.
    EXPECT_EQ(server.scalar("SELECT count(*) AS value FROM devices"), 1);
}

TEST_F(HeartbeatTest, RefusedHeartbeatsChangeNothing) {
    // This first beat creates the row that every refused case must leave as it is.
    ASSERT_EQ(server.beat(device).status, 200);
    const std::string id = queue_command();
    const Json row_before = device_row();
    const Json command_before = command_row(id);

    struct Case {
        const char* name;
        const SignedIn* session;
        Json extra;
        int status;
        const char* error;
    };
    // Each case replaces one member of the default heartbeat. The browser session has no device,
    // so even an empty device_id does not match; a number is no device id; null is no status; a
    // receipt must be an object with a status, and queued is not a status a device may report.
    const std::vector<Case> cases = {
        {"browser session", &administrator, Json{{"device_id", ""}}, 403, "设备身份不匹配"},
        {"other device", &device, Json{{"device_id", "device-B"}}, 403, "设备身份不匹配"},
        {"device as number", &device, Json{{"device_id", 7}}, 403, "设备身份不匹配"},
        {"unknown status", &device, Json{{"status", "sleeping"}}, 400, "无效状态"},
        {"status not text", &device, Json{{"status", nullptr}}, 400, "无效状态"},
        {"receipt not an object", &device, Json{{"command_receipt", "done"}}, 400, "无效指令回执"},
        {"receipt status queued", &device, receipt(id, "queued"), 400, "无效指令回执"},
        {"receipt without status", &device, Json{{"command_receipt", Json{{"id", id}}}}, 400, "无效指令回执"},
    };
    for (const Case& c : cases) {
        Json extra = c.extra;
        // Each case also tries a rename, so any write made before the refusal would show in the
        // row.
        extra["computer_name"] = "changed";
        const Answer answer = server.beat(*c.session, extra);
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(error_of(answer), c.error) << c.name;
        // Rows are compared whole, last_seen included, so even a touched timestamp fails the case.
        EXPECT_EQ(device_row(), row_before) << c.name;
        EXPECT_EQ(command_row(id), command_before) << c.name;
    }

    // A disabled account is signed out: its device is told to sign in again.
    server.accounts.update(device.user_id, Json{{"enabled", false}}, "setup");
    const Answer signed_out = server.beat(device);
    EXPECT_EQ(signed_out.status, 401);
    EXPECT_EQ(error_of(signed_out), "请重新登录");
}

TEST_F(HeartbeatTest, ReceiptsMoveCommandsThroughTheirStates) {
    ASSERT_EQ(server.beat(device).status, 200);
    struct Case {
        const char* start;  // state before the receipt
        Json receipt;       // its status, or an empty receipt
        const char* end;
    };
    // Receipts apply while a command is queued or running, running onto running included;
    // completed and failed are final and keep their state. A null or empty-object receipt still
    // gets a 200 answer but changes nothing.
    const std::vector<Case> cases = {
        {"queued", "running", "running"},      {"queued", "completed", "completed"},
        {"queued", "failed", "failed"},        {"running", "running", "running"},
        {"running", "completed", "completed"}, {"running", "failed", "failed"},
        {"completed", "running", "completed"}, {"failed", "completed", "failed"},
        {"queued", nullptr, "queued"},         {"queued", Json::object(), "queued"},
    };
    // Gives each case a distinct result, so a result left from an earlier case cannot pass.
    int round = 0;
    for (const Case& c : cases) {
        const std::string label = std::string(c.start) + " + " + to_line(c.receipt);
        const std::string id = queue_command();
        // A first receipt moves the fresh command into the case's start state.
        if (std::string_view(c.start) != "queued") {
            ASSERT_EQ(server.beat(device, receipt(id, c.start, Json{{"step", "start"}})).status, 200)
                << label;
        }
        const Json before = command_row(id);
        ++round;
        const Json result{{"round", round}};
        // A status becomes a full receipt; null and the empty object are sent as the receipt
        // member itself.
        const Json extra = c.receipt.is_string() ? receipt(id, c.receipt.get<std::string>().c_str(), result)
                                                 : Json{{"command_receipt", c.receipt}};
        const Answer answer = server.beat(device, extra);
        ASSERT_EQ(answer.status, 200) << label << answer.body;

        const Json after = command_row(id);
        EXPECT_EQ(after["status"], c.end) << label;
        // Example: completed + running is not applied, so status, result and updated_at all stay
        // as before.
        const bool applied = c.receipt.is_string() && (std::string_view(c.start) == "queued" ||
                                                       std::string_view(c.start) == "running");
        EXPECT_EQ(after["result"], applied ? Json(canonical(result)) : before["result"]) << label;
        EXPECT_EQ(after["updated_at"] != before["updated_at"], applied) << label;

        // Every answer names the device's active command, with its status, until a receipt ends it.
        const bool active = std::string_view(c.end) == "queued" || std::string_view(c.end) == "running";
        const Json command = active ? Json{{"id", id}, {"status", c.end}} : Json();
        EXPECT_EQ(answer.json()["command"], command) << label;
        // A command left active would still be named in later answers, so it is completed here and
        // the next case sees only its own command.
        if (active) {
            ASSERT_EQ(server.beat(device, receipt(id, "completed")).status, 200);
        }
    }
}

TEST_F(HeartbeatTest, ReceiptsReachOnlyTheirOwnDevicesCommands) {
    const SignedIn other_device = server.sign_in("alice", "device-B");
    // A second account reusing the same device id, so matching on device id alone would not be
    // enough.
    const SignedIn other_account = server.sign_up("bob", "participant", "device-A");
    ASSERT_EQ(server.beat(device).status, 200);
    const std::string id = queue_command();
    const Json before = command_row(id);

    // A stranger's receipt is not an error: the heartbeat succeeds, names no command and leaves
    // the command untouched.
    for (const SignedIn* stranger : {&other_device, &other_account}) {
        const Answer answer = server.beat(*stranger, receipt(id, "completed"));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.json()["command"], Json());
    }
    // An id that matches no command is ignored the same way.
    EXPECT_EQ(server.beat(device, receipt(std::string(32, '0'), "failed")).status, 200);
    EXPECT_EQ(command_row(id), before);
    EXPECT_EQ(server.beat(device).json()["command"], (Json{{"id", id}, {"status", "queued"}}));
}

TEST_F(HeartbeatTest, WaitsForTheWriteLockInsteadOfFailing) {
    auto holder = open_store(server.served.directory());
    // Kept in an optional so the transaction holding the lock can be committed and destroyed at a
    // chosen moment.
    std::optional<sqlite::Transaction> held(std::in_place, holder);
    std::promise<Answer> sent;
    // The heartbeat blocks on the lock, so it runs on its own thread and hands its answer back
    // through the promise.
    std::thread beating([&] { sent.set_value(server.beat(device)); });
    // Released only after the heartbeat has had time to meet the held lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Releasing the lock must let the waiting heartbeat finish with 200 instead of failing as
    // busy.
    held->commit();
    held.reset();
    const Answer answer = sent.get_future().get();
    beating.join();
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(device_row()["status"], "idle");
}

}  // namespace
}  // namespace tarnwick::receiver
