/*
 * Supplies the POSIX answers to the identity platform questions: no installation identifier and no
 * user SIDs, the login name from the password database with environment fallbacks, and the node
 * name from uname.
 */
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/errors.hpp"
#include "core/identity_platform.hpp"

namespace tarnwick::identity_platform {

std::optional<std::string> installation_id() {
    return std::nullopt;
}

bool has_user_sids() {
    return false;
}

std::string login_name() {
    // A fixed 16384-byte scratch area for the passwd strings; when the lookup fails or finds no
    // name, the environment variables below are tried.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr && *found->pw_name != '\0') {
        return found->pw_name;
    }
    // Containers often run users that the password database does not list.
    for (const char* variable : {"LOGNAME", "USER"}) {
        if (const char* name = std::getenv(variable); name != nullptr && *name != '\0') {
            return name;
        }
    }
    throw Failure("OSError", "the login name of the current user is unknown");
}

std::string node_name() {
    utsname names{};
    if (uname(&names) != 0) {
        // A failing uname yields an empty name rather than an error.
        return "";
    }
    return names.nodename;
}

}  // namespace tarnwick::identity_platform
