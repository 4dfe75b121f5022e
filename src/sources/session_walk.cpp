#include "sources/session_walk.hpp"

#include <algorithm>
#include <vector>

#include "core/paths.hpp"
#include "sources/containment.hpp"

namespace tarnwick {
namespace {

struct Listing {
    std::vector<std::filesystem::path> folders;
    std::vector<std::filesystem::path> files;
};

Listing list(const std::filesystem::path& folder) {
    Listing listing;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        // symlink_status: a link is neither entered nor taken, whatever it points to
        const auto type = it->symlink_status(error).type();
        if (error) {
            error.clear();
            continue;
        }
        if (type == std::filesystem::file_type::directory) {
            listing.folders.push_back(it->path());
        } else if (type == std::filesystem::file_type::regular &&
                   path_text(it->path().extension()) == ".jsonl") {
            listing.files.push_back(it->path());
        }
    }
    const auto by_name = [](const auto& a, const auto& b) {
        return path_text(a.filename()) < path_text(b.filename());
    };
    std::sort(listing.folders.begin(), listing.folders.end(), by_name);
    std::sort(listing.files.begin(), listing.files.end(), by_name);
    return listing;
}

void walk(const std::filesystem::path& folder, const std::filesystem::path& home,
          const std::function<void(const std::filesystem::path&)>& visit) {
    const Listing listing = list(folder);
    for (const auto& file : listing.files) {
        if (safe_source(file, home)) {
            visit(file);
        }
    }
    for (const auto& sub_folder : listing.folders) {
        if (safe_source(sub_folder, home)) {
            walk(sub_folder, home, visit);
        }
    }
}

}  // namespace

void walk_session_logs(const std::filesystem::path& home,
                       const std::function<void(const std::filesystem::path& log)>& visit) {
    for (const char* name : {"sessions", "archived_sessions"}) {
        const std::filesystem::path folder = home / name;
        std::error_code error;
        if (std::filesystem::is_directory(std::filesystem::symlink_status(folder, error)) &&
            safe_source(folder, home)) {
            walk(folder, home, visit);
        }
    }
}

}  // namespace tarnwick
