/*
 * Extends the rich demonstration into a folder that a local collector can use. It adds the
 * desktop-store fixtures, sets the receiver address, lists the collection targets, and saves the
 * configuration and credentials beside the data. prepare must run first, because its configuration
 * is the input to office_demo::prepare.
 */
#include "demo/local_folder.hpp"

#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "demo/demo.hpp"
#include "demo/office_demo.hpp"
#include "sources/office_sources.hpp"

namespace tarnwick::demo {

LocalFolder prepare_local_folder(const std::filesystem::path& given, const std::string& server_url) {
    const std::filesystem::path directory = std::filesystem::absolute(given);
    const Prepared prepared = prepare(directory, true);
    Json config = office_demo::prepare(prepared.config, directory / path_from_text(office_folder_name));
    config["server_url"] = server_url;

    // Named explicitly: these are the targets a participant would pick for the synthetic data.
    Json targets = Json::array();
    // uuid5 of a fixed name yields the same target id on every run.
    targets.push_back(
        Json{{"id", uuid5_url("tarnwick-demo:demo-other")},
             {"name", "虚拟演示 · 另一个项目"},
             {"roots", Json::array({path_text(directory / path_from_text(other_project_name))})},
             {"include_subdirs", true},
             {"native_id", "demo-other"}});
    // Each project that catalog derives from the finished configuration follows the explicit
    // target, so the desktop stores must already be in office_sources.
    for (const auto& project : catalog(config).projects) {
        targets.push_back(project);
    }
    config["collection_targets"] = std::move(targets);

    const std::filesystem::path config_path = directory / path_from_text(config_file_name);
    save_config(config_path, config);
    // The credentials file is indented JSON ending in a newline.
    atomic_write(directory / path_from_text(credentials_file_name), to_indented(prepared.credentials) + "\n");
    return {config_path, std::move(config), prepared.credentials};
}

}  // namespace tarnwick::demo
