// The run lock against real lock files, within one process and across processes.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "core/errors.hpp"
#include "core/run_lock.hpp"
#include "temporary_folder.hpp"

extern char** environ;

namespace tarnwick {
namespace {

// What a fresh attempt on the folder gives: "" when it got the lock, else the refusal text.
std::string attempt(const std::filesystem::path& directory) {
    try {
        const RunLock lock = run_lock(directory);
        return "";
    } catch (const CheckError& refused) {
        return refused.what();
    }
}

// Runs attempt() in a forked child, which reports through its exit status: 0 locked, 1 refused with
// the exact text, 2 anything else.
int attempt_in_child(const std::filesystem::path& directory) {
    const pid_t child = fork();
    if (child == 0) {
        int code = 2;
        try {
            const std::string outcome = attempt(directory);
            code = outcome.empty() ? 0 : outcome == run_lock_refused ? 1 : 2;
        } catch (...) {
        }
        _exit(code);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RunLock, RefusesEverySecondHolderAtOnceUntilReleased) {
    const TemporaryFolder folder;
    const auto directory = folder.path() / "data" / "not yet there";
    {
        const RunLock held = run_lock(directory);
        EXPECT_TRUE(std::filesystem::exists(directory / "collector.lock"));
        EXPECT_EQ(attempt(directory), "另一次采集正在运行，请稍后再试");
        EXPECT_EQ(attempt_in_child(directory), 1);
    }
    EXPECT_EQ(attempt(directory), "");
    EXPECT_EQ(attempt_in_child(directory), 0);
    EXPECT_TRUE(std::filesystem::exists(directory / "collector.lock"));
}

TEST(RunLock, AnotherProcessHoldingItKeepsThisOneOut) {
    const TemporaryFolder folder;
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        const RunLock held = run_lock(folder.path());
        char byte = 1;
        (void)!write(ready[1], &byte, 1);
        (void)!read(release[0], &byte, 1);
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(attempt(folder.path()), run_lock_refused);
    ASSERT_EQ(write(release[1], &byte, 1), 1);
    int status = 0;
    waitpid(holder, &status, 0);
    EXPECT_EQ(attempt(folder.path()), "");
    for (const int end : {ready[0], ready[1], release[0], release[1]}) {
        close(end);
    }
}

TEST(RunLock, MovingTheGuardKeepsTheLockAndProgramsStartedMeanwhileDoNotInheritIt) {
    const TemporaryFolder folder;
    pid_t sleeper = 0;
    {
        RunLock first = run_lock(folder.path());
        const RunLock moved = std::move(first);
        EXPECT_EQ(attempt(folder.path()), run_lock_refused);

        // A program started while the lock is held (as the agent starts workers) must not keep it.
        const char* arguments[] = {"sleep", "30", nullptr};
        ASSERT_EQ(posix_spawnp(&sleeper, "sleep", nullptr, nullptr, const_cast<char**>(arguments), environ),
                  0);
    }
    EXPECT_EQ(attempt(folder.path()), "");
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
}

}  // namespace
}  // namespace tarnwick
