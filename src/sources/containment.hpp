#pragma once

#include <filesystem>

namespace tarnwick {

// True when path stays inside home: its real location lies within the real home, and no component of
// its absolute form below the home (the path itself and each parent inside the home) is a symbolic link
// or a Windows junction. A path that does not exist is judged by its existing part. Operating-system
// failures during the test give false; never throws.
bool safe_source(const std::filesystem::path& path, const std::filesystem::path& home);

// True when the directory entry itself is a symbolic link or, on Windows, a junction; the entry is not
// followed. False when the entry does not exist. Throws std::filesystem::filesystem_error when the
// entry cannot be examined.
bool is_link_or_junction(const std::filesystem::path& entry);

}  // namespace tarnwick
