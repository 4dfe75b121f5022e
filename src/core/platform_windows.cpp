/*
 * Finds the user's home folder and the program's own path on Windows, using wide-character APIs
 * throughout.
 */
#include <windows.h>

#include <cstdlib>
#include <vector>

#include "core/errors.hpp"
#include "core/paths.hpp"

namespace tarnwick {

std::filesystem::path home_folder() {
    if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile != nullptr && *profile != L'\0') {
        return profile;
    }
    // This is the fallback when USERPROFILE is unset or empty. It joins the two variables, for
    // example "C:" and "\Users\x".
    const wchar_t* drive = _wgetenv(L"HOMEDRIVE");
    const wchar_t* path = _wgetenv(L"HOMEPATH");
    if (drive == nullptr || path == nullptr) {
        throw Failure("OSError", "the home folder of the current user is unknown");
    }
    return std::filesystem::path(drive) / path;
}

std::filesystem::path executable_path() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        // A length equal to the buffer size means the name was cut off. The buffer then doubles
        // (260, 520, ...) and the call is retried.
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            throw os_failure(static_cast<int>(GetLastError()), "GetModuleFileNameW");
        }
        if (length < buffer.size()) {
            return std::filesystem::path(std::wstring(buffer.data(), length));
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace tarnwick
