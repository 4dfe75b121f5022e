#pragma once

#include <string>

#include "core/json.hpp"

namespace tarnwick {

// SHA-256 of the UTF-8 bytes of canonical(value), as 64 lowercase hexadecimal digits.
// Composite keys are digests of JSON arrays. Throws CheckError for text that is not valid UTF-8.
std::string digest(const Json& value);

}  // namespace tarnwick
