/*
 * Reads a file's size, last-write time, volume serial and file index through an opened handle, and
 * turns the time into nanoseconds since 1970.
 */
#include <windows.h>

#include <memory>

#include "core/errors.hpp"
#include "core/file_state.hpp"
#include "core/paths.hpp"

namespace tarnwick {
namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};

// 100-nanosecond intervals between 1601 and 1970.
constexpr std::int64_t epoch_offset = 116444736000000000;

}  // namespace

FileState file_state(const std::filesystem::path& path) {
    // The handle is opened for attribute reads only, with every share mode, so it works while
    // others hold the file open. Backup semantics lets a folder be opened too.
    const HANDLE raw = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
        throw os_failure(static_cast<int>(GetLastError()), "cannot read the state of " + path_text(path));
    }
    // The handle closes on every way out, including the throw below.
    const std::unique_ptr<void, HandleCloser> handle(raw);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(raw, &info)) {
        throw os_failure(static_cast<int>(GetLastError()), "cannot read the state of " + path_text(path));
    }
    const auto ticks = (static_cast<std::int64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                       info.ftLastWriteTime.dwLowDateTime;
    // Each high word shifts above its low word, so high 1 and low 0 give 4294967296. The time, in
    // 100-ns ticks since 1601, loses the offset and is multiplied by 100, so the offset plus 10
    // ticks gives 1000 ns.
    return FileState{(static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                     (ticks - epoch_offset) * 100, info.dwVolumeSerialNumber,
                     (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace tarnwick
