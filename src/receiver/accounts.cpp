/*
 * Manages receiver accounts: creating and updating users, signing in behind a failure throttle
 * keyed on name and address, and mapping session tokens back to accounts. The public calls go
 * through db(), which opens a new connection and write transaction for each call, while the
 * overloads that take a Database join the caller's transaction instead. Sessions store only a hash
 * of the token, and the throttle stores only a hash of its key. Creation, sign-in and account
 * updates each append their audit event in the same transaction as the change, so a rolled-back
 * change leaves no audit row.
 */
#include "receiver/accounts.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "receiver/account_schema.hpp"
#include "receiver/passwords.hpp"
#include "receiver/settings.hpp"
#include "receiver/unicode.hpp"

namespace tarnwick::receiver {
namespace {

constexpr std::size_t token_bytes = 40;
// Sign-in looks up at most this many code points of the typed name, the longest a valid username
// can be.
constexpr std::size_t username_match_length = 64;
constexpr std::size_t max_device_id_length = 100;

// Only ASCII letters, digits, '.', '_' and '-' are allowed, and each is one byte, so the 3–64 byte
// limits are also character limits.
bool valid_username(const std::string& username) {
    const auto allowed = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    };
    return username.size() >= 3 && username.size() <= 64 && std::ranges::all_of(username, allowed);
}

// Length is counted in Unicode code points, from 1 to 100. Text that code_point_count cannot count
// (an empty optional) is refused, and so is the empty string.
bool valid_device_id(const std::string& device_id) {
    const auto length = code_point_count(device_id);
    return length && *length >= 1 && *length <= max_device_id_length;
}

UserRow read_user(const sqlite::Statement& row) {
    return UserRow{row.text("id"),        row.text("username"),       row.text("password"),
                   row.text("role"),      row.text("participant_id"), row.integer("enabled"),
                   row.real("created_at")};
}

std::optional<UserRow> user_by_name(sqlite::Database& database, const std::string& username) {
    // The column's NOCASE collation makes this match regardless of letter case.
    auto statement = database.prepare("SELECT * FROM users WHERE username = ?");
    statement.bind_all(username);
    return statement.step() ? std::optional(read_user(statement)) : std::nullopt;
}

std::optional<UserRow> user_by_id(sqlite::Database& database, const std::string& id) {
    auto statement = database.prepare("SELECT * FROM users WHERE id = ?");
    statement.bind_all(id);
    return statement.step() ? std::optional(read_user(statement)) : std::nullopt;
}

// A key is throttled only while both limits hold: at least max_failed_logins recorded failures and
// a window end still ahead of moment. A missing row never throttles.
bool throttled(sqlite::Database& database, const std::string& key, double moment) {
    auto statement = database.prepare("SELECT attempts, until_at FROM login_failures WHERE key = ?");
    statement.bind_all(key);
    return statement.step() && statement.integer("attempts") >= max_failed_logins &&
           statement.real("until_at") > moment;
}

// Each failure also moves until_at to moment plus the window, so the window slides. With 300
// seconds, failures at 1000 and 1100 leave attempts 2 and until_at 1400, and a later failure at
// 1500 resets them to 1 and 1800.
void count_failure(sqlite::Database& database, const std::string& key, double moment) {
    // A row whose window has closed starts again at one.
    database
        .prepare(
            "INSERT INTO login_failures (key, attempts, until_at) VALUES (?1, 1, ?2 + ?3) "
            "ON CONFLICT (key) DO UPDATE SET "
            "attempts = CASE WHEN until_at > ?2 THEN attempts + 1 ELSE 1 END, until_at = ?2 + ?3")
        .bind_all(key, moment, login_window_seconds)
        .run();
}

// The checked row of a new account, its password already encoded; touches no database.
UserRow new_account(const std::string& username, const std::string& password, const std::string& role,
                    double created_at) {
    if (!valid_username(username)) {
        throw CheckError("账号需为 3–64 位字母、数字、点、下划线或短横线");
    }
    if (role != "admin" && role != "participant") {
        throw CheckError("无效角色");
    }
    const std::string encoded = password_hash(password);
    // The id is uuid4() with its hyphens removed, and the participant id is "P-" plus its first 12
    // characters. Both columns are UNIQUE in users, so a clash fails the insert rather than
    // creating a duplicate.
    std::string id = uuid4();
    std::erase(id, '-');
    return UserRow{id, username, encoded, role, "P-" + id.substr(0, 12), 1, created_at};
}

LoginOutcome refusal(int status, std::string message) {
    return LoginOutcome{std::nullopt, std::move(message), status};
}

}  // namespace

double system_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since_epoch).count();
}

// This connection exists only to create the tables and closes at the end of the constructor;
// directory_ is kept so that each later call opens its own.
Accounts::Accounts(std::filesystem::path directory, Clock clock)
    : directory_(std::move(directory)), clock_(std::move(clock)) {
    sqlite::Database database = open_store(directory_);
    create_account_tables(database);
}

Json Accounts::public_view(const UserRow& user) {
    return Json{{"id", user.id},           {"username", user.username},
                {"role", user.role},       {"participant_id", user.participant_id},
                {"enabled", user.enabled}, {"created_at", user.created_at}};
}

void Accounts::audit(sqlite::Database& database, const std::string& actor, const std::string& action,
                     const std::string& target) const {
    database.prepare("INSERT INTO audit_events (created_at, actor, action, target) VALUES (?, ?, ?, ?)")
        .bind_all(now(), actor, action, target)
        .run();
}

Json Accounts::create(const std::string& username, const std::string& password, const std::string& role,
                      const std::string& actor) const {
    // Encoded before the transaction so the write lock is not held through scrypt.
    const UserRow user = new_account(username, password, role, now());
    return db([&](sqlite::Database& database) { return insert_account(database, user, actor); });
}

// This overload encodes the password while the caller's transaction is open, so that transaction's
// write lock is held for the whole encoding.
Json Accounts::create(sqlite::Database& database, const std::string& username, const std::string& password,
                      const std::string& role, const std::string& actor) const {
    return insert_account(database, new_account(username, password, role, now()), actor);
}

Json Accounts::insert_account(sqlite::Database& database, const UserRow& user,
                              const std::string& actor) const {
    auto insert = database.prepare(
        "INSERT INTO users (id, username, password, role, participant_id, enabled, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)");
    insert.bind_all(user.id, user.username, user.password, user.role, user.participant_id, user.enabled,
                    user.created_at);
    try {
        insert.run();
    } catch (const Failure&) {
        // Only a uniqueness failure becomes the "账号已存在" refusal, such as a name taken in any
        // letter case. Every other database failure passes on unchanged.
        if (uniqueness_violation(database)) {
            throw CheckError("账号已存在");
        }
        throw;
    }
    audit(database, actor, "create_account", user.id);
    return public_view(user);
}

LoginOutcome Accounts::login(const std::string& username, const std::string& password,
                             const std::string& device_id, const std::string& address) const {
    // The key combines the case-folded name with the client address, so "Alice" and "alice" from
    // one address share a counter, while the same name from another address counts apart.
    const std::string key = token_hash(fold_case(username) + "|" + address);
    const double moment = now();
    const std::string name = first_code_points(username, username_match_length);

    // The outer optional is empty when the key is throttled; the inner one is empty when no
    // account has that name.
    const auto candidate = db([&](sqlite::Database& database) -> std::optional<std::optional<UserRow>> {
        if (throttled(database, key, moment)) {
            return std::nullopt;
        }
        return user_by_name(database, name);
    });
    if (!candidate) {
        return refusal(429, "请稍后再试");
    }
    // scrypt runs outside any transaction so sign-ins do not queue behind one another's write lock.
    const bool password_ok =
        *candidate && (*candidate)->enabled == 1 && verify(password, (*candidate)->password);

    return db([&](sqlite::Database& database) {
        // Failures counted by concurrent attempts since the first look still close the door.
        if (throttled(database, key, moment)) {
            return refusal(429, "请稍后再试");
        }
        // Re-reading the row by id and comparing the encoded password catches an account disabled,
        // deleted or given a new password between the two transactions. Each of those counts as a
        // failure, as do unknown names and wrong passwords.
        const auto user = password_ok ? user_by_id(database, (*candidate)->id) : std::nullopt;
        if (!user || user->enabled != 1 || user->password != (*candidate)->password) {
            count_failure(database, key, moment);
            return refusal(401, "账号或密码不正确");
        }
        // This check runs after the password is accepted, so it counts no failure. Administrators
        // may sign in with no device id.
        if (user->role == "participant" && !valid_device_id(device_id)) {
            return refusal(400, "需要设备标识");
        }
        const std::string token = new_token(token_bytes);
        // The lifetime depends on whether a device id was sent, not on the role, so an
        // administrator who sends one gets a 180-day session.
        const double lifetime = device_id.empty() ? browser_session_seconds : device_session_seconds;
        // Each successful sign-in purges the expired sessions of every user.
        database.prepare("DELETE FROM auth_sessions WHERE expires_at < ?").bind_all(moment).run();
        database
            .prepare(
                "INSERT INTO auth_sessions (token_hash, user_id, device_id, expires_at, created_at) "
                "VALUES (?, ?, ?, ?, ?)")
            .bind_all(token_hash(token), user->id, device_id, moment + lifetime, moment)
            .run();
        // A success clears the failure count for this name and address.
        database.prepare("DELETE FROM login_failures WHERE key = ?").bind_all(key).run();
        audit(database, user->id, "login", device_id.empty() ? std::string("browser") : device_id);
        auto interval_seconds = database.prepare("SELECT interval_seconds FROM sync_settings WHERE id = 1");
        interval_seconds.step();
        return LoginOutcome{Json{{"token", token},
                                 {"user", public_view(*user)},
                                 {"interval_seconds", interval_seconds.integer("interval_seconds")}},
                            std::nullopt, 200};
    });
}

std::int64_t Accounts::interval() const {
    return db([](sqlite::Database& database) {
        auto statement = database.prepare("SELECT interval_seconds FROM sync_settings WHERE id = 1");
        statement.step();
        return statement.integer("interval_seconds");
    });
}

std::optional<SessionAccount> Accounts::resolve(const std::string& token) const {
    if (token.empty()) {
        return std::nullopt;
    }
    return db([&](sqlite::Database& database) { return resolve(database, token); });
}

std::optional<SessionAccount> Accounts::resolve(sqlite::Database& database, const std::string& token) const {
    if (token.empty()) {
        return std::nullopt;
    }
    const std::string hash = token_hash(token);
    const double moment = now();
    // The join's enabled = 1 condition makes a disabled account's sessions unusable at once, even
    // while their rows still exist.
    auto statement = database.prepare(
        "SELECT users.*, auth_sessions.device_id AS session_device FROM auth_sessions "
        "JOIN users ON users.id = auth_sessions.user_id "
        "WHERE auth_sessions.token_hash = ? AND auth_sessions.expires_at > ? AND users.enabled = 1");
    statement.bind_all(hash, moment);
    if (!statement.step()) {
        return std::nullopt;
    }
    SessionAccount found{read_user(statement), statement.text("session_device"), hash};
    // Only device sessions are renewed. One used at moment t now expires at t + 15552000, while a
    // browser session keeps the expiry set at sign-in.
    if (!found.device_id.empty()) {
        database.prepare("UPDATE auth_sessions SET expires_at = ? WHERE token_hash = ?")
            .bind_all(moment + device_session_seconds, hash)
            .run();
    }
    return found;
}

void Accounts::update(const std::string& account_id, const Json& changes, const std::string& actor) const {
    db([&](sqlite::Database& database) { update(database, account_id, changes, actor); });
}

void Accounts::update(sqlite::Database& database, const std::string& account_id, const Json& changes,
                      const std::string& actor) const {
    const auto user = user_by_id(database, account_id);
    if (!user) {
        throw CheckError("账号不存在");
    }
    if (changes.is_object() && changes.contains("enabled")) {
        const Json& enabled = changes.at("enabled");
        if (!enabled.is_boolean()) {
            throw CheckError("账号状态无效");
        }
        // The count includes this administrator while it is enabled, so a count of 1 means
        // disabling it would leave no enabled administrator.
        if (user->role == "admin" && !enabled.get<bool>()) {
            auto admins =
                database.prepare("SELECT count(*) AS admins FROM users WHERE role = 'admin' AND enabled = 1");
            admins.step();
            if (admins.integer("admins") <= 1) {
                throw CheckError("至少保留一个管理员");
            }
        }
        database.prepare("UPDATE users SET enabled = ? WHERE id = ?")
            .bind_all(std::int64_t{enabled.get<bool>() ? 1 : 0}, account_id)
            .run();
    }
    if (changes.is_object() && changes.contains("password")) {
        const Json& password = changes.at("password");
        // Only a JSON string reaches password encoding; any other type gets the length message
        // directly.
        if (!password.is_string()) {
            throw CheckError("密码需为 10–256 个字符");
        }
        database.prepare("UPDATE users SET password = ? WHERE id = ?")
            .bind_all(password_hash(password.get<std::string>()), account_id)
            .run();
    }
    // Every call ends all of the account's sessions, even when changes held neither key, so its
    // browsers and devices must sign in again.
    database.prepare("DELETE FROM auth_sessions WHERE user_id = ?").bind_all(account_id).run();
    audit(database, actor, "update_account_and_revoke_sessions", account_id);
}

}  // namespace tarnwick::receiver
