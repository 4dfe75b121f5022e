#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace tarnwick {

// An ISO 8601 text with a UTC offset, as YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00 in UTC; null for anything
// else, including local times without offset (never guessed).
Json normalize_timestamp(const Json& value);

// The current UTC time with three fraction digits (cut, not rounded), e.g. 2025-03-01T08:15:30.250+00:00.
std::string now();
std::string format_millis_utc(std::chrono::system_clock::time_point time);

// YYYY-MM-DDTHH:MM:SS, then "." and six digits when micros (0 to 999999) is not zero, then "+00:00".
std::string format_utc_micros(std::int64_t epoch_seconds, std::int64_t micros);

// Milliseconds since 1970-01-01 UTC as YYYY-MM-DDTHH:MM:SS.mmm+00:00; nullopt outside the years 1 to 9999.
std::optional<std::string> format_epoch_millis(std::int64_t millis);

}  // namespace tarnwick
