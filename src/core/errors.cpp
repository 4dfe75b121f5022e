/*
 * Maps exceptions to stable kind names and to the text people see. error_kind tests the system's
 * own check first, then a named Failure, then operating-system errors by error number, then
 * allocation failure. error_label puts HTTP and connection cases ahead of these and adds a fixed
 * hint after the kind. os_failure builds a Failure whose kind comes from the same error-number
 * table.
 */
#include "core/errors.hpp"

#include <cerrno>
#include <filesystem>
#include <new>
#include <system_error>

namespace tarnwick {
namespace {

// Unlisted numbers fall back to "OSError", and EACCES and EPERM share one kind.
const char* kind_of_errno(int error_number) {
    switch (error_number) {
        case EACCES:
        case EPERM:
            return "PermissionError";
        case ENOENT:
            return "FileNotFoundError";
        case EEXIST:
            return "FileExistsError";
        case ENOTDIR:
            return "NotADirectoryError";
        case EISDIR:
            return "IsADirectoryError";
        case ETIMEDOUT:
            return "TimeoutError";
        default:
            return "OSError";
    }
}

}  // namespace

std::string error_kind(const std::exception& failure) {
    if (dynamic_cast<const CheckError*>(&failure) != nullptr) {
        return "ValueError";
    }
    if (const auto* known = dynamic_cast<const Failure*>(&failure)) {
        return known->kind();
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&failure)) {
        // filesystem_error is a system_error too
        const auto& code = system->code();
        // Only these two categories carry error numbers the table knows, so any other category is
        // "OSError" whatever its value.
        if (code.category() == std::generic_category() || code.category() == std::system_category()) {
            return kind_of_errno(code.value());
        }
        return "OSError";
    }
    if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr) {
        return "MemoryError";
    }
    // HttpError and ConnectionError match none of the tests above, so error_kind names them
    // "UnexpectedContent" too.
    return "UnexpectedContent";
}

HttpError::HttpError(int status) : std::runtime_error("HTTP " + std::to_string(status)), status_(status) {}

Failure::Failure(std::string kind, const std::string& message)
    : std::runtime_error(message), kind_(std::move(kind)) {}

Failure os_failure(int error_number, const std::string& what) {
    // The message joins what with the system's text for the number. For example, ENOENT with
    // "cannot open x" gives kind "FileNotFoundError" and "cannot open x: " followed by that text.
    return Failure(kind_of_errno(error_number), what + ": " + std::generic_category().message(error_number));
}

std::string error_label(const std::exception& failure) {
    // An HTTP error is also a connection-level failure, so it is tested first.
    if (const auto* http = dynamic_cast<const HttpError*>(&failure)) {
        // This is tested before ConnectionError so the status number reaches the label.
        return "服务器返回 HTTP " + std::to_string(http->status());
    }
    if (dynamic_cast<const ConnectionError*>(&failure) != nullptr) {
        return "无法连接服务器，数据已留在本地，下一次运行重试";
    }
    if (dynamic_cast<const CheckError*>(&failure) != nullptr) {
        return failure.what();
    }
    return error_kind(failure) + "：请检查目录权限、网络或磁盘空间";
}

// Anything thrown that is not a std::exception gets the fixed UnknownError label.
std::string error_label(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& known) {
        return error_label(known);
    } catch (...) {
        return "UnknownError：请检查目录权限、网络或磁盘空间";
    }
}

}  // namespace tarnwick
