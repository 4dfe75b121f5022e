#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick {

// JSON bytes in UTF-8 (with or without byte-order mark), UTF-16 or UTF-32, told apart by the byte-order
// mark or by the pattern of zero bytes at the start, converted to UTF-8 without byte-order mark.
// Throws CheckError for bytes that are not valid in the detected encoding.
std::string json_bytes_to_utf8(std::string_view bytes);

// Number of code points in valid UTF-8 text, and its first count code points.
std::size_t utf8_length(std::string_view text);
std::string utf8_prefix(std::string_view text, std::size_t count);

// Length of the well-formed UTF-8 sequence that starts at text[i] and its code point; 0 when the bytes
// there are malformed (overlong, a surrogate, beyond U+10FFFF, or cut short). i must be inside text.
std::size_t decode_utf8(std::string_view text, std::size_t i, std::uint32_t& code_point);

// True when all of text is well-formed UTF-8.
bool valid_utf8(std::string_view text);

// Appends the UTF-8 bytes of a code point (at most U+10FFFF).
void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace tarnwick
