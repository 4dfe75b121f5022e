/*
 * Reads this project's chat messages from the desktop history databases in the catalog home, one
 * snapshot per thread. Files are tried in numbered order; the first whose thread_items table has
 * the required columns supplies every snapshot, while an unsupported or failing file only adds a
 * diagnostic and the next file is tried. For each row, the thread's project decision is made once
 * and cached, and the item JSON is parsed and kept only for user and assistant messages with text
 * or attachments. A kept item becomes a Message appended to its thread's snapshot, which is
 * created on the thread's first kept item. Unreadable rows become diagnostics rather than
 * failures.
 */
#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>

#include "core/digest.hpp"
#include "core/errors.hpp"
#include "core/identity.hpp"
#include "core/paths.hpp"
#include "core/version.hpp"
#include "sources/containment.hpp"
#include "sources/history.hpp"
#include "sources/history_items.hpp"
#include "sources/numbered_files.hpp"
#include "sources/source_database.hpp"

namespace tarnwick {
namespace {

constexpr std::chrono::milliseconds history_busy_timeout{3000};
constexpr std::string_view prefix = "thread_history_";
constexpr std::string_view suffix = ".sqlite";

// The query names the required columns directly, so a table lacking any one is rejected as an
// unsupported schema. Optional columns are selected only when present and read as null otherwise.
constexpr const char* required_columns[] = {"item_id",   "turn_id",       "item_json",
                                            "thread_id", "created_at_ms", "rollout_ordinal"};
constexpr const char* optional_columns[] = {"item_type", "completed_at_ms", "started_at_ms",
                                            "updated_at_ordinal"};

// One item that cannot be read; reason tells the kind apart.
struct UnreadableItem {
    std::string reason;
};


// Maps the known spellings of a final answer to "final_answer" and "Commentary" to "commentary";
// any other value, null included, passes through unchanged.
Json normalize_phase(const Json& phase) {
    if (phase == "FinalAnswer" || phase == "final") {
        return "final_answer";
    }
    if (phase == "Commentary") {
        return "commentary";
    }
    return phase;
}

// Throws UnreadableItem naming the first check that fails: null, not text, unparsable JSON, or
// JSON that is not an object.
Json item_of(const Json& item_json) {
    if (!item_json.is_string()) {
        throw UnreadableItem{item_json.is_null() ? "missing_item_json" : "item_json_not_text"};
    }
    Json item;
    try {
        item = parse_json(item_json.get_ref<const std::string&>());
    } catch (const CheckError&) {
        throw UnreadableItem{"malformed_json"};
    }
    if (!item.is_object()) {
        throw UnreadableItem{"not_an_object"};
    }
    return item;
}

// Prefers created_at_ms. Only when that yields no time does an integer created_at that is not
// stored as unsigned count as seconds, multiplied by 1000 when it lies inside the bound.
Json session_created_at(const Json& meta) {
    Json created = milliseconds(member_or_null(meta, "created_at_ms"));
    const Json& seconds = member_or_null(meta, "created_at");
    if (created.is_null() && seconds.is_number_integer() && !seconds.is_number_unsigned()) {
        const auto value = seconds.get<std::int64_t>();
        // Beyond this the product leaves the 64-bit range and lies outside the years 1 to 9999 anyway.
        if (value > -9'000'000'000'000'000 / 1000 && value < 9'000'000'000'000'000 / 1000) {
            created = milliseconds(Json(value * 1000));
        }
    }
    return created;
}

// An absent, non-text or empty title gives the fixed placeholder title.
std::string title_of(const Json& meta) {
    const Json& title = member_or_null(meta, "title");
    return title.is_string() && !title.get_ref<const std::string&>().empty() ? title.get<std::string>()
                                                                             : std::string("未命名会话");
}

// Where a thread stands for this project; decided once per thread.
struct ThreadDecision {
    const Json* meta = nullptr;  // null when the catalog has no metadata
    // True only when the catalog resolves the thread's metadata to "collected" for this project.
    bool taken = false;
    // The resolve evidence, copied into the snapshot's project evidence.
    Json evidence;
};

// Reads one database file and appends to the caller's diagnostics. It holds the column set, turn
// statuses and thread decisions of a single read.
class HistoryDatabase {
public:
    HistoryDatabase(const std::filesystem::path& file, const Catalog& catalog, const Json& project,
                    std::vector<Json>& diagnostics)
        : file_(file),
          name_(path_text(file.filename())),
          catalog_(catalog),
          project_(project),
          diagnostics_(diagnostics) {}

    // The snapshots of the file, or nullopt when its schema is not supported. Throws the sqlite and
    // operating-system Failures of reading the file.
    std::optional<std::map<std::string, Snapshot>> read() {
        sqlite::ReadOnlyView database(file_, history_busy_timeout);
        // optional_column consults columns_ while rows are taken, so it must be set before any row
        // is read.
        columns_ = table_columns(database, "thread_items");
        if (!std::all_of(std::begin(required_columns), std::end(required_columns),
                         [&](const char* column) { return columns_.contains(column); })) {
            diagnostics_.push_back(Json{{"status", "unsupported_history_schema"}, {"file", name_}});
            return std::nullopt;
        }
        // Turn statuses are loaded before the items so take can tell whether an assistant reply
        // belongs to a turn still in progress.
        load_turns(database);
        std::string select = "SELECT item_id, turn_id, item_json, thread_id, created_at_ms, rollout_ordinal";
        for (const char* column : optional_columns) {
            if (columns_.contains(column)) {
                select += std::string(", ") + column;
            }
        }
        select += " FROM thread_items";
        // When item_type exists, the query filters with the same lower-casing and "_" removal that
        // item_role applies. Without it, every row is read and take filters by item_role alone.
        if (columns_.contains("item_type")) {
            select += " WHERE replace(lower(item_type), '_', '') IN ('usermessage', 'agentmessage')";
        }
        // Rows come grouped by thread and in rollout order, so each snapshot's messages and their
        // sequence numbers follow that order.
        select += " ORDER BY thread_id, rollout_ordinal, turn_id, item_id";
        std::map<std::string, Snapshot> snapshots;
        auto rows = database.prepare(select);
        while (rows.step()) {
            row(rows, snapshots);
        }
        return snapshots;
    }

private:
    // A missing table or column leaves turns_ empty, so every turn status reads as "unknown".
    void load_turns(sqlite::ReadOnlyView& database) {
        const auto columns = table_columns(database, "thread_turns");
        if (!columns.contains("status") || !columns.contains("turn_id") || !columns.contains("thread_id")) {
            return;
        }
        auto rows = database.prepare("SELECT thread_id, turn_id, status FROM thread_turns");
        while (rows.step()) {
            // A later row for the same thread and turn overwrites an earlier one.
            turns_[canonical(
                Json::array({checked_column(rows, "thread_id"), checked_column(rows, "turn_id")}))] =
                checked_column(rows, "status");
        }
    }

    // Gives null for a column absent from this file's schema, so callers need no check.
    Json optional_column(const sqlite::Statement& rows, const char* column) const {
        return columns_.contains(column) ? checked_column(rows, column) : Json();
    }

    // Memoised per thread, so the metadata lookup, the missing-metadata diagnostic and the project
    // resolution each happen once however many rows the thread has. Threads without metadata, and
    // subagent threads, stay not taken; subagent threads add no diagnostic.
    const ThreadDecision& decide(const std::string& thread_id) {
        if (const auto known = decisions_.find(thread_id); known != decisions_.end()) {
            return known->second;
        }
        ThreadDecision decision;
        decision.meta = catalog_.threads().find(thread_id);
        if (decision.meta == nullptr) {
            diagnostics_.push_back(Json{
                {"status", "history_thread_metadata_missing"}, {"session_id", thread_id}, {"file", name_}});
        } else if (!subagent_thread(*decision.meta)) {
            auto [status, evidence] = catalog_.resolve(*decision.meta, {}, project_);
            decision.taken = status == "collected";
            decision.evidence = std::move(evidence);
        }
        // References into an unordered_map survive rehashing, so the returned decision stays
        // usable while later threads are added.
        return decisions_.emplace(thread_id, std::move(decision)).first->second;
    }

    // Called only for taken threads, whose decision always has metadata, so meta is dereferenced
    // without a check. The warnings array is created here so take can append to it.
    Snapshot new_snapshot(const std::string& thread_id, const ThreadDecision& decision) const {
        const Json& meta = *decision.meta;
        Snapshot snapshot;
        snapshot.parser_version = std::string(VERSION);
        snapshot.source_app = "codex";
        snapshot.source_version = "desktop_history_projection";
        snapshot.project = project_;
        snapshot.project_evidence = decision.evidence;
        snapshot.session_id = thread_id;
        snapshot.session_created_at = session_created_at(meta);
        snapshot.cwd = member_or_null(meta, "cwd");
        snapshot.title = title_of(meta);
        snapshot.source_records = Json::array({Json{{"kind", "history_database"},
                                                    {"path", path_text(std::filesystem::absolute(file_))},
                                                    {"table", "thread_items"},
                                                    {"thread_id", thread_id}}});
        snapshot.source_account = source_account(Json(), meta);
        snapshot.warnings = Json::array();
        snapshot.coverage.scope = "main_chat_text";
        snapshot.coverage.sources = std::vector<std::string>{"desktop_history_database"};
        snapshot.coverage.subagents = "excluded";
        snapshot.coverage.tools = "excluded";
        snapshot.coverage.attachments = "metadata_only";
        snapshot.coverage.complete_history_guaranteed = false;
        return snapshot;
    }

    // The thread and item ids are read first so each diagnostic can name them; either stays null
    // when its column read throws. UnreadableItem, filesystem errors and UnexpectedContent
    // failures skip only this row; any other Failure ends the read of the file.
    void row(const sqlite::Statement& rows, std::map<std::string, Snapshot>& snapshots) {
        Json thread_id;
        Json item_id;
        try {
            thread_id = checked_column(rows, "thread_id");
            item_id = checked_column(rows, "item_id");
            if (!thread_id.is_string()) {
                throw UnreadableItem{"thread_id_not_text"};
            }
            take(rows, thread_id.get<std::string>(), item_id, snapshots);
        } catch (const UnreadableItem& unreadable) {
            unreadable_item(thread_id, item_id, unreadable.reason);
        } catch (const std::filesystem::filesystem_error& failure) {
            unreadable_item(thread_id, item_id, error_kind(failure));  // a folder that resolve cannot examine
        } catch (const Failure& failure) {
            if (failure.kind() != "UnexpectedContent") {
                throw;
            }
            unreadable_item(thread_id, item_id, "bad_value");
        }
    }

    void unreadable_item(const Json& thread_id, const Json& item_id, const std::string& reason) {
        diagnostics_.push_back(Json{{"status", "history_item_unreadable"},
                                    {"session_id", thread_id},
                                    {"item_id", item_id},
                                    {"file", name_},
                                    {"reason", reason}});
    }

    // Filters in this order: thread not taken, item kind without a role, assistant reply still in
    // progress, no text and no attachments. Only a row passing every filter becomes a message, and
    // item_json is parsed only for taken threads.
    void take(const sqlite::Statement& rows, const std::string& thread_id, const Json& item_id,
              std::map<std::string, Snapshot>& snapshots) {
        const ThreadDecision& decision = decide(thread_id);
        if (!decision.taken) {
            return;
        }
        const Json item = item_of(checked_column(rows, "item_json"));
        const auto role = item_role(member_or_null(item, "type"));
        if (!role) {
            return;
        }
        const Json turn_id = checked_column(rows, "turn_id");
        const auto listed = turns_.find(canonical(Json::array({thread_id, turn_id})));
        // A turn missing from thread_turns reads "unknown", which never counts as in progress.
        const Json turn_status = listed != turns_.end() ? listed->second : Json("unknown");
        const Json completed = optional_column(rows, "completed_at_ms");
        // Only an assistant reply in an "inProgress" turn with no completion time is dropped; a
        // completed reply, or any user message, is kept.
        if (*role == "assistant" && turn_status == "inProgress" && completed.is_null()) {
            diagnostics_.push_back(
                Json{{"status", "history_reply_in_progress"}, {"session_id", thread_id}, {"file", name_}});
            return;  // a reply still being written is not taken
        }
        auto [text, attachments] = item_text_content(item);
        if (text.empty() && attachments.empty()) {
            return;
        }
        const Json created = checked_column(rows, "created_at_ms");
        // The completion time is preferred over the creation time, and time_basis records which
        // was used. raw keeps the stored value even when milliseconds cannot convert it.
        const Json& raw = completed.is_null() ? created : completed;
        const Json time = milliseconds(raw);

        Message message;
        message.role = *role;
        message.text = std::move(text);
        message.attachments = std::move(attachments);
        message.phase = *role == "assistant" ? normalize_phase(member_or_null(item, "phase")) : Json();
        message.turn_id = turn_id;
        message.source_message_id = item_id;
        // The digest of turn id and item id, the same form join_candidates uses for log messages
        // with ids.
        message.message_key = digest(Json::array({turn_id, item_id}));
        message.source_timestamp = time;
        message.timestamp_utc = time;
        message.source_timestamp_raw = raw;
        message.created_at_ms = created;
        message.started_at_ms = optional_column(rows, "started_at_ms");
        message.completed_at_ms = completed;
        message.time_basis = completed.is_null() ? "history_created_at_ms" : "history_completed_at_ms";
        message.source_ordinal = checked_column(rows, "rollout_ordinal");
        message.updated_at_ordinal = optional_column(rows, "updated_at_ordinal");
        message.family = "history_item";
        message.turn_status = turn_status;
        message.source_locator = Json{{"database", name_},
                                      {"table", "thread_items"},
                                      {"thread_id", thread_id},
                                      {"turn_id", turn_id},
                                      {"item_id", item_id}};

        // The snapshot is created on the thread's first kept message, so a taken thread whose rows
        // are all filtered out yields no snapshot.
        auto found = snapshots.find(thread_id);
        if (found == snapshots.end()) {
            found = snapshots.emplace(thread_id, new_snapshot(thread_id, decision)).first;
        }
        Snapshot& snapshot = found->second;
        // Counts the thread's kept messages from 1, in query order.
        message.sequence = static_cast<std::int64_t>(snapshot.messages.size() + 1);
        // A null time, missing or unconvertible, keeps the message but adds a warning to its
        // snapshot.
        if (time.is_null()) {
            snapshot.warnings->push_back(
                Json{{"reason", "missing_or_ambiguous_timestamp"}, {"item_id", item_id}});
        }
        snapshot.messages.push_back(std::move(message));
    }

    std::filesystem::path file_;
    std::string name_;
    const Catalog& catalog_;
    const Json& project_;
    std::vector<Json>& diagnostics_;
    std::set<std::string> columns_;
    std::unordered_map<std::string, Json> turns_;  // canonical [thread id, turn id] -> status
    std::unordered_map<std::string, ThreadDecision> decisions_;
};

}  // namespace

// Returns on the first file with a supported schema, even when it yields no snapshots, and later
// files are not read. Files rejected by safe_source are skipped without a diagnostic. Allocation
// failure propagates, while any other std::exception becomes a "history_database_unavailable"
// diagnostic and the next file is tried.
HistoryResult read_history(const Catalog& catalog, const Json& project) {
    HistoryResult result;
    auto files = matching_entries(catalog.home(), prefix, suffix);
    order_by_number(files, prefix, suffix, NumberPlace::before_suffix);
    for (const auto& file : files) {
        if (!safe_source(file, catalog.home())) {
            continue;
        }
        try {
            HistoryDatabase database(file, catalog, project, result.diagnostics);
            if (auto snapshots = database.read()) {
                result.snapshots = std::move(*snapshots);
                return result;
            }
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& failure) {
            result.diagnostics.push_back(Json{{"status", "history_database_unavailable"},
                                              {"file", path_text(file.filename())},
                                              {"reason", error_kind(failure)}});
        }
    }
    return result;
}

}  // namespace tarnwick
