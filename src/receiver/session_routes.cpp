/*
 * Handlers for the account session routes, each turning one Accounts call into a Response.
 * Registration and sign-in read their fields through text_or_empty. who_am_i, sign_out and
 * change_password act on a SessionAccount that has already been resolved.
 */
#include "receiver/session_routes.hpp"

#include "receiver/passwords.hpp"
#include "receiver/request_body.hpp"

namespace tarnwick::receiver {

Response register_participant(const Accounts& accounts, const Json& body) {
    // Registration always creates the participant role; a missing or non-text username or password
    // arrives as empty text for the account checks to refuse.
    const Json user = accounts.create(text_or_empty(body, "username"), text_or_empty(body, "password"),
                                      "participant", "self-registration");
    return reply(Status::created, Json{{"user", user}, {"message", "注册成功，请在客户端登录"}});
}

Response sign_in(const Accounts& accounts, const Json& body, const std::string& address) {
    const LoginOutcome outcome =
        accounts.login(text_or_empty(body, "username"), text_or_empty(body, "password"),
                       text_or_empty(body, "device_id"), address);
    // A filled result means success and becomes the whole body; otherwise status and error
    // describe the refusal.
    if (outcome.result) {
        return reply(Status::ok, *outcome.result);
    }
    // login answers only these statuses; anything else would be a fault of ours.
    const Status status = outcome.status == 400   ? Status::bad_request
                          : outcome.status == 401 ? Status::unauthorized
                          : outcome.status == 429 ? Status::too_many_requests
                                                  : Status::internal_error;
    return reply(status, Json{{"error", outcome.error.value_or("")}});
}

Response who_am_i(const Accounts& accounts, const SessionAccount& session) {
    return reply(Status::ok, Json{{"user", Accounts::public_view(session.user)},
                                  {"interval_seconds", accounts.interval()}});
}

Response sign_out(const Accounts& accounts, const SessionAccount& session) {
    accounts.db([&](sqlite::Database& database) {
        // Only the row whose token_hash matches this session is deleted, and the audit entry uses
        // the same database handle inside the same callback.
        database.prepare("DELETE FROM auth_sessions WHERE token_hash = ?").bind_all(session.token_hash).run();
        accounts.audit(database, session.user.id, "logout", session.device_id);
    });
    return reply(Status::ok, Json{{"ok", true}});
}

Response change_password(const Accounts& accounts, const SessionAccount& session, const Json& body) {
    const Json& old_password = member_or_null(body, "old_password");
    // A missing or non-text old password is refused like a wrong one, and nothing is updated
    // before this check passes.
    if (!old_password.is_string() || !verify(old_password.get<std::string>(), session.user.password)) {
        throw Refusal(Status::forbidden, "原密码不正确");
    }
    // Passed on as sent: a missing or non-text password gets the password-length message.
    accounts.update(session.user.id, Json{{"password", member_or_null(body, "password")}}, session.user.id);
    return reply(Status::ok, Json{{"ok", true}});
}

}  // namespace tarnwick::receiver
