// The administrator's overview, accounts, devices, audit trail and projects, asked on a real data
// directory inside real transactions.
#include <gtest/gtest.h>

#include "admin_support.hpp"
#include "core/errors.hpp"
#include "receiver/store.hpp"
#include "support.hpp"

namespace tarnwick::receiver {
namespace {

using testing::AdminViewsTest;
using testing::package_of;
using testing::snapshot_of;

// At 16 characters, this stays within the 10–256 password range the account checks enforce.
const std::string password = "participant pass";
// These match the route shapes: 64 characters for records and 32 for accounts, both lowercase. The
// route test varies length and case around them.
const std::string some_snapshot_id(64, 'a');
const std::string some_account_id(32, 'b');

// A device row as a heartbeat leaves it.
void add_device(const Accounts& accounts, const std::string& user_id, const std::string& device_id,
                double last_seen, const std::string& details) {
    // Writes the row directly, bypassing any heartbeat handling. The status is always 'idle' and
    // the name is "host-" plus the device id. `details` is stored as raw JSON text, which the
    // devices view must parse.
    accounts.db([&](sqlite::Database& database) {
        database
            .prepare(
                "INSERT INTO devices (user_id, device_id, name, last_seen, status, details) "
                "VALUES (?, ?, ?, ?, 'idle', ?)")
            .bind_all(user_id, device_id, "host-" + device_id, last_seen, details)
            .run();
    });
}

// Each case is one step away from an accepted shape: a wrong method, a trailing slash, a length
// off by one, uppercase, a non-hex 'g', or an extra or glued segment. The view must decline with
// nullopt rather than throw.
TEST_F(AdminViewsTest, PathsAndMethodsOutsideTheViewsAreLeftToTheCaller) {
    const struct {
        const char* method;
        std::string path;
    } cases[] = {
        {"POST", "/api/v2/overview"},
        {"DELETE", "/api/v2/accounts"},
        {"GET", "/api/v2/overview/"},
        {"GET", "/api/v2/commands"},
        {"GET", "/api/v2/accounts/" + some_account_id},
        {"PATCH", "/api/v2/accounts/" + std::string(31, 'b')},
        {"PATCH", "/api/v2/accounts/" + std::string(33, 'b')},
        {"PATCH", "/api/v2/accounts/" + std::string(32, 'B')},
        {"PATCH", "/api/v2/accounts/" + std::string(31, 'b') + "g"},
        {"PATCH", "/api/v2/accounts/" + some_account_id + "/"},
        {"GET", "/api/v2/records/" + std::string(63, 'a')},
        {"GET", "/api/v2/records/" + std::string(65, 'a')},
        {"GET", "/api/v2/records/" + std::string(64, 'A')},
        {"GET", "/api/v2/records/" + some_snapshot_id + "/"},
        {"GET", "/api/v2/records/" + some_snapshot_id + "/other"},
        {"GET", "/api/v2/records/" + some_snapshot_id + "/file/x"},
        {"GET", "/api/v2/records/" + some_snapshot_id + "file"},
        {"DELETE", "/api/v2/records/" + some_snapshot_id},
        {"POST", "/api/v2/records/" + some_snapshot_id + "/file"},
    };
    // An engaged optional would mean some route claimed the request. A throw would also fail the
    // test.
    for (const auto& [method, path] : cases) {
        EXPECT_FALSE(call(method, path)) << method << " " << path;
    }
}

TEST_F(AdminViewsTest, OverviewCountsPeopleDevicesVersionsBytesAndConversations) {
    // An empty directory yields all zeros even though the administrator exists, so administrators
    // never count as participants.
    EXPECT_EQ(get("/api/v2/overview"), (Json{{"participants", 0},
                                             {"devices", 0},
                                             {"online", 0},
                                             {"versions", 0},
                                             {"bytes", 0},
                                             {"sessions", 0}}));

    const std::string alice = accounts.create("alice", password)["id"];
    const std::string bob = accounts.create("bob", password)["id"];
    // A second administrator, created only to show that it is not counted among participants.
    accounts.create("second-admin", password, "admin");
    accounts.update(bob, Json{{"enabled", false}}, admin.id);
    // These offsets straddle the online window. A device seen 599 s ago is online, one seen 600 s
    // ago is not, so the cut-off is strictly under 600 seconds.
    add_device(accounts, alice, "fresh", clock - 599, "{}");
    add_device(accounts, alice, "stale", clock - 600, "{}");
    add_device(accounts, bob, "old", clock - 86400, "{}");

    const std::vector<Json> packages{
        package_of(snapshot_of("s-1", "第一版"), 1),
        package_of(snapshot_of("s-1", "第二版"), 2),
        package_of(snapshot_of("s-2"), 3),
        package_of(snapshot_of("s-2"), 1, "P002"),
    };
    std::size_t bytes = 0;
    // Summing the same canonical text that `store` sends gives the byte total the overview must
    // report.
    for (const Json& package : packages) {
        store(package);
        bytes += canonical(package).size();
    }
    // The expected counts are as follows. Participants is 2 because alice and disabled bob both
    // count. Devices is 3. Online is 1, just "fresh". Versions is 4. Sessions is 3, from the
    // distinct pairs (P001,s-1), (P001,s-2) and (P002,s-2).
    EXPECT_EQ(get("/api/v2/overview"), (Json{{"participants", 2},
                                             {"devices", 3},
                                             {"online", 1},
                                             {"versions", 4},
                                             {"bytes", bytes},
                                             {"sessions", 3}}));
}

TEST_F(AdminViewsTest, AccountListIsNewestFirstWithoutPasswords) {
    // Advancing the clock gives each account its own created_at, 10 and 20 s after the
    // administrator's, so newest-first ordering is unambiguous.
    clock += 10;
    const Json alice = accounts.create("alice", password);
    clock += 10;
    const Json bob = accounts.create("bob", password);

    const Json list = get("/api/v2/accounts");
    ASSERT_EQ(list.size(), 3U);
    // Whole-object equality shows the list entry is exactly the view `create` returned.
    EXPECT_EQ(list[0], bob);
    EXPECT_EQ(list[1], alice);
    EXPECT_EQ(list[2]["username"], "admin");
    EXPECT_FALSE(list[2].contains("password"));
}

TEST_F(AdminViewsTest, CreateAccountAnswersThePublicViewAndAuditsTheAdministrator) {
    const Json participant = answer("POST", "/api/v2/accounts", "",
                                    Json{{"username", "carol"}, {"password", password}}, Status::created);
    // With no role given, the account defaults to participant, and `enabled` is the integer 1
    // rather than a boolean.
    EXPECT_EQ(participant["role"], "participant");
    EXPECT_EQ(participant["enabled"], 1);
    const Json second_admin =
        answer("POST", "/api/v2/accounts", "",
               Json{{"username", "dave"}, {"password", password}, {"role", "admin"}}, Status::created);
    EXPECT_EQ(second_admin["role"], "admin");
    EXPECT_EQ(get("/api/v2/accounts")[0], second_admin);
    EXPECT_EQ(audit_trail().back(),
              (std::vector<std::string>{admin.id, "create_account", second_admin["id"]}));
}

TEST_F(AdminViewsTest, CreateAccountRefusesBadValuesWithTheAccountMessages) {
    // Seeded so the "Alice" case collides with it. That shows usernames compare without regard to
    // case.
    accounts.create("alice", password);
    const std::string name_message = "账号需为 3–64 位字母、数字、点、下划线或短横线";
    const std::string password_message = "密码需为 10–256 个字符";
    const struct {
        Json body;
        std::string message;
    } cases[] = {
        {Json{{"username", "Alice"}, {"password", password}}, "账号已存在"},
        {Json{{"password", password}}, name_message},
        {Json{{"username", 12345}, {"password", password}}, name_message},
        {Json{{"username", "x"}, {"password", password}, {"role", 1}}, name_message},
        {Json{{"username", "erin"}, {"password", password}, {"role", "root"}}, "无效角色"},
        {Json{{"username", "erin"}, {"password", password}, {"role", nullptr}}, "无效角色"},
        {Json{{"username", "erin"}}, password_message},
        {Json{{"username", "erin"}, {"password", 12345678901}}, password_message},
        {Json{{"username", "erin"}, {"password", "short"}}, password_message},
    };
    // Counts taken after alice's creation, so her row and any event she caused form the baseline.
    const auto users_before = count("SELECT count(*) AS n FROM users");
    const auto events_before = count("SELECT count(*) AS n FROM audit_events");
    for (const auto& [body, message] : cases) {
        EXPECT_EQ(check_error("POST", "/api/v2/accounts", "", body), message) << canonical(body);
    }
    // Unchanged totals show that each rejected creation left no user row and no audit event.
    EXPECT_EQ(count("SELECT count(*) AS n FROM users"), users_before);
    EXPECT_EQ(count("SELECT count(*) AS n FROM audit_events"), events_before);
}

TEST_F(AdminViewsTest, AccountChangesStayInsideTheCallersTransaction) {
    const auto events_before = count("SELECT count(*) AS n FROM audit_events");
    // Bypasses `call` so the test controls the transaction and can drop it without committing.
    const auto ask = [&](sqlite::Database& database, std::string_view method, std::string_view path,
                         const Json& body) {
        const QueryParameters none;
        return answer_admin_view(
            AdminRequest{database, accounts, admin, folder.path(), method, path, none, body});
    };
    {
        // An answered creation whose transaction the caller then abandons leaves no account and no event.
        auto database = open_store(folder.path());
        sqlite::Transaction transaction(database);
        const auto created =
            ask(database, "POST", "/api/v2/accounts", Json{{"username", "frank"}, {"password", password}});
        // ASSERT stops the test here if no route matched.
        ASSERT_TRUE(created);
        EXPECT_EQ(created->status, Status::created);
    }
    // The view answered `created`, yet nothing remains once the uncommitted transaction is gone.
    EXPECT_EQ(count("SELECT count(*) AS n FROM users WHERE username = 'frank'"), 0);
    EXPECT_EQ(count("SELECT count(*) AS n FROM audit_events"), events_before);

    // A duplicate fails part-way through a transaction that already holds another route's audit event:
    // the caller's rollback takes the event away with it.
    accounts.create("grace", password);
    const auto events_with_grace = count("SELECT count(*) AS n FROM audit_events");
    {
        auto database = open_store(folder.path());
        sqlite::Transaction transaction(database);
        // An unrelated audit event written into the same transaction before the failing creation.
        accounts.audit(database, admin.id, "annotate_record", some_snapshot_id);
        EXPECT_THROW(
            ask(database, "POST", "/api/v2/accounts", Json{{"username", "GRACE"}, {"password", password}}),
            CheckError);
    }
    // Two users remain: the administrator and grace. "GRACE" collides with "grace" regardless of
    // case.
    EXPECT_EQ(count("SELECT count(*) AS n FROM users"), 2);
    // The event count equals the count before the block, so the earlier "annotate_record" event
    // was discarded along with the failed creation.
    EXPECT_EQ(count("SELECT count(*) AS n FROM audit_events"), events_with_grace);
}

TEST_F(AdminViewsTest, DisablingAnAccountEndsItsSessions) {
    const std::string id = accounts.create("heidi", password)["id"];
    // A live session from a real login, so revocation can be observed through `resolve`.
    const auto token = accounts.login("heidi", password, "device-1").result->at("token").get<std::string>();
    ASSERT_TRUE(accounts.resolve(token));

    EXPECT_EQ(answer("PATCH", "/api/v2/accounts/" + id, "", Json{{"enabled", false}}), (Json{{"ok", true}}));
    EXPECT_FALSE(accounts.resolve(token));
    // heidi is the newest account, so she sits first in the list.
    EXPECT_EQ(get("/api/v2/accounts")[0]["enabled"], 0);
    EXPECT_EQ(audit_trail().back(),
              (std::vector<std::string>{admin.id, "update_account_and_revoke_sessions", id}));
    // A disabled account cannot log in, even with the correct password.
    EXPECT_EQ(accounts.login("heidi", password, "device-1").status, 401);

    // Enabling again, with a new password, lets the account sign in with that password only.
    answer("PATCH", "/api/v2/accounts/" + id, "", Json{{"enabled", true}, {"password", "a new password"}});
    // Both changes in one body take effect: the account is re-enabled and the password replaced.
    EXPECT_EQ(accounts.login("heidi", "a new password", "device-1").status, 200);
}

TEST_F(AdminViewsTest, AccountChangesRefuseBadValuesAndChangeNothing) {
    const std::string id = accounts.create("ivan", password)["id"];
    const auto token = accounts.login("ivan", password, "device-1").result->at("token").get<std::string>();
    const struct {
        std::string account;
        Json body;
        std::string message;
    } cases[] = {
        {some_account_id, Json{{"enabled", false}}, "账号不存在"},
        {id, Json{{"enabled", "false"}}, "账号状态无效"},
        {id, Json{{"enabled", 0}}, "账号状态无效"},
        {id, Json{{"enabled", false}, {"password", "short"}}, "密码需为 10–256 个字符"},
        {admin.id, Json{{"enabled", false}}, "至少保留一个管理员"},
    };
    for (const auto& [account, body, message] : cases) {
        EXPECT_EQ(check_error("PATCH", "/api/v2/accounts/" + account, "", body), message) << canonical(body);
    }
    EXPECT_TRUE(accounts.resolve(token));
    // Two enabled users remain, the administrator and ivan, after every refused change.
    EXPECT_EQ(count("SELECT count(*) AS n FROM users WHERE enabled = 1"), 2);
}

TEST_F(AdminViewsTest, DevicesCarryTheirAccountParsedDetailsAndPresence) {
    const Json alice = accounts.create("alice", password);
    const std::string alice_id = alice["id"];
    // `details` is JSON text here; the view must return it as a nested object.
    add_device(accounts, alice_id, "laptop", clock - 30,
               R"({"computer_id":"c-1","last_run":{"status":"ok"},"pending":2,"version":"0.6.0"})");
    add_device(accounts, alice_id, "desktop", clock - 700, "{}");

    const Json devices = get("/api/v2/devices");
    ASSERT_EQ(devices.size(), 2U);
    // Each device row is joined with its owner's username, participant_id and enabled flag.
    // `online` is computed from last_seen: 30 s ago is online.
    EXPECT_EQ(devices[0], (Json{{"user_id", alice_id},
                                {"device_id", "laptop"},
                                {"name", "host-laptop"},
                                {"last_seen", clock - 30},
                                {"status", "idle"},
                                {"details", Json{{"computer_id", "c-1"},
                                                 {"last_run", Json{{"status", "ok"}}},
                                                 {"pending", 2},
                                                 {"version", "0.6.0"}}},
                                {"username", "alice"},
                                {"participant_id", alice["participant_id"]},
                                {"enabled", 1},
                                {"online", true}}));
    EXPECT_EQ(devices[1]["device_id"], "desktop");
    // 700 s ago is beyond the 600-second window, so the device is offline.
    EXPECT_EQ(devices[1]["online"], false);
}

TEST_F(AdminViewsTest, AuditListsTheNewestTwoHundredWithActorNames) {
    const std::string alice = accounts.create("alice", password)["id"];
    accounts.db([&](sqlite::Database& database) {
        // Even i use the administrator as actor and odd i use "self-registration", which matches
        // no user. The targets run from "0" to "204".
        for (int i = 0; i < 205; ++i) {
            accounts.audit(database, i % 2 == 0 ? admin.id : "self-registration", "login", std::to_string(i));
        }
        accounts.audit(database, alice, "logout", "device-1");
    });

    const Json events = get("/api/v2/audit");
    // At least 206 events exist, so the list is cut at 200.
    ASSERT_EQ(events.size(), 200U);
    EXPECT_EQ(events[0]["actor_name"], "alice");
    EXPECT_EQ(events[0]["action"], "logout");
    // Index 1 is i = 204, which is even, so its actor is the administrator.
    EXPECT_EQ(events[1]["target"], "204");
    EXPECT_EQ(events[1]["actor_name"], "admin");
    EXPECT_EQ(events[2]["actor_name"], "self-registration");
    // With no matching user, actor_name falls back to the actor string itself.
    EXPECT_EQ(events[2]["actor"], "self-registration");
    // Index k holds target 205 − k, so index 199 is target "6", the oldest event kept.
    EXPECT_EQ(events[199]["target"], "6");
    for (std::size_t i = 1; i < events.size(); ++i) {
        EXPECT_LT(events[i]["id"].get<std::int64_t>(), events[i - 1]["id"].get<std::int64_t>());
    }
    const std::vector<std::string> keys{"id", "created_at", "actor", "action", "target", "actor_name"};
    std::vector<std::string> seen;
    for (const auto& member : events[0].items()) {
        seen.push_back(member.key());
    }
    // Compares an ordered key list, so the view must emit the members in exactly this order.
    EXPECT_EQ(seen, keys);
}

TEST_F(AdminViewsTest, ProjectsCountEveryVersionByProjectNameAndApplication) {
    Json chat = snapshot_of("c-1");
    chat["source_app"] = "chatgpt";
    chat["project"] = Json{{"id", "chatgpt_imports"}, {"name", "ChatGPT"}};
    Json unnamed_app = snapshot_of("s-3");
    unnamed_app.erase("source_app");
    // Same project id with a different name. The expected output lists it as its own row, so
    // grouping includes the name.
    Json renamed = snapshot_of("s-4");
    renamed["project"]["name"] = "改名后的项目";

    store(package_of(snapshot_of("s-1", "一"), 1));
    store(package_of(snapshot_of("s-1", "二"), 2));
    store(package_of(snapshot_of("s-2"), 3));
    store(package_of(snapshot_of("s-2"), 1, "P002"));
    store(package_of(unnamed_app, 4));
    store(package_of(renamed, 5));
    store(package_of(chat, 6));

    // Receipt times one second apart in the order stored, so the expected order cannot hinge on a tie.
    accounts.db([](sqlite::Database& database) {
        // rowid gives each row a distinct second in storage order. `%02d` keeps the seconds two
        // digits wide, so the text sorts in time order.
        database.execute(
            "UPDATE snapshots SET received_at = printf('2025-03-01T00:00:%02d.000+00:00', rowid)");
    });
    // Builds only single-digit seconds, which is enough for the seven stored rows.
    const auto received = [](int second) {
        return "2025-03-01T00:00:0" + std::to_string(second) + ".000+00:00";
    };
    const Json projects = get("/api/v2/projects");
    // Rows come newest received first. In the research-project group, sessions is 3 (s-1 and s-2
    // for P001, s-2 for P002) and participants is 2.
    EXPECT_EQ(projects, (Json::array({
                            Json{{"project_id", "chatgpt_imports"},
                                 {"project_name", "ChatGPT"},
                                 {"source_app", "chatgpt"},
                                 {"sessions", 1},
                                 {"participants", 1},
                                 {"received_at", received(7)}},
                            Json{{"project_id", "project-1"},
                                 {"project_name", "改名后的项目"},
                                 {"source_app", "codex"},
                                 {"sessions", 1},
                                 {"participants", 1},
                                 {"received_at", received(6)}},
                            Json{{"project_id", "project-1"},
                                 {"project_name", "研究项目"},
                                 {"source_app", "codex"},
                                 {"sessions", 3},
                                 {"participants", 2},
                                 {"received_at", received(5)}},
                        })));
}

}  // namespace
}  // namespace tarnwick::receiver
