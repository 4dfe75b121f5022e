#include <windows.h>

#include "sources/containment.hpp"

namespace tarnwick {

// Symbolic links and junctions (mount points) both redirect a path; other reparse points, such as
// cloud placeholder files, hold their own content and are not links.
bool is_link_or_junction(const std::filesystem::path& entry) {
    WIN32_FIND_DATAW data{};
    const HANDLE search = FindFirstFileW(entry.c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return false;
        }
        throw std::filesystem::filesystem_error(
            "cannot examine", entry, std::error_code(static_cast<int>(error), std::system_category()));
    }
    FindClose(search);
    return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK || data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
}

}  // namespace tarnwick
