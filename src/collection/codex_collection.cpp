// The Codex part of a run: session logs, desktop history, membership and coverage.
#include <map>

#include "collection/run_steps.hpp"
#include "collection/store.hpp"
#include "core/digest.hpp"
#include "core/errors.hpp"
#include "core/file_state.hpp"
#include "core/paths.hpp"
#include "core/timestamps.hpp"
#include "sources/containment.hpp"
#include "sources/discovery.hpp"
#include "sources/history.hpp"
#include "sources/parser.hpp"

namespace tarnwick::run_steps {
namespace {

// A log is parsed up to three times, until its file state is the same before and after one parse.
constexpr int read_attempts = 3;
// Stored in place of a real signature, which always has the form size:mtime:id:digest, so the next
// run's comparison fails and the file is read again.
constexpr const char* retry_signature = "retry-next-run";
constexpr const char* coverage_note = "仅确认本机可读取的记录，不保证源应用保存了全部历史";

// A size of 2048, modified_ns of 17, file_id of 5 and index signature "abc" give "2048:17:5:abc".
// Because the index signature is part of it, a change to the index or the account settings makes
// every log read again.
std::string signature_of(const FileState& state, const std::string& index_signature) {
    return std::to_string(state.size) + ":" + std::to_string(state.modified_ns) + ":" +
           std::to_string(state.file_id) + ":" + index_signature;
}

std::string text_or_empty(const Json& value) {
    return value.is_string() ? value.get<std::string>() : "";
}

// The session id of log metadata: id, else session_id.
std::string session_of(const Json& metadata) {
    const std::string id = text_or_empty(metadata.value("id", Json()));
    return id.empty() ? text_or_empty(metadata.value("session_id", Json())) : id;
}

// Gives nullopt when the path has no row, which never equals a current signature.
std::optional<std::string> stored_signature(sqlite::Database& db, const std::string& key) {
    auto row = db.prepare("SELECT signature FROM files WHERE path = ?");
    row.bind(1, key);
    return row.step() ? std::optional<std::string>(row.text("signature")) : std::nullopt;
}

void store_file_row(sqlite::Database& db, const std::string& key, const std::string& signature,
                    const Json& diagnostic) {
    db.prepare("INSERT OR REPLACE INTO files (path, signature, diagnostic) VALUES (?, ?, ?)")
        .bind_all(key, signature, canonical(diagnostic))
        .run();
}

// Log statuses that mark the session as excluded in membership.
bool excluding_status(const std::string& status) {
    return status == "other_project" || status == "subagent_excluded" ||
           status == "mixed_project_review_required";
}

// Everything the Codex steps share within one run.
class CodexRun {
public:
    // Members are set up in declaration order, and each depends on the ones before it: catalog_ on
    // home_, logs_ on catalog_, history_ on catalog_ and project_. Reordering the fields would
    // break construction.
    CodexRun(RunState& state)
        : state_(state),
          project_(state.config.value("project", Json::object())),
          home_(path_from_text(state.config.value("codex_home", ""))),
          catalog_(home_),
          logs_(catalog_.discover()),
          history_(read_history(catalog_, project_)) {
        // Folds the catalog cache key, computer and account settings into one digest that goes
        // into every file signature.
        index_signature_ = digest(Json::array({catalog_.cache_key(), state.computer,
                                               state.config.value("account_usage", Json("unknown")),
                                               state.config.value("account_label", Json(""))}));
        Json& result = state_.result;
        result["discovered_files"] = logs_.size();
        result["deferred_files"] = 0;
        Json diagnostics = Json::array();
        for (const auto& diagnostic : catalog_.diagnostics()) {
            // Unavailable indexed sources are left out of the diagnostics; all other catalog
            // diagnostics and all history diagnostics are kept.
            if (diagnostic.value("status", Json()) != "indexed_source_unavailable") {
                diagnostics.push_back(diagnostic);
            }
        }
        for (const auto& diagnostic : history_.diagnostics) {
            diagnostics.push_back(diagnostic);
        }
        result["discovery_diagnostics"] = std::move(diagnostics);
    }

    // A failure in one log is recorded under errors with the file name, and the remaining logs are
    // still read.
    void read_logs() {
        for (const auto& log : logs_) {
            try {
                read_log(log);
            } catch (const std::exception& failure) {
                state_.result["errors"].push_back(
                    Json{{"file", path_text(log.filename())}, {"error", error_label(failure)}});
            }
        }
    }

    // Must run after read_logs, which holds back log snapshots of history sessions in held_. Here
    // each history snapshot is merged with its held log snapshot, or with none, and stored. All of
    // this happens in one transaction, and every history session is marked not excluded.
    void merge_history_sessions() {
        sqlite::Transaction transaction(state_.db);
        for (const auto& [session_id, history] : history_.snapshots) {
            const auto held = held_.find(session_id);
            Json merged = merge_history(history, held == held_.end() ? nullptr : &held->second).to_json();
            add(state_.result, "new_snapshots",
                store_snapshot(state_.db, state_.config, merged, state_.computer));
            store_membership(state_.db, state_.owner, session_id, false);
        }
        transaction.commit();
        state_.result["history_sessions"] = history_.snapshots.size();
    }

    // Every indexed thread except subagent threads gets a membership row, excluded when resolve
    // does not give "collected". Only threads that belong get a coverage entry. Running after the
    // two steps above lets coverage_status see this run's log statuses and the stored rows.
    void build_coverage() {
        Json entries = Json::array();
        for (const auto& [thread_id, row] : catalog_.threads()) {
            if (subagent_thread(row)) {
                continue;
            }
            const bool belongs = catalog_.resolve(row, {}, project_).first == "collected";
            {
                sqlite::Transaction transaction(state_.db);
                store_membership(state_.db, state_.owner, thread_id, !belongs);
                transaction.commit();
            }
            if (!belongs) {
                continue;
            }
            const std::string title = text_or_empty(row.value("title", Json()));
            const bool in_history = history_.snapshots.contains(thread_id);
            entries.push_back(Json{{"session_id", thread_id},
                                   {"title", title.empty() ? "未命名会话" : title},
                                   {"status", coverage_status(thread_id, in_history)},
                                   {"history_database", in_history},
                                   {"note", coverage_note}});
        }
        // The report's diagnostics are the discovery diagnostics followed by this run's per-file
        // errors.
        Json diagnostics = state_.result["discovery_diagnostics"];
        for (const auto& error : state_.result["errors"]) {
            diagnostics.push_back(error);
        }
        std::int64_t missing = 0;
        for (const auto& entry : entries) {
            missing += entry["status"] == "source_missing" ? 1 : 0;
        }
        const Json report{{"checked_at", now()},
                          {"indexed_sessions", entries.size()},
                          {"history_sessions", history_.snapshots.size()},
                          {"sessions", entries},
                          {"diagnostics", diagnostics}};
        state_.result["source_missing_sessions"] = missing;
        state_.result["coverage"] = report;
        sqlite::Transaction transaction(state_.db);
        state_.db.prepare("INSERT OR REPLACE INTO coverage (owner, report) VALUES (?, ?)")
            .bind_all(state_.owner, canonical(report))
            .run();
        transaction.commit();
    }

private:
    // The key must already hold an integer in the result.
    static void add(Json& result, const char* key, std::int64_t amount) {
        result[key] = result[key].get<std::int64_t>() + amount;
    }

    // A session counts as collected when history has it, when its log was collected in this run,
    // or when a snapshot is already stored for this owner. Otherwise the status is its log's
    // status from this run, or "source_missing" when no log was seen. A log marked "other_project"
    // with no stored row gives "other_project".
    std::string coverage_status(const std::string& session_id, bool in_history) {
        const auto status = statuses_.find(session_id);
        if (in_history || (status != statuses_.end() && status->second == "collected") ||
            stored(session_id)) {
            return "collected";
        }
        return status != statuses_.end() ? status->second : "source_missing";
    }

    bool stored(const std::string& session_id) {
        auto row = state_.db.prepare("SELECT 1 FROM snapshots WHERE owner = ? AND session_id = ? LIMIT 1");
        row.bind_all(state_.owner, session_id);
        return row.step();
    }

    // The indexed log that replaces this one, when the index names another readable file.
    bool superseded(const std::filesystem::path& log, const Json& index_row) {
        const std::string rollout = text_or_empty(index_row.value("rollout_path", Json()));
        if (rollout.empty()) {
            return false;
        }
        std::filesystem::path indexed = path_from_text(rollout);
        if (indexed.is_relative()) {
            indexed = home_ / indexed;
        }
        std::error_code error;
        // The log counts as superseded only when the normalized paths differ, the indexed file
        // passes safe_source against home_, and it is a regular file. The error_code overload
        // makes a failed check give false instead of throwing.
        return normpath(path_text(indexed)) != normpath(path_text(log)) && safe_source(indexed, home_) &&
               std::filesystem::is_regular_file(indexed, error);
    }

    void read_log(const std::filesystem::path& log) {
        Json& result = state_.result;
        // The key is prefixed with the scan key, so the same path under another scan key has its
        // own signature row.
        const std::string key = state_.scan_key + ":" + path_text(log);
        const std::string current = signature_of(file_state(log), index_signature_);
        const Json metadata = catalog_.metadata(log);
        const std::string session_id = session_of(metadata);
        // History sessions are parsed again even when unchanged, so that held_ has their log
        // snapshot for the merge.
        if (stored_signature(state_.db, key) == current && !history_.snapshots.contains(session_id)) {
            add(result, "unchanged_files", 1);
            return;
        }
        const Json* thread = catalog_.threads().find(session_id);
        const Json index_row = thread != nullptr ? *thread : Json::object();
        // The superseded log keeps its current signature, so later runs skip it until it changes.
        if (superseded(log, index_row)) {
            sqlite::Transaction transaction(state_.db);
            store_file_row(state_.db, key, current,
                           Json{{"file", path_text(log)}, {"status", "superseded_by_indexed_source"}});
            transaction.commit();
            return;
        }

        const Resolver resolver = [this](const Json& meta, const std::vector<std::string>& folders) {
            return catalog_.resolve(meta, folders, project_);
        };
        const auto alias = catalog_.history_aliases().find(normpath(path_text(log)));
        const Json override_meta = alias == catalog_.history_aliases().end() ? Json() : alias->second;
        std::optional<SessionResult> parsed;
        bool stable = false;
        FileState after;
        // The loop stops at the first parse whose file state is the same before and after. After
        // three changing reads stable stays false. The CheckError ends this log only, because
        // read_logs catches it.
        for (int attempt = 0; attempt < read_attempts && !stable; ++attempt) {
            const FileState before = file_state(log);
            if (!safe_source(log, home_)) {
                throw CheckError("来源路径已改变，本次未读取");
            }
            parsed = parse_session(log, project_, resolver, index_row, override_meta);
            after = file_state(log);
            stable = before == after;
        }
        add(result, "scanned_files", 1);

        // parsed is always set, because the loop above runs at least once.
        Json diagnostic = parsed->diagnostic;
        std::string signature = signature_of(after, index_signature_);
        std::optional<Json> snapshot;
        if (parsed->snapshot) {
            snapshot = parsed->snapshot->to_json();
        }
        // A log that kept changing or has an incomplete tail stores no snapshot and gets the retry
        // signature, so it is deferred to the next run.
        if (!stable || diagnostic.value("incomplete_tail", Json(false)) == true) {
            snapshot.reset();
            signature = retry_signature;
            diagnostic["status"] = stable ? "incomplete_tail_retry" : "source_changed_retry";
            add(result, "deferred_files", 1);
        }

        sqlite::Transaction transaction(state_.db);
        store_file_row(state_.db, key, signature, diagnostic);
        // Logs without a session id record no status and no membership.
        if (!session_id.empty()) {
            const std::string status = text_or_empty(diagnostic.value("status", Json()));
            statuses_[session_id] = status;
            store_membership(state_.db, state_.owner, session_id, excluding_status(status));
        }
        if (snapshot) {
            const std::string id = text_or_empty(snapshot->value("session_id", Json()));
            // History sessions are held for the merge instead of being stored now; a later log
            // with the same id replaces the held snapshot.
            if (history_.snapshots.contains(id)) {
                held_.insert_or_assign(id, *parsed->snapshot);
            } else {
                add(result, "new_snapshots",
                    store_snapshot(state_.db, state_.config, *snapshot, state_.computer));
            }
        }
        // The file row, membership and snapshot are committed together, so a failure leaves none
        // of them.
        transaction.commit();
    }

    RunState& state_;
    Json project_;
    std::filesystem::path home_;
    Catalog catalog_;
    std::vector<std::filesystem::path> logs_;
    HistoryResult history_;
    std::string index_signature_;
    std::map<std::string, std::string> statuses_;  // session id -> its log's status in this run
    std::map<std::string, Snapshot> held_;         // log snapshots of history sessions, for the merge
};

}  // namespace

// excluded is stored as the integer 1 or 0.
void store_membership(sqlite::Database& db, const std::string& owner, const std::string& session_id,
                      bool excluded) {
    db.prepare("INSERT OR REPLACE INTO membership (owner, session_id, excluded) VALUES (?, ?, ?)")
        .bind_all(owner, session_id, std::int64_t{excluded ? 1 : 0})
        .run();
}

// The order is required: read_logs fills held_ and the log statuses, the merge uses held_, and
// coverage uses the statuses and the rows stored by both.
void collect_codex(RunState& state) {
    CodexRun run(state);
    run.read_logs();
    run.merge_history_sessions();
    run.build_coverage();
}

}  // namespace tarnwick::run_steps
