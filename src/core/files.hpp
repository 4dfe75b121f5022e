#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick {

// Replaces the file at path with text in one step: missing folders are created, the text goes to a new
// temporary file (readable by the current user only) beside the target, is forced to disk and renamed
// over it. On failure the previous file stays untouched and no temporary file is left behind.
// Throws Failure / filesystem_error.
void atomic_write(const std::filesystem::path& path, std::string_view text);

// Reads a whole file; throws Failure ("FileNotFoundError", ...) when it cannot be read and CheckError
// when it is larger than max_bytes.
std::string read_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace tarnwick
