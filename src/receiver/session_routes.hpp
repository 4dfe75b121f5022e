#pragma once

#include <string>

#include "core/json.hpp"
#include "receiver/accounts.hpp"
#include "receiver/http.hpp"

namespace tarnwick::receiver {

// Self-registration of a participant: 201 {user, message}. Throws the account checks' CheckError.
Response register_participant(const Accounts& accounts, const Json& body);

// Sign-in from the caller's address: the result object with 200, or {error} with 400, 401 or 429.
Response sign_in(const Accounts& accounts, const Json& body, const std::string& address);

// 200 {user, interval_seconds} for the session's account.
Response who_am_i(const Accounts& accounts, const SessionAccount& session);

// Ends exactly this session and records "logout"; other sessions of the account stay. 200 {ok: true}.
Response sign_out(const Accounts& accounts, const SessionAccount& session);

// Replaces the password after checking the old one, which signs the account out everywhere, this session
// included. Throws Refusal 403 "原密码不正确" for a wrong old password and the password-length CheckError.
Response change_password(const Accounts& accounts, const SessionAccount& session, const Json& body);

}  // namespace tarnwick::receiver
