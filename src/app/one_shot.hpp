#pragma once

#include <filesystem>

namespace tarnwick {

enum class OneShot { run, export_project };

// Carries out --run or --export for the configuration file at config_path and returns the exit code:
// 0 for a result with status "ok", "paused" or none, 2 for any other status, 1 for a failure, which is
// recorded in last-error.json beside the configuration file.
int run_one_shot(const std::filesystem::path& config_path, OneShot mode);

}  // namespace tarnwick
