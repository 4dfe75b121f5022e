#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct zip;
struct zip_source;

namespace tarnwick::zip {

// Failures of the archive library are Failure("BadZipFile", ...).

struct Member {
    std::string name;  // UTF-8
    std::string content;
};

// How members are written: compressed with Deflate, or stored as they are.
enum class Compression { deflate, store };

// An archive of the members (names flagged as UTF-8), built in memory.
std::string archive_in_memory(const std::vector<Member>& members,
                              Compression compression = Compression::deflate);

// The same archive written to path: first to a new temporary file beside it, then renamed over it, so
// the archive appears whole or not at all. Throws Failure / filesystem_error; no temporary file remains.
void archive_to_file(const std::filesystem::path& path, const std::vector<Member>& members,
                     Compression compression = Compression::deflate);

struct Entry {
    std::uint64_t index;
    std::string name;
    std::uint64_t size;             // as declared by the archive
    std::uint64_t compressed_size;  // as declared by the archive
    bool encrypted;
};

// Reads an archive held in memory or in a file. Not shared between threads.
class Reader {
public:
    // The bytes must outlive the reader.
    static Reader from_memory(std::string_view bytes);
    static Reader from_file(const std::filesystem::path& path);

    std::vector<Entry> entries() const;
    // The member's content; throws CheckError(too_large_message) when the declared size or, as soon as
    // more than max_bytes come out, the actual size is over max_bytes. Throws Failure("BadZipFile") for an
    // encrypted member, damaged data, or content of another length than declared.
    std::string read(const Entry& entry, std::uint64_t max_bytes, const std::string& too_large_message) const;

private:
    struct Closer {
        void operator()(::zip* archive) const noexcept;
    };
    explicit Reader(std::unique_ptr<::zip, Closer> archive);
    std::unique_ptr<::zip, Closer> archive_;
};

}  // namespace tarnwick::zip
