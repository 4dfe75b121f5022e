#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::receiver {

// Most scrypt computations running at once in this process. Each one holds 16 MiB (128 * r * N bytes)
// and a core for tens of milliseconds; four bounds a sign-in flood to 64 MiB and keeps the request
// threads of a small server free for uploads and heartbeats. Callers beyond it wait their turn.
inline constexpr std::ptrdiff_t max_concurrent_scrypt = 4;

// "salt:key": 16 random bytes (or the given salt) as lowercase hex, a colon, and the 64-byte scrypt key
// (N 16384, r 8, p 1) of the password's UTF-8 bytes as lowercase hex; 161 characters for a 16-byte salt.
// Throws CheckError("密码需为 10–256 个字符") unless the password is valid UTF-8 of 10 to 256 code points,
// and Failure("ValueError") for a given salt that is not hexadecimal.
std::string password_hash(std::string_view password, std::optional<std::string_view> salt = std::nullopt);

// True when the password encodes to the same text with the encoded form's salt, compared in constant
// time. Never throws: any failure on the way is false.
bool verify(std::string_view password, std::string_view encoded) noexcept;

}  // namespace tarnwick::receiver
