#include "receiver/package_rules.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "core/crypto.hpp"
#include "core/digest.hpp"
#include "core/version.hpp"

namespace tarnwick::receiver {
namespace {

constexpr std::size_t max_field_characters = 200;

[[noreturn]] void refuse(const std::string& reason) {
    throw PackageRefused(reason);
}

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::size_t code_points(const std::string& text) {
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool short_text(const Json* value) {
    if (value == nullptr || !value->is_string()) {
        return false;
    }
    const std::size_t length = code_points(value->get_ref<const std::string&>());
    return length >= 1 && length <= max_field_characters;
}

bool is_text(const Json* value) {
    return value != nullptr && value->is_string();
}

bool has_schema(const Json& object) {
    const Json* schema = member(object, "schema");
    return is_text(schema) && schema->get_ref<const std::string&>() == SCHEMA;
}

// A JSON integer (not a float, not a boolean, not beyond 64 bits) with 0 < value < 2^63.
bool valid_sequence(const Json* value) {
    if (value == nullptr) {
        return false;
    }
    if (value->is_number_unsigned()) {
        return value->get<std::uint64_t>() - 1 <
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    }
    return value->is_number_integer() && value->get<std::int64_t>() > 0;
}

bool valid_message(const Json& message) {
    const Json* role = member(message, "role");
    const bool known_role = is_text(role) && (*role == "user" || *role == "assistant");
    const Json* attachments = member(message, "attachments");
    return known_role && is_text(member(message, "text")) && attachments != nullptr &&
           attachments->is_array();
}

}  // namespace

bool is_snapshot_id(const Json& value) {
    if (!value.is_string()) {
        return false;
    }
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 64 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool truthy(const Json& value) {
    if (value.is_null()) {
        return false;
    }
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number_float()) {
        return value.get<double>() != 0.0;
    }
    if (value.is_number()) {
        return value.get<std::int64_t>() != 0;
    }
    if (value.is_string()) {
        return !value.get_ref<const std::string&>().empty();  // Json::empty() counts a string as one value
    }
    if (value.is_array() || value.is_object()) {
        return !value.empty();
    }
    return true;  // an integer beyond 64 bits is never zero
}

void validate_package(const Json& package) {
    if (!package.is_object() || !has_schema(package)) {
        refuse("unsupported_schema");
    }
    for (const char* field : {"participant_id", "device_id", "snapshot_id", "collected_at"}) {
        if (!short_text(member(package, field))) {
            refuse(std::string("invalid_") + field);
        }
    }
    if (!is_snapshot_id(package["snapshot_id"])) {
        refuse("invalid_snapshot_id");
    }
    if (!valid_sequence(member(package, "client_sequence"))) {
        refuse("invalid_client_sequence");
    }
    const Json* snapshot = member(package, "snapshot");
    if (snapshot == nullptr || !snapshot->is_object() || !has_schema(*snapshot)) {
        refuse("invalid_snapshot");
    }
    if (!short_text(member(*snapshot, "session_id"))) {
        refuse("invalid_session_id");
    }
    if (const Json* source_app = member(*snapshot, "source_app");
        source_app != nullptr && !(*source_app == "codex" || *source_app == "chatgpt" ||
                                   *source_app == "qwen_work" || *source_app == "workbuddy")) {
        refuse("invalid_source_app");
    }
    for (const char* field : {"source_account", "collection_identity", "attribution"}) {
        if (const Json* value = member(*snapshot, field); value != nullptr && !value->is_object()) {
            refuse("invalid_identity_metadata");
        }
    }
    const Json* project = member(*snapshot, "project");
    if (project == nullptr || !project->is_object() || !is_text(member(*project, "id")) ||
        !is_text(member(*project, "name"))) {
        refuse("invalid_project");
    }
    const Json* messages = member(*snapshot, "messages");
    if (messages == nullptr || !messages->is_array() || messages->empty()) {
        refuse("invalid_messages");
    }
    if (!std::ranges::all_of(*messages, valid_message)) {
        refuse("invalid_message");
    }
    const std::string expected =
        digest(Json::array({package["participant_id"], package["device_id"], *snapshot}));
    if (!constant_time_equal(expected, package["snapshot_id"].get_ref<const std::string&>())) {
        refuse("snapshot_hash_mismatch");
    }
}

std::string observation_device_key(const Json& package) {
    const Json& device_id = package.at("device_id");
    const Json* identity = member(package.at("snapshot"), "collection_identity");
    const Json* computer_id = identity != nullptr ? member(*identity, "computer_id") : nullptr;
    if (computer_id == nullptr || !truthy(*computer_id)) {
        return device_id.get<std::string>();
    }
    const Json* os_user_id = member(*identity, "os_user_id");
    const Json os_user = os_user_id != nullptr && truthy(*os_user_id) ? *os_user_id : Json(nullptr);
    return digest(Json::array({"collector-observer/v1", device_id, *computer_id, os_user}));
}

}  // namespace tarnwick::receiver
