// The one program: parses the command line and hands over to the chosen mode.
#include <iostream>
#include <variant>

#include "app/command_line.hpp"
#include "app/console.hpp"
#include "app/https_roots.hpp"
#include "app/one_shot.hpp"
#include "core/errors.hpp"
#include "receiver/demo_server.hpp"

namespace {

// Modes whose parts of the program have not landed yet end with this message.
int not_available(const char* mode) {
    if (tarnwick::has_stream(stderr)) {
        std::cerr << mode << "：此版本尚未提供该模式\n";
    }
    return 1;
}

// The stand-alone receiver on 127.0.0.1; serves until the process is stopped.
int serve_local(const std::filesystem::path& directory, int port) {
    const auto server = tarnwick::receiver::make_demo_server(directory, "127.0.0.1", port);
    server->serve_forever();
    return 0;
}

int dispatch(const tarnwick::Options& options) {
    using tarnwick::OneShot;
    if (options.serve_local) {
        return serve_local(*options.serve_local, options.serve_port);
    }
    if (options.agent) {
        return not_available("--agent");
    }
    if (options.render_demo) {
        return not_available("--render-demo");
    }
    if (options.run || options.export_project) {
        return tarnwick::run_one_shot(options.config, options.run ? OneShot::run : OneShot::export_project);
    }
    return not_available(options.demo ? "--demo" : "桌面界面");
}

}  // namespace

int main(int argc, char** argv) {
    try {
        tarnwick::use_shipped_ca_bundle_by_default();
        const auto parsed = tarnwick::parse_command_line(argc, argv);
        if (const int* exit_code = std::get_if<int>(&parsed)) {
            return *exit_code;
        }
        return dispatch(std::get<tarnwick::Options>(parsed));
    } catch (...) {
        if (tarnwick::has_stream(stderr)) {
            std::cerr << tarnwick::error_label(std::current_exception()) << '\n';
        }
        return 1;
    }
}
