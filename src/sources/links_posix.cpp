/*
 * Treats an entry as a link only when it is itself a symbolic link.
 */
#include "sources/containment.hpp"

namespace tarnwick {

bool is_link_or_junction(const std::filesystem::path& entry) {
    return std::filesystem::symlink_status(entry).type() == std::filesystem::file_type::symlink;
}

}  // namespace tarnwick
