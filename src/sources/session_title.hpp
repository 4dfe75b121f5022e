#pragma once

#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/snapshot.hpp"

namespace tarnwick {

// Longest title, in characters.
inline constexpr std::size_t max_title_characters = 100;

// The index row's title unless it is missing, blank or injected context; then the first non-blank user
// text, or "未命名会话". Trimmed, cut at its first line break and at max_title_characters.
std::string session_title(const Json& index_meta, const std::vector<Message>& messages);

}  // namespace tarnwick
