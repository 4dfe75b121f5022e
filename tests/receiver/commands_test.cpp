// Sync commands and the sync interval through the real server, with the administrator's transaction.
#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>

#include "management_support.hpp"
#include "receiver/store.hpp"

namespace tarnwick::receiver {
namespace {

using testing::Answer;
using testing::error_of;
using testing::ManagedServer;
using testing::SignedIn;

// The fixture builds participant alice on device-A and administrator root with an empty device.
// The heartbeat in the constructor registers device-A with the server; a device never seen is
// refused in RefusedRequestLeavesNoTrace.
class CommandsTest : public ::testing::Test {
protected:
    CommandsTest()
        : device(server.sign_up("alice", "participant", "device-A")),
          administrator(server.sign_up("root", "admin", "")) {
        EXPECT_EQ(server.beat(device).status, 200);
    }

    // Counts audit rows whose action column equals the given text.
    std::int64_t audit_count(const std::string& action) const {
        return server.scalar("SELECT count(*) AS value FROM audit_events WHERE action = '" + action + "'");
    }

    ManagedServer server;
    SignedIn device;
    SignedIn administrator;
};

// A command's life cycle. The first request creates it (201, queued) and repeats while it is
// active return it unchanged (200, pending). Heartbeats deliver it and carry receipts that move it
// to running and then completed, after which a new request creates a fresh command.
TEST_F(CommandsTest, OneActiveCommandPerDevice) {
    const Answer first = server.request_sync(administrator, device);
    ASSERT_EQ(first.status, 201) << first.body;
    const std::string id = first.json()["id"];
    EXPECT_EQ(first.json(), (Json{{"id", id}, {"status", "queued"}}));
    // Command ids are 32 characters long.
    EXPECT_EQ(id.size(), 32U);
    const Answer second = server.request_sync(administrator, device);
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.json(), (Json{{"id", id}, {"status", "pending"}}));

    // A heartbeat without a receipt only delivers the command; its status stays queued.
    EXPECT_EQ(server.beat(device).json()["command"], (Json{{"id", id}, {"status", "queued"}}));
    const Json running{{"command_receipt", Json{{"id", id}, {"status", "running"}}}};
    EXPECT_EQ(server.beat(device, running).json()["command"], (Json{{"id", id}, {"status", "running"}}));
    EXPECT_EQ(server.request_sync(administrator, device).json()["status"], "pending");
    const Json completed{
        {"command_receipt", Json{{"id", id}, {"status", "completed"}, {"result", Json{{"uploaded", 3}}}}}};
    // The completing heartbeat already answers with a null command, and so do later heartbeats.
    EXPECT_EQ(server.beat(device, completed).json()["command"], Json());
    EXPECT_EQ(server.beat(device).json()["command"], Json());

    const Answer next = server.request_sync(administrator, device);
    EXPECT_EQ(next.status, 201);
    EXPECT_NE(next.json()["id"], id);
    // Exactly one audit row links this administrator to the first command. Two in total cover both
    // created commands, so the repeated 200 answers were not audited.
    EXPECT_EQ(server.scalar("SELECT count(*) AS value FROM audit_events WHERE action = 'request_sync' "
                            "AND actor = '" +
                            administrator.user_id + "' AND target = '" + id + "'"),
              1);
    EXPECT_EQ(audit_count("request_sync"), 2);

    // The list is newest first, so the second command precedes the finished one.
    const Answer list = server.call("GET", "/api/v2/commands", std::nullopt, administrator.token);
    ASSERT_EQ(list.status, 200);
    const Json items = list.json();
    ASSERT_EQ(items.size(), 2U);
    EXPECT_EQ(items[0]["id"], next.json()["id"]);
    const Json& finished = items[1];
    std::vector<std::string> keys;
    for (const auto& [key, value] : finished.items()) {
        keys.push_back(key);
    }
    // Keys are compared as a sequence, so both the set of fields and their order are fixed.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "user_id", "device_id", "created_at", "status",
                                              "updated_at", "result", "username"}));
    EXPECT_EQ(finished["status"], "completed");
    // The receipt's result object is returned as compact JSON text, not as a nested object.
    EXPECT_EQ(finished["result"], R"({"uploaded":3})");
    EXPECT_EQ(finished["username"], "alice");
    EXPECT_EQ(finished["device_id"], "device-A");
    EXPECT_GE(finished["updated_at"].get<double>(), finished["created_at"].get<double>());
}

// Six bodies must each fail with the same 400 message: a device never seen, an unknown user id, a
// disabled account, an administrator's device, a non-string user id, and an empty body. None of
// them may add a command or an audit row.
TEST_F(CommandsTest, RefusedRequestLeavesNoTrace) {
    const SignedIn disabled = server.sign_up("carol", "participant", "device-C");
    ASSERT_EQ(server.beat(disabled).status, 200);
    server.accounts.update(disabled.user_id, Json{{"enabled", false}}, "setup");
    // An administrator signed in from a device may send heartbeats, but takes no commands.
    const SignedIn admin_device = server.sign_in("root", "device-R");
    ASSERT_EQ(server.beat(admin_device).status, 200);

    // Counted after setup, so events written by the sign-ups and the disable update are not
    // mistaken for traces of the refused requests.
    const std::int64_t events = server.scalar("SELECT count(*) AS value FROM audit_events");
    const std::vector<Json> bodies = {
        Json{{"user_id", device.user_id}, {"device_id", "never-seen"}},
        Json{{"user_id", std::string(32, 'f')}, {"device_id", "device-A"}},
        Json{{"user_id", disabled.user_id}, {"device_id", "device-C"}},
        Json{{"user_id", administrator.user_id}, {"device_id", "device-R"}},
        Json{{"user_id", 7}, {"device_id", "device-A"}},
        Json::object(),
    };
    for (const Json& body : bodies) {
        const Answer answer = server.call("POST", "/api/v2/commands", body, administrator.token);
        EXPECT_EQ(answer.status, 400) << to_line(body);
        EXPECT_EQ(error_of(answer), "设备不存在或账号已停用") << to_line(body);
    }
    EXPECT_EQ(server.scalar("SELECT count(*) AS value FROM sync_commands"), 0);
    EXPECT_EQ(server.scalar("SELECT count(*) AS value FROM audit_events"), events);

    // A participant never gets as far as the device check.
    const Answer participant = server.request_sync(device, device);
    EXPECT_EQ(participant.status, 403);
    EXPECT_EQ(error_of(participant), "需要管理员账号");
}

// Eight requests from two administrators are released together by the barrier; exactly one must
// create the command. The other seven see it as pending, with one id, one stored row and one audit
// event.
TEST_F(CommandsTest, ConcurrentRequestsMakeOneCommand) {
    const SignedIn second_administrator = server.sign_up("root2", "admin", "");
    constexpr int threads_per_administrator = 4;
    std::vector<Answer> answers(2 * threads_per_administrator);
    std::barrier start(2 * threads_per_administrator);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        // Even indexes call as the first administrator and odd ones as the second, four threads
        // each.
        const SignedIn& caller = i % 2 == 0 ? administrator : second_administrator;
        // i is captured by value because the loop variable keeps changing. The caller reference
        // binds the administrator chosen for this thread, and answers, start and server are shared
        // by reference.
        threads.emplace_back([&, i, &caller = caller] {
            start.arrive_and_wait();
            answers[i] = server.request_sync(caller, device);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    int queued = 0;
    std::set<std::string> ids;
    for (const Answer& answer : answers) {
        ASSERT_TRUE(answer.status == 201 || answer.status == 200) << answer.body;
        queued += answer.status == 201 ? 1 : 0;
        EXPECT_EQ(answer.json()["status"], answer.status == 201 ? "queued" : "pending");
        ids.insert(answer.json()["id"].get<std::string>());
    }
    EXPECT_EQ(queued, 1);
    EXPECT_EQ(ids.size(), 1U);
    EXPECT_EQ(server.scalar("SELECT count(*) AS value FROM sync_commands"), 1);
    EXPECT_EQ(audit_count("request_sync"), 1);
}

// 130 completed commands are written straight into the store with created_at 1000 + i. The list
// keeps the 100 newest, newest first: command-129 down to command-(129 - 99) = command-30.
TEST_F(CommandsTest, ListHoldsTheHundredNewest) {
    {
        // The inner block releases this store handle before the request is sent.
        auto database = open_store(server.served.directory());
        for (int i = 0; i < 130; ++i) {
            database
                .prepare(
                    "INSERT INTO sync_commands (id, user_id, device_id, created_at, status, updated_at, "
                    "result) VALUES (?, ?, 'device-A', ?, 'completed', ?, '{}')")
                .bind_all("command-" + std::to_string(i), device.user_id, 1000.0 + i, 1000.0 + i)
                .run();
        }
    }
    const Json items = server.call("GET", "/api/v2/commands", std::nullopt, administrator.token).json();
    ASSERT_EQ(items.size(), 100U);
    EXPECT_EQ(items.front()["id"], "command-129");
    EXPECT_EQ(items.back()["id"], "command-30");
}

TEST_F(CommandsTest, SyncIntervalBoundsAndReach) {
    struct Case {
        Json value;
        int status;
    };
    // Accepted values are integers from 300 to 86400 inclusive: 299 and 86401 fall just outside.
    // 600.0, true, "600", null and -300 are refused by type or sign.
    const std::vector<Case> cases = {
        {299, 400},     {86401, 400}, {600.0, 400}, {true, 400},  {"600", 400},
        {nullptr, 400}, {-300, 400},  {300, 200},   {86400, 200},
    };
    for (const Case& c : cases) {
        const Answer answer = server.call("PATCH", "/api/v2/settings/sync",
                                          Json{{"interval_seconds", c.value}}, administrator.token);
        EXPECT_EQ(answer.status, c.status) << to_line(c.value);
        // A successful PATCH echoes the stored value; every refusal returns the same single-field
        // error object.
        const Json expected = c.status == 200 ? Json{{"interval_seconds", c.value}}
                                              : Json{{"error", "同步周期需为 5 分钟至 24 小时"}};
        EXPECT_EQ(answer.json(), expected) << to_line(c.value);
    }
    const Answer missing = server.call("PATCH", "/api/v2/settings/sync", Json::object(), administrator.token);
    EXPECT_EQ(error_of(missing), "同步周期需为 5 分钟至 24 小时");
    EXPECT_EQ(
        server.call("PATCH", "/api/v2/settings/sync", Json{{"interval_seconds", 600}}, device.token).status,
        403);

    // 86400 is the last accepted value. It must now be reported by the settings read, the device's
    // heartbeat reply, /me and a fresh login.
    const Json current{{"interval_seconds", 86400}};
    EXPECT_EQ(server.call("GET", "/api/v2/settings/sync", std::nullopt, administrator.token).json(), current);
    EXPECT_EQ(server.beat(device).json()["interval_seconds"], 86400);
    EXPECT_EQ(server.call("GET", "/api/v2/me", std::nullopt, device.token).json()["interval_seconds"], 86400);
    EXPECT_EQ(
        server
            .call("POST", "/api/v2/auth/login",
                  Json{{"username", "alice"}, {"password", testing::password}, {"device_id", "device-A"}})
            .json()["interval_seconds"],
        86400);
    // Only the two accepted updates (300 and 86400) are audited, with the new value as text in the
    // target column.
    EXPECT_EQ(audit_count("update_sync_interval"), 2);
    EXPECT_EQ(
        server.scalar("SELECT count(*) AS value FROM audit_events WHERE action = 'update_sync_interval' "
                      "AND target = '86400'"),
        1);
}

}  // namespace
}  // namespace tarnwick::receiver
