/*
 * Runs a program on Windows without a console window. The inheritable pipe write ends serve as its
 * output and errors, and NUL serves as its input. Each argument is quoted into one command line.
 * Two Reader threads drain the pipes while the calling thread waits on the process handle for up
 * to the limit, terminating the process on timeout. Handle and Reader close handles, cancel reads
 * and join threads on every path, throws included.
 */
#include <windows.h>

#include <array>
#include <future>
#include <string>
#include <thread>

#include "core/errors.hpp"
#include "core/process.hpp"
#include "core/windows_text.hpp"

namespace tarnwick {
namespace {

// Treats both null and INVALID_HANDLE_VALUE as empty, since CreateFileW reports failure with the
// latter. out() lets CreatePipe write straight into the owned handle.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const { return handle_; }
    HANDLE* out() { return &handle_; }
    void reset() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};

// Quotes one argument so that the C runtime's command-line splitting gives it back unchanged.
std::wstring quote(const std::wstring& argument) {
    // A non-empty argument without blanks or quotes is passed as it is. An empty one becomes "" so
    // it still counts as an argument.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring out = L"\"";
    for (auto it = argument.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != argument.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == argument.end()) {
            // Backslashes before the closing quote are doubled: `a b\` becomes `"a b\\"`.
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            // Backslashes before a quote are doubled, and one more escapes the quote: `say "hi"`
            // becomes `"say \"hi\""`.
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            // Backslashes elsewhere stay literal: `C:\x y` becomes `"C:\x y"`.
            out.append(backslashes, L'\\');
        }
        out.push_back(*it);
    }
    out.push_back(L'"');
    return out;
}

void read_all(HANDLE pipe, std::string& into) {
    std::array<char, 65536> buffer{};
    DWORD count = 0;
    // ReadFile blocks until data arrives. The loop ends when the read fails, as it does once every
    // write end is closed or the read is cancelled.
    while (ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr) && count > 0) {
        // No std::min here: <windows.h> defines a min macro.
        const std::size_t room =
            into.size() < hidden_run_capture_bytes ? hidden_run_capture_bytes - into.size() : 0;
        into.append(buffer.data(), count < room ? static_cast<std::size_t>(count) : room);
    }
}

// Reads one pipe on its own thread; a grandchild that keeps the pipe open cannot hold the caller.
class Reader {
public:
    // packaged_task supplies a future that finish can wait on with a time limit. Only this thread
    // writes into until it is joined.
    Reader(HANDLE pipe, std::string& into) : pipe_(pipe) {
        std::packaged_task<void()> task([pipe, &into] { read_all(pipe, into); });
        done_ = task.get_future();
        thread_ = std::thread(std::move(task));
    }
    // A grace of zero cancels any pending read and joins at once. Threads are therefore never left
    // joinable when hidden_run throws.
    ~Reader() { finish(std::chrono::milliseconds(0)); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    void finish(std::chrono::milliseconds grace) {
        if (!thread_.joinable()) {
            return;
        }
        // CancelIoEx makes the blocked ReadFile fail, so read_all returns and the join below can
        // finish.
        if (done_.wait_for(grace) != std::future_status::ready) {
            CancelIoEx(pipe_, nullptr);
        }
        thread_.join();
    }

private:
    HANDLE pipe_;
    std::future<void> done_;
    std::thread thread_;
};

}  // namespace

RunResult hidden_run(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
    if (arguments.empty()) {
        throw Failure("OSError", "hidden_run needs a program");
    }
    // These attributes make the pipes and the NUL handle inheritable.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle output_read, output_write, error_read, error_write;
    if (!CreatePipe(output_read.out(), output_write.out(), &inherit, 0) ||
        !CreatePipe(error_read.out(), error_write.out(), &inherit, 0)) {
        throw os_failure(static_cast<int>(GetLastError()), "CreatePipe");
    }
    // Read ends stay with this process only; a child holding them would keep the pipes open.
    SetHandleInformation(output_read.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(error_read.get(), HANDLE_FLAG_INHERIT, 0);
    Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));

    // The command line is the quoted arguments joined by single spaces.
    std::wstring command_line;
    for (const auto& argument : arguments) {
        if (!command_line.empty()) {
            command_line += L' ';
        }
        command_line += quote(widen(argument));
    }
    STARTUPINFOW startup{};
    startup.cb = static_cast<DWORD>(sizeof startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.get();
    startup.hStdOutput = output_write.get();
    startup.hStdError = error_write.get();
    PROCESS_INFORMATION started{};
    // command_line is a non-const wstring because CreateProcessW may write into the buffer. With
    // no application name, the first token names the program.
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &started)) {
        throw os_failure(static_cast<int>(GetLastError()), "cannot start " + arguments[0]);
    }
    const Handle process(started.hProcess);
    const Handle thread(started.hThread);
    // Closing this process's write ends lets each reader see the pipe break when the child's
    // copies close.
    output_write.reset();
    error_write.reset();
    input.reset();

    RunResult result;
    Reader output_reader(output_read.get(), result.output);
    Reader error_reader(error_read.get(), result.error);
    // Anything but the signalled state, timeout or failure alike, terminates the process with code
    // 1 and waits for it to end. It then throws, and the readers' destructors cancel and join.
    if (WaitForSingleObject(process.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), INFINITE);
        throw Failure("TimeoutError", arguments[0] + " ran longer than " + std::to_string(limit.count()) +
                                          " ms and was stopped");
    }
    DWORD exit_code = 0;
    GetExitCodeProcess(process.get(), &exit_code);
    result.exit_code = static_cast<int>(exit_code);
    // Each reader gets up to 1000 ms after the exit. A pipe still held by a grandchild is then
    // cancelled, and result is read only after both joins.
    output_reader.finish(std::chrono::milliseconds(1000));
    error_reader.finish(std::chrono::milliseconds(1000));
    return result;
}

}  // namespace tarnwick
