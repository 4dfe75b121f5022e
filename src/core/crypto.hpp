#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace tarnwick {

// The bytes as lowercase hexadecimal digits, two per byte.
std::string hex_encode(std::string_view bytes);
// The value of one hexadecimal digit of either case, or -1 for any other character.
int hex_digit_value(char c);
// The bytes of an even number of hexadecimal digits; nullopt for any other text.
std::optional<std::string> hex_decode(std::string_view text);

// SHA-256 of the bytes, as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Incremental SHA-256 for data read piece by piece. A copy continues independently from the same state.
class Sha256 {
public:
    Sha256();
    Sha256(const Sha256& other);
    Sha256& operator=(const Sha256& other);
    Sha256(Sha256&&) noexcept = default;
    Sha256& operator=(Sha256&&) noexcept = default;
    ~Sha256() = default;

    void update(std::string_view bytes);
    // Digest of everything so far; the hash can keep being updated afterwards.
    std::string hex() const;

private:
    struct ContextDeleter {
        void operator()(evp_md_ctx_st* context) const noexcept;
    };
    std::unique_ptr<evp_md_ctx_st, ContextDeleter> context_;
};

// Bytes from the operating system's cryptographically secure source.
std::string random_bytes(std::size_t count);
std::string random_hex(std::size_t byte_count);

// Random UUID (version 4) in its 36-character lowercase text form.
std::string uuid4();
// Name-based UUID (version 5) of the name in the URL namespace.
std::string uuid5_url(std::string_view name);

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string base64_encode(std::string_view bytes);
// Decodes standard Base64; nullopt for text that is not valid Base64.
std::optional<std::string> base64_decode(std::string_view text);

// Compares without an early exit, so the time taken does not tell where two secrets differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace tarnwick
