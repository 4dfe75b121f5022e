/*
 * Lists folder entries by prefix and suffix, and orders numbered names with each number kept as
 * digit text, so no length of number overflows. matching_entries gives name order, and
 * order_by_number's stable sort keeps that order among equal and missing numbers. number_in
 * assumes each name already begins with the prefix and ends with the suffix, so both functions
 * need the same prefix and suffix.
 */
#include "sources/numbered_files.hpp"

#include <algorithm>
#include <optional>

#include "core/paths.hpp"

namespace tarnwick {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::optional<std::string> number_in(const std::string& name, std::string_view prefix,
                                     std::string_view suffix, NumberPlace place) {
    std::string digits;
    if (place == NumberPlace::after_prefix) {
        // Takes the digit run right after the prefix: with prefix "state_", "state_12_old.sqlite"
        // gives "12".
        for (std::size_t i = prefix.size(); i < name.size() && is_digit(name[i]); ++i) {
            digits += name[i];
        }
    } else {
        // Walks back from where the suffix starts, but not into the prefix. With prefix "thread_"
        // and suffix ".sqlite", "thread_history_3.sqlite" gives "3", while
        // "thread_history3.sqlite" gives none because no underscore precedes the digits.
        const std::size_t end = name.size() - suffix.size();
        std::size_t begin = end;
        while (begin > prefix.size() && is_digit(name[begin - 1])) {
            --begin;
        }
        // The begin == 0 test keeps name[begin - 1] inside the name when the prefix is empty.
        if (begin == end || begin == 0 || name[begin - 1] != '_') {
            return std::nullopt;
        }
        digits = name.substr(begin, end - begin);
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    // Leading zeros do not change the value; the remaining length orders numbers of any size.
    const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size() - 1);
    return digits.substr(first);
}

bool greater_number(const std::string& a, const std::string& b) {
    // Without leading zeros, a longer text is a larger number, so "10" beats "9" by length; equal
    // lengths compare as text.
    return a.size() != b.size() ? a.size() > b.size() : a > b;
}

}  // namespace

std::vector<std::filesystem::path> matching_entries(const std::filesystem::path& folder,
                                                    std::string_view prefix, std::string_view suffix) {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    // An error ends the listing quietly, both on opening and midway, returning whatever was found
    // so far.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = path_text(it->path().filename());
        // The length test stops a name from matching with its prefix and suffix overlapping: "ab"
        // does not match prefix "ab" with suffix "b".
        if (name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
            name.ends_with(suffix)) {
            found.push_back(it->path());
        }
    }
    // Sorting by name text makes the result independent of the directory's own iteration order.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return path_text(a.filename()) < path_text(b.filename()); });
    return found;
}

void order_by_number(std::vector<std::filesystem::path>& names, std::string_view prefix,
                     std::string_view suffix, NumberPlace place) {
    std::vector<std::pair<std::optional<std::string>, std::filesystem::path>> keyed;
    keyed.reserve(names.size());
    for (auto& name : names) {
        keyed.emplace_back(number_in(path_text(name.filename()), prefix, suffix, place), std::move(name));
    }
    // Numbered names come before unnumbered ones, larger numbers first. Ties keep their incoming
    // order, which is name order when the list came from matching_entries.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first && b.first) {
            return greater_number(*a.first, *b.first);
        }
        return a.first.has_value() && !b.first.has_value();
    });
    names.clear();
    for (auto& entry : keyed) {
        names.push_back(std::move(entry.second));
    }
}

}  // namespace tarnwick
