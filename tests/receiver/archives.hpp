#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::receiver::testing {

// Where a one-member archive keeps the fields that a hostile client can lie about.
enum class ZipField { method, crc, uncompressed_size };

// The archive with the field changed in both the member's local header and the central directory.
std::string patch_member(std::string archive, ZipField field, std::uint32_t value);

// A one-member archive whose member is encrypted with a password.
std::string encrypted_archive(const std::string& name, const std::string& content);

}  // namespace tarnwick::receiver::testing
