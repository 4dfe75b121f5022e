#pragma once

#include <cstdint>
#include <filesystem>

namespace tarnwick {

// What tells whether a file changed between two looks at it.
struct FileState {
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;  // nanoseconds since 1970
    std::uint64_t device = 0;      // with file_id, the file's identity (volume serial and index on Windows)
    std::uint64_t file_id = 0;

    bool operator==(const FileState&) const = default;
};

// The state of the file itself (a symbolic link is followed). Throws Failure for operating-system errors.
FileState file_state(const std::filesystem::path& path);

}  // namespace tarnwick
