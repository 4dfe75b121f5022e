/*
 * Finds the user's home folder and the running program's own path on POSIX systems. Failures are
 * reported as Failure "OSError".
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/errors.hpp"
#include "core/paths.hpp"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace tarnwick {

std::filesystem::path home_folder() {
    // A non-empty HOME wins; an empty one is treated like an unset one.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    // This fixed 16384-byte buffer holds the entry's strings. A failure, including a buffer too
    // small, throws instead of retrying.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        throw Failure("OSError", "the home folder of the current user is unknown");
    }
    return found->pw_dir;
}

std::filesystem::path executable_path() {
#if defined(__APPLE__)
    std::uint32_t size = 0;
    // The first call, with no buffer, writes the size needed into size.
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
        throw Failure("OSError", "the program's own path is unknown");
    }
    // canonical resolves links and "." or ".." parts in the reported path.
    return std::filesystem::canonical(buffer.data());
#else
    return std::filesystem::read_symlink("/proc/self/exe");
#endif
}

}  // namespace tarnwick
