/*
 * Hashes passwords with scrypt and checks them against stored "salt:key" text. password_hash
 * checks the length in code points, takes or draws the salt, and runs the key derivation inside a
 * slot of a process-wide counting semaphore, so at most max_concurrent_scrypt derivations run
 * together. verify reuses password_hash with the stored salt and compares the whole encoded text.
 */
#include "receiver/passwords.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <semaphore>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "receiver/unicode.hpp"

namespace tarnwick::receiver {
namespace {

// verify recomputes with these values, so changing cost, block_size, parallelism or key_length
// makes every stored hash fail to verify; salt_length only affects new hashes.
constexpr std::uint64_t cost = 16384;
constexpr std::uint64_t block_size = 8;
constexpr std::uint64_t parallelism = 1;
constexpr std::size_t key_length = 64;
constexpr std::size_t salt_length = 16;

// A function-local static, so it is built once on first use and starts with every slot free.
std::counting_semaphore<max_concurrent_scrypt>& scrypt_slots() {
    static std::counting_semaphore<max_concurrent_scrypt> slots(max_concurrent_scrypt);
    return slots;
}

// Acquire blocks while all slots are held, and the destructor gives the slot back even when the
// derivation throws.
class ScryptSlot {
public:
    ScryptSlot() { scrypt_slots().acquire(); }
    ~ScryptSlot() { scrypt_slots().release(); }
    ScryptSlot(const ScryptSlot&) = delete;
    ScryptSlot& operator=(const ScryptSlot&) = delete;
};

// An empty salt is refused too, for example the text before the colon of ":abcd".
std::string salt_from_hex(std::string_view text) {
    auto salt = hex_decode(text);
    if (!salt || salt->empty()) {
        throw Failure("ValueError", "salt is not hexadecimal");
    }
    return std::move(*salt);
}

std::string scrypt_key(std::string_view password, std::string_view salt) {
    std::array<unsigned char, key_length> key{};
    const ScryptSlot slot;
    // maxmem 0 keeps OpenSSL's 32 MiB default, above the 16 MiB these parameters need.
    if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                       salt.size(), cost, block_size, parallelism, 0, key.data(), key.size()) != 1) {
        throw Failure("CryptoError", "scrypt failed");
    }
    return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

}  // namespace

std::string password_hash(std::string_view password, std::optional<std::string_view> salt) {
    const auto length = code_point_count(password);
    // Code points are counted, not bytes: nine characters throw, while ten Chinese characters (30
    // UTF-8 bytes) pass.
    if (!length || *length < 10 || *length > 256) {
        throw CheckError("密码需为 10–256 个字符");
    }
    const std::string salt_bytes = salt ? salt_from_hex(*salt) : random_bytes(salt_length);
    return hex_encode(salt_bytes) + ":" + hex_encode(scrypt_key(password, salt_bytes));
}

bool verify(std::string_view password, std::string_view encoded) noexcept {
    try {
        // Without a colon, npos makes the whole text the salt, and the recomputed hash, which
        // contains a colon, can never equal it.
        const std::size_t colon = encoded.find(':');
        const std::string_view salt = encoded.substr(0, colon);
        return constant_time_equal(password_hash(password, salt), encoded);
    } catch (...) {
        return false;
    }
}

}  // namespace tarnwick::receiver
