/*
 * Reads a file's size, modification time, device number and inode number through stat.
 */
#include <sys/stat.h>

#include <cerrno>

#include "core/errors.hpp"
#include "core/file_state.hpp"
#include "core/paths.hpp"

namespace tarnwick {

FileState file_state(const std::filesystem::path& path) {
    struct stat info {};
    // stat follows a symbolic link, so the state of its target is returned.
    if (::stat(path.c_str(), &info) != 0) {
        throw os_failure(errno, "cannot read the state of " + path_text(path));
    }
#if defined(__APPLE__)
    const auto& modified = info.st_mtimespec;
#else
    const auto& modified = info.st_mtim;
#endif
    // Seconds and nanoseconds merge into one count, so 2 s and 5 ns give 2000000005.
    return FileState{static_cast<std::uint64_t>(info.st_size),
                     static_cast<std::int64_t>(modified.tv_sec) * 1000000000 + modified.tv_nsec,
                     static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace tarnwick
