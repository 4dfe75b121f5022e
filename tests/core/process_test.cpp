/*
 * Tests hidden_run on POSIX systems. It runs a program with its arguments and returns the exit
 * code and both output streams as raw bytes. It stops at a time limit with a TimeoutError and
 * keeps at most hidden_run_capture_bytes of output. It returns once the child exits, even if a
 * grandchild still holds the pipe.
 */
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/process.hpp"

namespace tarnwick {
namespace {

#if !defined(_WIN32)

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(HiddenRun, CapturesBothStreamsAndTheExitCode) {
    // The script reads a line from standard input before exiting, so the test only finishes if
    // that input gives end of file at once.
    const RunResult result = hidden_run({"sh", "-c", "printf 'out \\377'; printf err >&2; read x; exit 3"});
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.output, "out \xff");
    EXPECT_EQ(result.error, "err");
}

TEST(HiddenRun, StopsAProgramThatRunsTooLong) {
    const auto start = steady_clock::now();
    try {
        hidden_run({"sleep", "10"}, milliseconds(300));
        FAIL() << "no time-out";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.kind(), "TimeoutError");
    }
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(HiddenRun, DoesNotWaitForAGrandchildThatKeepsThePipe) {
    const auto start = steady_clock::now();
    const RunResult result = hidden_run({"sh", "-c", "sleep 4 & echo started"}, milliseconds(5000));
    EXPECT_EQ(result.output, "started\n");
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(HiddenRun, KeepsABoundedPartOfLargeOutput) {
    const RunResult result = hidden_run({"head", "-c", "3000000", "/dev/zero"});
    EXPECT_EQ(result.exit_code, 0);
    // Three million bytes exceed the cap, so exactly hidden_run_capture_bytes are kept and the run
    // still ends normally.
    EXPECT_EQ(result.output.size(), hidden_run_capture_bytes);
}

TEST(HiddenRun, FailsForAProgramThatCannotStart) {
    try {
        hidden_run({"tarnwick-no-such-program"});
        FAIL() << "started a missing program";
    } catch (const Failure& failure) {
        EXPECT_NE(failure.kind(), "TimeoutError");
    }
}

#endif

}  // namespace
}  // namespace tarnwick
