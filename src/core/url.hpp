#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// The parts of an address, as a generic URL splitter sees them. Scheme and host are lower case; the
// host of a bracketed IPv6 address is given without brackets.
struct UrlParts {
    std::string scheme;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::string host;
    std::optional<int> port;
    std::string path;
    std::string query;
    std::string fragment;
};

// Throws CheckError for an address that cannot be split (an unclosed "[" or a port that is not a number
// from 0 to 65535).
UrlParts split_url(std::string_view url);

// The receiver address check that runs before every network call; throws CheckError with its message.
void validate_url(std::string_view url);

}  // namespace tarnwick
