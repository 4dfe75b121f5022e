#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarnwick {

// Answers "which roots hold this folder" with in_project's rule (sub-folders included) in time that
// grows with the folder's depth, not with the number of roots. Roots and folders are given normalised.
class RootIndex {
public:
    // Registers a normalised root under an owner number (several roots may share an owner).
    void add(const std::string& normalized_root, std::size_t owner);

    // Calls visit(owner, normalized_root) for every root that holds the normalised folder: the folder
    // itself or one of its ancestors. An owner may be visited once per matching root.
    void visit(const std::string& normalized_folder,
               const std::function<void(std::size_t owner, const std::string& root)>& visit) const;

    bool holds(const std::string& normalized_folder) const;

private:
    struct Root {
        std::size_t owner;
        std::string text;
    };
    std::unordered_map<std::string, std::vector<Root>> equal_;  // by the root's text
    std::unordered_map<std::string, std::vector<Root>> below_;  // by the root's text ending in one separator
};

}  // namespace tarnwick
