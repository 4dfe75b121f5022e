/*
 * Hashes the canonical text of a JSON value with SHA-256, as hexadecimal.
 */
#include "core/digest.hpp"

#include "core/crypto.hpp"

namespace tarnwick {

std::string digest(const Json& value) {
    return sha256_hex(canonical(value));
}

}  // namespace tarnwick
