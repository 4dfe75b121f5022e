#pragma once

#include <filesystem>

#include "core/json.hpp"

namespace tarnwick {

// Largest configuration file that load_config reads.
inline constexpr std::size_t max_config_bytes = 16 * 1024 * 1024;

// <LOCALAPPDATA or ~/.local/share>/Tarnwick/config.json; on macOS ~/Library/Application
// Support/Tarnwick/config.json.
std::filesystem::path default_config_path();

// A fresh configuration object with a new device id and project id; nothing is written.
Json new_config();

// Reads and parses the file (UTF-8, with or without byte-order mark) and replaces upload_token by its
// unprotected value. Nothing else is checked. Throws Failure when the file cannot be read and CheckError
// when it is not a JSON object.
Json load_config(const std::filesystem::path& path);

// Writes a copy of the configuration in canonical form with the token protected; config is not changed.
void save_config(const std::filesystem::path& path, const Json& config);

// Throws CheckError with the message of the first check that fails.
void validate_config(const Json& config);

}  // namespace tarnwick
