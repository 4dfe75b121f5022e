#pragma once

#include <filesystem>

#include "core/json.hpp"

namespace tarnwick::receiver {

// Keeps the record file of a stored package: records/<first two characters>/<snapshot id>.json holding
// the package's canonical text. Writes it atomically only when it is missing or its bytes differ, and
// returns its path. Throws CheckError("invalid_snapshot_id") for an id that is not 64 lowercase
// hexadecimal digits, and the file system's failure when the file cannot be written.
std::filesystem::path record_file(const std::filesystem::path& directory, const Json& package);

}  // namespace tarnwick::receiver
