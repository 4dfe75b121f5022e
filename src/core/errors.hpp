#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace tarnwick {

// The system's own check failed; the message is shown to people unchanged.
// JSON parse errors are reported the same way, with the reader's message.
class CheckError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The server answered with a status outside 200-299 (refused redirects included).
class HttpError : public std::runtime_error {
public:
    explicit HttpError(int status);
    int status() const noexcept { return status_; }

private:
    int status_;
};

// The connection could not be made or the request could not be sent.
class ConnectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Any other failure, named by a stable kind ("PermissionError", "FileNotFoundError", "OSError",
// "TimeoutError", "DatabaseError", "UnexpectedContent", ...). The message is for diagnostics only.
class Failure : public std::runtime_error {
public:
    Failure(std::string kind, const std::string& message);
    const std::string& kind() const noexcept { return kind_; }

private:
    std::string kind_;
};

// A Failure of the operating system, its kind chosen from the error number.
Failure os_failure(int error_number, const std::string& what);

// The short name of a failure's kind: a Failure's kind, the kind of an operating-system error,
// "ValueError" for the system's own checks, "UnexpectedContent" for anything else.
std::string error_kind(const std::exception& failure);

// The one mapping from a failure to the text that participants and administrators see.
std::string error_label(const std::exception& failure);
std::string error_label(const std::exception_ptr& failure);

}  // namespace tarnwick
