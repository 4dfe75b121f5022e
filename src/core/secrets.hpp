#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// Saved form of the windows-protected token: "dpapi:" followed by Base64.
inline constexpr std::string_view dpapi_prefix = "dpapi:";

// The form in which config.json keeps the upload token. On Windows the token protected by DPAPI under
// the current user's key; elsewhere a reference into the per-user secret store. A text that is already
// protected is returned unchanged. Throws CheckError when the platform refuses to protect it.
std::string protect(std::string_view token);

// The token behind a saved form. Plain text is returned unchanged (the next save protects it); a form
// that cannot be resolved on this computer yields "" so that the participant signs in again.
std::string unprotect(std::string_view saved);

}  // namespace tarnwick
