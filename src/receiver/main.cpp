// The receiver's own command line: init, add-client and run.
#include <CLI/CLI.hpp>

#include <iostream>
#include <string>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "receiver/demo_server.hpp"
#include "receiver/settings.hpp"

namespace {

constexpr int default_port = 8766;

int carry_out(const std::string& command, const std::filesystem::path& directory,
              const std::string& participant, const std::string& host, int port) {
    using namespace tarnwick::receiver;
    if (command == "init") {
        std::cout << tarnwick::to_indented(initialize(directory, participant)) << std::endl;
    } else if (command == "add-client") {
        std::cout << tarnwick::to_indented(add_client(directory, participant)) << std::endl;
    } else {
        const auto server = make_demo_server(directory, host, port);
        std::cout << "Receiver listening on " << server->host() << ":" << server->port() << std::endl;
        server->serve_forever();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command;
    std::string data_dir;
    std::string participant(tarnwick::receiver::default_participant);
    std::string host = "127.0.0.1";
    int port = default_port;

    CLI::App app("Tarnwick接收端");
    app.add_option("command", command)->required()->check(CLI::IsMember({"init", "add-client", "run"}));
    app.add_option("--data-dir", data_dir)->required()->type_name("DIR");
    app.add_option("--participant", participant)->capture_default_str();
    app.add_option("--host", host)->capture_default_str();
    app.add_option("--port", port)->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::ParseError& error) {
        std::cerr << app.help("", CLI::AppFormatMode::Normal) << "error: " << error.what() << '\n';
        return 2;
    }

    try {
        return carry_out(command, tarnwick::path_from_text(data_dir), participant, host, port);
    } catch (...) {
        std::cerr << tarnwick::error_label(std::current_exception()) << std::endl;
        return 1;
    }
}
