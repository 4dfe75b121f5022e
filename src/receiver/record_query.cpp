/*
 * Reads the record list's paging and filter parameters into a RecordQuery. read_integer accepts
 * only sign-and-digit text, and it clamps an overflowing value to an end of the 64-bit range
 * instead of failing. read_record_query clamps the limit, raises the page to at least one, refuses
 * a page whose offset would overflow, and copies the filters that are present.
 */
#include "receiver/record_query.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/errors.hpp"

namespace tarnwick::receiver {
namespace {

constexpr auto not_a_number = "分页参数需为整数";
constexpr auto page_too_large = "页码过大";

// A decimal integer held to the 64-bit range; `beyond` tells that the text lay outside it.
struct Integer {
    // When beyond is true, value holds the saturated end, min or max.
    std::int64_t value = 0;
    bool beyond = false;
};

// An optional sign and ASCII digits, nothing else.
Integer read_integer(std::string_view text) {
    std::string_view digits = text;
    const bool negative = digits.starts_with('-');
    if (negative || digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    // "", "+", "1.5" and " 3" all throw here.
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        throw CheckError(not_a_number);
    }
    // from_chars takes the minus sign itself but no plus sign.
    const std::string_view signed_digits = negative ? text : digits;
    std::int64_t value = 0;
    const auto [end, error] =
        std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
    // Only overflow can fail at this point, since the text is already checked to be digits;
    // "99999999999999999999" gives max with beyond set.
    if (error == std::errc::result_out_of_range) {
        return Integer{
            negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max(),
            true};
    }
    return Integer{value, false};
}

std::optional<std::string> parameter(const QueryParameters& query, std::string_view key) {
    const auto found = query.find(key);
    return found == query.end() ? std::nullopt : std::optional(found->second);
}

}  // namespace

RecordQuery read_record_query(const QueryParameters& query) {
    RecordQuery request;
    if (const auto limit = parameter(query, "limit")) {
        // Overflow is not an error for the limit: "0" and "-5" give 1, while "1000" and any huge
        // value give 100.
        request.limit = std::clamp<std::int64_t>(read_integer(*limit).value, 1, max_record_limit);
    }
    if (const auto page = parameter(query, "page")) {
        const Integer number = read_integer(*page);
        // A huge negative page saturates to min and is then raised to 1, but a huge positive page
        // is refused.
        if (number.beyond && number.value > 0) {
            throw CheckError(page_too_large);
        }
        request.page = std::max<std::int64_t>(number.value, 1);
    }
    // The limit is at least 1, so the division is defined. With limit 100, page 92233720368547759
    // is the last accepted (offset 9223372036854775800), and the next one throws.
    if (request.page - 1 > std::numeric_limits<std::int64_t>::max() / request.limit) {
        throw CheckError(page_too_large);
    }
    request.offset = (request.page - 1) * request.limit;
    request.participant = parameter(query, "participant");
    request.device = parameter(query, "device");
    request.project = parameter(query, "project");
    request.source = parameter(query, "source");
    request.text = parameter(query, "q");
    // Only exactly "1" asks for archived records; "true" or "yes" gives unarchived ones.
    request.archived = parameter(query, "archived") == "1";
    return request;
}

}  // namespace tarnwick::receiver
