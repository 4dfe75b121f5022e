#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::receiver {

// The number of Unicode code points in UTF-8 text; nullopt when the bytes are not valid UTF-8.
std::optional<std::size_t> code_point_count(std::string_view text);

// The text with full Unicode case folding applied (so "ß" and "SS" fold alike). Ill-formed bytes are
// replaced by U+FFFD first, so every input has a folded form.
std::string fold_case(std::string_view text);

// The first count code points of the text (all of it when shorter); a stray continuation byte stays
// with the code point before it.
std::string first_code_points(std::string_view text, std::size_t count);

// At most count code points of the text as well-formed UTF-8: every ill-formed byte becomes U+FFFD. For
// messages that may quote hostile bytes and must still be written as JSON.
std::string readable_prefix(std::string_view text, std::size_t count);

}  // namespace tarnwick::receiver
