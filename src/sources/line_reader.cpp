/*
 * Splits a file into lines through one growable buffer, reading one chunk at a time with the
 * stream's own buffering turned off. next returns each line as a view into that buffer, valid only
 * until the next call. It can instead report a line over the limit by its size alone, or a last
 * line without a line feed. A caller-supplied SHA-256 gets the bytes of each complete line with
 * its feed, and lines over the limit are skipped without being held whole in memory.
 */
#include "sources/line_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "core/errors.hpp"
#include "core/paths.hpp"

namespace tarnwick {
namespace {

constexpr std::size_t read_chunk = 1024 * 1024;

const char* find_line_feed(const char* from, const char* to) {
    return static_cast<const char*>(std::memchr(from, '\n', static_cast<std::size_t>(to - from)));
}

}  // namespace

LineReader::LineReader(const std::filesystem::path& path, std::size_t max_line_bytes)
    : path_(path), max_line_bytes_(max_line_bytes), file_(open_file(path, "rb")), buffer_(read_chunk) {
    if (!file_) {
        throw os_failure(errno, "cannot open " + path_text(path));
    }
    // Our buffer is the only one; the stream's own would copy every byte once more.
    std::setvbuf(file_.get(), nullptr, _IONBF, 0);
}

// Restarts reading from the first byte; the buffer keeps its current size.
void LineReader::rewind() {
    if (std::fseek(file_.get(), 0, SEEK_SET) != 0) {
        throw os_failure(errno, "cannot read " + path_text(path_));
    }
    start_ = end_ = scanned_ = 0;
    at_end_ = finished_ = false;
}

// Reads more bytes behind the unread ones; false at the end of the file.
bool LineReader::fill() {
    if (at_end_) {
        return false;
    }
    // Unread bytes are moved to the front, then at least one chunk of free space is ensured. For
    // example, 300 unread bytes in a one-chunk buffer leave a buffer of 300 bytes plus one chunk.
    if (start_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    if (buffer_.size() - end_ < read_chunk) {
        buffer_.resize(end_ + read_chunk);
    }
    const std::size_t count = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, file_.get());
    // Zero bytes with no stream error marks the end, and later calls return false without reading.
    if (count == 0) {
        if (std::ferror(file_.get()) != 0) {
            throw os_failure(errno, "cannot read " + path_text(path_));
        }
        at_end_ = true;
        return false;
    }
    end_ += count;
    return true;
}

LineReader::Line LineReader::next(Sha256* hash) {
    if (finished_) {
        return {};
    }
    for (;;) {
        // base is taken again on each pass because fill may reallocate the buffer, and scanned_
        // skips the bytes already searched.
        const char* base = buffer_.data();
        if (const char* feed = find_line_feed(base + start_ + scanned_, base + end_)) {
            const auto length = static_cast<std::size_t>(feed - (base + start_));
            const std::string_view text(base + start_, length);
            if (hash != nullptr) {
                hash->update(std::string_view(base + start_, length + 1));
            }
            start_ += length + 1;
            scanned_ = 0;
            // A line found whole but over the limit is still consumed and hashed; only its text is
            // withheld.
            if (length > max_line_bytes_) {
                return {Kind::too_long, {}, length};
            }
            return {Kind::line, text, length};
        }
        scanned_ = end_ - start_;
        // Once an unfinished line exceeds the limit, the rest goes to skip_long_line instead of
        // growing the buffer further.
        if (scanned_ > max_line_bytes_) {
            return skip_long_line(hash);
        }
        if (!fill()) {
            finished_ = true;
            // Trailing bytes without a feed are reported as an unfinished line and are not hashed;
            // every later call returns the empty default.
            if (end_ > start_) {
                return {Kind::unfinished, {}, end_ - start_};
            }
            return {};
        }
    }
}

// The line only passes through a copy of the hash, which replaces the real one once the line feed shows
// that the line is complete.
LineReader::Line LineReader::skip_long_line(Sha256* hash) {
    std::optional<Sha256> pending;
    if (hash != nullptr) {
        pending.emplace(*hash);
    }
    std::uint64_t size = 0;
    for (;;) {
        const char* base = buffer_.data();
        const char* feed = find_line_feed(base + start_, base + end_);
        const std::size_t length =
            feed != nullptr ? static_cast<std::size_t>(feed - (base + start_)) : end_ - start_;
        if (pending) {
            pending->update(std::string_view(base + start_, length + (feed != nullptr ? 1 : 0)));
        }
        // size counts line bytes without the feed, across every discarded chunk.
        size += length;
        if (feed != nullptr) {
            start_ += length + 1;
            scanned_ = 0;
            if (hash != nullptr) {
                *hash = std::move(*pending);
            }
            // After a long line, the buffer is cut back to one chunk or to the bytes still held,
            // whichever is larger.
            buffer_.resize(std::max(end_, read_chunk));
            buffer_.shrink_to_fit();
            return {Kind::too_long, {}, size};
        }
        // Bytes already counted and hashed are discarded so memory stays bounded. If the file ends
        // here, the caller's hash is left untouched.
        start_ = end_ = 0;
        if (!fill()) {
            finished_ = true;
            return {Kind::unfinished, {}, size};
        }
    }
}

}  // namespace tarnwick
