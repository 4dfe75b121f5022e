#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tarnwick::receiver {

inline constexpr std::string_view settings_file_name = "server-settings.json";
inline constexpr std::string_view default_participant = "P001";

// The legacy credentials of a data directory, as hashes only.
struct Settings {
    std::string admin_token_hash;
    std::map<std::string, std::string> clients;  // upload token hash -> participant id
};

// SHA-256 of the token's UTF-8 bytes as 64 lowercase hexadecimal digits; tokens are stored only so.
std::string token_hash(std::string_view token);

// byte_count random bytes in URL-safe Base64 without padding (43 characters for 32 bytes).
std::string new_token(std::size_t byte_count = 32);

// True when the directory holds a settings file.
bool is_initialised(const std::filesystem::path& directory);

// Reads the settings file afresh. Throws CheckError("请先初始化接收端") when there is none and
// Failure("UnexpectedContent") when it is not a settings object.
Settings read_settings(const std::filesystem::path& directory);

// Prepares a data directory: creates it, writes the settings with one administrator token and one upload
// token for participant_id, and returns {"admin_token", "upload_token", "participant_id"}. The tokens
// are shown only here. Throws CheckError when the directory is already initialised.
Json initialize(const std::filesystem::path& directory, const std::string& participant_id);

// Issues one more upload token for participant_id and returns {"participant_id", "upload_token"}.
// Throws CheckError("参与者编号格式无效") for an id outside [A-Za-z0-9_.-]{1,80} and
// CheckError("请先初始化接收端") for an uninitialised directory. Not safe against a concurrent add_client.
Json add_client(const std::filesystem::path& directory, const std::string& participant_id);

}  // namespace tarnwick::receiver
