#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarnwick {

// "chromium" found in PATH (Debian's package), or nullopt when it is not installed.
std::optional<std::filesystem::path> find_chromium();

struct RenderedPage {
    std::string dom;  // the document serialised after its load event
    std::string log;  // the browser's standard error, for failure messages
};

// Opens the local file page in a new headless Chromium with a fresh, empty profile, without its own
// network services, in a 1280x2000 window, and returns the DOM after load. With screenshot, also writes a
// PNG of the window there. Throws Failure("TimeoutError") when the browser runs longer than 90 s (it is
// killed) and Failure("UnexpectedContent") when it fails or prints no document.
RenderedPage render_page(const std::filesystem::path& chromium, const std::filesystem::path& page,
                         const std::optional<std::filesystem::path>& screenshot = std::nullopt);

}  // namespace tarnwick
