#ifdef _WIN32

#include <windows.h>

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/run_lock.hpp"

namespace tarnwick {

struct RunLock::File {
    explicit File(HANDLE handle) : handle(handle) {}
    ~File() { CloseHandle(handle); }  // closing releases the lock
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    HANDLE handle;
};

RunLock::RunLock(std::unique_ptr<File> file) : file_(std::move(file)) {}
RunLock::RunLock(RunLock&&) noexcept = default;
RunLock& RunLock::operator=(RunLock&&) noexcept = default;
RunLock::~RunLock() = default;

RunLock run_lock(const std::filesystem::path& directory) {
    std::filesystem::create_directories(directory);
    const std::filesystem::path path = directory / "collector.lock";
    // The handle is not inheritable, so started workers do not carry the lock.
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | FILE_APPEND_DATA,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw os_failure(static_cast<int>(GetLastError()), "cannot open " + path_text(path));
    }
    auto file = std::make_unique<RunLock::File>(handle);

    // Byte-range locks need a byte to cover: an empty file gets the single byte "0" first.
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle, &size)) {
        throw os_failure(static_cast<int>(GetLastError()), "cannot read " + path_text(path));
    }
    if (size.QuadPart == 0) {
        DWORD written = 0;
        if (!WriteFile(handle, "0", 1, &written, nullptr) || written != 1 || !FlushFileBuffers(handle)) {
            throw os_failure(static_cast<int>(GetLastError()), "cannot write " + path_text(path));
        }
    }

    // Locks belong to the handle, so a second handle in this process is refused too.
    OVERLAPPED first_byte{};
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &first_byte)) {
        const DWORD error = GetLastError();
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
            throw CheckError(std::string(run_lock_refused));
        }
        throw os_failure(static_cast<int>(error), "cannot lock " + path_text(path));
    }
    return RunLock(std::move(file));
}

}  // namespace tarnwick

#endif  // _WIN32
