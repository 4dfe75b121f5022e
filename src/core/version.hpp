#pragma once

#include <string_view>

namespace tarnwick {

inline constexpr std::string_view VERSION = "0.6.0";
// The schema tag of every snapshot and upload package.
inline constexpr std::string_view SCHEMA = "tarnwick-chat/v1";

}  // namespace tarnwick
