/*
 * Writes ZIP archives to memory or to a file and reads members back, using libzip. Both writers
 * pass an open archive to fill_and_close, which adds each member from its in-memory content, sets
 * store or deflate, and closes it. Failures discard the archive and throw Failure tagged
 * "BadZipFile". archive_to_file writes to a random temporary name beside the target and renames it
 * into place. Reader owns an archive opened read-only with consistency checks: entries lists each
 * member's index, name, sizes and encryption flag, and read extracts one entry within a byte
 * limit.
 */
#include "core/zip.hpp"

#include <zip.h>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"

namespace tarnwick::zip {
namespace {

[[noreturn]] void fail(const std::string& what, zip_error_t* error) {
    throw Failure("BadZipFile", what + ": " + zip_error_strerror(error));
}

struct SourceFreer {
    void operator()(zip_source_t* source) const noexcept { zip_source_free(source); }
};
using Source = std::unique_ptr<zip_source_t, SourceFreer>;

struct FileCloser {
    void operator()(zip_file_t* file) const noexcept { zip_fclose(file); }
};

// Keeps the zip_error_t cleaned up on every path.
struct Error {
    Error() { zip_error_init(&value); }
    ~Error() { zip_error_fini(&value); }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    zip_error_t value{};
};

// Adds the members to an open archive and closes it; discards the archive on failure.
void fill_and_close(::zip* archive, const std::vector<Member>& members, Compression compression) {
    const zip_int32_t method = compression == Compression::store ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
    for (const auto& member : members) {
        // With freep 0 the source points at member.content without owning it; the data is read at
        // zip_close, which runs before this function returns.
        zip_source_t* content = zip_source_buffer(archive, member.content.data(), member.content.size(), 0);
        if (content == nullptr) {
            zip_discard(archive);
            throw Failure("BadZipFile", "cannot add " + member.name);
        }
        const zip_int64_t index = zip_file_add(archive, member.name.c_str(), content, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // A failed zip_file_add leaves the source with the caller, so it is freed here; after
            // success the archive owns it.
            zip_source_free(content);
            zip_discard(archive);
            throw Failure("BadZipFile", "cannot add " + member.name);
        }
        if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), method, 0) != 0) {
            zip_discard(archive);
            throw Failure("BadZipFile", "cannot set the compression of " + member.name);
        }
    }
    // zip_close is where the archive is actually written, so write errors surface here.
    if (zip_close(archive) != 0) {
        // The message is copied before zip_discard frees the archive it belongs to.
        const std::string message = zip_strerror(archive);
        zip_discard(archive);
        throw Failure("BadZipFile", "cannot write archive: " + message);
    }
}

}  // namespace

std::string archive_in_memory(const std::vector<Member>& members, Compression compression) {
    Error error;
    // An empty, growable in-memory source that receives the archive bytes.
    Source buffer(zip_source_buffer_create(nullptr, 0, 0, &error.value));
    if (!buffer) {
        fail("cannot create archive buffer", &error.value);
    }
    zip_source_keep(buffer.get());  // the archive takes one reference, we keep ours to read the result
    ::zip* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error.value);
    if (archive == nullptr) {
        // Drops the reference that the failed open did not take over; Source drops the other one.
        zip_source_free(buffer.get());
        fail("cannot create archive", &error.value);
    }
    fill_and_close(archive, members, compression);
    zip_stat_t stat;
    zip_stat_init(&stat);
    // After the close the buffer holds the finished archive; stat gives its size and open makes it
    // readable from the start.
    if (zip_source_stat(buffer.get(), &stat) != 0 || zip_source_open(buffer.get()) != 0) {
        throw Failure("BadZipFile", "cannot read the written archive");
    }
    std::string bytes(stat.size, '\0');
    const zip_int64_t read = zip_source_read(buffer.get(), bytes.data(), bytes.size());
    zip_source_close(buffer.get());
    if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) {
        throw Failure("BadZipFile", "cannot read the written archive");
    }
    return bytes;
}

void archive_to_file(const std::filesystem::path& path, const std::vector<Member>& members,
                     Compression compression) {
    // The temporary sits in the target's directory, e.g. "out.zip" becomes "out.<8 hex>.zip.tmp",
    // so the final rename stays in one directory.
    const std::filesystem::path temporary =
        path.parent_path() / path_from_text(path_text(path.stem()) + "." + random_hex(8) + ".zip.tmp");
    // Removes the temporary file unless it was renamed into place.
    struct Remover {
        const std::filesystem::path& path;
        ~Remover() {
            std::error_code ignored;
            // After a successful rename nothing is found at the path; the error_code overload
            // keeps the destructor from throwing.
            std::filesystem::remove(path, ignored);
        }
    } remover{temporary};
    if (!path.parent_path().empty()) {
        std::filesystem::create_directories(path.parent_path());
    }
    int code = 0;
    ::zip* archive = zip_open(path_text(temporary).c_str(), ZIP_CREATE | ZIP_EXCL, &code);
    if (archive == nullptr) {
        Error error;
        // Turns the integer code from zip_open into a zip_error_t so fail can format it.
        zip_error_set(&error.value, code, errno);
        fail("cannot create " + path_text(temporary), &error.value);
    }
    fill_and_close(archive, members, compression);
    std::filesystem::rename(temporary, path);
}

void Reader::Closer::operator()(::zip* archive) const noexcept {
    // Discards rather than closes: nothing is written back.
    zip_discard(archive);
}

Reader::Reader(std::unique_ptr<::zip, Closer> archive) : archive_(std::move(archive)) {}

Reader Reader::from_memory(std::string_view bytes) {
    Error error;
    // The source refers to bytes without copying them, so bytes must outlive the Reader.
    Source source(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error.value));
    if (!source) {
        fail("cannot read archive", &error.value);
    }
    ::zip* archive = zip_open_from_source(source.get(), ZIP_RDONLY | ZIP_CHECKCONS, &error.value);
    if (archive == nullptr) {
        fail("not a usable ZIP archive", &error.value);
    }
    // Released only after a successful open; on failure, Source frees it.
    source.release();  // now owned by the archive
    return Reader(std::unique_ptr<::zip, Closer>(archive));
}

Reader Reader::from_file(const std::filesystem::path& path) {
    int code = 0;
    ::zip* archive = zip_open(path_text(path).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (archive == nullptr) {
        Error error;
        zip_error_set(&error.value, code, errno);
        fail("not a usable ZIP archive", &error.value);
    }
    return Reader(std::unique_ptr<::zip, Closer>(archive));
}

std::vector<Entry> Reader::entries() const {
    std::vector<Entry> result;
    const zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(i), 0, &stat) != 0) {
            throw Failure("BadZipFile", zip_strerror(archive_.get()));
        }
        // A missing name becomes "". encrypted is set only when the encryption field is valid and
        // names a method.
        result.push_back(Entry{
            static_cast<std::uint64_t>(i), stat.name != nullptr ? stat.name : "", stat.size, stat.comp_size,
            (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE});
    }
    return result;
}

std::string Reader::read(const Entry& entry, std::uint64_t max_bytes,
                         const std::string& too_large_message) const {
    // The declared size is checked before any data is read. Over-limit sizes raise CheckError with
    // the caller's message; broken archives raise Failure.
    if (entry.size > max_bytes) {
        throw CheckError(too_large_message);
    }
    if (entry.encrypted) {
        throw Failure("BadZipFile", entry.name + " is encrypted");
    }
    const std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive_.get(), entry.index, 0));
    if (!file) {
        throw Failure("BadZipFile", zip_strerror(archive_.get()));
    }
    std::string content;
    // Reserves the declared size, which is already known to be at most max_bytes.
    content.reserve(static_cast<std::size_t>(entry.size));
    char buffer[65536];
    for (;;) {
        const zip_int64_t count = zip_fread(file.get(), buffer, sizeof buffer);
        if (count < 0) {
            throw Failure("BadZipFile", zip_file_strerror(file.get()));
        }
        if (count == 0) {
            // The library checks the checksum but not the length, and the declared length is what
            // callers judged the member by.
            if (content.size() != entry.size) {
                throw Failure("BadZipFile", entry.name + " holds " + std::to_string(content.size()) +
                                                " bytes but declares " + std::to_string(entry.size));
            }
            return content;
        }
        // Checks the limit again as data arrives, so a member larger than declared stops at
        // max_bytes. With max 100 and declared 50, a stream of 120 bytes throws here.
        if (content.size() + static_cast<std::uint64_t>(count) > max_bytes) {
            throw CheckError(too_large_message);
        }
        content.append(buffer, static_cast<std::size_t>(count));
    }
}

}  // namespace tarnwick::zip
