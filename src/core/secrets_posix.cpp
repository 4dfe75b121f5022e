// Linux and other POSIX systems without a login keychain: the token lives in a file of its own, readable
// only by the user, and config.json holds "secret:" and the file's name.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/secrets.hpp"

namespace tarnwick {
namespace {

constexpr std::string_view reference_prefix = "secret:";
constexpr std::size_t name_length = 32;
constexpr std::size_t max_token_bytes = 64 * 1024;

std::filesystem::path store_folder() {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    const std::filesystem::path base = data_home != nullptr && *data_home != '\0'
                                           ? std::filesystem::path(data_home)
                                           : home_folder() / ".local/share";
    return base / "Tarnwick" / "secrets";
}

// Only names that this file gave out resolve, so a doctored config.json cannot point anywhere else.
bool valid_name(std::string_view name) {
    return name.size() == name_length && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::string protect(std::string_view token) {
    if (token.starts_with(dpapi_prefix) || token.starts_with(reference_prefix)) {
        return std::string(token);
    }
    const std::filesystem::path folder = store_folder();
    std::filesystem::create_directories(folder);
    if (chmod(folder.c_str(), S_IRWXU) != 0) {
        throw os_failure(errno, "cannot restrict " + path_text(folder));
    }
    // Named by the token's own digest, so saving the same token again reuses its file.
    const std::string name = sha256_hex("tarnwick-secret/v1\n" + std::string(token)).substr(0, name_length);
    atomic_write(folder / name, token);  // written with mode 0600
    return std::string(reference_prefix) + name;
}

std::string unprotect(std::string_view saved) {
    if (saved.starts_with(dpapi_prefix)) {
        return "";
    }
    if (!saved.starts_with(reference_prefix)) {
        return std::string(saved);
    }
    const std::string_view name = saved.substr(reference_prefix.size());
    if (!valid_name(name)) {
        return "";
    }
    try {
        return read_file(store_folder() / std::string(name), max_token_bytes);
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace tarnwick
