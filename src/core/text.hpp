#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"

namespace tarnwick {

// The visible text of a message content and its attachments as metadata objects
// {"type": kind, "status": "not_collected"}; attachment contents are never read.
std::pair<std::string, Json> text_content(const Json& content);

// True when a user-role text is context that the assistant application inserted, not typed text.
bool injected_context(std::string_view text);

// The text with full Unicode case folding (one code point may fold to several), for comparing and
// sorting without regard to case. Bytes that are not well-formed UTF-8 pass through unchanged.
std::string casefold(std::string_view text);

// The text without Unicode white space at both ends.
std::string_view strip_unicode_space(std::string_view text);

}  // namespace tarnwick
