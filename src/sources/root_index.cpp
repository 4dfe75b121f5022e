#include "sources/root_index.hpp"

#include "core/paths.hpp"

namespace tarnwick {

void RootIndex::add(const std::string& normalized_root, std::size_t owner) {
    equal_[normalized_root].push_back({owner, normalized_root});
    // Same prefix as in_project: the root without its trailing separators, then one separator.
    const char separator = is_windows_path(normalized_root) ? '\\' : '/';
    std::string prefix = normalized_root;
    while (!prefix.empty() && prefix.back() == separator) {
        prefix.pop_back();
    }
    prefix += separator;
    below_[prefix].push_back({owner, normalized_root});
}

void RootIndex::visit(const std::string& normalized_folder,
                      const std::function<void(std::size_t, const std::string&)>& visit) const {
    if (const auto found = equal_.find(normalized_folder); found != equal_.end()) {
        for (const Root& root : found->second) {
            visit(root.owner, root.text);
        }
    }
    // Every prefix that ends in a separator is a candidate root prefix; the separator kept in the key
    // tells Windows roots from others.
    for (std::size_t i = 0; i < normalized_folder.size(); ++i) {
        if (normalized_folder[i] != '/' && normalized_folder[i] != '\\') {
            continue;
        }
        if (const auto found = below_.find(normalized_folder.substr(0, i + 1)); found != below_.end()) {
            for (const Root& root : found->second) {
                visit(root.owner, root.text);
            }
        }
    }
}

bool RootIndex::holds(const std::string& normalized_folder) const {
    bool held = false;
    visit(normalized_folder, [&](std::size_t, const std::string&) { held = true; });
    return held;
}

}  // namespace tarnwick
