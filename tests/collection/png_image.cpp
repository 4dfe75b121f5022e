/*
 * Decodes the narrow PNG subset the screenshots use and counts pixel colours. read_png checks the
 * signature, walks the chunks keeping IHDR's size and format and joining the IDAT data, inflates
 * that data with zlib, reverses the row filters and packs each pixel as 0xRRGGBB, dropping alpha.
 * PngImage::count then counts the pixels equal to one packed colour.
 */
#include "png_image.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/files.hpp"

namespace tarnwick {
namespace {

// 64 MiB cap on the file read.
constexpr std::size_t file_limit = 64 * 1024 * 1024;
constexpr std::string_view signature = "\x89PNG\r\n\x1a\n";

// Reads four bytes as a big-endian number; bytes 00 00 01 00 give 256. Reading past the end
// throws.
std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
    if (at + 4 > bytes.size()) {
        throw std::runtime_error("PNG cut short");
    }
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

// Returns whichever neighbour is closest to left + up - corner, preferring left, then up, on ties.
// Example: left 10, up 20, corner 15 gives estimate 15 and distances 5, 5 and 0, so the result is
// corner.
int paeth(int left, int up, int corner) {
    const int estimate = left + up - corner;
    const int to_left = std::abs(estimate - left);
    const int to_up = std::abs(estimate - up);
    const int to_corner = std::abs(estimate - corner);
    if (to_left <= to_up && to_left <= to_corner) {
        return left;
    }
    return to_up <= to_corner ? up : corner;
}

// Reverses the per-row filters in place; rows are 1 filter byte followed by stride bytes.
void unfilter(std::vector<unsigned char>& data, std::size_t rows, std::size_t stride, std::size_t channels) {
    for (std::size_t row = 0; row < rows; ++row) {
        // Each row occupies stride + 1 bytes because of its leading filter byte.
        unsigned char* line = data.data() + row * (stride + 1);
        const unsigned char* above = row == 0 ? nullptr : line - (stride + 1);
        const unsigned char filter = line[0];
        unsigned char* pixels = line + 1;
        for (std::size_t i = 0; i < stride; ++i) {
            // With 8 bits per channel, the same channel of the previous pixel lies exactly
            // channels bytes back. Positions before the first pixel, and the row above the first
            // row, count as 0.
            const int left = i >= channels ? pixels[i - channels] : 0;
            const int up = above == nullptr ? 0 : above[1 + i];
            const int corner = above == nullptr || i < channels ? 0 : above[1 + i - channels];
            int predictor = 0;
            switch (filter) {
                case 0:
                    break;
                case 1:
                    predictor = left;
                    break;
                case 2:
                    predictor = up;
                    break;
                case 3:
                    // The average rounds down, e.g. (255 + 0) / 2 = 127.
                    predictor = (left + up) / 2;
                    break;
                case 4:
                    predictor = paeth(left, up, corner);
                    break;
                default:
                    throw std::runtime_error("PNG row filter " + std::to_string(filter) + " is unknown");
            }
            // The cast keeps the sum modulo 256, so 200 + 100 becomes 44.
            pixels[i] = static_cast<unsigned char>(pixels[i] + predictor);
        }
    }
}

}  // namespace

std::size_t PngImage::count(std::uint32_t rgb) const {
    // Exact match on the packed 0xRRGGBB value; alpha plays no part.
    return static_cast<std::size_t>(std::count(pixels.begin(), pixels.end(), rgb));
}

PngImage read_png(const std::filesystem::path& path) {
    const std::string file = read_file(path, file_limit);
    if (!std::string_view(file).starts_with(signature)) {
        throw std::runtime_error("not a PNG file");
    }
    PngImage image;
    std::size_t channels = 0;
    std::string compressed;
    // Each chunk is a 4-byte length, 4-byte type, the data and a 4-byte CRC, hence 12 + length per
    // step. The CRC is skipped over.
    for (std::size_t at = signature.size(); at < file.size();) {
        const std::uint32_t length = big_endian(file, at);
        const std::string_view type = std::string_view(file).substr(at + 4, 4);
        if (at + 12 + length > file.size()) {
            throw std::runtime_error("PNG chunk cut short");
        }
        const std::string_view body = std::string_view(file).substr(at + 8, length);
        if (type == "IHDR") {
            image.width = big_endian(body, 0);
            image.height = big_endian(body, 4);
            const auto depth = static_cast<unsigned char>(body.at(8));
            const auto colour = static_cast<unsigned char>(body.at(9));
            // Byte 12 is the interlace method. at throws when IHDR is too short to hold it.
            if (depth != 8 || (colour != 2 && colour != 6) || body.at(12) != 0) {
                throw std::runtime_error("only non-interlaced 8-bit RGB and RGBA PNG files are read");
            }
            // Colour type 6 is RGBA (4 bytes per pixel); type 2 is RGB (3).
            channels = colour == 6 ? 4 : 3;
        } else if (type == "IDAT") {
            // Consecutive IDAT chunks are one zlib stream split into pieces, so they are joined
            // before inflating.
            compressed.append(body);
        } else if (type == "IEND") {
            // Chunks after IEND are ignored, as are all chunk types other than these three.
            break;
        }
        at += 12 + length;
    }
    // The 16384 cap bounds the buffer below: (16384 × 4 + 1) × 16384 is about 1 GiB at most.
    if (channels == 0 || image.width == 0 || image.height == 0 || image.width > 16384 ||
        image.height > 16384) {
        throw std::runtime_error("PNG without a usable header");
    }

    // Example: a 1280-wide RGBA image has stride 5120, so each row takes 5121 bytes.
    const std::size_t stride = image.width * channels;
    std::vector<unsigned char> data((stride + 1) * image.height);
    uLongf size = data.size();
    // The inflated data must fill the buffer exactly; a shorter result is rejected as damaged too.
    if (::uncompress(data.data(), &size, reinterpret_cast<const Bytef*>(compressed.data()),
                     compressed.size()) != Z_OK ||
        size != data.size()) {
        throw std::runtime_error("PNG image data is damaged");
    }
    unfilter(data, image.height, stride, channels);

    // One packed value per pixel, in rows from top to bottom, left to right.
    image.pixels.reserve(std::size_t{image.width} * image.height);
    for (std::size_t row = 0; row < image.height; ++row) {
        const unsigned char* pixel = data.data() + row * (stride + 1) + 1;
        for (std::size_t column = 0; column < image.width; ++column, pixel += channels) {
            // Only the first three bytes are used, so the alpha byte of an RGBA pixel is dropped.
            image.pixels.push_back(std::uint32_t{pixel[0]} << 16 | std::uint32_t{pixel[1]} << 8 | pixel[2]);
        }
    }
    return image;
}

}  // namespace tarnwick
