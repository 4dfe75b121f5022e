#pragma once

#include <cstddef>
#include <filesystem>

#include "core/json.hpp"

namespace tarnwick {

// Largest conversations data that an export may hold, and largest user.json that is read.
inline constexpr std::uint64_t max_conversations_bytes = 268435456;
inline constexpr std::uint64_t max_user_json_bytes = 1048576;

inline constexpr const char* chatgpt_batch_format = "collector-chatgpt-import/v1";

// The batch ("collector-chatgpt-import/v1") of one export file: a ZIP (recognised by its content) holding
// exactly one conversations.json, or that JSON on its own. Conversations that cannot be read are listed
// in its diagnostics. Throws CheckError with the reason when the export cannot be used at all, Failure for
// operating-system and archive errors.
Json read_export(const std::filesystem::path& path);

// Reads the export and writes its batch atomically to <data_directory>/chatgpt-imports/<source_sha256>.json.
// Returns {"imported", "diagnostics", "path"}. Nothing is written when reading fails.
Json stage_export(const std::filesystem::path& path, const std::filesystem::path& data_directory);

}  // namespace tarnwick
