#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick {

// Length of the well-formed UTF-8 sequence that starts at text[i] and its code point; 0 when the bytes
// there are malformed (overlong, a surrogate, beyond U+10FFFF, or cut short). i must be inside text.
std::size_t decode_utf8(std::string_view text, std::size_t i, std::uint32_t& code_point);

// True when all of text is well-formed UTF-8.
bool valid_utf8(std::string_view text);

// Appends the UTF-8 bytes of a code point (at most U+10FFFF).
void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace tarnwick
