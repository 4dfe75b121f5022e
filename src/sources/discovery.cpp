/*
 * Builds a read-only catalog of one home folder's sessions and projects, then decides which
 * sessions belong to a chosen project. The constructor loads the state index, global state and
 * continued threads into index_, then registers every catalog project's roots in project_roots_.
 * discover() merges each thread's indexed rollout path with the logs found by walking the home
 * into paths_, which is keyed by normalised path so duplicates collapse, and caches the resulting
 * list. resolve() reads only the loaded index and the project record, git_root() memoises
 * working-tree lookups per folder, and cache_key() hashes the loaded index so callers can tell
 * when it changed.
 */
#include "sources/discovery.hpp"

#include <algorithm>
#include <fstream>

#include "core/crypto.hpp"
#include "core/paths.hpp"
#include "sources/containment.hpp"
#include "sources/session_metadata.hpp"
#include "sources/session_walk.hpp"

namespace tarnwick {
namespace {


// Null and the empty string both count as absent; any other value, including false, 0 or an empty
// array, counts as present.
bool present(const Json& value) {
    return !value.is_null() && value != "";
}

// The pointer refers into value itself, so it is valid only while value lives; non-text or empty
// text gives nullptr.
const std::string* non_empty_text(const Json& value) {
    return value.is_string() && !value.get_ref<const std::string&>().empty()
               ? &value.get_ref<const std::string&>()
               : nullptr;
}

// Keeps only the text items of project[key]; a missing key or a non-array gives an empty list,
// e.g. ["/a", 3, "/b"] gives {"/a", "/b"}.
std::vector<std::string> text_list(const Json& project, const char* key) {
    std::vector<std::string> texts;
    const Json& listed = member_or_null(project, key);
    if (listed.is_array()) {
        for (const auto& item : listed) {
            if (item.is_string()) {
                texts.push_back(item.get<std::string>());
            }
        }
    }
    return texts;
}

// Subfolders count unless the project sets a boolean false; a missing or non-boolean flag means
// true.
bool include_subdirs(const Json& project) {
    const Json& flag = member_or_null(project, "include_subdirs");
    return flag.is_boolean() ? flag.get<bool>() : true;
}

std::pair<std::string, Json> decision(const char* status, const char* basis) {
    return {status, Json{{"basis", basis}}};
}

// The conflicting native id is put into the evidence so the caller can see which project claimed
// the session.
std::pair<std::string, Json> native_conflict(const Json& native) {
    return {"other_project", Json{{"basis", "native_project_conflict"}, {"native_id", native}}};
}

// The object text of a map in canonical form: members sorted by key.
std::string canonical_object(const OrderedMap<Json>& map) {
    // Sorts pointers to the entries rather than copies, leaving the map's own insertion order
    // untouched.
    std::vector<const OrderedMap<Json>::Entry*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map) {
        entries.push_back(&entry);
    }
    // Byte order of UTF-8 text is code-point order.
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    std::string text = "{";
    for (const auto* entry : entries) {
        // A size above 1 means a member follows the opening brace, so a comma must separate the
        // next one.
        if (text.size() > 1) {
            text += ',';
        }
        // Keys go through canonical() as JSON strings, so their quoting and escaping match the
        // encoding of the values.
        text += canonical(Json(entry->first));
        text += ':';
        text += canonical(entry->second);
    }
    return text + "}";
}

// A .git folder counts only with a HEAD file inside it; a filesystem error makes the check false.
bool git_head_folder(const std::filesystem::path& git) {
    std::error_code error;
    return std::filesystem::is_directory(git, error) && std::filesystem::is_regular_file(git / "HEAD", error);
}

// A .git file counts only when its first bytes are exactly gitdir:, and a file shorter than the
// marker fails the gcount check.
bool gitdir_file(const std::filesystem::path& git) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(git, error)) {
        return false;
    }
    static constexpr std::string_view marker = "gitdir:";
    std::string start(marker.size(), '\0');
    std::ifstream in(git, std::ios::binary);
    in.read(start.data(), static_cast<std::streamsize>(start.size()));
    return in.gcount() == static_cast<std::streamsize>(marker.size()) && start == marker;
}

}  // namespace

// Both members go into one array so that a single mention check covers either of them.
bool subagent_thread(const Json& metadata) {
    return mentions_subagent(
        Json::array({member_or_null(metadata, "source"), member_or_null(metadata, "thread_source")}));
}

// Resolves the home through symlinks where possible; if that fails, the absolute, lexically
// normalised path is used, so a bad home never stops construction.
Catalog::Catalog(const std::filesystem::path& home) {
    std::error_code error;
    index_.home = std::filesystem::weakly_canonical(std::filesystem::absolute(home, error), error);
    if (error) {
        index_.home = std::filesystem::absolute(home, error).lexically_normal();
    }
    // home_text is the normalised text form of the home; if normalising throws, the raw path text
    // is kept instead.
    try {
        index_.home_text = normpath(path_text(index_.home));
    } catch (const std::filesystem::filesystem_error&) {
        index_.home_text = path_text(index_.home);
    }
    // The loaders fill index_ in this order; load_global_state sets project_id only on threads
    // that have none, so thread rows from the state index keep their project.
    load_state_index(index_);
    load_global_state(index_);
    recognize_continued_threads(index_);
    // Every project's roots are registered under owner 0, so resolve() can ask whether a folder
    // lies under any known project, whichever one it is.
    for (const auto& [id, project] : index_.projects) {
        for (const auto& root : text_list(project, "roots")) {
            try {
                project_roots_.add(normpath(root), 0);
            } catch (const std::filesystem::filesystem_error&) {
                // a root that cannot be resolved holds no folder that can
            }
        }
    }
}

// The first result is cached in discovered_, so later calls never see logs created after that
// first call.
std::vector<std::filesystem::path> Catalog::discover() {
    if (discovered_) {
        return *discovered_;
    }
    // Threads without a rollout_path are skipped silently; only a named log that add_indexed
    // refuses becomes a diagnostic.
    for (const auto& [id, thread] : index_.threads) {
        const std::string* rollout = non_empty_text(member_or_null(thread, "rollout_path"));
        if (rollout == nullptr) {
            continue;
        }
        std::filesystem::path path = path_from_text(*rollout);
        // Relative rollout paths are taken relative to the home.
        if (path.is_relative()) {
            path = index_.home / path;
        }
        if (!add_indexed(path)) {
            const Json& title = member_or_null(thread, "title");
            index_.diagnostics.push_back(Json{{"file", path_text(path)},
                                              {"status", "indexed_source_unavailable"},
                                              {"session_id", id},
                                              {"title", title.is_null() ? Json("") : title}});
        }
    }
    // try_emplace keeps an entry that is already indexed when the walk finds the same normalised
    // path, so each log is listed once, in its indexed path form.
    walk_session_logs(index_.home, [&](const std::filesystem::path& log) {
        try {
            paths_.try_emplace(normpath(path_text(log)), log);
        } catch (const std::filesystem::filesystem_error&) {
            // a log whose path cannot be resolved cannot be read either
        }
    });
    // paths_ is a std::map, so the list comes out sorted by normalised path text.
    std::vector<std::filesystem::path> listed;
    listed.reserve(paths_.size());
    for (const auto& [normalized, path] : paths_) {
        listed.push_back(path);
    }
    discovered_ = listed;
    return listed;
}

// An indexed log is accepted only when safe_source allows it under the home and it is a regular
// file; a path that cannot be normalised is refused too.
bool Catalog::add_indexed(const std::filesystem::path& path) {
    std::error_code error;
    if (!safe_source(path, index_.home) || !std::filesystem::is_regular_file(path, error)) {
        return false;
    }
    try {
        paths_[normpath(path_text(path))] = path;  // a later thread with the same log replaces an earlier one
        return true;
    } catch (const std::filesystem::filesystem_error&) {
        return false;
    }
}

// Logs of continued threads have a history alias keyed by normalised path; all other logs get the
// bare header.
Json Catalog::metadata(const std::filesystem::path& path) const {
    Json meta = header(path);
    if (const auto alias = index_.history_aliases.find(normpath(path_text(path)));
        alias != index_.history_aliases.end()) {
        lay_over(meta, alias->second);
    }
    return meta;
}

std::pair<std::string, Json> Catalog::resolve(const Json& meta, const std::vector<std::string>& contexts,
                                              const Json& project) const {
    // The id member is preferred; session_id is used only when id is missing or empty.
    const std::string* session = non_empty_text(member_or_null(meta, "id"));
    if (session == nullptr) {
        session = non_empty_text(member_or_null(meta, "session_id"));
    }
    // A session the index does not know has no native project, so native stays null and only
    // folder evidence decides.
    const Json* thread = session != nullptr ? index_.threads.find(*session) : nullptr;
    const Json native = thread != nullptr ? member_or_null(*thread, "project_id") : Json();
    const Json& cwd = member_or_null(meta, "cwd");

    // The unassigned scope collects sessions no project claims: a native assignment rejects first,
    // then an explicit projectless listing collects, then a cwd under any catalog root or excluded
    // root rejects, and anything else is collected.
    if (member_or_null(project, "scope") == "codex_unassigned") {
        if (present(native)) {
            return decision("other_project", "native_project_assigned");
        }
        if (session != nullptr && index_.projectless.contains(*session)) {
            return decision("collected", "explicit_projectless_thread");
        }
        if (non_empty_text(cwd) != nullptr &&
            (project_roots_.holds(normpath(cwd)) || in_project(cwd, text_list(project, "excluded_roots")))) {
            return decision("other_project", "known_project_directory");
        }
        return {"collected", Json{{"basis", "unassigned_local_session"},
                                  {"classification", "not_proof_of_product_chat_mode"}}};
    }

    // For a regular project the native id decides before folders do: differing ids conflict, and
    // equal ids collect at once.
    const Json& selected = member_or_null(project, "native_id");
    if (present(native) && present(selected) && native != selected) {
        return native_conflict(native);
    }
    if (present(native) && native == selected) {
        return {"collected", Json{{"basis", "codex_native_project"}, {"native_id", native}}};
    }
    // A native project the catalog knows conflicts only when it has roots and none of them, once
    // normalised, equals a selected root; e.g. native roots {/x, /y} with selected {/y} fall
    // through to the folder checks, while selected {/z} gives other_project.
    const std::vector<std::string> roots = text_list(project, "roots");
    if (present(native) && native.is_string()) {
        if (const Json* known = index_.projects.find(native.get<std::string>())) {
            const std::vector<std::string> native_roots = text_list(*known, "roots");
            if (!native_roots.empty()) {
                std::vector<std::string> selected_roots;
                for (const auto& root : roots) {
                    selected_roots.push_back(normpath(root));
                }
                const bool shared =
                    std::any_of(native_roots.begin(), native_roots.end(), [&](const auto& root) {
                        return std::find(selected_roots.begin(), selected_roots.end(), normpath(root)) !=
                               selected_roots.end();
                    });
                if (!shared) {
                    return native_conflict(native);
                }
            }
        }
    }
    // A session that passes the native checks still needs its cwd under a selected root; if any
    // context folder lies outside, the session needs review rather than being rejected.
    const bool subdirs = include_subdirs(project);
    if (!in_project(cwd, roots, subdirs)) {
        return decision("other_project", "outside_selected_roots");
    }
    for (const auto& context : contexts) {
        if (!in_project(Json(context), roots, subdirs)) {
            return decision("mixed_project_review_required", "cwd_conflict");
        }
    }
    return {"collected", Json{{"basis", "selected_project_roots"}, {"matched_cwd", cwd}}};
}

// A non-text or empty cwd, or one that cannot be normalised, gives null without touching the
// cache.
Json Catalog::git_root(const Json& cwd) {
    const std::string* text = non_empty_text(cwd);
    if (text == nullptr) {
        return nullptr;
    }
    std::string key;
    try {
        key = normpath(*text);
    } catch (const std::filesystem::filesystem_error&) {
        return nullptr;
    }
    // Found roots and null results are both cached, so each folder is examined at most once per
    // catalog.
    if (const auto cached = git_cache_.find(key); cached != git_cache_.end()) {
        return cached->second;
    }
    Json root;
    const std::filesystem::path folder = path_from_text(*text);
    std::error_code error;
    // Only absolute, existing folders are walked; relative or missing ones cache null.
    if (folder.is_absolute() && std::filesystem::is_directory(folder, error)) {
        // Canonicalising first resolves symlinks, so the walk climbs real parents; a failure here
        // skips the loop and leaves root null.
        std::filesystem::path current = std::filesystem::canonical(folder, error);
        while (!error) {
            const std::filesystem::path git = current / ".git";
            if (git_head_folder(git) || gitdir_file(git)) {
                root = path_text(current);
                break;
            }
            // At the filesystem root the parent equals the path itself, which ends the climb.
            if (current == current.parent_path()) {
                break;
            }
            current = current.parent_path();
        }
    }
    git_cache_.emplace(key, root);
    return root;
}

// Projectless ids come from an unordered set, so they are sorted first to make the digest
// independent of hash order.
std::string Catalog::cache_key() const {
    std::vector<std::string> projectless(index_.projectless.begin(), index_.projectless.end());
    std::sort(projectless.begin(), projectless.end());
    Json sorted = Json::array();
    for (auto& id : projectless) {
        sorted.push_back(std::move(id));
    }
    // Written piece by piece: the same text as canonical([projects, threads, sorted]), without building
    // one JSON object of many thousand members.
    return sha256_hex("[" + canonical_object(index_.projects) + "," + canonical_object(index_.threads) + "," +
                      canonical(sorted) + "]");
}

// Diagnostics are copied only after choices() has run, so they include any that choices() added.
Json discover_projects(const std::filesystem::path& home) {
    Catalog catalog(home);
    Json projects = catalog.choices();
    Json diagnostics = Json::array();
    for (const auto& diagnostic : catalog.diagnostics()) {
        diagnostics.push_back(diagnostic);
    }
    return Json{{"projects", std::move(projects)}, {"diagnostics", std::move(diagnostics)}};
}

}  // namespace tarnwick
