#pragma once

#include <filesystem>
#include <optional>
#include <variant>

namespace tarnwick {

inline constexpr int default_serve_port = 8767;

struct Options {
    std::filesystem::path config;
    bool run = false;
    bool export_project = false;
    bool demo = false;
    bool agent = false;
    std::optional<std::filesystem::path> serve_local;
    int serve_port = default_serve_port;
    std::optional<std::filesystem::path> render_demo;
};

// The parsed options, or the exit code when parsing already ended the process's work: 0 after printing
// the help to standard output, 2 after printing the usage and the error to standard error.
std::variant<Options, int> parse_command_line(int argc, const char* const* argv);

}  // namespace tarnwick
