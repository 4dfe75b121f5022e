// macOS keeps the token in the login keychain; config.json holds "keychain:" and the item's account name.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <memory>
#include <type_traits>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/secrets.hpp"

namespace tarnwick {
namespace {

// The saved form is this prefix followed by the account name of the keychain item.
constexpr std::string_view reference_prefix = "keychain:";
// Every item shares this service, so an account name alone tells items apart.
constexpr std::string_view service_name = "Tarnwick upload token";

// CFRelease must not be given null, so a null object is skipped.
struct CFReleaser {
    void operator()(CFTypeRef object) const noexcept {
        if (object != nullptr) {
            CFRelease(object);
        }
    }
};
// Takes a Ref type, which is a pointer, and owns its pointee, releasing it when the wrapper goes.
template <typename T>
using CFOwned = std::unique_ptr<std::remove_pointer_t<T>, CFReleaser>;

CFOwned<CFStringRef> cf_string(std::string_view text) {
    return CFOwned<CFStringRef>(CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                                        static_cast<CFIndex>(text.size()),
                                                        kCFStringEncodingUTF8, false));
}

// The dictionary's CFType callbacks retain the values set in it. service and account_name can
// therefore be released at the end of the scope while query keeps them.
CFOwned<CFMutableDictionaryRef> item_query(std::string_view account) {
    CFOwned<CFMutableDictionaryRef> query(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    const auto service = cf_string(service_name);
    const auto account_name = cf_string(account);
    CFDictionarySetValue(query.get(), kSecClass, kSecClassGenericPassword);
    CFDictionarySetValue(query.get(), kSecAttrService, service.get());
    CFDictionarySetValue(query.get(), kSecAttrAccount, account_name.get());
    return query;
}

}  // namespace

std::string protect(std::string_view token) {
    if (token.starts_with(dpapi_prefix) || token.starts_with(reference_prefix)) {
        return std::string(token);
    }
    // The account is the first 32 hex digits of SHA-256 over a fixed label and the token, so the
    // same token always maps to the same item.
    const std::string account = sha256_hex("tarnwick-secret/v1\n" + std::string(token)).substr(0, 32);
    const auto query = item_query(account);
    // Removes any item already under this account so the add does not meet a duplicate. A missing
    // item is not an error here.
    SecItemDelete(query.get());
    const CFOwned<CFDataRef> data(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(token.data()),
                                               static_cast<CFIndex>(token.size())));
    // The same query, now with the token's bytes added, serves as the attributes of the new item.
    CFDictionarySetValue(query.get(), kSecValueData, data.get());
    if (SecItemAdd(query.get(), nullptr) != errSecSuccess) {
        throw CheckError("无法解锁本机登录，请重新登录");
    }
    return std::string(reference_prefix) + account;
}

std::string unprotect(std::string_view saved) {
    // A DPAPI form cannot be opened on this platform, so "" asks for a new sign-in.
    if (saved.starts_with(dpapi_prefix)) {
        return "";
    }
    if (!saved.starts_with(reference_prefix)) {
        return std::string(saved);
    }
    const auto query = item_query(saved.substr(reference_prefix.size()));
    // Asks for the data of at most one matching item.
    CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
    CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
    CFTypeRef result = nullptr;
    // A missing item or a refused keychain read both give "".
    if (SecItemCopyMatching(query.get(), &result) != errSecSuccess || result == nullptr) {
        return "";
    }
    // Copied results belong to the caller; the wrapper releases the data after its bytes are
    // copied out.
    const CFOwned<CFDataRef> data(static_cast<CFDataRef>(result));
    return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data.get())),
                       static_cast<std::size_t>(CFDataGetLength(data.get())));
}

}  // namespace tarnwick
