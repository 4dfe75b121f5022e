/*
 * Protects tokens with Windows DPAPI for storage under the current user and reverses it. protect
 * encrypts the token, base64-encodes it and adds dpapi_prefix. unprotect decodes and decrypts
 * prefixed text and returns unprefixed text unchanged. Both forbid any DPAPI prompt and free
 * DPAPI's output buffer with LocalFree through LocalBytes.
 */
#include <dpapi.h>
#include <windows.h>

#include <memory>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/secrets.hpp"

namespace tarnwick {
namespace {

constexpr DWORD ui_forbidden = CRYPTPROTECT_UI_FORBIDDEN;

struct LocalFreeDeleter {
    void operator()(BYTE* bytes) const noexcept { LocalFree(bytes); }
};
using LocalBytes = std::unique_ptr<BYTE, LocalFreeDeleter>;

// MB_ERR_INVALID_CHARS makes the call return 0 on any invalid sequence; an empty string is
// accepted up front because a zero-length call returns 0 as well.
bool valid_utf8(const std::string& bytes) {
    return bytes.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(),
                                                static_cast<int>(bytes.size()), nullptr, 0) > 0;
}

}  // namespace

std::string protect(std::string_view token) {
    // Text that already has the prefix is returned as is, so protecting twice does not wrap it
    // again.
    if (token.starts_with(dpapi_prefix)) {
        return std::string(token);
    }
    DATA_BLOB input{static_cast<DWORD>(token.size()),
                    reinterpret_cast<BYTE*>(const_cast<char*>(token.data()))};
    DATA_BLOB output{};
    // Failure here throws, whereas unprotect reports failure as an empty string.
    if (!CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr, ui_forbidden, &output)) {
        throw CheckError("无法解锁本机登录，请重新登录");
    }
    // Ownership is taken right after success, so the buffer is freed even if base64_encode or the
    // concatenation throws.
    const LocalBytes owned(output.pbData);
    return std::string(dpapi_prefix) +
           base64_encode(std::string_view(reinterpret_cast<const char*>(output.pbData), output.cbData));
}

std::string unprotect(std::string_view saved) {
    if (!saved.starts_with(dpapi_prefix)) {
        return std::string(saved);
    }
    const auto bytes = base64_decode(saved.substr(dpapi_prefix.size()));
    if (!bytes) {
        // Bad base64, a blob DPAPI refuses, or bytes that are not UTF-8 all yield an empty token
        // instead of an exception.
        return "";
    }
    DATA_BLOB input{static_cast<DWORD>(bytes->size()),
                    reinterpret_cast<BYTE*>(const_cast<char*>(bytes->data()))};
    DATA_BLOB output{};
    if (!CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, ui_forbidden, &output)) {
        return "";
    }
    const LocalBytes owned(output.pbData);
    std::string token(reinterpret_cast<const char*>(output.pbData), output.cbData);
    return valid_utf8(token) ? token : "";
}

}  // namespace tarnwick
