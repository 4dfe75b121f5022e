/*
 * Implements the helpers that drive the management API of a served directory. Accounts are created
 * directly in the account store and then signed in over HTTP; later requests go through call with
 * the session's bearer token, and heartbeats start from a default body that a test's members
 * override. Each query opens a fresh connection to the database file, so it sees what the server
 * has committed.
 */
#include "management_support.hpp"

#include <stdexcept>

#include "receiver/store.hpp"

namespace tarnwick::receiver::testing {

SignedIn ManagedServer::sign_up(const std::string& username, const std::string& role,
                                const std::string& device_id) const {
    // Created in the store rather than over HTTP, with the shared test password.
    accounts.create(username, password, role);
    return sign_in(username, device_id);
}

SignedIn ManagedServer::sign_in(const std::string& username, const std::string& device_id) const {
    Json body{{"username", username}, {"password", password}};
    // Without device_id the login opens a browser session.
    if (!device_id.empty()) {
        body["device_id"] = device_id;
    }
    const Answer answer = call("POST", "/api/v2/auth/login", body);
    // A failed sign-in throws with the answer body, so fixture setup stops there.
    if (answer.status != 200) {
        throw std::runtime_error("sign-in failed: " + answer.body);
    }
    const Json result = answer.json();
    return SignedIn{result["user"]["id"].get<std::string>(), result["token"].get<std::string>(), device_id};
}

Answer ManagedServer::call(const std::string& method, const std::string& path,
                           const std::optional<Json>& body, const std::string& token) const {
    return http_send(method, served.url(path), body, token);
}

Answer ManagedServer::beat(const SignedIn& device, const Json& extra) const {
    Json body{{"device_id", device.device_id}, {"computer_name", "lab-pc"}, {"status", "idle"}};
    // Members of extra replace defaults of the same name; others are added.
    body.update(extra);
    return call("POST", "/api/v2/devices/heartbeat", body, device.token);
}

Answer ManagedServer::request_sync(const SignedIn& administrator, const SignedIn& device) const {
    return call("POST", "/api/v2/commands",
                Json{{"user_id", device.user_id}, {"device_id", device.device_id}}, administrator.token);
}

std::int64_t ManagedServer::scalar(const std::string& sql) const {
    auto database = open_store(served.directory());
    auto statement = database.prepare(sql);
    // The query must return a row whose column is named value; otherwise this throws.
    if (!statement.step()) {
        throw std::runtime_error("no row: " + sql);
    }
    return statement.integer("value");
}

Json ManagedServer::row(const std::string& sql) const {
    auto database = open_store(served.directory());
    auto statement = database.prepare(sql);
    if (!statement.step()) {
        return nullptr;
    }
    Json result = Json::object();
    // Only these column names are copied, and only those the query selected; any other column is
    // dropped.
    for (const char* column : {"name", "last_seen", "status", "details", "result", "updated_at", "id"}) {
        if (statement.has_column(column)) {
            result[column] = sqlite::column_json(statement, column);
        }
    }
    return result;
}

std::string error_of(const Answer& answer) {
    const Json body = answer.json();
    // Empty text when the body is not an object or has no error member.
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : "";
}

RawAnswer raw_request(int port, const std::string& bytes) {
    const std::string response = raw_exchange(port, bytes);
    // The status line ends at the first CRLF and the body follows the blank line; with no blank
    // line the body stays null.
    const auto line_end = response.find("\r\n");
    const auto body_start = response.find("\r\n\r\n");
    RawAnswer answer;
    answer.status_line = response.substr(0, line_end);
    if (body_start != std::string::npos) {
        answer.body = parse_json(response.substr(body_start + 4));
    }
    return answer;
}

}  // namespace tarnwick::receiver::testing
