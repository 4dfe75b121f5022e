/*
 * Reads the Windows facts behind the computer identity: MachineGuid from the 64-bit registry view,
 * the user name and the DNS host name, each converted from UTF-16 with narrow. RegistryKey closes
 * the opened key on every return path, including the early nullopt returns.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/identity_platform.hpp"
#include "core/windows_text.hpp"

namespace tarnwick::identity_platform {
namespace {

// Owns at most one registry handle and closes it when destroyed; copying is deleted so one handle
// is never closed twice.
class RegistryKey {
public:
    RegistryKey() = default;
    ~RegistryKey() {
        if (key_ != nullptr) {
            RegCloseKey(key_);
        }
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    HKEY get() const { return key_; }
    HKEY* out() { return &key_; }

private:
    HKEY key_ = nullptr;
};

}  // namespace

std::optional<std::string> installation_id() {
    RegistryKey key;
    // The 64-bit view: a 32-bit build would otherwise read the redirected WOW6432Node key.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.out()) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    // The first query passes no buffer and only learns the value's size in bytes; the second fills
    // a zero-filled buffer one wide character larger, so the text stays terminated even when the
    // stored value lacks its terminator.
    DWORD bytes = 0;
    if (RegGetValueW(key.get(), nullptr, L"MachineGuid", RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::vector<wchar_t> value(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (RegGetValueW(key.get(), nullptr, L"MachineGuid", RRF_RT_REG_SZ, nullptr, value.data(), &bytes) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    return narrow(std::wstring_view(value.data()));
}

bool has_user_sids() {
    return true;
}

std::string login_name() {
    std::vector<wchar_t> name(256 + 1);
    auto length = static_cast<DWORD>(name.size());
    if (!GetUserNameW(name.data(), &length)) {
        throw os_failure(static_cast<int>(GetLastError()), "GetUserNameW");
    }
    return narrow(std::wstring_view(name.data()));
}

std::string node_name() {
    DWORD length = 0;
    // Probe call with no buffer to learn the required length; its result is not checked because it
    // is expected to fail.
    GetComputerNameExW(ComputerNameDnsHostname, nullptr, &length);
    std::vector<wchar_t> name(length + 1, L'\0');
    if (!GetComputerNameExW(ComputerNameDnsHostname, name.data(), &length)) {
        return "";
    }
    return narrow(std::wstring_view(name.data()));
}

}  // namespace tarnwick::identity_platform
