/*
 * Finds a session log's header metadata by reading only its first lines. HeaderLines keeps one
 * text buffer with a cursor and reads 64 KiB chunks until a line feed turns up or the pending
 * bytes reach max_header_line_bytes. header walks up to header_search_lines of those lines and
 * skips any that do not parse as JSON or are not session_meta objects. It returns the first such
 * record's payload.
 */
#include "sources/log_header.hpp"

#include <cerrno>
#include <fstream>
#include <string>

#include "core/errors.hpp"
#include "core/paths.hpp"

namespace tarnwick {
namespace {

constexpr std::size_t read_chunk = 64 * 1024;

// Reads the file's lines one by one while each fits the bound; most headers sit in the first chunk.
class HeaderLines {
public:
    explicit HeaderLines(const std::filesystem::path& path) : path_(path), in_(path, std::ios::binary) {
        if (!in_) {
            throw os_failure(errno, "cannot open " + path_text(path));
        }
    }

    // The next complete line without its line feed; false at the end, at an unfinished line or at a line
    // longer than the bound.
    bool next(std::string& line) {
        for (;;) {
            const std::size_t feed = buffer_.find('\n', start_);
            if (feed != std::string::npos) {
                // The bound counts the line feed, so a line whose bytes plus its feed come to
                // exactly max_header_line_bytes is still accepted.
                if (feed + 1 - start_ > max_header_line_bytes) {
                    return false;
                }
                line.assign(buffer_, start_, feed - start_);
                start_ = feed + 1;
                return true;
            }
            // No feed yet and a full bound already pending: any feed found later would make the
            // line too long, so the search stops without reading more.
            if (buffer_.size() - start_ >= max_header_line_bytes) {
                return false;
            }
            // Consumed lines are dropped before growing, so the buffer holds less than one bound
            // plus one chunk.
            buffer_.erase(0, start_);
            start_ = 0;
            const std::size_t before = buffer_.size();
            buffer_.resize(before + read_chunk);
            in_.read(buffer_.data() + before, static_cast<std::streamsize>(read_chunk));
            // The size is cut back to what gcount reports, so a short final read keeps its bytes;
            // only bad(), not eof, counts as a read failure.
            buffer_.resize(before + static_cast<std::size_t>(in_.gcount()));
            if (in_.bad()) {
                throw os_failure(errno, "cannot read " + path_text(path_));
            }
            // No new bytes means the file ended; whatever is pending is an unfinished line and is
            // never returned.
            if (buffer_.size() == before) {
                return false;
            }
        }
    }

private:
    std::filesystem::path path_;
    std::ifstream in_;
    std::string buffer_;
    std::size_t start_ = 0;
};

}  // namespace

Json header(const std::filesystem::path& path) {
    HeaderLines lines(path);
    std::string line;
    for (int i = 0; i < header_search_lines && lines.next(line); ++i) {
        Json record;
        try {
            record = parse_json(line);
        } catch (const CheckError&) {
            continue;
        }
        if (!record.is_object() || !record.contains("type") || record["type"] != "session_meta") {
            continue;
        }
        const auto payload = record.find("payload");
        if (payload != record.end() && payload->is_object()) {
            return *payload;
        }
        // A header without an object payload still ends the search; later header lines are not
        // tried.
        return Json::object();
    }
    return Json::object();
}

}  // namespace tarnwick
