#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace tarnwick {

// A decoded 8-bit RGB or RGBA PNG, as a browser writes its screenshots.
struct PngImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint32_t> pixels;  // 0xRRGGBB per pixel, rows top to bottom; alpha dropped

    // How many pixels have exactly the colour rgb (0xRRGGBB).
    std::size_t count(std::uint32_t rgb) const;
};

// Reads and decodes the PNG file at path. Throws std::runtime_error for anything that is not a
// non-interlaced 8-bit RGB or RGBA PNG of at most 64 MiB, or whose data is damaged.
PngImage read_png(const std::filesystem::path& path);

}  // namespace tarnwick
