/*
 * Stores a package's canonical JSON text as one record file per snapshot under records/, sharded
 * by the id's first two characters. The file is rewritten only when the bytes on disk differ.
 * holds compares sizes first and then SHA-256 digests, so record_file can be called again for the
 * same package without rewriting an identical file.
 */
#include "receiver/records.hpp"

#include <system_error>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "receiver/package_rules.hpp"

namespace tarnwick::receiver {
namespace {

// Whether the file already holds exactly the text; an unreadable or oversized file counts as different.
bool holds(const std::filesystem::path& path, const std::string& text) {
    std::error_code error;
    // Comparing sizes first skips reading a file that cannot match; when the size cannot be read,
    // error is set and the file counts as different.
    if (std::filesystem::file_size(path, error) != text.size() || error) {
        return false;
    }
    try {
        return sha256_hex(read_file(path, text.size())) == sha256_hex(text);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::filesystem::path record_file(const std::filesystem::path& directory, const Json& package) {
    const Json* snapshot_id =
        package.is_object() && package.contains("snapshot_id") ? &package["snapshot_id"] : nullptr;
    if (snapshot_id == nullptr || !is_snapshot_id(*snapshot_id)) {
        throw CheckError("invalid_snapshot_id");
    }
    const auto& id = snapshot_id->get_ref<const std::string&>();
    const std::string text = canonical(package);
    const auto path = directory / "records" / id.substr(0, 2) / (id + ".json");
    if (!holds(path, text)) {
        atomic_write(path, text);
    }
    return path;
}

}  // namespace tarnwick::receiver
