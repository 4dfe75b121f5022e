#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include "core/json.hpp"

namespace tarnwick {

// The latest upload package of every conversation of the configuration's owner that is not excluded,
// ordered by session_created_at in UTC (unreadable first), then session_id. ChatGPT conversations show
// the version with the newest source_updated_at, others the highest sequence number.
Json latest_packages(const Json& config);

// The owner's stored coverage report, or null.
Json latest_coverage(const Json& config);

// Writes exports/project-latest.html and the archive (to destination, or to exports/project-<stamp>.zip)
// and returns (archive path, report path). The archive appears whole or not at all.
std::pair<std::filesystem::path, std::filesystem::path> export_project(
    const Json& config, const std::optional<std::filesystem::path>& destination = std::nullopt);

}  // namespace tarnwick
