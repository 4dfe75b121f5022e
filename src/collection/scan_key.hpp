#pragma once

#include <string>

#include "core/json.hpp"

namespace tarnwick {

// Digest of [owner key, project record, program version]; prefixes every files row of a run, so a
// changed project record or program version makes every file count as new.
std::string scan_key(const Json& config);

}  // namespace tarnwick
