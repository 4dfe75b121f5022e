/*
 * Creates and reads the receiver's settings file, which holds the administrator token hash and a
 * clients map from upload token hash to participant id. Raw tokens come from new_token and appear
 * only in the return values of initialize and add_client; the file keeps only their token_hash.
 * Every write replaces the whole file with canonical JSON through atomic_write, and add_client
 * reads, modifies and rewrites it.
 */
#include "receiver/settings.hpp"

#include <algorithm>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"

namespace tarnwick::receiver {
namespace {

// Room for hundreds of thousands of upload tokens; anything larger is not our file.
constexpr std::size_t max_settings_bytes = 32 * 1024 * 1024;

const char* const not_initialised = "请先初始化接收端";

std::filesystem::path settings_path(const std::filesystem::path& directory) {
    return directory / settings_file_name;
}

Json read_settings_json(const std::filesystem::path& directory) {
    if (!is_initialised(directory)) {
        throw CheckError(not_initialised);
    }
    // The read is capped at max_settings_bytes (33,554,432 bytes); the shape check after parsing
    // lets read_settings call get on admin_token_hash and iterate clients without further type
    // checks.
    Json settings = parse_json(read_file(settings_path(directory), max_settings_bytes));
    if (!settings.is_object() || !settings.contains("admin_token_hash") ||
        !settings["admin_token_hash"].is_string() || !settings.contains("clients") ||
        !settings["clients"].is_object()) {
        throw Failure("UnexpectedContent", std::string(settings_file_name) + " is not a settings object");
    }
    return settings;
}

bool valid_participant_id(const std::string& id) {
    // Only ASCII letters, digits, underscore, dot and hyphen pass, compared byte by byte, so every
    // byte of a multibyte UTF-8 character fails; the limit of 80 counts bytes.
    return !id.empty() && id.size() <= 80 && std::ranges::all_of(id, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '.' || c == '-';
    });
}

}  // namespace

std::string token_hash(std::string_view token) {
    return sha256_hex(token);
}

std::string new_token(std::size_t byte_count) {
    std::string text = base64_encode(random_bytes(byte_count));
    std::ranges::replace(text, '+', '-');
    std::ranges::replace(text, '/', '_');
    // Strips Base64 padding: 32 bytes encode to 44 characters ending in one '=', leaving 43. For
    // empty text find_last_not_of gives npos, and npos + 1 wraps to 0, so nothing is erased.
    text.erase(text.find_last_not_of('=') + 1);
    return text;
}

bool is_initialised(const std::filesystem::path& directory) {
    return std::filesystem::exists(settings_path(directory));
}

Settings read_settings(const std::filesystem::path& directory) {
    const Json settings = read_settings_json(directory);
    Settings result;
    result.admin_token_hash = settings["admin_token_hash"].get<std::string>();
    for (const auto& [hash, participant] : settings["clients"].items()) {
        // Every clients value must be a string; one bad entry fails the whole read instead of
        // being skipped.
        if (!participant.is_string()) {
            throw Failure("UnexpectedContent", "a client of the settings has no participant id");
        }
        result.clients.emplace(hash, participant.get<std::string>());
    }
    return result;
}

Json initialize(const std::filesystem::path& directory, const std::string& participant_id) {
    // The directory is created before the check, so an existing empty directory is accepted and
    // only a present settings file refuses.
    std::filesystem::create_directories(directory);
    if (is_initialised(directory)) {
        throw CheckError("接收端已初始化；请使用 add-client 添加参与者");
    }
    const std::string admin_token = new_token();
    const std::string upload_token = new_token();
    const Json settings{
        {"admin_token_hash", token_hash(admin_token)},
        {"clients", Json{{token_hash(upload_token), participant_id}}},
    };
    atomic_write(settings_path(directory), canonical(settings));
    return Json{
        {"admin_token", admin_token}, {"upload_token", upload_token}, {"participant_id", participant_id}};
}

Json add_client(const std::filesystem::path& directory, const std::string& participant_id) {
    if (!valid_participant_id(participant_id)) {
        throw CheckError("参与者编号格式无效");
    }
    Json settings = read_settings_json(directory);
    const std::string upload_token = new_token();
    // Each new token hashes to its own key, so earlier tokens of the same participant remain in
    // the map beside it.
    settings["clients"][token_hash(upload_token)] = participant_id;
    atomic_write(settings_path(directory), canonical(settings));
    return Json{{"participant_id", participant_id}, {"upload_token", upload_token}};
}

}  // namespace tarnwick::receiver
