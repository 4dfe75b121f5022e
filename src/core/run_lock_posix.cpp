#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/run_lock.hpp"

namespace tarnwick {

struct RunLock::File {
    explicit File(int descriptor) : descriptor(descriptor) {}
    ~File() { ::close(descriptor); }  // closing releases the lock
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    int descriptor;
};

RunLock::RunLock(std::unique_ptr<File> file) : file_(std::move(file)) {}
RunLock::RunLock(RunLock&&) noexcept = default;
RunLock& RunLock::operator=(RunLock&&) noexcept = default;
RunLock::~RunLock() = default;

RunLock run_lock(const std::filesystem::path& directory) {
    std::filesystem::create_directories(directory);
    const std::filesystem::path path = directory / "collector.lock";
    // Close-on-exec: a worker started by the agent must not carry the agent's lock with it.
    const int descriptor = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        throw os_failure(errno, "cannot open " + path_text(path));
    }
    auto file = std::make_unique<RunLock::File>(descriptor);
    // flock locks the open file description, so a second open in this process is refused too.
    while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            throw CheckError(std::string(run_lock_refused));
        }
        if (errno != EINTR) {
            throw os_failure(errno, "cannot lock " + path_text(path));
        }
    }
    return RunLock(std::move(file));
}

}  // namespace tarnwick
