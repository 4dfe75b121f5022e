#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick {

// Members keep insertion order, so results are written in the order they were built.
using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that parse_json accepts.
inline constexpr std::size_t max_json_depth = 512;

// Integers outside the 64-bit range are held as a binary value of this subtype whose bytes are the
// integer's decimal text; the writers below write them back unchanged.
inline constexpr std::uint64_t big_integer_subtype = 0x7157;

bool is_big_integer(const Json& value);

// Parses JSON text (UTF-8, with or without byte-order mark). Integers and floating-point numbers stay
// apart; duplicate keys keep the last value. Throws CheckError with the reader's message for text that
// is not JSON, nests deeper than max_json_depth, or holds numbers that no double can hold.
Json parse_json(std::string_view text);

// The member of an object by key; a shared null value when value is not an object or lacks the key.
const Json& member_or_null(const Json& value, std::string_view key);

enum class Escaping { none, ascii };

// The three written forms. All of them throw CheckError for text that is not valid UTF-8.
// canonical: keys sorted by code point, no white space, non-ASCII unescaped.
std::string canonical(const Json& value);
// One line, members in stored order, ", " between items and ": " after keys.
std::string to_line(const Json& value, Escaping escaping = Escaping::none);
// Two-space indentation, one member per line, members in stored order.
std::string to_indented(const Json& value, Escaping escaping = Escaping::none);

// Shortest decimal text that reads back as the same double (1.0, 1e+16, 1.5e-05, NaN, -Infinity).
std::string format_float(double value);

}  // namespace tarnwick
