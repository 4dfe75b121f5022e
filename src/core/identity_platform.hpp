#pragma once

// The operating-system facts behind the computer identity; one implementation per platform.

#include <optional>
#include <string>

namespace tarnwick::identity_platform {

// Windows' MachineGuid (64-bit registry view); nullopt on any operating-system error and off Windows.
std::optional<std::string> installation_id();

// True where users are named by a security identifier (Windows).
bool has_user_sids();

// The login name of the user running this process. Throws Failure when the system knows none.
std::string login_name();

// The computer's network node name; may be empty.
std::string node_name();

}  // namespace tarnwick::identity_platform
