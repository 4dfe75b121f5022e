#pragma once

#include <cstdint>
#include <string>

#include <zip.h>

// Hostile ZIP archives crafted at the byte level or written by the archive library itself.
namespace tarnwick::test_zip {

// Where a one-member archive keeps the fields that a hostile client can lie about.
enum class ZipField { method, crc, uncompressed_size };

// The archive with the field changed in both the member's local header and the central directory.
std::string patch_member(std::string archive, ZipField field, std::uint32_t value);

// A one-member archive whose member is encrypted with a password by the method (ZIP_EM_AES_256,
// ZIP_EM_TRAD_PKWARE, ...).
std::string encrypted_archive(const std::string& name, const std::string& content,
                              zip_uint16_t method = ZIP_EM_AES_256);

}  // namespace tarnwick::test_zip
