#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// The entries of folder whose names begin with prefix and end with suffix (files, and anything else that
// carries such a name, so that a misplaced folder is reported by whoever opens it), in name order.
// A folder that cannot be listed gives an empty list.
std::vector<std::filesystem::path> matching_entries(const std::filesystem::path& folder,
                                                    std::string_view prefix, std::string_view suffix);

// Where the number of a numbered file name stands.
enum class NumberPlace {
    after_prefix,   // the digits right after the prefix: "state_12.sqlite", "state_12_old.sqlite"
    before_suffix,  // the digits between an underscore and the suffix at the end: "thread_history_3.sqlite"
};

// The names ordered by their number, largest first; names without a number come last; equal numbers
// and unnumbered names keep name order. Numbers of any length compare exactly.
void order_by_number(std::vector<std::filesystem::path>& names, std::string_view prefix,
                     std::string_view suffix, NumberPlace place);

}  // namespace tarnwick
