#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tarnwick::receiver {

// Query parameters by key: the first value of each key counts, and empty values count as absent.
using QueryParameters = std::map<std::string, std::string, std::less<>>;

// Splits the query text at "&" and "=", decoding "+" and percent escapes. A malformed escape is kept as
// it stands, so no query text is ever refused here.
QueryParameters parse_query(std::string_view query);

}  // namespace tarnwick::receiver
