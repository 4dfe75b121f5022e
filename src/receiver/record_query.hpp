#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "receiver/query.hpp"

namespace tarnwick::receiver {

inline constexpr std::int64_t default_record_limit = 30;
inline constexpr std::int64_t max_record_limit = 100;

// What the record list is asked for: one page and the filters that are present.
struct RecordQuery {
    std::int64_t page = 1;
    std::int64_t limit = default_record_limit;
    std::int64_t offset = 0;  // (page - 1) * limit
    std::optional<std::string> participant;
    std::optional<std::string> device;  // the package's own device_id
    std::optional<std::string> project;
    std::optional<std::string> source;  // source_app, an absent one counting as "codex"
    std::optional<std::string> text;    // `q`: contained in the title or the project name
    bool archived = false;
};

// Reads the record list's query parameters. `page` (default 1) is raised to at least 1 and `limit`
// (default 30) held between 1 and 100, a value beyond the 64-bit range counting as that end of it.
// Throws CheckError when page or limit is not a decimal integer, or when the page's offset does not fit
// a signed 64-bit integer.
RecordQuery read_record_query(const QueryParameters& query);

}  // namespace tarnwick::receiver
