/*
 * Finds Codex threads that were continued under a new id and that the state index does not list,
 * then adds them to the catalog. It reads the newest usable thread_history_*.sqlite for user and
 * agent message items of unknown threads. Then it walks the session logs for one named after such
 * a thread id whose header names a known parent thread. A log is accepted only when at least two
 * of its completed items match stored items by id and text. The accepted thread gets a copy of its
 * parent's row, renamed and pointing at that log, plus a history alias from the log path.
 */
#include <algorithm>
#include <chrono>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "sources/catalog_index.hpp"
#include "sources/containment.hpp"
#include "sources/history_items.hpp"
#include "sources/line_reader.hpp"
#include "sources/log_header.hpp"
#include "sources/numbered_files.hpp"
#include "sources/session_walk.hpp"
#include "sources/source_database.hpp"

namespace tarnwick {
namespace {

// Wait up to five seconds on a locked history database before the read fails.
constexpr std::chrono::milliseconds history_busy_timeout{5000};
// Only lines that mention the record kind this early are parsed.
constexpr std::size_t marker_window = 240;
// Two matching items are required before a log is trusted as a thread's continuation.
constexpr std::size_t matches_needed = 2;

// Item id -> text, per thread that the index does not know.
using Orphans = std::unordered_map<std::string, std::unordered_map<std::string, std::string>>;

// Only threads absent from index.threads are collected, keyed by item id. Malformed item_json
// throws Failure, which abandons this database for the next one.
Orphans orphan_items(const std::filesystem::path& file, const CatalogIndex& index) {
    Orphans orphans;
    sqlite::ReadOnlyView database(file, history_busy_timeout);
    auto rows = database.prepare(
        "SELECT thread_id, item_id, item_json FROM thread_items WHERE item_type IN ('userMessage', "
        "'agentMessage')");
    while (rows.step()) {
        const Json thread = checked_column(rows, "thread_id");
        if (!thread.is_string() || index.threads.contains(thread.get<std::string>())) {
            continue;
        }
        const Json item_json = checked_column(rows, "item_json");
        if (!item_json.is_string()) {
            throw Failure("UnexpectedContent", "item_json is not text");
        }
        const Json item = parse_json(item_json.get<std::string>());
        if (!item.is_object()) {
            throw Failure("UnexpectedContent", "item_json is not an object");
        }
        const Json item_id = checked_column(rows, "item_id");
        // Items without a text id are ignored, since logs are matched by id.
        if (item_id.is_string()) {
            orphans[thread.get<std::string>()][item_id.get<std::string>()] = item_text_content(item).first;
        }
    }
    return orphans;
}

// How many of the thread's stored items the log shows as completed interface items, counting up to two.
std::size_t matching_items(const std::filesystem::path& log,
                           const std::unordered_map<std::string, std::string>& items) {
    std::unordered_set<std::string> matched;
    LineReader reader(log);
    // Reading stops at the end or at an unfinished last line; other line kinds are skipped by the
    // check below.
    for (LineReader::Line line = reader.next();
         line.kind != LineReader::Kind::end && line.kind != LineReader::Kind::unfinished;
         line = reader.next()) {
        // The cheap search in the first 240 bytes avoids parsing every log line as JSON.
        if (line.kind != LineReader::Kind::line ||
            line.text.substr(0, marker_window).find("item_completed") == std::string_view::npos) {
            continue;
        }
        Json record;
        try {
            // A line that fails to parse is skipped rather than failing the whole log.
            record = parse_json(line.text);
        } catch (const CheckError&) {
            continue;
        }
        const Json* payload = record.is_object() && record.contains("payload") ? &record["payload"] : nullptr;
        if (payload == nullptr || !payload->is_object() || !payload->contains("item")) {
            continue;
        }
        const Json& item = (*payload)["item"];
        if (!item.is_object() || !item.contains("id") || !item["id"].is_string()) {
            continue;
        }
        const auto stored = items.find(item["id"].get<std::string>());
        // An item counts only when its id is stored and its text, as given by item_text_content,
        // is identical. The set keeps a repeated id from counting twice.
        if (stored != items.end() && item_text_content(item).first == stored->second) {
            matched.insert(stored->first);
            if (matched.size() >= matches_needed) {
                break;
            }
        }
    }
    return matched.size();
}

// Returns a pointer into object, valid only while object lives; missing, non-text and empty values
// all give null.
const std::string* non_empty_text(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
        return nullptr;
    }
    return &found->get_ref<const std::string&>();
}

void recognize_in(const std::filesystem::path& file, CatalogIndex& index) {
    // A database with no orphaned items ends the search without walking any logs.
    const Orphans orphans = orphan_items(file, index);
    if (orphans.empty()) {
        return;
    }
    walk_session_logs(index.home, [&](const std::filesystem::path& log) {
        // The log of a continued thread is named after the new id: the stem's part after its last "_".
        const std::string stem = path_text(log.stem());
        // With no "_" in the stem, rfind gives npos and npos + 1 wraps to 0, so the whole stem is
        // taken as the id.
        const auto orphan = orphans.find(stem.substr(stem.rfind('_') + 1));
        if (orphan == orphans.end()) {
            return;
        }
        const Json meta = header(log);
        // The parent comes from the log header's id, with session_id used when id is missing or
        // empty.
        const std::string* parent = non_empty_text(meta, "id");
        if (parent == nullptr) {
            parent = non_empty_text(meta, "session_id");
        }
        const Json* parent_row = parent != nullptr ? index.threads.find(*parent) : nullptr;
        if (parent_row == nullptr || matching_items(log, orphan->second) < matches_needed) {
            return;
        }
        // The parent's row is copied, so the parent keeps its own entry. The copy gets the new id,
        // this log as rollout_path, and a suffixed title, with a fixed word when the parent has no
        // title.
        Json row = *parent_row;
        const std::string* title = non_empty_text(row, "title");
        row["title"] = (title != nullptr ? *title : std::string("会话")) + " · 延续记录";
        row["id"] = orphan->first;
        row["rollout_path"] = path_text(log);
        const std::string parent_id = *parent;
        index.threads.assign(orphan->first, std::move(row));
        // Keyed by the normalised log path, the alias maps that log to the new id while keeping
        // the header's session id as source_header_session_id.
        index.history_aliases[normpath(path_text(log))] = Json{
            {"id", orphan->first}, {"session_id", orphan->first}, {"source_header_session_id", parent_id}};
    });
}

}  // namespace

void recognize_continued_threads(CatalogIndex& index) {
    auto files = matching_entries(index.home, "thread_history_", ".sqlite");
    // Databases are tried newest name first.
    std::reverse(files.begin(), files.end());  // descending name order
    for (const auto& file : files) {
        // Databases failing safe_source are skipped without a diagnostic.
        if (!safe_source(file, index.home)) {
            continue;
        }
        try {
            recognize_in(file, index);
            // The first database read without an exception ends the search, even when it
            // recognised nothing.
            return;
        } catch (const std::exception&) {
            // the next database is tried; what was recognised before the failure stays
        }
    }
}

}  // namespace tarnwick
