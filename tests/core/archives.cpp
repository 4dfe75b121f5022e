#include "archives.hpp"

#include <memory>
#include <stdexcept>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "temporary_folder.hpp"

namespace tarnwick::test_zip {
namespace {

void put_le(std::string& bytes, std::size_t offset, std::uint32_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        bytes.at(offset + i) = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

}  // namespace

std::string patch_member(std::string archive, ZipField field, std::uint32_t value) {
    const std::size_t local = archive.find("PK\x03\x04");
    const std::size_t central = archive.find("PK\x01\x02");
    if (local != 0 || central == std::string::npos) {
        throw std::runtime_error("not a one-member archive");
    }
    switch (field) {
        case ZipField::method:
            put_le(archive, local + 8, value, 2);
            put_le(archive, central + 10, value, 2);
            break;
        case ZipField::crc:
            put_le(archive, local + 14, value, 4);
            put_le(archive, central + 16, value, 4);
            break;
        case ZipField::uncompressed_size:
            put_le(archive, local + 22, value, 4);
            put_le(archive, central + 24, value, 4);
            break;
    }
    return archive;
}

std::string encrypted_archive(const std::string& name, const std::string& content, zip_uint16_t method) {
    const TemporaryFolder folder;
    const auto path = folder.path() / "encrypted.zip";
    int error = 0;
    zip_t* archive = zip_open(path_text(path).c_str(), ZIP_CREATE | ZIP_EXCL, &error);
    if (archive == nullptr) {
        throw std::runtime_error("cannot create the archive");
    }
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0 ||
        zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), method, "secret") != 0 ||
        zip_close(archive) != 0) {
        zip_discard(archive);
        throw std::runtime_error("cannot write the encrypted archive");
    }
    return read_file(path, 1 << 20);
}

}  // namespace tarnwick::test_zip
