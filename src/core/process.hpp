#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace tarnwick {

struct RunResult {
    int exit_code = 0;   // the program's exit status; minus the signal number when a signal ended it
    std::string output;  // standard output, raw bytes
    std::string error;   // standard error, raw bytes
};

// Longest time hidden_run waits by default.
inline constexpr std::chrono::seconds hidden_run_limit{30};
// Bytes kept of each captured stream; the rest is read and dropped so the program never blocks on it.
inline constexpr std::size_t hidden_run_capture_bytes = 1024 * 1024;

// Runs arguments[0] (looked up in PATH) with the other arguments, standard input empty, standard output
// and standard error captured, on Windows without a console window. Waits for it to end.
// Throws Failure "TimeoutError" when it runs longer than limit (the program is killed), and a Failure
// of the operating system when it cannot be started. The calling thread blocks; any thread may call.
RunResult hidden_run(const std::vector<std::string>& arguments,
                     std::chrono::milliseconds limit = hidden_run_limit);

}  // namespace tarnwick
