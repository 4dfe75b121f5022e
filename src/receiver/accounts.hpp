#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "receiver/store.hpp"

namespace tarnwick::receiver {

// Seconds since the Unix epoch with fraction; injectable so tests can move time without sleeping.
using Clock = std::function<double()>;
double system_seconds();

inline constexpr double device_session_seconds = 15552000;  // 180 days, renewed on every use
inline constexpr double browser_session_seconds = 43200;    // 12 hours, never renewed
inline constexpr std::int64_t max_failed_logins = 8;
inline constexpr double login_window_seconds = 300;

// One row of the users table. password is the encoded form, never the password itself.
struct UserRow {
    std::string id;
    std::string username;
    std::string password;
    std::string role;
    std::string participant_id;
    std::int64_t enabled = 1;
    double created_at = 0;
};

// The account behind a live session, with the session that resolved it.
struct SessionAccount {
    UserRow user;
    std::string device_id;  // empty for a browser session
    std::string token_hash;
};

// What login answers: a result object on success, or an error message, with the HTTP status.
struct LoginOutcome {
    std::optional<Json> result;
    std::optional<std::string> error;
    int status = 200;
};

// The receiver's accounts, sessions, sign-in throttle, audit trail and sync interval, all in the data
// directory's received.sqlite3. Holds no connection: every operation opens its own connection and
// transaction, so one instance serves every request thread at once.
class Accounts {
public:
    // Creates every account and management table when missing. Throws Failure on database errors.
    explicit Accounts(std::filesystem::path directory, Clock clock = system_seconds);

    // Runs block(database) as one write transaction on a new connection: committed when the block
    // returns, rolled back when it throws (the exception passes on). Returns what the block returns.
    template <typename Block>
    std::invoke_result_t<Block&, sqlite::Database&> db(Block&& block) const {
        sqlite::Database database = open_store(directory_);
        sqlite::Transaction transaction(database);
        if constexpr (std::is_void_v<std::invoke_result_t<Block&, sqlite::Database&>>) {
            block(database);
            transaction.commit();
        } else {
            auto result = block(database);
            transaction.commit();
            return result;
        }
    }

    // {id, username, role, participant_id, enabled (1 or 0), created_at}; never the password.
    static Json public_view(const UserRow& user);

    // Appends one audit event, stamped now, inside the caller's open transaction.
    void audit(sqlite::Database& database, const std::string& actor, const std::string& action,
               const std::string& target) const;

    // Creates an enabled account and records "create_account"; returns its public view. Throws
    // CheckError with the account-name, role, password-length or "账号已存在" message, changing nothing.
    Json create(const std::string& username, const std::string& password,
                const std::string& role = "participant", const std::string& actor = "setup") const;
    // The same inside the caller's open transaction on database, which the caller commits or rolls back.
    Json create(sqlite::Database& database, const std::string& username, const std::string& password,
                const std::string& role = "participant", const std::string& actor = "setup") const;

    // Signs in with the sign-in throttle. Answers 200 with {token, user, interval_seconds}, 401
    // "账号或密码不正确", 400 "需要设备标识" for a participant without a device, or 429 "请稍后再试".
    // The token is returned only here; only its hash is kept.
    LoginOutcome login(const std::string& username, const std::string& password,
                       const std::string& device_id = "", const std::string& address = "") const;

    // The current sync interval in seconds.
    std::int64_t interval() const;

    // The enabled account of a live session opened with this token, renewing a device session for 180
    // days; nullopt for an empty, unknown or expired token or a disabled account.
    std::optional<SessionAccount> resolve(const std::string& token) const;
    // The same inside the caller's open write transaction, so that a request can resolve its session and
    // do its work in one transaction.
    std::optional<SessionAccount> resolve(sqlite::Database& database, const std::string& token) const;

    // Applies `enabled` (a JSON boolean) and `password` from changes, ignoring other keys, then ends every
    // session of the account and records "update_account_and_revoke_sessions". Throws CheckError with
    // "账号不存在", "账号状态无效", "至少保留一个管理员" or the password-length message, changing nothing.
    void update(const std::string& account_id, const Json& changes, const std::string& actor) const;
    // The same inside the caller's open transaction on database, which the caller commits or rolls back.
    void update(sqlite::Database& database, const std::string& account_id, const Json& changes,
                const std::string& actor) const;

    double now() const { return clock_(); }

private:
    // Inserts a checked, encoded account and records "create_account"; throws CheckError("账号已存在").
    Json insert_account(sqlite::Database& database, const UserRow& user, const std::string& actor) const;

    std::filesystem::path directory_;
    Clock clock_;
};

}  // namespace tarnwick::receiver
