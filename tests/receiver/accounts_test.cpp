// The account store on a real received.sqlite3: creation, sign-in and its throttle, sessions, changes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../core/temporary_folder.hpp"
#include "account_queries.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "receiver/accounts.hpp"
#include "receiver/passwords.hpp"
#include "receiver/settings.hpp"

namespace tarnwick::receiver {
namespace {

// A fixed starting clock with a fractional part, so timestamps such as created_at can be compared
// exactly, e.g. start + 5.
constexpr double start = 1'750'000'000.25;
constexpr double day = 86400;
// At 21 characters this password lies inside the 10–256 range that create and update enforce.
const std::string password = "correct horse battery";

// Accounts is built with a lambda that reads the clock member, so a test moves time just by
// assigning clock. folder and clock are declared before accounts, and members are initialized in
// declaration order, so both exist when accounts is constructed.
class AccountsTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    double clock = start;
    Accounts accounts{folder.path(), [this] { return clock; }};

    std::int64_t count(const std::string& sql) { return testing::count_rows(accounts, sql); }
    std::vector<std::vector<std::string>> audit_trail() { return testing::audit_trail(accounts); }

    // Expects a 200 answer and returns its token; when the login failed it returns an empty string
    // instead of dereferencing an empty result, so the test can go on.
    std::string token_of(const LoginOutcome& outcome) {
        EXPECT_EQ(outcome.status, 200) << outcome.error.value_or("");
        return outcome.result ? outcome.result->at("token").get<std::string>() : std::string();
    }
};

// Fails when the action returns normally and compares the message when it throws CheckError; any
// other exception type escapes to gtest.
void expect_check_error(const std::function<void()>& action, const std::string& message) {
    try {
        action();
        ADD_FAILURE() << "no failure, expected " << message;
    } catch (const CheckError& error) {
        EXPECT_EQ(error.what(), message);
    }
}

// create returns a six-key public view, never the password, and writes one audit event naming the
// given actor.
TEST_F(AccountsTest, CreateGivesThePublicViewAndAnAuditEvent) {
    // The clock is moved 5 seconds so the created_at check proves the value comes from the
    // injected clock.
    clock = start + 5;
    const Json view = accounts.create("alice", password, "participant", "self-registration");

    ASSERT_EQ(view.size(), 6U);
    const auto id = view.at("id").get<std::string>();
    // 32 lowercase hex digits with '4' at index 12: the hyphen-free form of a version-4 UUID.
    EXPECT_EQ(id.size(), 32U);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(id[12], '4');
    EXPECT_EQ(view.at("username"), "alice");
    EXPECT_EQ(view.at("role"), "participant");
    // The participant id is derived from the account id, e.g. an id beginning "0123456789ab" gives
    // "P-0123456789ab".
    EXPECT_EQ(view.at("participant_id"), "P-" + id.substr(0, 12));
    // enabled comes back as the integer 1, not as a JSON boolean.
    EXPECT_TRUE(view.at("enabled").is_number_integer());
    EXPECT_EQ(view.at("enabled"), 1);
    EXPECT_EQ(view.at("created_at").get<double>(), start + 5);
    EXPECT_FALSE(view.contains("password"));
    EXPECT_EQ(audit_trail(),
              (std::vector<std::vector<std::string>>{{"self-registration", "create_account", id}}));
}

TEST_F(AccountsTest, CreateRefusesBadNamesRolesAndCaseInsensitiveDuplicates) {
    const std::string name_message = "账号需为 3–64 位字母、数字、点、下划线或短横线";
    // These names are rejected: too short (2), too long (65), a space, a non-ASCII letter, a
    // trailing newline, a slash, and the empty string.
    for (const std::string& name :
         {std::string("ab"), std::string(65, 'a'), std::string("al ice"), std::string("álice"),
          std::string("alice\n"), std::string("a/b"), std::string()}) {
        expect_check_error([&] { accounts.create(name, password); }, name_message);
    }
    // The upper bound of 64 characters is accepted, as are dots, underscores, hyphens and digits.
    EXPECT_NO_THROW(accounts.create(std::string(64, 'z'), password));
    EXPECT_NO_THROW(accounts.create("a.b_c-9", password, "admin"));
    expect_check_error([&] { accounts.create("robert", password, "root"); }, "无效角色");
    expect_check_error([&] { accounts.create("robert", "short"); }, "密码需为 10–256 个字符");

    accounts.create("alice", password);
    // Duplicate checks fold letter case, so "Alice" and "ALICE" collide with "alice" whatever role
    // is asked for.
    expect_check_error([&] { accounts.create("Alice", password); }, "账号已存在");
    expect_check_error([&] { accounts.create("ALICE", password, "admin"); }, "账号已存在");
    // Three accounts (the 64-character name, a.b_c-9, alice) and three audit events: refused
    // creations write nothing.
    EXPECT_EQ(count("SELECT count(*) AS n FROM users"), 3);
    EXPECT_EQ(count("SELECT count(*) AS n FROM audit_events"), 3);
}

// Six threads race to create one name in two casings; exactly one must win and the other five must
// get the duplicate error.
TEST_F(AccountsTest, ConcurrentRegistrationsOfOneNameGiveOneAccount) {
    std::atomic<int> created = 0;
    std::atomic<int> refused = 0;
    std::vector<std::jthread> threads;
    for (int i = 0; i < 6; ++i) {
        // i is captured by value because the loop variable keeps changing while the threads run.
        threads.emplace_back([&, i] {
            try {
                accounts.create(i % 2 == 0 ? "Bob.Smith" : "bob.smith", password);
                ++created;
            } catch (const CheckError& error) {
                EXPECT_STREQ(error.what(), "账号已存在");
                ++refused;
            }
        });
    }
    // Destroying the jthreads joins them, so every create has finished before the counters are
    // read.
    threads.clear();
    EXPECT_EQ(created, 1);
    EXPECT_EQ(refused, 5);
    EXPECT_EQ(count("SELECT count(*) AS n FROM users"), 1);
}

TEST_F(AccountsTest, LoginIgnoresLetterCaseAndStoresOnlyTheTokenHash) {
    const Json alice = accounts.create("alice", password);
    // Sign-in folds letter case as creation does, so "ALICE" finds the account created as "alice".
    const LoginOutcome outcome = accounts.login("ALICE", password, "device-1", "10.0.0.1");

    ASSERT_EQ(outcome.status, 200);
    EXPECT_FALSE(outcome.error);
    const Json& result = *outcome.result;
    const std::string token = result.at("token");
    // The token uses only the URL-safe base64 alphabet, with no padding characters.
    EXPECT_EQ(token.size(), 54U);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(result.at("user"), alice);
    EXPECT_EQ(result.at("interval_seconds"), 3600);
    // A login is audited with the user id as actor and the device id as target.
    EXPECT_EQ(audit_trail().back(),
              (std::vector<std::string>{alice.at("id").get<std::string>(), "login", "device-1"}));

    const auto session = accounts.resolve(token);
    ASSERT_TRUE(session);
    // The session holds only token_hash(token); the raw token can still be resolved because it is
    // hashed again on lookup.
    EXPECT_EQ(session->token_hash, token_hash(token));
    EXPECT_EQ(session->device_id, "device-1");
    EXPECT_EQ(session->user.username, "alice");
    // The stored password is a hash that verify accepts, not the plain text.
    EXPECT_TRUE(verify(password, session->user.password));

    // Neither the password nor the token is anywhere in the database files.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        // Every file in the folder is scanned, not just the main database, so side files kept next
        // to it are covered too.
        const std::string bytes = read_file(entry.path(), 64 << 20);
        EXPECT_EQ(bytes.find(password), std::string::npos) << entry.path();
        EXPECT_EQ(bytes.find(token), std::string::npos) << entry.path();
    }
}

TEST_F(AccountsTest, ThrottleRefusesTheNinthAttemptPerFoldedNameAndAddress) {
    accounts.create("alice", password);
    // Eight failures one second apart, under differently cased names: one key.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // The failures fall at start+0 … start+7, so the eighth and last one is at start + 7.
        clock = start + attempt;
        const LoginOutcome outcome =
            accounts.login(attempt % 2 == 0 ? "Alice" : "ALICE", "wrong password", "d", "10.0.0.1");
        EXPECT_EQ(outcome.status, 401);
        EXPECT_EQ(outcome.error, "账号或密码不正确");
        EXPECT_FALSE(outcome.result);
    }
    // The ninth attempt is refused with 429 even with the right password, so the throttle is
    // checked before the password.
    const LoginOutcome refused = accounts.login("alice", password, "d", "10.0.0.1");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.error, "请稍后再试");

    // Another address is a different key.
    token_of(accounts.login("alice", password, "d", "10.0.0.2"));

    // Still closed just before 300 seconds after the eighth failure, open just after it.
    clock = start + 7 + 299.9;
    // At start + 7 + 299.9, 299.9 seconds after the eighth failure, the key is still closed; at
    // 300.1 it is open again, so the window is measured from the last failure.
    EXPECT_EQ(accounts.login("alice", password, "d", "10.0.0.1").status, 429);
    clock = start + 7 + 300.1;
    token_of(accounts.login("alice", password, "d", "10.0.0.1"));

    // The success cleared the count: eight more failures are answered 401 again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // The clock stays at start + 307.1, so these eight failures share one window and the ninth
        // is refused.
        EXPECT_EQ(accounts.login("alice", "wrong password", "d", "10.0.0.1").status, 401);
    }
    EXPECT_EQ(accounts.login("alice", "wrong password", "d", "10.0.0.1").status, 429);
}

// Failures older than the 300-second window are forgotten rather than added to: after seven
// failures and a jump to start + 301, eight more fail with 401. Had the count carried over, the
// second of them would already be the ninth and get 429.
TEST_F(AccountsTest, FailureAfterAClosedWindowCountsFromOne) {
    accounts.create("alice", password);
    for (int attempt = 0; attempt < 7; ++attempt) {
        EXPECT_EQ(accounts.login("alice", "wrong password", "d", "a").status, 401);
    }
    clock = start + 301;
    for (int attempt = 0; attempt < 8; ++attempt) {
        EXPECT_EQ(accounts.login("alice", "wrong password", "d", "a").status, 401) << attempt;
    }
    EXPECT_EQ(accounts.login("alice", password, "d", "a").status, 429);
    // Unknown names are throttled the same way, without an account behind them.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // "nobody" has no account, yet its failures count under the folded name, so "NOBODY" is
        // refused as the ninth attempt.
        EXPECT_EQ(accounts.login("nobody", password, "d", "a").status, 401);
    }
    EXPECT_EQ(accounts.login("NOBODY", password, "d", "a").status, 429);
}

TEST_F(AccountsTest, ParticipantWithoutDeviceNeitherCountsNorClears) {
    accounts.create("alice", password);
    for (int attempt = 0; attempt < 7; ++attempt) {
        // Wrong passwords with an empty device still count as failures; the test's eighth failure
        // below depends on these seven.
        accounts.login("alice", "wrong password", "", "a");
    }
    // An empty id, a 101-character id and an invalid UTF-8 byte are each answered 400, even with
    // the right password.
    for (const std::string& device : {std::string(), std::string(101, 'd'), std::string("\xff")}) {
        const LoginOutcome outcome = accounts.login("alice", password, device, "a");
        EXPECT_EQ(outcome.status, 400);
        EXPECT_EQ(outcome.error, "需要设备标识");
    }
    // Only seven failures were counted before this one, so the three 400 answers added nothing to
    // the count.
    EXPECT_EQ(accounts.login("alice", "wrong password", "", "a").status, 401);  // the eighth
    // This is 429, so the 400 answers did not clear the count either, even though the password was
    // correct.
    EXPECT_EQ(accounts.login("alice", password, "device", "a").status, 429);
    EXPECT_EQ(count("SELECT count(*) AS n FROM auth_sessions"), 0);
    clock = start + 400;
    // At start + 400 the window has passed, and a 100-character device id, the upper bound, is
    // accepted.
    token_of(accounts.login("alice", password, std::string(100, 'd'), "a"));
}

// A disabled account with the right password gets the same 401 and message as a wrong password,
// and counts toward the throttle.
TEST_F(AccountsTest, DisabledAccountIsAFailure) {
    accounts.create("admin", password, "admin");
    const Json bob = accounts.create("bob", password);
    // The admin is created first so that disabling bob does not touch the rule that keeps one
    // enabled administrator.
    accounts.update(bob.at("id"), Json{{"enabled", false}}, "setup");
    for (int attempt = 0; attempt < 8; ++attempt) {
        const LoginOutcome outcome = accounts.login("bob", password, "d", "a");
        EXPECT_EQ(outcome.status, 401);
        EXPECT_EQ(outcome.error, "账号或密码不正确");
    }
    EXPECT_EQ(accounts.login("bob", password, "d", "a").status, 429);
}

TEST_F(AccountsTest, BrowserSessionsEndAfterTwelveHoursDeviceSessionsLiveOnUse) {
    accounts.create("admin", password, "admin");
    // Without a device id the session is a browser session: audited with target "browser" and
    // stored with an empty device_id.
    const std::string browser = token_of(accounts.login("admin", password));
    const std::string device = token_of(accounts.login("admin", password, "laptop"));
    EXPECT_EQ(audit_trail().at(1).at(2), "browser");
    EXPECT_EQ(accounts.resolve(browser)->device_id, "");

    // Hourly use does not extend a browser session: it still ends exactly 43200 seconds (12 hours)
    // after login.
    for (double hour = 1; hour < 12; hour += 1) {
        clock = start + hour * 3600;
        EXPECT_TRUE(accounts.resolve(browser));
    }
    clock = start + 43200 - 0.01;
    EXPECT_TRUE(accounts.resolve(browser));
    clock = start + 43200;
    // At exactly 43200 seconds the session is already gone, so the limit is exclusive.
    EXPECT_FALSE(accounts.resolve(browser));

    // Used once a day for 400 days, the device session never lapses.
    for (int days = 1; days <= 400; ++days) {
        clock = start + days * day;
        ASSERT_TRUE(accounts.resolve(device)) << days;
    }
    // Left unused for 180 days it does.
    clock += 180 * day - 1;
    // This resolve itself counts as a use, so the next step lands 180 days and one second after it
    // and finds the session lapsed.
    EXPECT_TRUE(accounts.resolve(device));
    clock += 180 * day + 1;
    EXPECT_FALSE(accounts.resolve(device));
    // An empty or malformed token yields no session instead of throwing.
    EXPECT_FALSE(accounts.resolve(""));
    EXPECT_FALSE(accounts.resolve("not-a-token"));
}

TEST_F(AccountsTest, ExpiredSessionsGoAtTheNextSignIn) {
    accounts.create("admin", password, "admin");
    token_of(accounts.login("admin", password));
    const std::string device = token_of(accounts.login("admin", password, "laptop"));
    // 43201 seconds after login the browser session has expired; the next sign-in deletes it,
    // leaving the laptop and tablet rows. The laptop session is still valid because it has been
    // unused for less than 180 days.
    clock = start + 43201;
    token_of(accounts.login("admin", password, "tablet"));
    EXPECT_EQ(count("SELECT count(*) AS n FROM auth_sessions"), 2);
    EXPECT_TRUE(accounts.resolve(device));
}

TEST_F(AccountsTest, LastEnabledAdministratorStays) {
    const Json first = accounts.create("first", password, "admin");
    expect_check_error(
        [&] {
            // Disabling the only enabled administrator is refused, even when the administrator
            // disables itself.
            accounts.update(first.at("id"), Json{{"enabled", false}}, first.at("id"));
        },
        "至少保留一个管理员");
    const Json second = accounts.create("second", password, "admin");
    // With a second administrator the first can be disabled, but then the second becomes the last
    // one and is protected the same way.
    accounts.update(first.at("id"), Json{{"enabled", false}}, second.at("id"));
    expect_check_error(
        [&] {
            accounts.update(second.at("id"), Json{{"enabled", false}}, second.at("id"));
        },
        "至少保留一个管理员");
    accounts.update(first.at("id"), Json{{"enabled", true}}, second.at("id"));
    EXPECT_EQ(count("SELECT count(*) AS n FROM users WHERE enabled = 1"), 2);
}

TEST_F(AccountsTest, PasswordChangeSignsOutEverywhere) {
    const Json admin = accounts.create("admin", password, "admin");
    const std::string own = token_of(accounts.login("admin", password));
    const std::string laptop = token_of(accounts.login("admin", password, "laptop"));
    const auto caller = accounts.resolve(own);
    ASSERT_TRUE(caller);

    // The caller's id becomes the audit actor; the action name records both the update and the
    // revocation of sessions.
    accounts.update(admin.at("id"), Json{{"password", "a new password"}}, caller->user.id);
    EXPECT_EQ(audit_trail().back(), (std::vector<std::string>{admin.at("id").get<std::string>(),
                                                              "update_account_and_revoke_sessions",
                                                              admin.at("id").get<std::string>()}));

    EXPECT_FALSE(accounts.resolve(own));
    EXPECT_FALSE(accounts.resolve(laptop));
    // The old password is refused; an administrator may sign in with an empty device id.
    EXPECT_EQ(accounts.login("admin", password, "", "a").status, 401);
    token_of(accounts.login("admin", "a new password", "", "a"));
    // Even an empty change, or one with only unknown keys, ends every session.
    for (const Json& changes : {Json::object(), Json{{"role", "participant"}, {"username", "x"}}}) {
        const std::string token = token_of(accounts.login("admin", "a new password"));
        accounts.update(admin.at("id"), changes, "setup");
        EXPECT_FALSE(accounts.resolve(token));
    }
    // The role and username changes above were ignored: the account is still an administrator.
    EXPECT_EQ(accounts.resolve(token_of(accounts.login("admin", "a new password")))->user.role, "admin");
}

TEST_F(AccountsTest, FailedUpdateChangesNothing) {
    accounts.create("admin", password, "admin");
    const Json bob = accounts.create("bob", password);
    const std::string token = token_of(accounts.login("bob", password, "d"));
    const auto events = count("SELECT count(*) AS n FROM audit_events");

    struct Case {
        std::string id;
        Json changes;
        std::string message;
    };
    // Cases: an unknown id; enabled given as an integer or a string, since only booleans are
    // accepted; and a valid enabled paired with a bad password, which must not be half applied.
    const Case cases[] = {
        {"0123456789abcdef0123456789abcdef", Json::object(), "账号不存在"},
        {bob.at("id"), Json{{"enabled", 0}}, "账号状态无效"},
        {bob.at("id"), Json{{"enabled", "false"}}, "账号状态无效"},
        {bob.at("id"), Json{{"enabled", false}, {"password", "short"}}, "密码需为 10–256 个字符"},
        {bob.at("id"), Json{{"enabled", false}, {"password", 12345678901}}, "密码需为 10–256 个字符"},
    };
    for (const Case& c : cases) {
        expect_check_error([&] { accounts.update(c.id, c.changes, "setup"); }, c.message);
    }
    // The session is still valid, both accounts are still enabled and no audit event was added, so
    // each refused update left everything as it was.
    EXPECT_TRUE(accounts.resolve(token));
    EXPECT_EQ(count("SELECT count(*) AS n FROM users WHERE enabled = 1"), 2);
    EXPECT_EQ(count("SELECT count(*) AS n FROM audit_events"), events);
}

TEST_F(AccountsTest, SchemaKeepsOneActiveCommandPerDeviceAndOneSettingsRow) {
    EXPECT_EQ(accounts.interval(), 3600);
    accounts.db([](sqlite::Database& database) {
        database.execute("UPDATE sync_settings SET interval_seconds = 900");
        // Device d has one completed, one failed and one queued command, and device other has one
        // running. Finished commands therefore do not block a new one.
        database.execute(
            "INSERT INTO sync_commands (id, user_id, device_id, created_at, status) VALUES "
            "('c1', 'u', 'd', 1, 'completed'), ('c2', 'u', 'd', 2, 'failed'), ('c3', 'u', 'd', 3, 'queued'), "
            "('c4', 'u', 'other', 4, 'running')");
    });
    // Device d already has a queued command, so the schema refuses a second one whether it is
    // queued or running, and db reports it as Failure.
    for (const char* status : {"queued", "running"}) {
        EXPECT_THROW(accounts.db([&](sqlite::Database& database) {
            database
                .prepare(
                    "INSERT INTO sync_commands (id, user_id, device_id, created_at, status) "
                    "VALUES ('c5', 'u', 'd', 5, ?)")
                .bind_all(status)
                .run();
        }),
                     Failure);
    }
    // A second settings row is refused; there is a single row, with id 1.
    EXPECT_THROW(accounts.db([](sqlite::Database& database) {
        database.execute("INSERT INTO sync_settings (id, interval_seconds) VALUES (2, 60)");
    }),
                 Failure);

    // A second store on the same folder keeps what is there.
    const Accounts again(folder.path());
    EXPECT_EQ(again.interval(), 900);
    EXPECT_EQ(count("SELECT count(*) AS n FROM sync_commands"), 4);
}

// db runs its block in a transaction: when the block throws, the audit insert is rolled back and
// the same exception type reaches the caller.
TEST_F(AccountsTest, DbRollsBackWhenTheBlockFails) {
    EXPECT_THROW(accounts.db([&](sqlite::Database& database) {
        accounts.audit(database, "setup", "login", "x");
        throw CheckError("stop");
    }),
                 CheckError);
    EXPECT_EQ(count("SELECT count(*) AS n FROM audit_events"), 0);
}

}  // namespace
}  // namespace tarnwick::receiver
