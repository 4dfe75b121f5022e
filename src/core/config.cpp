/*
 * Creates, loads, saves and checks the collector's JSON configuration. new_config builds defaults
 * with fresh random ids and paths taken from the environment. load_config and save_config convert
 * upload_token between its protected stored form and the form the running code uses.
 * validate_config runs its checks in a fixed order, stops at the first failure, and checks the
 * Codex folder on disk only for scopes that read Codex records.
 */
#include "core/config.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/secrets.hpp"
#include "core/url.hpp"

namespace tarnwick {
namespace {

// Unlike a bare find, this guards against a configuration or project that is not an object; any
// non-text member reads as "".
std::string text_member(const Json& object, const char* key) {
    if (!object.is_object()) {
        return "";
    }
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

// Only ASCII letters, digits, "_", "." and "-", 1 to 80 characters: "P001" passes, while "P 001"
// and "" fail.
bool valid_participant(const std::string& id) {
    if (id.empty() || id.size() > 80) {
        return false;
    }
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '.' || c == '-';
    });
}

// A drive-letter form such as "C:/x" or "c:\x" counts as absolute on every platform. Anything else
// is judged by this host's path rules. The 0x80 bound keeps out bytes that isalpha might accept
// under some locale.
bool absolute_root(const Json& root) {
    if (!root.is_string()) {
        return false;
    }
    const auto& text = root.get_ref<const std::string&>();
    const bool windows_drive = text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) != 0 &&
                               static_cast<unsigned char>(text[0]) < 0x80 && text[1] == ':' &&
                               (text[2] == '\\' || text[2] == '/');
    return windows_drive || path_from_text(text).is_absolute();
}

// The error_code overloads turn a missing or unreadable home into false instead of throwing; a
// failing directory_iterator yields an empty range.
bool has_codex_records(const std::filesystem::path& home) {
    std::error_code error;
    if (std::filesystem::is_directory(home / "sessions", error) ||
        std::filesystem::is_directory(home / "archived_sessions", error)) {
        return true;
    }
    for (const auto& entry : std::filesystem::directory_iterator(home, error)) {
        const std::string name = path_text(entry.path().filename());
        // Matches names such as "state_x.sqlite" directly inside home.
        if (name.starts_with("state_") && name.ends_with(".sqlite")) {
            return true;
        }
    }
    return false;
}

std::filesystem::path default_codex_home() {
    // An empty CODEX_HOME counts as unset.
    if (const char* codex_home = std::getenv("CODEX_HOME"); codex_home != nullptr && *codex_home != '\0') {
        return codex_home;
    }
    return home_folder() / ".codex";
}

}  // namespace

std::filesystem::path default_config_path() {
#if defined(__APPLE__)
    return home_folder() / "Library" / "Application Support" / "Tarnwick" / "config.json";
#else
    // When LOCALAPPDATA is absent or empty, the base falls back to ~/.local/share.
    const char* local_app_data = std::getenv("LOCALAPPDATA");
    const std::filesystem::path base = local_app_data != nullptr && *local_app_data != '\0'
                                           ? std::filesystem::path(local_app_data)
                                           : home_folder() / ".local" / "share";
    return base / "Tarnwick" / "config.json";
#endif
}

Json new_config() {
    // A fresh configuration has empty roots and no scope, so validate_config rejects it until a
    // project folder is chosen.
    return Json{
        {"version", 1},
        {"device_id", uuid4()},
        {"participant_id", "P001"},
        {"codex_home", path_text(default_codex_home())},
        {"project",
         Json{{"id", uuid4()}, {"name", "我的项目"}, {"roots", Json::array()}, {"include_subdirs", true}}},
        {"data_dir", path_text(default_config_path().parent_path() / "data")},
        {"server_url", ""},
        {"upload_token", ""},
        {"enabled", true},
        {"account_usage", "unknown"},
        {"account_label", ""},
        {"chatgpt_export_dir", ""},
    };
}

Json load_config(const std::filesystem::path& path) {
    Json config = parse_json(read_file(path, max_config_bytes));
    if (!config.is_object()) {
        throw CheckError("配置文件格式错误：应为 JSON 对象");
    }
    // A missing token reads as "", while a non-text token such as 5 is rejected.
    const Json token = config.value("upload_token", Json(""));
    if (!token.is_string()) {
        throw CheckError("配置文件格式错误：upload_token 应为文本");
    }
    config["upload_token"] = unprotect(token.get<std::string>());
    return config;
}

void save_config(const std::filesystem::path& path, const Json& config) {
    Json copy = config;
    // A missing, empty or non-text token is saved as it stands; only non-empty text is protected.
    if (copy.is_object() && copy.contains("upload_token") && copy["upload_token"].is_string() &&
        !copy["upload_token"].get<std::string>().empty()) {
        copy["upload_token"] = protect(copy["upload_token"].get<std::string>());
    }
    // Canonical form, so saving the same configuration twice gives the same bytes.
    atomic_write(path, canonical(copy));
}

void validate_config(const Json& config) {
    if (!valid_participant(text_member(config, "participant_id"))) {
        throw CheckError("参与者编号限 1–80 位英文、数字、下划线、点或短横线");
    }
    // A missing or non-object project is treated as empty and so fails the id check below.
    const Json project = config.is_object() && config.contains("project") && config["project"].is_object()
                             ? config["project"]
                             : Json::object();
    const std::string scope = text_member(project, "scope");
    const bool office = scope == "qwen_work" || scope == "workbuddy";
    // The office scopes, chatgpt_imports and codex_unassigned need no roots; every other scope,
    // including a missing one, needs at least one.
    const bool special = office || scope == "chatgpt_imports" || scope == "codex_unassigned";
    const Json roots =
        project.contains("roots") && project["roots"].is_array() ? project["roots"] : Json::array();
    if (text_member(project, "id").empty() || (!special && roots.empty())) {
        throw CheckError("请先选择项目目录");
    }
    // all_of over an empty list is true, so the special scopes pass with no roots.
    if (!std::all_of(roots.begin(), roots.end(), absolute_root)) {
        throw CheckError("项目目录必须是绝对路径");
    }
    // Every scope except the office ones and chatgpt_imports, codex_unassigned included, must have
    // a readable Codex folder with session records.
    if (!office && scope != "chatgpt_imports") {
        const std::string codex_home = text_member(config, "codex_home");
        std::error_code error;
        const std::filesystem::path home = path_from_text(codex_home);
        if (codex_home.empty() || !std::filesystem::is_directory(home, error)) {
            throw CheckError("Codex 记录目录不存在，请检查路径");
        }
        if (!has_codex_records(home)) {
            throw CheckError("记录目录中未发现 sessions 或 archived_sessions");
        }
    }
    if (text_member(config, "device_id").empty() || text_member(config, "data_dir").empty()) {
        throw CheckError("缺少设备编号或本地数据目录");
    }
    const std::string server_url = text_member(config, "server_url");
    // server_url is optional; once given, it must pass validate_url and comes with a non-empty
    // token.
    if (!server_url.empty()) {
        validate_url(server_url);
        if (text_member(config, "upload_token").empty()) {
            throw CheckError("已填写服务器地址，请同时填写上传令牌");
        }
    }
}

}  // namespace tarnwick
