/*
 * Renders a local HTML file with the chromium found in PATH and returns the document it prints.
 * render_page builds the command line, turns the page path into a file URL, runs the browser under
 * hidden_run with a 90 s limit and rejects runs that end badly or print no closing html tag. Each
 * render uses its own empty profile folder, removed when the call returns.
 */
#include "headless_chromium.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "../core/temporary_folder.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"

namespace tarnwick {
namespace {

// The limit passed to hidden_run for each browser run.
constexpr std::chrono::seconds browser_limit{90};

// Every byte except ASCII letters, digits and /-._~ is percent-encoded, byte by byte. A space
// becomes %20, and a two-byte UTF-8 character such as é (C3 A9) becomes %C3%A9.
std::string file_url(const std::filesystem::path& page) {
    constexpr std::string_view hex = "0123456789ABCDEF";
    std::string url = "file://";
    for (const char c : path_text(std::filesystem::absolute(page))) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') ||
                           std::string_view("/-._~").find(c) != std::string_view::npos;
        if (plain) {
            url += c;
        } else {
            url += '%';
            // High four bits first, then the low four, as uppercase hex digits.
            url += hex[byte >> 4];
            url += hex[byte & 0x0f];
        }
    }
    return url;
}

}  // namespace

std::optional<std::filesystem::path> find_chromium() {
    const char* search = std::getenv("PATH");
    // An unset PATH is searched as empty, which gives nullopt.
    std::string_view rest = search == nullptr ? "" : search;
    while (!rest.empty()) {
        // One colon-separated entry at a time. An empty entry yields the relative path "chromium",
        // looked up from the current folder.
        const std::size_t end = rest.find(':');
        const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, end)) / "chromium";
        // Needs execute permission and a regular file, so a folder named chromium is passed over.
        if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate)) {
            return candidate;
        }
        rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    }
    return std::nullopt;
}

RenderedPage render_page(const std::filesystem::path& chromium, const std::filesystem::path& page,
                         const std::optional<std::filesystem::path>& screenshot) {
    // A fresh profile for each render, deleted when render_page returns, so no state carries over
    // between pages.
    const TemporaryFolder profile;
    // Without the background-networking switches the browser reaches out on its own at start-up, which
    // this closed network refuses and which would muddy what the page itself loads.
    std::vector<std::string> arguments = {path_text(chromium),
                                          "--headless",
                                          "--no-sandbox",
                                          "--disable-gpu",
                                          "--disable-quic",
                                          "--no-first-run",
                                          "--disable-background-networking",
                                          "--disable-component-update",
                                          "--disable-sync",
                                          "--hide-scrollbars",
                                          "--user-data-dir=" + path_text(profile.path()),
                                          "--window-size=1280,2000",
                                          "--dump-dom"};
    if (screenshot) {
        arguments.push_back("--screenshot=" + path_text(*screenshot));
    }
    // The page URL goes last, after every switch.
    arguments.push_back(file_url(page));

    RunResult run = hidden_run(arguments, browser_limit);
    // Exit code 0 alone is not enough: the printed DOM must also contain a closing html tag. The
    // browser's standard error goes into the failure text.
    if (run.exit_code != 0 || run.output.find("</html>") == std::string::npos) {
        throw Failure("UnexpectedContent", "chromium ended with " + std::to_string(run.exit_code) +
                                               " and printed no document:\n" + run.error);
    }
    // Output and log are moved out of the run result rather than copied.
    return RenderedPage{std::move(run.output), std::move(run.error)};
}

}  // namespace tarnwick
