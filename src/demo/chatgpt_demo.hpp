#pragma once

#include <filesystem>

namespace tarnwick::demo {

// Writes the synthetic ChatGPT export: a ZIP archive with stored (uncompressed) members conversations.json
// (one conversation of three nodes) and user.json. Throws Failure / filesystem_error when it cannot be
// written.
void write_chatgpt_export(const std::filesystem::path& path);

}  // namespace tarnwick::demo
