#pragma once

#include <string_view>

namespace tarnwick::receiver {

inline constexpr std::string_view html_content_type = "text/html; charset=utf-8";

// The public download and registration page, served for GET /, /register and /download.
std::string_view public_page();

// The administration console, served for GET /admin and /admin/.
std::string_view console_page();

}  // namespace tarnwick::receiver
