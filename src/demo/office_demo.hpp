#pragma once

#include <filesystem>
#include <string_view>

#include "core/json.hpp"

namespace tarnwick::office_demo {

// Every synthetic message text of the desktop-store fixture begins with this marker.
inline constexpr std::string_view marker = "【虚拟演示】";

// Builds synthetic WorkBuddy and Qwen Work stores in directory (made absolute): the folder workbuddy with
// workbuddy.db and the transcript projects/demo/wb-chat.jsonl of one session (working folder 活动策划,
// created), and qwen/agents.db with two chats of one local project. Returns config with office_sources
// set to {"workbuddy": the workbuddy folder, "qwen_work": the agents.db file}; nothing is saved.
// Throws Failure("FileExistsError", ...) when a store exists already (existing stores stay untouched),
// Failure / filesystem_error for other file and database errors.
Json prepare(Json config, const std::filesystem::path& directory);

}  // namespace tarnwick::office_demo
