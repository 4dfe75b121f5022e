/*
 * Runs one collection or export from the loaded configuration and prints the result as one line.
 * After a collection run it also writes that line to last-run.json in data_dir. The result's
 * status decides the exit code. Any exception is turned into last-error.json beside the
 * configuration file, a message on stderr and exit code 1.
 */
#include "app/one_shot.hpp"

#include <cstdio>
#include <iostream>

#include "app/console.hpp"
#include "collection/export.hpp"
#include "collection/run.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"

namespace tarnwick {
namespace {

Json produce_result(const Json& config, OneShot mode) {
    if (mode == OneShot::export_project) {
        // An export result carries only the zip path, taken from the first element of the pair
        // that export_project returns.
        return Json{{"zip", path_text(export_project(config).first)}};
    }
    return run_scheduled(config);
}

int exit_code_for(const Json& result) {
    // Results without a status, such as the export result, exit with 0.
    if (!result.is_object() || !result.contains("status")) {
        return 0;
    }
    const Json& status = result["status"];
    return status == "ok" || status == "paused" ? 0 : 2;
}

void record_failure(const std::filesystem::path& config_path, const std::string& label) {
    const Json failure{{"status", "error"}, {"error", label}};
    try {
        // A failure to write the error file is reported on its own, and the original label is
        // still printed below.
        atomic_write(std::filesystem::absolute(config_path).parent_path() / "last-error.json",
                     to_indented(failure));
    } catch (const std::exception& error) {
        if (has_stream(stderr)) {
            std::cerr << error_label(error) << '\n';
        }
    }
    if (has_stream(stderr)) {
        std::cerr << label << '\n';
    }
}

}  // namespace

int run_one_shot(const std::filesystem::path& config_path, OneShot mode) {
    try {
        const Json config = load_config(config_path);
        const Json result = produce_result(config, mode);
        if (mode == OneShot::run) {
            const std::string data_dir = config.value("data_dir", "");
            atomic_write(path_from_text(data_dir) / "last-run.json", to_line(result));
        }
        if (has_stream(stdout)) {
            // std::endl flushes, so the line is out before the process exits.
            std::cout << to_line(result) << std::endl;
        }
        return exit_code_for(result);
    } catch (...) {
        record_failure(config_path, error_label(std::current_exception()));
        return 1;
    }
}

}  // namespace tarnwick
