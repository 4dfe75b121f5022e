/*
 * Writes files so that a reader sees either the old content or the complete new content, and reads
 * whole files under a size cap. Both writers take one path: temporary_beside picks a random name
 * in the target's folder, and write_new_file creates that file exclusively, writes it, flushes it
 * and syncs it. A TemporaryFile removes that name when the call ends. atomic_write then renames
 * the file over the target, while create_file_exclusively adds a second name that never replaces
 * an existing file.
 */
#include "core/files.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"

namespace tarnwick {
namespace {

// A new file that only the current user can read, as a private temporary file should be.
File create_new_file(const std::filesystem::path& path) {
#if defined(_WIN32)
    return open_file(path, "wbx");
#else
    // O_EXCL makes creation fail when the name already exists, mode 0600 keeps other users from
    // reading the file, and O_CLOEXEC keeps it out of child processes.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        return nullptr;
    }
    File file(fdopen(descriptor, "wb"));
    // When fdopen fails, no stream owns the descriptor, so it is closed here.
    if (!file) {
        ::close(descriptor);
    }
    return file;
#endif
}

void force_to_disk(std::FILE* file) {
#if defined(_WIN32)
    const int result = _commit(_fileno(file));
#else
    const int result = fsync(fileno(file));
#endif
    if (result != 0) {
        throw os_failure(errno, "fsync");
    }
}

// Deletes the temporary file unless it was renamed away.
class TemporaryFile {
public:
    explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        // After a successful rename the name is gone and the removal quietly fails. After link
        // both names exist, and only the temporary one is removed.
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A fresh name beside path, in a folder that exists.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
    const std::filesystem::path folder = path.parent_path();
    if (!folder.empty()) {
        std::filesystem::create_directories(folder);
    }
    // Staying in the target's folder keeps the later rename or link on one file system. Eight
    // random bytes give sixteen hex digits, as in "a.json.<16 digits>.tmp".
    return folder / path_from_text(path_text(path.filename()) + "." + random_hex(8) + ".tmp");
}

// The text in a new private file, on disk before the caller gives it its final name.
void write_new_file(const std::filesystem::path& path, std::string_view text) {
    const File file = create_new_file(path);
    if (!file) {
        throw os_failure(errno, "cannot create " + path_text(path));
    }
    // Empty text skips the write and leaves an empty file.
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file.get()) != text.size()) {
        throw os_failure(errno, "cannot write " + path_text(path));
    }
    if (std::fflush(file.get()) != 0) {
        throw os_failure(errno, "cannot write " + path_text(path));
    }
    // The flush hands the stream's buffer to the system, then the sync puts it on disk. The name
    // published afterwards therefore never points at unwritten data.
    force_to_disk(file.get());
}

}  // namespace

File open_file(const std::filesystem::path& path, const char* mode) {
#if defined(_WIN32)
    const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
    return File(_wfopen(path.c_str(), wide_mode.c_str()));
#else
    return File(std::fopen(path.c_str(), mode));
#endif
}

void atomic_write(const std::filesystem::path& path, std::string_view text) {
    const TemporaryFile temporary(temporary_beside(path));
    write_new_file(temporary.path(), text);
    // rename replaces an existing target. If anything before it throws, the target is untouched
    // and the temporary file is removed.
    std::filesystem::rename(temporary.path(), path);
}

bool create_file_exclusively(const std::filesystem::path& path, std::string_view text) {
    const TemporaryFile temporary(temporary_beside(path));
    write_new_file(temporary.path(), text);
    // Both calls fail instead of replacing an existing file, and publish the complete file in one step.
#if defined(_WIN32)
    if (MoveFileExW(temporary.path().c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH) != 0) {
        return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
        return false;
    }
    throw os_failure(static_cast<int>(error), "cannot create " + path_text(path));
#else
    // link fails with EEXIST when the name is taken. On success the destructor drops the temporary
    // name, leaving only the target.
    if (::link(temporary.path().c_str(), path.c_str()) == 0) {
        return true;
    }
    if (errno == EEXIST) {
        return false;
    }
    throw os_failure(errno, "cannot create " + path_text(path));
#endif
}

std::string read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    const File file = open_file(path, "rb");
    if (!file) {
        throw os_failure(errno, "cannot open " + path_text(path));
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        const std::size_t count = std::fread(buffer, 1, sizeof buffer, file.get());
        // The check comes before the append, so content never passes max_bytes. With a cap of 100,
        // a 150-byte file throws on its first read, while a file of exactly 100 bytes passes.
        if (content.size() + count > max_bytes) {
            throw CheckError("文件过大：" + path_text(path));
        }
        content.append(buffer, count);
        // A short read means end of file or an error. A file whose size is a multiple of the
        // buffer needs one more read, which returns zero.
        if (count < sizeof buffer) {
            if (std::ferror(file.get()) != 0) {
                throw os_failure(errno, "cannot read " + path_text(path));
            }
            return content;
        }
    }
}

}  // namespace tarnwick
