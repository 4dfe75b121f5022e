#include "receiver/password_prompt.hpp"

#include <iostream>

#ifdef _WIN32
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace tarnwick::receiver {
namespace {

// Turns terminal echo off for its lifetime; does nothing when standard input is not a console.
class EchoOff {
public:
#ifdef _WIN32
    EchoOff() : input_(GetStdHandle(STD_INPUT_HANDLE)) {
        active_ = GetConsoleMode(input_, &saved_) != 0 &&
                  SetConsoleMode(input_, saved_ & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
    }
    ~EchoOff() {
        if (active_) {
            SetConsoleMode(input_, saved_);
        }
    }
#else
    EchoOff() {
        if (isatty(STDIN_FILENO) != 0 && tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            quiet.c_lflag |= ECHONL;
            active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~EchoOff() {
        if (active_) {
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
        }
    }
#endif
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
#ifdef _WIN32
    HANDLE input_;
    DWORD saved_ = 0;
#else
    termios saved_{};
#endif
    bool active_ = false;
};

}  // namespace

std::string read_password(std::string_view prompt) {
    std::cerr << prompt << std::flush;
    std::string line;
    {
        const EchoOff quiet;
        std::getline(std::cin, line);
    }
#ifdef _WIN32
    // The console does not echo the line end either while echo is off.
    std::cerr << std::endl;
#endif
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

}  // namespace tarnwick::receiver
