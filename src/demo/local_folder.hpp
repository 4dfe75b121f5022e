#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tarnwick::demo {

inline constexpr std::string_view office_folder_name = "office";
inline constexpr std::string_view config_file_name = "config.json";
inline constexpr std::string_view credentials_file_name = "credentials.json";

struct LocalFolder {
    std::filesystem::path config_path;
    Json config;
    Json credentials;  // admin_token, upload_token, participant_id of the receiver in server
};

// Builds a demonstration folder that collects into the receiver in its server folder, reached at
// server_url: the rich Codex fixture, the desktop stores in office, and every synthetic project named as
// a collection target (the other Codex project and each desktop-store project). Saves the configuration
// as config.json (its token stored protected) and the receiver's credentials as credentials.json, both
// readable by the owner only. Throws like prepare when the folder was prepared before.
LocalFolder prepare_local_folder(const std::filesystem::path& directory, const std::string& server_url);

}  // namespace tarnwick::demo
