#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tarnwick {

// The normalised text of a path: Windows drive and share paths by Windows rules in lower case on every
// platform, without touching the disk; other paths made absolute with links resolved as far as they
// exist. Null or empty gives "". Throws std::filesystem::filesystem_error when resolution fails.
std::string normpath(std::string_view path);
std::string normpath(const std::string& path);
std::string normpath(const char* path);
std::string normpath(const Json& value);

// True when cwd is one of the roots or, with include_subdirs, lies below one.
bool in_project(const Json& cwd, const std::vector<std::string>& roots, bool include_subdirs = true);

// True for a text that begins with an ASCII letter and ":" (a Windows drive path) or with "\\".
bool is_windows_path(std::string_view text);

// The user's home folder (HOME, then the password database; USERPROFILE on Windows).
std::filesystem::path home_folder();

// The program's own executable.
std::filesystem::path executable_path();

// UTF-8 text of a path on every platform.
std::string path_text(const std::filesystem::path& path);
std::filesystem::path path_from_text(std::string_view text);

}  // namespace tarnwick
