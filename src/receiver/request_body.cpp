/*
 * Turns an HTTP request into a JSON object body, refusing it by declared length and Content-Type
 * before reading and then parsing the text; text_or_empty lets callers treat missing or non-text
 * members as empty text.
 */
#include "receiver/request_body.hpp"

#include "core/errors.hpp"

namespace tarnwick::receiver {

Json read_request_body(const Request& request) {
    const std::int64_t length = declared_length(request);
    // A zero or negative declared length gets the same 413 as one above the limit; because length
    // is then 1 to 65536, the size_t cast below cannot wrap.
    if (length <= 0 || length > max_request_body) {
        throw Refusal(Status::payload_too_large, "请求过大");
    }
    if (!request.header("Content-Type").value_or("").starts_with("application/json")) {
        throw Refusal(Status::unsupported_media_type, "需要 JSON");
    }
    std::string text;
    try {
        if (!request.read_body) {
            throw IncompleteBody("the request carries no body");
        }
        text = request.read_body(static_cast<std::size_t>(length));
    } catch (const IncompleteBody&) {
        // The client sent less than it declared: nothing usable arrived.
        throw CheckError("无效请求");
    }
    Json body = parse_json(text);
    if (!body.is_object()) {
        throw CheckError("无效请求");
    }
    return body;
}

std::string text_or_empty(const Json& body, std::string_view key) {
    const Json& value = member_or_null(body, key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace tarnwick::receiver
