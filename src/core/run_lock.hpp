#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace tarnwick {

// The refusal of a lock that is already held. The agent recognises it by its first words, so the text
// never changes.
inline constexpr std::string_view run_lock_refused = "另一次采集正在运行，请稍后再试";

// An exclusive lock on "collector.lock" in a folder, held until the guard is destroyed. The lock belongs
// to the open file, so a second guard on the same folder is refused in this process as in any other. The
// lock file stays in place after release; child processes do not inherit the lock.
class RunLock {
public:
    RunLock(RunLock&&) noexcept;
    RunLock& operator=(RunLock&&) noexcept;
    ~RunLock();

private:
    struct File;
    explicit RunLock(std::unique_ptr<File> file);
    friend RunLock run_lock(const std::filesystem::path& directory);

    std::unique_ptr<File> file_;
};

// Creates the folder with its missing parents and takes its lock without waiting. Throws
// CheckError(run_lock_refused) when the lock is held, Failure when the folder or file cannot be made.
[[nodiscard]] RunLock run_lock(const std::filesystem::path& directory);

}  // namespace tarnwick
