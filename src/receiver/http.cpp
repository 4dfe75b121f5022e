#include "receiver/http.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace tarnwick::receiver {
namespace {

bool same_name(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string status_line(Status status) {
    switch (status) {
        case Status::ok:
            return "200 OK";
        case Status::created:
            return "201 Created";
        case Status::bad_request:
            return "400 Bad Request";
        case Status::unauthorized:
            return "401 Unauthorized";
        case Status::forbidden:
            return "403 Forbidden";
        case Status::not_found:
            return "404 Not Found";
        case Status::conflict:
            return "409 Conflict";
        case Status::payload_too_large:
            return "413 Payload Too Large";
        case Status::unsupported_media_type:
            return "415 Unsupported Media Type";
        case Status::too_many_requests:
            return "429 Too Many Requests";
        case Status::internal_error:
            break;
    }
    return "500 Internal Server Error";
}

BodyReader body_from(std::string bytes) {
    return [bytes = std::move(bytes)](std::size_t length) {
        if (bytes.size() != length) {
            throw IncompleteBody("body length differs from Content-Length");
        }
        return bytes;
    };
}

std::optional<std::string> Request::header(std::string_view name) const {
    return find_header(headers, name);
}

std::int64_t declared_length(const Request& request) {
    const std::string text = request.header("Content-Length").value_or("");
    std::string_view digits = text;
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    std::int64_t length = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (error == std::errc::result_out_of_range) {
        return digits.starts_with('-') ? -1 : std::numeric_limits<std::int64_t>::max();
    }
    return error == std::errc() && end == digits.data() + digits.size() && !digits.empty() ? length : 0;
}

std::string bearer_token(const Request& request) {
    constexpr std::string_view scheme = "Bearer ";
    const std::string authorization = request.header("Authorization").value_or("");
    return authorization.starts_with(scheme) ? authorization.substr(scheme.size()) : std::string();
}

std::optional<std::string> Response::header(std::string_view name) const {
    return find_header(headers, name);
}

Response reply(Status status, const Json& value) {
    return reply(status, to_line(value), json_content_type);
}

Response reply(Status status, std::string bytes, std::string_view content_type) {
    Response response;
    response.status = status;
    response.headers = {
        {"Content-Type", std::string(content_type)},
        {"Content-Length", std::to_string(bytes.size())},
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
         "frame-ancestors 'none'; base-uri 'none'"},
    };
    response.body = std::move(bytes);
    return response;
}

Response error_reply(Status status, std::string_view code) {
    return reply(status, Json{{"error", code}});
}

Refusal::Refusal(Status status, Json body)
    : std::runtime_error(status_line(status)), status_(status), body_(std::move(body)) {}

Refusal::Refusal(Status status, const char* error_code) : Refusal(status, Json{{"error", error_code}}) {}

}  // namespace tarnwick::receiver
