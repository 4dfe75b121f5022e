/*
 * Converts ChatGPT export times into UTC text without floating-point arithmetic on seconds.
 * export_time first renders the raw value as decimal text, and parse_decimal splits it into sign,
 * digit string and power of ten. truncated_microseconds shifts that by six places to whole
 * microseconds, and the resulting seconds are checked against the year range before
 * format_utc_micros writes them. Each stage gives nullopt for input it cannot read, and
 * export_time then returns null.
 */
#include "sources/chatgpt_time.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "core/text.hpp"
#include "core/timestamps.hpp"

namespace tarnwick {
namespace {

// First and last second of the years 1 to 9999.
constexpr std::int64_t earliest_second = -62135596800;
constexpr std::int64_t latest_second = 253402300799;

// A decimal number as sign, digits and the power of ten they are scaled by.
struct Decimal {
    // The value equals (negative ? -1 : 1) × digits × 10^exponent. Leading zeros stay in digits.
    bool negative = false;
    std::string digits;
    std::int64_t exponent = 0;
};

std::optional<Decimal> parse_decimal(std::string_view text) {
    Decimal result;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        result.negative = text[i] == '-';
        ++i;
    }
    bool any_digit = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        result.digits += text[i++];
        any_digit = true;
    }
    // Each fraction digit is appended to digits and lowers the exponent by one. "1.25" gives
    // digits "125" and exponent -2, and both ".5" and "5." are accepted.
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            result.digits += text[i++];
            --result.exponent;
            any_digit = true;
        }
    }
    if (!any_digit) {
        return std::nullopt;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        const std::string_view exponent_text = text.substr(i);
        std::int64_t exponent = 0;
        // A leading "+" is skipped by hand, while "-" is left to from_chars. An empty exponent,
        // trailing text or a magnitude over a million is rejected, which keeps the later sum and
        // shift far from overflow.
        const char* begin = exponent_text.data() + (exponent_text.starts_with('+') ? 1 : 0);
        const auto [end, error] =
            std::from_chars(begin, exponent_text.data() + exponent_text.size(), exponent);
        if (error != std::errc() || end != exponent_text.data() + exponent_text.size() || begin == end ||
            exponent > 1000000 || exponent < -1000000) {
            return std::nullopt;
        }
        result.exponent += exponent;
        i = text.size();
    }
    if (i != text.size()) {
        return std::nullopt;
    }
    return result;
}

std::optional<std::string> decimal_text(const Json& raw) {
    // Integers are printed exactly, unsigned ones through uint64. Texts have surrounding Unicode
    // space stripped; other JSON kinds give nullopt.
    if (raw.is_number_integer()) {
        return raw.is_number_unsigned() ? std::to_string(raw.get<std::uint64_t>())
                                        : std::to_string(raw.get<std::int64_t>());
    }
    if (raw.is_number_float()) {
        return format_float(raw.get<double>());  // NaN and infinities do not parse below
    }
    if (is_big_integer(raw)) {
        return canonical(raw);
    }
    if (raw.is_string()) {
        return std::string(strip_unicode_space(raw.get_ref<const std::string&>()));
    }
    return std::nullopt;
}

// Whole microseconds of the decimal, truncated toward zero; nullopt when far outside any usable time.
std::optional<std::int64_t> truncated_microseconds(const Decimal& value) {
    // Moving the point six places right gives microseconds. For "1700000000.123456789", shift is
    // -9 + 6 = -3, so the last 3 of 19 digits are dropped, leaving 1700000000123456.
    const std::int64_t shift = value.exponent + 6;
    std::string integer_digits;
    if (shift >= 0) {
        // Padding is capped at 40 zeros. A nonzero value is already rejected at 19 digits, and a
        // zero value such as "0e999" still reduces to "0".
        integer_digits =
            value.digits + std::string(static_cast<std::size_t>(std::min<std::int64_t>(shift, 40)), '0');
    } else if (static_cast<std::int64_t>(value.digits.size()) + shift > 0) {
        integer_digits = value.digits.substr(
            0, static_cast<std::size_t>(static_cast<std::int64_t>(value.digits.size()) + shift));
    }
    const auto first = integer_digits.find_first_not_of('0');
    integer_digits = first == std::string::npos ? "0" : integer_digits.substr(first);
    // Eighteen digits always fit in int64_t, so stoll cannot overflow; longer values are far
    // outside years 1 to 9999 anyway.
    if (integer_digits.size() > 18) {
        return std::nullopt;
    }
    const std::int64_t magnitude = std::stoll(integer_digits);
    return value.negative ? -magnitude : magnitude;
}

}  // namespace

Json export_time(const Json& raw) {
    const auto text = decimal_text(raw);
    if (!text) {
        return nullptr;
    }
    const auto decimal = parse_decimal(*text);
    if (!decimal) {
        return nullptr;
    }
    const auto micros = truncated_microseconds(*decimal);
    if (!micros) {
        return nullptr;
    }
    // Seconds are floored, not truncated, so the fraction passed on stays in 0 to 999999. A value
    // of -1500000 µs gives -2 seconds and 500000 µs.
    const std::int64_t seconds = *micros >= 0 ? *micros / 1000000 : -((-*micros + 999999) / 1000000);
    if (seconds < earliest_second || seconds > latest_second) {
        return nullptr;
    }
    return format_utc_micros(seconds, *micros - seconds * 1000000);
}

}  // namespace tarnwick
