// Upload of pending versions and the store's counters.
#include "collection/run_steps.hpp"
#include "collection/upload.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/package.hpp"
#include "core/paths.hpp"
#include "core/timestamps.hpp"

namespace tarnwick::run_steps {
namespace {

// Versions of this owner that are not excluded and have no receipt from the endpoint.
constexpr const char* pending_condition =
    "s.owner = ?1 AND NOT EXISTS (SELECT 1 FROM membership m WHERE m.owner = s.owner AND "
    "m.session_id = s.session_id AND m.excluded = 1) AND NOT EXISTS (SELECT 1 FROM receipts r WHERE "
    "r.snapshot_id = s.snapshot_id AND r.endpoint = ?2)";

// Normalised the same way as upload's target address, so the receipts written here are the ones
// pending_condition later looks up.
std::string endpoint_of(const Json& config) {
    return receiver_endpoint(config.value("server_url", ""));
}

// The failure kind's name for last-upload-error.json.
std::string failure_type(const std::exception& failure) {
    // Checked in this order and the first match wins; any other exception is named by error_kind.
    if (dynamic_cast<const HttpError*>(&failure) != nullptr) {
        return "HTTPError";
    }
    if (dynamic_cast<const ConnectionError*>(&failure) != nullptr) {
        return "ConnectionError";
    }
    if (dynamic_cast<const CheckError*>(&failure) != nullptr) {
        return "ValueError";
    }
    return error_kind(failure);
}

// Records one failed upload in three places: the details file in data_dir, overwritten on each
// failure; the row's attempts and last_error; and the run result's errors list. The file is
// written before the transaction begins, so it holds the failure even if the database update then
// throws.
void record_failure(RunState& state, const std::string& snapshot_id, const std::exception& failure) {
    const std::string label = error_label(failure);
    // No portable way to walk the stack of a caught exception: frames stays an empty list.
    const Json details{
        {"type", failure_type(failure)}, {"message", failure.what()}, {"frames", Json::array()}};
    atomic_write(path_from_text(state.config.value("data_dir", "")) / "last-upload-error.json",
                 to_indented(details));
    // Increment and message commit together, so attempts and last_error never disagree.
    sqlite::Transaction transaction(state.db);
    state.db.prepare("UPDATE snapshots SET attempts = attempts + 1, last_error = ? WHERE snapshot_id = ?")
        .bind_all(label, snapshot_id)
        .run();
    transaction.commit();
    state.result["errors"].push_back(Json{{"snapshot_id", snapshot_id}, {"error", label}});
}

}  // namespace

// Uploads this owner's pending versions one at a time in seq order, so a later version never
// reaches the receiver before an earlier one. Returns at once when server_url is empty, leaving
// every version pending.
void upload_pending(RunState& state) {
    if (state.config.value("server_url", "").empty()) {
        return;
    }
    const std::string endpoint = endpoint_of(state.config);
    std::vector<std::int64_t> queue;
    {
        auto rows = state.db.prepare(std::string("SELECT seq FROM snapshots s WHERE ") + pending_condition +
                                     " ORDER BY seq");
        rows.bind_all(state.owner, endpoint);
        while (rows.step()) {
            queue.push_back(rows.integer("seq"));
        }
    }
    for (const std::int64_t seq : queue) {
        auto row =
            state.db.prepare("SELECT seq, snapshot_id, collected_at, snapshot FROM snapshots WHERE seq = ?");
        row.bind(1, seq);
        // A row deleted since the queue was built is skipped, not treated as an error.
        if (!row.step()) {
            continue;
        }
        const SnapshotRow stored{row.integer("seq"), row.text("snapshot_id"), row.text("collected_at"),
                                 row.text("snapshot")};
        try {
            upload(state.config, envelope(state.config, stored));
        } catch (const std::exception& failure) {
            record_failure(state, stored.snapshot_id, failure);
            return;  // the rest wait for the next run, in order
        }
        // One timestamp serves both uploaded_at and the receipt. Because the update and the
        // receipt commit together, a version is either marked uploaded with a receipt or has
        // neither.
        const std::string time = now();
        sqlite::Transaction transaction(state.db);
        state.db
            .prepare(
                "UPDATE snapshots SET uploaded_at = ?, attempts = attempts + 1, last_error = NULL WHERE seq "
                "= ?")
            .bind_all(time, seq)
            .run();
        // An existing receipt for the same snapshot and endpoint is overwritten with the new time
        // instead of raising a key clash.
        state.db
            .prepare("INSERT OR REPLACE INTO receipts (snapshot_id, endpoint, received_at) VALUES (?, ?, ?)")
            .bind_all(stored.snapshot_id, endpoint, time)
            .run();
        transaction.commit();
        // The caller must already have set uploaded to an integer in the result; this line only
        // adds one to it.
        state.result["uploaded"] = state.result["uploaded"].get<std::int64_t>() + 1;
    }
}

// Pending is counted with the same condition the upload loop uses. After a failed upload, pending
// therefore still includes the failed version and every later one. Sessions counts distinct
// session ids of this owner that are not excluded, whether or not they are uploaded.
void count_store(RunState& state) {
    auto pending =
        state.db.prepare(std::string("SELECT count(*) AS n FROM snapshots s WHERE ") + pending_condition);
    pending.bind_all(state.owner, endpoint_of(state.config));
    pending.step();
    state.result["pending"] = pending.integer("n");

    auto sessions = state.db.prepare(
        "SELECT count(DISTINCT s.session_id) AS n FROM snapshots s WHERE s.owner = ?1 AND NOT EXISTS "
        "(SELECT 1 FROM membership m WHERE m.owner = s.owner AND m.session_id = s.session_id AND m.excluded "
        "= 1)");
    sessions.bind(1, state.owner);
    sessions.step();
    state.result["sessions"] = sessions.integer("n");
}

// Tallies the diagnostics of files whose path starts with scan_key followed by ":". The colon
// keeps key "a" from matching paths of key "ab", and substr compares characters exactly, with no
// wildcards. Each diagnostic adds at most 1 to review and to incomplete. It adds the length of its
// warnings array to read_warnings, and nothing when warnings is not an array.
void count_diagnostics(RunState& state) {
    std::int64_t review = 0;
    std::int64_t incomplete = 0;
    std::int64_t warnings = 0;
    auto rows = state.db.prepare("SELECT diagnostic FROM files WHERE substr(path, 1, length(?1)) = ?1");
    rows.bind(1, state.scan_key + ":");
    while (rows.step()) {
        const Json diagnostic = parse_json(rows.text("diagnostic"));
        review += diagnostic.value("status", Json()) == "mixed_project_review_required" ? 1 : 0;
        incomplete += diagnostic.value("incomplete_tail", Json(false)) == true ? 1 : 0;
        const Json list = diagnostic.value("warnings", Json::array());
        warnings += list.is_array() ? static_cast<std::int64_t>(list.size()) : 0;
    }
    state.result["review_required"] = review;
    state.result["incomplete_files"] = incomplete;
    state.result["read_warnings"] = warnings;
}

}  // namespace tarnwick::run_steps
