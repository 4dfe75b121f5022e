/*
 * Builds the list of project choices the catalog offers: one entry for each indexed project with
 * roots, plus folder choices made on the fly for sessions that no choice covers, each counted by
 * the distinct session keys it would collect. Index threads are handled first, then every
 * discovered log file through its header metadata. A session that the resolver collects under the
 * unassigned scope joins the unassigned tally; otherwise its native project id decides, then the
 * choices whose roots hold its working folder. ChoiceTable keeps the choices in order of addition,
 * together with a RootIndex over their roots and a set of session keys for each choice. The result
 * starts with two fixed scope entries, followed by the choices sorted by case-folded name.
 */
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/digest.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "sources/discovery.hpp"

namespace tarnwick {
namespace {

// The scope passed to resolve, so that it answers whether a session would fall among the
// unassigned chats; only the status "collected" is looked at.
const Json unassigned_scope = Json{{"scope", "codex_unassigned"}};

// Returns a pointer into object, not a copy, so the result is valid only while object lives
// unchanged; null when the key is missing, is not text, or is empty.
const std::string* non_empty_text(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
        return nullptr;
    }
    return &found->get_ref<const std::string&>();
}

// Counts UTF-8 code points by skipping continuation bytes (top bits 10); "a/é" is 4 bytes and
// gives 3, so root lengths are compared in characters, not bytes.
std::size_t code_points(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The last component of a folder, trailing separators aside; the whole text when there is none.
std::string folder_name(const std::string& root) {
    std::filesystem::path path = path_from_text(root);
    // A trailing separator leaves an empty filename, so the parent path supplies the name; only
    // one such step is taken.
    if (!path.has_filename()) {
        path = path.parent_path();
    }
    const std::string name = path_text(path.filename());
    // Falls back to the given text when no name remains, such as a root that is only a separator.
    return name.empty() ? root : name;
}

// The choices being built: the map of choices, the sessions counted for each, and the roots that lead
// to them.
class ChoiceTable {
public:
    void add(const std::string& key, Json choice) {
        // insert refuses an existing key, so the first choice under a key wins and its roots are
        // indexed once.
        if (!choices_.insert(key, std::move(choice))) {
            return;
        }
        // Owner numbers in roots_ are positions in keys_, so the owner of each new root is the
        // index of the key just appended.
        keys_.push_back(key);
        // The roots are read back from the stored copy because choice has been moved.
        for (const auto& root : choices_.find(key)->at("roots")) {
            try {
                // Roots are normalised before indexing because holding and best are given
                // normalised folders.
                roots_.add(normpath(root.get<std::string>()), keys_.size() - 1);
            } catch (const std::filesystem::filesystem_error&) {
                // a root that cannot be resolved holds no folder that can
            }
        }
    }

    bool contains(const std::string& key) const { return choices_.contains(key); }

    // A set for each choice, so one session key counted twice for the same choice still counts
    // once.
    void count(const std::string& key, const std::string& session) { counts_[key].insert(session); }

    // Every choice whose roots hold the folder.
    std::vector<std::string> holding(const std::string& normalized_folder) const {
        std::vector<std::string> keys;
        // A choice with several roots holding the folder is visited once per root; the linear find
        // keeps each key once, in first-visit order.
        roots_.visit(normalized_folder, [&](std::size_t owner, const std::string&) {
            if (std::find(keys.begin(), keys.end(), keys_[owner]) == keys.end()) {
                keys.push_back(keys_[owner]);
            }
        });
        return keys;
    }

    // The choice whose root that holds the folder is longest; a tie goes to the greatest key.
    const std::string* best(const std::string& normalized_folder) const {
        const std::string* winner = nullptr;
        std::size_t rating = 0;
        roots_.visit(normalized_folder, [&](std::size_t owner, const std::string& root) {
            // Rated by the root's length in code points: for folder /a/b/c with roots /a and /a/b,
            // /a/b wins with 4 against 2.
            const std::size_t length = code_points(root);
            const std::string& key = keys_[owner];
            // The first root visited always wins; a later one replaces it only when longer, or
            // equally long with a key greater by byte comparison.
            if (winner == nullptr || length > rating || (length == rating && key > *winner)) {
                // Points into keys_, which stays valid until the table's next add.
                winner = &key;
                rating = length;
            }
        });
        return winner;
    }

    // Sorted by case-folded name, the order of addition kept for equal names.
    Json sorted() const {
        std::vector<std::pair<std::string, Json>> listed;
        for (const auto& [key, choice] : choices_) {
            Json entry = choice;
            const auto counted = counts_.find(key);
            // discovered_sessions is the size of the session set, 0 for a choice that no session
            // reached.
            entry["discovered_sessions"] = counted == counts_.end() ? 0 : counted->second.size();
            const Json& name = choice.at("name");
            // A non-text name sorts as the empty string, ahead of every named choice.
            listed.emplace_back(name.is_string() ? casefold(name.get<std::string>()) : std::string(),
                                std::move(entry));
        }
        // stable_sort keeps the order of addition, index projects before folder choices, among
        // equal folded names.
        std::stable_sort(listed.begin(), listed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        Json result = Json::array();
        for (auto& [folded, entry] : listed) {
            result.push_back(std::move(entry));
        }
        return result;
    }

private:
    OrderedMap<Json> choices_;
    std::vector<std::string> keys_;  // by owner number in roots_
    RootIndex roots_;
    // Session keys by choice key; an entry exists only for a choice counted at least once.
    std::unordered_map<std::string, std::unordered_set<std::string>> counts_;
};

}  // namespace

Json Catalog::choices() {
    ChoiceTable table;
    // Only projects with a non-empty roots array become choices; include_subdirs is set to true so
    // sub-folders of a root match, as RootIndex matches them.
    for (const auto& [id, project] : index_.projects) {
        const Json& roots = project.at("roots");
        if (roots.is_array() && !roots.empty()) {
            Json choice = project;
            choice["include_subdirs"] = true;
            table.add(id, std::move(choice));
        }
    }
    std::unordered_set<std::string> unassigned;

    // Index threads: the native project first, then the unassigned check, then every choice whose
    // roots hold the working folder, not only the best one.
    for (const auto& [id, thread] : index_.threads) {
        if (subagent_thread(thread)) {
            continue;
        }
        const std::string* native = non_empty_text(thread, "project_id");
        if (native != nullptr && table.contains(*native)) {
            table.count(*native, id);
        } else if (resolve(thread, {}, unassigned_scope).first == "collected") {
            unassigned.insert(id);
        } else if (const std::string* cwd = non_empty_text(thread, "cwd")) {
            // normpath may throw filesystem_error, and the thread then stays uncounted.
            try {
                for (const auto& key : table.holding(normpath(*cwd))) {
                    table.count(key, id);
                }
            } catch (const std::filesystem::filesystem_error&) {
                // a folder that cannot be resolved belongs to no choice
            }
        }
    }

    // Log files are read only for their header metadata; any exception marks just this file
    // header_unreadable and the loop goes on.
    for (const auto& path : discover()) {
        try {
            const Json meta = metadata(path);
            if (subagent_thread(meta)) {
                continue;
            }
            const std::string* session = non_empty_text(meta, "id");
            if (session == nullptr) {
                session = non_empty_text(meta, "session_id");
            }
            // The de-duplication key: the session id when the header has one, else the path text,
            // so files without ids are never merged.
            const std::string key = session != nullptr ? *session : path_text(path);
            const std::string* cwd = non_empty_text(meta, "cwd");
            // An unassigned session still goes on to a project choice unless the index lists it as
            // projectless or it has no working folder, so it may count in both tallies.
            if (resolve(meta, {}, unassigned_scope).first == "collected") {
                unassigned.insert(key);
                if ((session != nullptr && index_.projectless.contains(*session)) || cwd == nullptr) {
                    continue;
                }
            }
            // Unlike the thread loop, a file session goes to one choice only: its native project,
            // else the choice with the longest holding root.
            const Json* thread = session != nullptr ? index_.threads.find(*session) : nullptr;
            const std::string* native = thread != nullptr ? non_empty_text(*thread, "project_id") : nullptr;
            if (native != nullptr && table.contains(*native)) {
                table.count(*native, key);
                continue;
            }
            if (cwd == nullptr) {
                continue;
            }
            const std::string folder = normpath(*cwd);
            if (const std::string* chosen = table.best(folder)) {
                table.count(*chosen, key);
                continue;
            }
            // No choice holds the folder: a new choice is made for the git root of the working
            // folder, or the folder itself, so later sessions below it are matched by best.
            const Json git = git_root(Json(*cwd));
            const std::string root = git.is_string() ? git.get<std::string>() : *cwd;
            // The key takes the first 24 characters of the digest of the normalised root, so the
            // same root always gives the same key and add ignores repeats.
            const std::string choice_key = "folder-" + digest(Json(normpath(root))).substr(0, 24);
            table.add(
                choice_key,
                Json{{"name", folder_name(root)}, {"roots", Json::array({root})}, {"include_subdirs", true}});
            table.count(choice_key, key);
        } catch (const std::exception&) {
            // current_failure_kind is read inside the handler, while the failure being handled is
            // current.
            index_.diagnostics.push_back(Json{{"file", path_text(path)},
                                              {"status", "header_unreadable"},
                                              {"reason", current_failure_kind()}});
        }
    }

    // The two scope entries always come first, with empty roots; the import entry's count is fixed
    // at 0 here.
    Json result = Json::array();
    result.push_back(Json{{"name", "Codex 独立／未归组聊天"},
                          {"scope", "codex_unassigned"},
                          {"roots", Json::array()},
                          {"discovered_sessions", unassigned.size()}});
    result.push_back(Json{{"name", "ChatGPT 导入聊天"},
                          {"scope", "chatgpt_imports"},
                          {"roots", Json::array()},
                          {"discovered_sessions", 0}});
    for (auto& choice : table.sorted()) {
        result.push_back(std::move(choice));
    }
    return result;
}

}  // namespace tarnwick
