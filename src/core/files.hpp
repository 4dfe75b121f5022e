#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick {

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
// An open C stream, closed when the owner goes.
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens the file with an fopen mode on every platform (wide path on Windows); null on failure, errno set.
File open_file(const std::filesystem::path& path, const char* mode);

// Replaces the file at path with text in one step: missing folders are created, the text goes to a new
// temporary file (readable by the current user only) beside the target, is forced to disk and renamed
// over it. On failure the previous file stays untouched and no temporary file is left behind.
// Throws Failure / filesystem_error.
void atomic_write(const std::filesystem::path& path, std::string_view text);

// Reads a whole file; throws Failure ("FileNotFoundError", ...) when it cannot be read and CheckError
// when it is larger than max_bytes.
std::string read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Creates the file holding text unless a file of that name exists; returns false, touching nothing, when
// it does. The file appears complete or not at all, so a concurrent reader never sees it half written.
// Throws Failure when the folder or the file cannot be written.
bool create_file_exclusively(const std::filesystem::path& path, std::string_view text);

}  // namespace tarnwick
