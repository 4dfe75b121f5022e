/*
 * Runs a program hidden from the user with posix_spawnp. Standard input comes from /dev/null, and
 * output and errors go into two pipes whose read ends are non-blocking. The loop polls both pipes
 * in 50 ms slices and checks the child with a non-blocking waitpid, until the child exits or the
 * deadline passes. Descriptor, SpawnActions and Child own their resources, so every throw closes
 * the pipes and kills and reaps the child. The parent must close its copies of the write ends
 * after the spawn, or the reads would never see end of stream.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include "core/errors.hpp"
#include "core/process.hpp"

// Passed to posix_spawnp so the child gets this process's environment.
extern char** environ;

namespace tarnwick {
namespace {

// Owns one file descriptor; -1 means empty. Moving transfers ownership and leaves the source
// empty, so each descriptor is closed once.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            descriptor_ = std::exchange(other.descriptor_, -1);
        }
        return *this;
    }

    int get() const { return descriptor_; }
    void reset() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
            descriptor_ = -1;
        }
    }

private:
    int descriptor_ = -1;
};

struct Pipe {
    Descriptor read_end;
    Descriptor write_end;
};

// Only the read end is made non-blocking, so drain can stop when nothing is waiting. The write end
// stays blocking for the child.
Pipe make_pipe() {
    std::array<int, 2> ends{};
    if (::pipe(ends.data()) != 0) {
        throw os_failure(errno, "pipe");
    }
    Pipe pipe{Descriptor(ends[0]), Descriptor(ends[1])};
    // Neither end may leak into other children; the spawn's dup2 gives the child its own copy.
    for (const int end : ends) {
        ::fcntl(end, F_SETFD, FD_CLOEXEC);
    }
    ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    return pipe;
}

// Owns a posix_spawn file-actions list and destroys it on every exit path. check turns a non-zero
// result code into a Failure.
class SpawnActions {
public:
    SpawnActions() {
        if (const int error = posix_spawn_file_actions_init(&actions_); error != 0) {
            throw os_failure(error, "posix_spawn_file_actions_init");
        }
    }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    void check(int error) const {
        if (error != 0) {
            throw os_failure(error, "posix_spawn_file_actions");
        }
    }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
};

// Kills and reaps the child unless it was reaped normally, so no path leaves a zombie or a runaway.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    // When the child was not reaped, it is sent SIGKILL and then waited for, blocking.
    ~Child() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // True once the child has ended; status then holds its exit code.
    bool poll_exit(int& exit_code) {
        int status = 0;
        const pid_t result = ::waitpid(pid_, &status, WNOHANG);
        // 0 means the child is still running.
        if (result == 0) {
            return false;
        }
        if (result < 0) {
            throw os_failure(errno, "waitpid");
        }
        reaped_ = true;
        // exit(3) gives 3, and death by SIGKILL (signal 9) gives -9. Any other status gives -1.
        exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
        return true;
    }

private:
    pid_t pid_;
    bool reaped_ = false;
};

// Reads what is available now; returns false at end of stream.
bool drain(int descriptor, std::string& into) {
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer.data(), buffer.size());
        if (count > 0) {
            // room is the cap minus what is already kept, and never goes below zero. With
            // 1,048,000 bytes kept and 65,536 read, only 576 are appended. The rest is read anyway
            // so the pipe empties.
            const auto room = hidden_run_capture_bytes - std::min(into.size(), hidden_run_capture_bytes);
            into.append(buffer.data(), std::min(static_cast<std::size_t>(count), room));
            continue;
        }
        // A read of 0 means every write end is closed.
        if (count == 0) {
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        // Nothing is waiting now, but the stream is still open.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return true;
        }
        throw os_failure(errno, "read");
    }
}

}  // namespace

RunResult hidden_run(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
    if (arguments.empty()) {
        throw Failure("OSError", "hidden_run needs a program");
    }
    Pipe output = make_pipe();
    Pipe error = make_pipe();
    SpawnActions actions;
    // In the child, descriptor 0 is opened on /dev/null.
    actions.check(posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0));
    // dup2 gives the child descriptors 1 and 2 without close-on-exec. The original pipe
    // descriptors close at exec.
    actions.check(posix_spawn_file_actions_adddup2(actions.get(), output.write_end.get(), 1));
    actions.check(posix_spawn_file_actions_adddup2(actions.get(), error.write_end.get(), 2));

    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        // The strings stay owned by arguments for the whole call; the const_cast only fits the
        // argv signature.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The "p" form searches PATH for arguments[0].
    if (const int failed = posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ);
        failed != 0) {
        throw os_failure(failed, "cannot start " + arguments[0]);
    }
    // Ownership starts right after the spawn, so any later throw kills and reaps the child.
    Child child(pid);
    // With the parent's write ends closed, end of stream arrives once the child's side closes.
    output.write_end.reset();
    error.write_end.reset();

    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool output_open = true;
    bool error_open = true;
    for (;;) {
        // Short slices: a grandchild may keep a pipe open after the program itself has ended.
        std::array<pollfd, 2> watched = {pollfd{output_open ? output.read_end.get() : -1, POLLIN, 0},
                                         pollfd{error_open ? error.read_end.get() : -1, POLLIN, 0}};
        if (output_open || error_open) {
            ::poll(watched.data(), watched.size(), 50);
            if (output_open) {
                output_open = drain(output.read_end.get(), result.output);
            }
            if (error_open) {
                error_open = drain(error.read_end.get(), result.error);
            }
        } else {
            // With both pipes closed, the loop only waits for the exit, checking every 10 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // After the exit, one last drain collects what was written before it. A pipe still held
        // open by a grandchild is not waited for.
        if (child.poll_exit(result.exit_code)) {
            if (output_open) {
                drain(output.read_end.get(), result.output);
            }
            if (error_open) {
                drain(error.read_end.get(), result.error);
            }
            return result;
        }
        // Throwing here lets Child's destructor kill and reap the program. The limit is checked
        // once per pass, so the wait can run up to a slice longer than the limit.
        if (std::chrono::steady_clock::now() >= deadline) {
            throw Failure("TimeoutError", arguments[0] + " ran longer than " + std::to_string(limit.count()) +
                                              " ms and was stopped");
        }
    }
}

}  // namespace tarnwick
