/*
 * Wraps OpenSSL for hashing, random data, UUIDs and hex and Base64 text. One-shot digests use
 * EVP_Digest. Sha256 keeps an EVP digest context that update feeds; because hex finalises a copy,
 * the running digest can be read any number of times. OpenSSL failures become
 * Failure("CryptoError", ...), while the decoders report bad input by returning no value instead
 * of throwing.
 */
#include "core/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "core/errors.hpp"

namespace tarnwick {
namespace {

// Lowercase, high nibble first, two characters per byte: byte 0xAB gives "ab".
std::string to_hex(const unsigned char* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

}  // namespace

std::string hex_encode(std::string_view bytes) {
    return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Accepts both letter cases and returns -1 for anything else, which hex_decode uses to reject.
int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// An odd length or any non-hex character gives nullopt; "0aFF" gives the bytes 0x0A and 0xFF, and
// "" gives an empty string.
std::optional<std::string> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_digit_value(text[i]);
        const int low = hex_digit_value(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

namespace {

// Byte 6 gets the version in its high nibble, and byte 8 gets the variant bits 10; with every byte
// 0xFF and version 4 they become 0x4F and 0xBF. The 32 hex characters are then grouped 8-4-4-4-12.
std::string format_uuid(std::array<unsigned char, 16> bytes, unsigned version) {
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | (version << 4));
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    const std::string hex = to_hex(bytes.data(), bytes.size());
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
           "-" + hex.substr(20);
}

[[noreturn]] void crypto_failure(const char* what) {
    throw Failure("CryptoError", what);
}

}  // namespace

// Always 64 lowercase hex characters.
std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), nullptr, EVP_sha256(), nullptr) != 1) {
        crypto_failure("SHA-256 failed");
    }
    return to_hex(out.data(), out.size());
}

void Sha256::ContextDeleter::operator()(evp_md_ctx_st* context) const noexcept {
    EVP_MD_CTX_free(context);
}

// A failed allocation leaves the context null, which counts as a failure too.
Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
        crypto_failure("SHA-256 initialisation failed");
    }
}

// The copy gets its own context carrying the same state, so the two can then be fed differently.
Sha256::Sha256(const Sha256& other) : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_MD_CTX_copy_ex(context_.get(), other.context_.get()) != 1) {
        crypto_failure("SHA-256 copy failed");
    }
}

// Builds the copy first, so a failing copy throws and leaves this object's context untouched.
Sha256& Sha256::operator=(const Sha256& other) {
    if (this != &other) {
        Sha256 copy(other);
        context_ = std::move(copy.context_);
    }
    return *this;
}

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
        crypto_failure("SHA-256 update failed");
    }
}

// Finalises a duplicate, so the running context keeps accepting update after hex is read.
std::string Sha256::hex() const {
    const std::unique_ptr<evp_md_ctx_st, ContextDeleter> copy(EVP_MD_CTX_new());
    std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
    unsigned int length = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), context_.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), out.data(), &length) != 1) {
        crypto_failure("SHA-256 finalisation failed");
    }
    return to_hex(out.data(), length);
}

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    // A count of 0 returns an empty string without calling the random source.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
        crypto_failure("the random source failed");
    }
    return out;
}

std::string random_hex(std::size_t byte_count) {
    const std::string bytes = random_bytes(byte_count);
    return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string uuid4() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        crypto_failure("the random source failed");
    }
    return format_uuid(bytes, 4);
}

// Name-based and deterministic: SHA-1 of the namespace bytes followed by name, truncated to 16
// bytes and marked as version 5. The same name always gives the same UUID.
std::string uuid5_url(std::string_view name) {
    // The URL namespace 6ba7b811-9dad-11d1-80b4-00c04fd430c8.
    static constexpr std::array<unsigned char, 16> url_namespace = {
        0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
    std::string input(url_namespace.begin(), url_namespace.end());
    input.append(name);
    std::array<unsigned char, SHA_DIGEST_LENGTH> sha1{};
    if (EVP_Digest(input.data(), input.size(), sha1.data(), nullptr, EVP_sha1(), nullptr) != 1) {
        crypto_failure("SHA-1 failed");
    }
    std::array<unsigned char, 16> bytes{};
    std::copy_n(sha1.begin(), bytes.size(), bytes.begin());
    return format_uuid(bytes, 5);
}

std::string base64_encode(std::string_view bytes) {
    // 4 characters per started group of 3 bytes, plus one for the terminating NUL that
    // EVP_EncodeBlock writes. For 5 bytes that is 8 plus 1; the resize to the returned count drops
    // the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    // "=" is allowed only in the last two places, and in the next-to-last only when the last is
    // also "=": "QQ==" passes, "QQ=A" fails.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool padding_allowed =
            i + 2 >= text.size() && c == '=' && (i + 1 == text.size() || text.back() == '=');
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              c == '+' || c == '/';
        if (!alphabet && !padding_allowed) {
            return std::nullopt;
        }
    }
    std::string out(3 * (text.size() / 4), '\0');
    const int written =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // A negative return means EVP_DecodeBlock rejected the text.
    if (written < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts padding as zero bytes.
    std::size_t padding = 0;
    // A final group ending in "==" reports 3 written bytes, minus 2 padding leaves 1 real byte.
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) {
        ++padding;
    }
    out.resize(static_cast<std::size_t>(written) - padding);
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Differing lengths return at once, so only the content comparison is constant-time; two empty
    // views are equal.
    if (a.size() != b.size()) {
        return false;
    }
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tarnwick
