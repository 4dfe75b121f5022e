#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "receiver/http.hpp"

namespace tarnwick::receiver {

// The largest body a management request may carry; snapshots, the only large bodies, go to version 1.
inline constexpr std::int64_t max_request_body = 65536;

// The body object of a POST or PATCH, checked in this order before a byte is read: a declared length of
// 1 to 65536 bytes, else Refusal 413 "请求过大"; a Content-Type beginning with "application/json", else
// Refusal 415 "需要 JSON". Then throws CheckError with the reader's message for text that is not JSON (or
// nests too deep), and CheckError("无效请求") for any other value than an object or a body that ends
// before its declared length.
Json read_request_body(const Request& request);

// The member as text; empty text when it is missing or not text, so that the account checks refuse it
// with their own messages.
std::string text_or_empty(const Json& body, std::string_view key);

}  // namespace tarnwick::receiver
