/*
 * Reads the home's global state JSON file and merges its projects, projectless thread ids and
 * thread-to-project assignments into a CatalogIndex. Legacy project ids listed for this home are
 * mapped to current ids first, and that map is applied to local project keys and to assigned
 * project ids alike. A file that is too large, is not JSON or has the wrong shape raises a
 * Failure, which load_global_state turns into one diagnostic naming the failure kind.
 */
#include <string_view>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "sources/catalog_index.hpp"
#include "sources/containment.hpp"

namespace tarnwick {
namespace {

constexpr std::string_view state_file_name = ".codex-global-state.json";
// The file lists every thread assignment; far below this even for years of use.
constexpr std::size_t max_state_bytes = 64 * 1024 * 1024;
constexpr std::string_view local_host = "local:";

// Every shape problem raises the same UnexpectedShape failure, prefixed with the file name, which
// ends the rest of the load.
[[noreturn]] void wrong_shape(std::string_view what) {
    throw Failure("UnexpectedShape", std::string(state_file_name) + ": " + std::string(what));
}

// nullptr means the key is missing; an explicit null is returned as a value, so callers can tell
// the two apart.
const Json* member(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A member that must be an object when present; nullptr when missing or null.
const Json* object_member(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr || value->is_null()) {
        return nullptr;
    }
    if (!value->is_object()) {
        wrong_shape(std::string(key) + " is not an object");
    }
    return value;
}

// True for a "local:" host key whose folder is this Codex home.
bool is_this_home(const std::string& host, const CatalogIndex& index) {
    return host.starts_with(local_host) && normpath(host.substr(local_host.size())) == index.home_text;
}

// Only hosts naming this home contribute; a later host that lists the same legacy id overwrites
// the earlier mapping.
std::unordered_map<std::string, std::string> legacy_aliases(const Json& state, const CatalogIndex& index) {
    std::unordered_map<std::string, std::string> aliases;
    const Json* hosts = object_member(state, "app-server-project-id-by-legacy-project-id-by-host");
    if (hosts == nullptr) {
        return aliases;
    }
    for (const auto& [host, map] : hosts->items()) {
        if (!is_this_home(host, index)) {
            continue;
        }
        if (!map.is_object()) {
            wrong_shape("legacy project ids of " + host + " are not an object");
        }
        for (const auto& [legacy, current] : map.items()) {
            if (!current.is_string()) {
                wrong_shape("project id for legacy id " + legacy + " is not text");
            }
            aliases[legacy] = current.get<std::string>();
        }
    }
    return aliases;
}

// Non-text ids and ids without an alias pass through unchanged.
Json aliased(const std::unordered_map<std::string, std::string>& aliases, const Json& id) {
    if (id.is_string()) {
        if (const auto found = aliases.find(id.get<std::string>()); found != aliases.end()) {
            return found->second;
        }
    }
    return id;
}

void add_local_projects(const Json& state, const std::unordered_map<std::string, std::string>& aliases,
                        CatalogIndex& index) {
    const Json* projects = object_member(state, "local-projects");
    if (projects == nullptr) {
        return;
    }
    for (const auto& [key, value] : projects->items()) {
        if (!value.is_object()) {
            wrong_shape("local project " + key + " is not an object");
        }
        // The key is text and aliased() returns either that key or a text alias, so
        // get<std::string>() always finds text here.
        const std::string id = aliased(aliases, key).get<std::string>();
        Json name = value.contains("name") ? value["name"] : Json();
        // A missing, null or empty name becomes a fixed placeholder name; any other non-text name
        // is a shape error.
        if (name.is_null() || name == "") {
            name = "未命名项目";
        } else if (!name.is_string()) {
            wrong_shape("name of local project " + key + " is not text");
        }
        // Missing or null rootPaths means no roots; every root must be text, so one bad root
        // rejects the whole file.
        Json roots = value.contains("rootPaths") ? value["rootPaths"] : Json();
        if (roots.is_null()) {
            roots = Json::array();
        }
        if (!roots.is_array()) {
            wrong_shape("rootPaths of local project " + key + " is not a list");
        }
        for (const auto& root : roots) {
            if (!root.is_string()) {
                wrong_shape("a root of local project " + key + " is not text");
            }
        }
        index.projects.insert(id, Json{{"native_id", id}, {"name", name}, {"roots", roots}});
    }
}

// True when any host naming this home has threadAssignmentsMigrated exactly true; a missing flag
// or any other value means not migrated.
bool assignments_migrated(const Json& state, const CatalogIndex& index) {
    const Json* hosts = object_member(state, "app-server-projects-migration-by-host");
    if (hosts == nullptr) {
        return false;
    }
    for (const auto& [host, value] : hosts->items()) {
        if (!is_this_home(host, index)) {
            continue;
        }
        if (!value.is_object()) {
            wrong_shape("migration state of " + host + " is not an object");
        }
        const Json* migrated = member(value, "threadAssignmentsMigrated");
        if (migrated != nullptr && *migrated == true) {
            return true;
        }
    }
    return false;
}

void add_projectless(const Json& state, CatalogIndex& index) {
    const Json* ids = member(state, "projectless-thread-ids");
    if (ids == nullptr || ids->is_null()) {
        return;
    }
    if (!ids->is_array()) {
        wrong_shape("projectless-thread-ids is not a list");
    }
    for (const auto& id : *ids) {
        if (!id.is_string()) {
            wrong_shape("a projectless thread id is not text");
        }
        index.projectless.insert(id.get<std::string>());
    }
}

// A null or empty project_id counts as unassigned, the same as a missing one.
bool has_project(const Json& thread) {
    const auto found = thread.find("project_id");
    return found != thread.end() && !found->is_null() && *found != "";
}

// Only local assignments are used. The thread is created as {id} even when nothing is assigned,
// and project_id is set only when the thread has none, assignments are not migrated and the thread
// is not listed as projectless.
void apply_assignments(const Json& state, const std::unordered_map<std::string, std::string>& aliases,
                       bool migrated, CatalogIndex& index) {
    const Json* assignments = object_member(state, "thread-project-assignments");
    if (assignments == nullptr) {
        return;
    }
    for (const auto& [thread_id, value] : assignments->items()) {
        if (!value.is_object() || !value.contains("projectKind") || value["projectKind"] != "local") {
            continue;
        }
        Json& thread = index.threads.find_or_insert(thread_id, Json{{"id", thread_id}});
        if (!has_project(thread) && !migrated && !index.projectless.contains(thread_id)) {
            // A missing projectId gives null, which has_project then treats as unassigned.
            thread["project_id"] =
                aliased(aliases, value.contains("projectId") ? value["projectId"] : Json());
        }
    }
}

// Read and parse errors are rethrown as Failure with the kinds FileTooLarge and InvalidJson, so
// the diagnostic's reason names them.
Json read_state(const std::filesystem::path& file) {
    const std::string text = [&] {
        try {
            return read_file(file, max_state_bytes);
        } catch (const CheckError& too_large) {
            throw Failure("FileTooLarge", too_large.what());
        }
    }();
    try {
        return parse_json(text);
    } catch (const CheckError& not_json) {
        throw Failure("InvalidJson", not_json.what());
    }
}

}  // namespace

// A missing file adds nothing and no diagnostic; symlink_status examines a link itself, so a
// dangling symlink still counts as present and goes on to safe_source.
void load_global_state(CatalogIndex& index) {
    const std::filesystem::path file = index.home / state_file_name;
    try {
        if (!std::filesystem::exists(std::filesystem::symlink_status(file))) {
            return;
        }
        // A file that exists but is refused by safe_source is reported through the same diagnostic
        // as every other failure.
        if (!safe_source(file, index.home)) {
            throw Failure("unsafe_state_path", path_text(file));
        }
        const Json state = read_state(file);
        if (!state.is_object()) {
            wrong_shape("not an object");
        }
        // Applied in this order; a failure keeps whatever the steps before it added.
        const auto aliases = legacy_aliases(state, index);
        add_local_projects(state, aliases, index);
        const bool migrated = assignments_migrated(state, index);
        add_projectless(state, index);
        apply_assignments(state, aliases, migrated, index);
    } catch (const std::exception&) {
        index.diagnostics.push_back(Json{{"file", std::string(state_file_name)},
                                         {"status", "project_index_unavailable"},
                                         {"reason", current_failure_kind()}});
    }
}

}  // namespace tarnwick
