/*
 * Starts the receiver executable as a child process whose standard output is a pipe back to this
 * process. The constructor blocks until the child's first output line, which must contain a colon,
 * and keeps the text after the last colon as the port. url builds addresses on that port,
 * memory_kb reads the child's /proc status file, and the destructor stops and reaps the child.
 * Copying is deleted so that only one object signals and waits on the child.
 */
#pragma once

// The stand-alone receiver started as its own process (tarnwick-receiver run), so that its memory and
// threads stay apart from the load generator's.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

class ReceiverProcess {
public:
    // Starts the receiver on a free port of 127.0.0.1 and waits for its "listening" line.
    explicit ReceiverProcess(const std::string& directory) {
        int ends[2];
        if (pipe(ends) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the pipe's write end, and the child's copy of the
        // read end is closed.
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, ends[0]);
        std::vector<std::string> arguments = {TARNWICK_RECEIVER, "run",    "--data-dir",
                                              directory,         "--port", "0"};
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&pid_, TARNWICK_RECEIVER, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its own write end so that read returns end-of-file if the child exits
        // before writing a newline.
        close(ends[1]);
        std::string line;
        char c = 0;
        // The read goes one byte at a time and stops at the first newline, so nothing past the
        // first line is consumed here.
        while (spawned == 0 && read(ends[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        close(ends[0]);
        if (spawned != 0 || line.rfind(':') == std::string::npos) {
            throw std::runtime_error("the receiver did not start: " + line);
        }
        // A first line ending in ":41873" gives the port "41873".
        port_ = line.substr(line.rfind(':') + 1);
    }
    // waitpid blocks until the child has exited, so the port and the data folder are released once
    // the destructor returns.
    ~ReceiverProcess() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    ReceiverProcess(const ReceiverProcess&) = delete;
    ReceiverProcess& operator=(const ReceiverProcess&) = delete;

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }

    // A field of /proc/<pid>/status in kB (VmRSS, VmHWM).
    double memory_kb(const std::string& field) const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with(field + ":")) {
                // std::stod skips the spaces after the colon and stops at " kB", so "VmRSS:
                // 12345 kB" gives 12345. When no line matches, for example because the process has
                // gone, the result is 0.
                return std::stod(line.substr(field.size() + 1));
            }
        }
        return 0;
    }

private:
    pid_t pid_ = 0;
    std::string port_;
};
