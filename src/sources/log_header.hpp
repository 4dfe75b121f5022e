#pragma once

#include <cstddef>
#include <filesystem>

#include "core/json.hpp"

namespace tarnwick {

// Lines of a log searched for its header, and the longest of them, line feed included.
inline constexpr int header_search_lines = 8;
inline constexpr std::size_t max_header_line_bytes = 1024 * 1024;

// The header metadata of a session log: the payload of the first line among the first eight that is a
// JSON object of type "session_meta" (an empty object when the payload is missing, empty or not an
// object). Lines that are not JSON are skipped; a line longer than max_header_line_bytes or the file's
// unfinished end stops the search with an empty object, as does the lack of a header. Reads at most
// eight lines of at most 1 MiB each. Throws the operating-system Failure when the file cannot be read.
Json header(const std::filesystem::path& path);

}  // namespace tarnwick
