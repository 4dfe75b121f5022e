#pragma once

#include "core/json.hpp"

namespace tarnwick {

// A ChatGPT export time (seconds since 1970 as a JSON number or a numeric text) as ISO 8601 UTC text,
// computed in exact decimal arithmetic and truncated toward zero to whole microseconds. Null, booleans,
// non-numeric texts, NaN, infinities and times outside the years 1 to 9999 give null.
Json export_time(const Json& raw);

}  // namespace tarnwick
