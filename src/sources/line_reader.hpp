#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"
#include "core/files.hpp"

namespace tarnwick {

// Longest log line that is held in memory and parsed: 32 MiB. Real records stay far below it (a pasted
// screenshot travels as a few MB of Base64); a longer line is streamed through the hash without being
// held, and reported as too long.
inline constexpr std::size_t max_log_line_bytes = 32 * 1024 * 1024;

// Reads a file line by line through one buffer of at most max_line_bytes plus one read chunk, whatever
// the file's size. Lines end at a line feed; a last line without one is unfinished and never hashed.
// Not thread-safe; one reader per file.
class LineReader {
public:
    enum class Kind {
        line,        // a complete line within the bound; text holds it without its line feed
        too_long,    // a complete line longer than the bound; only its size is known
        unfinished,  // the file's last bytes, without a line feed; reading has ended
        end,         // nothing more
    };
    struct Line {
        Kind kind = Kind::end;
        std::string_view text;   // valid until the next call
        std::uint64_t size = 0;  // bytes without the line feed
    };

    // Throws the operating-system Failure when the file cannot be opened.
    explicit LineReader(const std::filesystem::path& path, std::size_t max_line_bytes = max_log_line_bytes);

    // The next line. When hash is given, every complete line's bytes, line feed included, are added to it
    // and nothing else is. Throws the operating-system Failure when reading fails.
    Line next(Sha256* hash = nullptr);

    // Starts again at the file's first byte.
    void rewind();

private:
    bool fill();
    Line skip_long_line(Sha256* hash);

    std::filesystem::path path_;
    std::size_t max_line_bytes_;
    File file_;
    std::vector<char> buffer_;
    std::size_t start_ = 0;    // first unread byte
    std::size_t end_ = 0;      // end of the bytes read
    std::size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
    bool at_end_ = false;      // the file has no more bytes
    bool finished_ = false;    // unfinished or end was returned
};

}  // namespace tarnwick
