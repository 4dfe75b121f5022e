#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "receiver/accounts.hpp"
#include "support.hpp"

namespace tarnwick::receiver::testing {

inline const std::string password = "correct horse battery";

// An account signed in over HTTP.
struct SignedIn {
    std::string user_id;
    std::string token;
    std::string device_id;  // empty for a browser session
};

// A served, initialised data directory with its account store, for driving the management API.
class ManagedServer {
public:
    ManagedServer() : accounts(served.directory()) {}

    // Creates the account and signs it in through POST /api/v2/auth/login; device_id empty opens a
    // browser session.
    SignedIn sign_up(const std::string& username, const std::string& role = "participant",
                     const std::string& device_id = "device-A") const;
    // Signs an existing account in once more, from another device.
    SignedIn sign_in(const std::string& username, const std::string& device_id) const;

    Answer call(const std::string& method, const std::string& path, const std::optional<Json>& body,
                const std::string& token = "") const;
    // A heartbeat of the session's device with the given extra members.
    Answer beat(const SignedIn& device, const Json& extra = Json::object()) const;
    // A sync request for the device by the administrator.
    Answer request_sync(const SignedIn& administrator, const SignedIn& device) const;

    // The single integer of a query over the real database file.
    std::int64_t scalar(const std::string& sql) const;
    // One row of a query as an object of its columns, or null when there is none.
    Json row(const std::string& sql) const;

    ServedDirectory served;
    Accounts accounts;
};

// The error text of an answer, or empty text.
std::string error_of(const Answer& answer);

// Everything the server sends back for raw request bytes, as a client on a socket sees it.
struct RawAnswer {
    std::string status_line;  // "HTTP/1.1 200 OK"
    Json body;
};
RawAnswer raw_request(int port, const std::string& bytes);

}  // namespace tarnwick::receiver::testing
