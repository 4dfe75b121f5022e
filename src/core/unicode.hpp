#pragma once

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

}  // namespace tarnwick
