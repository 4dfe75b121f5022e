#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnwick {

// A map from text keys that keeps the order in which keys were first added and finds a key in constant
// time, for indexes of many thousand entries whose order is part of what callers see.
template <typename Value>
class OrderedMap {
public:
    using Entry = std::pair<std::string, Value>;

    bool contains(const std::string& key) const { return positions_.contains(key); }

    // The value of key, or nullptr when absent. The pointer stays valid until the next insertion.
    const Value* find(const std::string& key) const {
        const auto found = positions_.find(key);
        return found == positions_.end() ? nullptr : &entries_[found->second].second;
    }
    Value* find(const std::string& key) {
        const auto found = positions_.find(key);
        return found == positions_.end() ? nullptr : &entries_[found->second].second;
    }

    // Adds the entry unless the key is present; true when it was added.
    bool insert(const std::string& key, Value value) {
        if (positions_.contains(key)) {
            return false;
        }
        positions_.emplace(key, entries_.size());
        entries_.emplace_back(key, std::move(value));
        return true;
    }

    // The value of key, added as value first when absent.
    Value& find_or_insert(const std::string& key, Value value) {
        insert(key, std::move(value));
        return entries_[positions_.at(key)].second;
    }

    // Replaces the value of a present key in its place, or adds the entry at the end.
    void assign(const std::string& key, Value value) {
        if (Value* present = find(key)) {
            *present = std::move(value);
        } else {
            insert(key, std::move(value));
        }
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> positions_;
};

}  // namespace tarnwick
