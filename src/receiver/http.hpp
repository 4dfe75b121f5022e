#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace tarnwick::receiver {

// The statuses the receiver answers with.
enum class Status {
    ok = 200,
    created = 201,
    bad_request = 400,
    unauthorized = 401,
    forbidden = 403,
    not_found = 404,
    conflict = 409,
    payload_too_large = 413,
    unsupported_media_type = 415,
    too_many_requests = 429,
    internal_error = 500,
};

// "200 OK", "413 Payload Too Large", ...
std::string status_line(Status status);

using Headers = std::vector<std::pair<std::string, std::string>>;

// The request body ended before the declared length, or ran past it.
class IncompleteBody : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads exactly `length` bytes of the request body; throws IncompleteBody otherwise. Called at most once
// per request, and only after the length and type were checked, so nothing is read for a refused request.
using BodyReader = std::function<std::string(std::size_t length)>;

// A reader over a body that is already in memory (a hosted front's buffered body, tests).
BodyReader body_from(std::string bytes);

// One request, independent of the transport that carried it.
struct Request {
    std::string method;
    std::string path;   // as sent, without the query and not percent-decoded
    std::string query;  // the text after "?", without it
    Headers headers;
    std::string peer;  // the peer's address
    BodyReader read_body;

    // The first header of that name, compared case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
};

// The Content-Length as a decimal integer with an optional "+"; 0 when missing or unreadable, -1 or the
// largest value for a number beyond the 64-bit range, so that every unusable length is refused.
std::int64_t declared_length(const Request& request);

// The text after "Bearer " (case-sensitive, one space, not trimmed), or empty text when the Authorization
// header does not begin with it.
std::string bearer_token(const Request& request);

// One answer: status, headers in the order they are to be sent, and the whole body.
struct Response {
    Status status = Status::ok;
    Headers headers;
    std::string body;

    int code() const { return static_cast<int>(status); }
    std::optional<std::string> header(std::string_view name) const;
};

inline constexpr std::string_view json_content_type = "application/json; charset=utf-8";

// The reply writer of every route: the value as ordinary single-line JSON text (non-ASCII unescaped),
// with the content type, length and security headers in their fixed order.
Response reply(Status status, const Json& value);
// The same for a body that is already bytes (pages, downloads), sent unchanged.
Response reply(Status status, std::string bytes, std::string_view content_type);

// The error answer {"error": code}.
Response error_reply(Status status, std::string_view code);

// A refusal raised anywhere below the router; the router turns it into its reply in one place.
class Refusal : public std::runtime_error {
public:
    Refusal(Status status, Json body);
    Refusal(Status status, const char* error_code);

    Status status() const noexcept { return status_; }
    const Json& body() const noexcept { return body_; }

private:
    Status status_;
    Json body_;
};

}  // namespace tarnwick::receiver
