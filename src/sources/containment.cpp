#include "sources/containment.hpp"

#include "core/paths.hpp"

namespace tarnwick {
namespace {

// Component-wise: "/home/a" holds "/home/a" and "/home/a/b" but not "/home/ab".
bool within(const std::string& candidate, const std::string& home) {
    if (candidate == home) {
        return true;
    }
    std::string prefix = home;
    const char separator = is_windows_path(home) ? '\\' : '/';
    if (prefix.empty() || prefix.back() != separator) {
        prefix += separator;
    }
    return candidate.starts_with(prefix);
}

// The comparable text of a real path; only drive and share paths need normalising (case), and doing
// so costs nothing there, while other real paths are already in normal form.
std::string comparable(const std::filesystem::path& real) {
    const std::string text = path_text(real);
    return is_windows_path(text) ? normpath(text) : text;
}

// Walks the absolute form entry by entry from the file-system root, following the real location as it
// goes, so an entry counts as inside the home by where it really lies, also when the way there passes
// a link outside the home (a home reached through a link is fine).
bool passes_a_link_inside(const std::filesystem::path& absolute, const std::string& home) {
    std::filesystem::path real = absolute.root_path();
    for (const auto& component : absolute.relative_path()) {
        if (component.empty()) {
            continue;  // the trailing separator of a folder path
        }
        const std::filesystem::path entry = real / component;
        if (!is_link_or_junction(entry)) {
            real = entry;
        } else if (within(comparable(real), home)) {
            return true;
        } else {
            real = std::filesystem::canonical(entry);
        }
    }
    return false;
}

}  // namespace

bool safe_source(const std::filesystem::path& path, const std::filesystem::path& home) {
    try {
        const std::string real_home = normpath(path_text(std::filesystem::canonical(home)));
        const std::filesystem::path absolute = std::filesystem::absolute(path).lexically_normal();
        if (!within(normpath(path_text(absolute)), real_home)) {
            return false;
        }
        return !passes_a_link_inside(absolute, real_home);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace tarnwick
