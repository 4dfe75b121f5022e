// tarnwick-demo-folder: builds the local demonstration folder that scripts/demo collects from.
#include <CLI/CLI.hpp>

#include <iostream>

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "demo/local_folder.hpp"

// Prints the saved configuration's path and returns 0; any exception from building the folder is
// printed as its error label on stderr, with exit code 1.
int main(int argc, char** argv) {
    CLI::App app{"Builds a synthetic demonstration folder for a receiver on this computer"};
    std::string directory;
    std::string server_url;
    app.add_option("directory", directory, "folder to build; must not hold a demonstration yet")->required();
    app.add_option("--server-url", server_url, "address of the receiver that serves <directory>/server")
        ->required();
    // CLI11_PARSE returns from main by itself on a parse error or a help request, since both
    // arguments are required.
    CLI11_PARSE(app, argc, argv);
    try {
        const auto folder =
            tarnwick::demo::prepare_local_folder(tarnwick::path_from_text(directory), server_url);
        std::cout << tarnwick::path_text(folder.config_path) << "\n";
        return 0;
    } catch (const std::exception& failure) {
        std::cerr << tarnwick::error_label(failure) << "\n";
        return 1;
    }
}
