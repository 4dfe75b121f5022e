// The receiver's own command line: init, add-client, create-admin and run.
#include <CLI/CLI.hpp>

#include <iostream>
#include <string>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "receiver/accounts.hpp"
#include "receiver/demo_server.hpp"
#include "receiver/password_prompt.hpp"
#include "receiver/receiver.hpp"
#include "receiver/settings.hpp"

namespace {

constexpr int default_port = 8766;

struct Options {
    std::string participant;
    std::string host;
    int port = 0;
    std::string username;
};

int carry_out(const std::string& command, const std::filesystem::path& directory, const Options& options) {
    using namespace tarnwick::receiver;
    if (command == "init") {
        std::cout << tarnwick::to_indented(initialize(directory, options.participant)) << std::endl;
    } else if (command == "add-client") {
        std::cout << tarnwick::to_indented(add_client(directory, options.participant)) << std::endl;
    } else if (command == "create-admin") {
        // Constructing the Receiver first refuses a directory that was never initialised.
        const Receiver receiver(directory);
        const Accounts accounts(directory);
        const std::string password = read_password("管理员密码（至少 10 位）: ");
        std::cout << tarnwick::to_line(accounts.create(options.username, password, "admin", "setup"))
                  << std::endl;
    } else {
        const auto server = make_demo_server(directory, options.host, options.port);
        std::cout << "Receiver listening on " << server->host() << ":" << server->port() << std::endl;
        server->serve_forever();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command;
    std::string data_dir;
    Options options{std::string(tarnwick::receiver::default_participant), "127.0.0.1", default_port, "admin"};

    CLI::App app("Tarnwick接收端");
    app.add_option("command", command)
        ->required()
        ->check(CLI::IsMember({"init", "add-client", "create-admin", "run"}));
    app.add_option("--data-dir", data_dir)->required()->type_name("DIR");
    app.add_option("--participant", options.participant)->capture_default_str();
    app.add_option("--host", options.host)->capture_default_str();
    app.add_option("--port", options.port)->capture_default_str();
    app.add_option("--username", options.username)->capture_default_str();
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
        return carry_out(command, tarnwick::path_from_text(data_dir), options);
    } catch (...) {
        std::cerr << tarnwick::error_label(std::current_exception()) << std::endl;
        return 1;
    }
}
