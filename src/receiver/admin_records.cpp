/*
 * Serves one stored snapshot to administrators: its package, a record file, its version list, a
 * zip bundle or a note change. record_view looks the snapshot up first, so every action on an
 * unknown id answers 404. Note changes and both downloads append an audit event on the request's
 * connection.
 */
#include "core/errors.hpp"
#include "core/zip.hpp"
#include "receiver/admin_routes.hpp"
#include "receiver/records.hpp"
#include "receiver/store.hpp"
#include "receiver/unicode.hpp"

namespace tarnwick::receiver {
namespace {

// The note limit counts Unicode code points, not bytes.
constexpr std::size_t max_note_characters = 4000;
constexpr auto invalid_note = "备注或状态无效";

// Both values replace the version's note row whole, so a change without `archived` clears the flag.
Response annotate(const AdminRequest& request, const std::string& snapshot_id) {
    // A missing key takes the fallback, but a present null or any other wrong type fails the
    // checks below.
    const auto member = [&](const char* key, Json fallback) {
        const auto found = request.body.find(key);
        return found == request.body.end() ? fallback : *found;
    };
    const Json note = member("note", "");
    const Json archived = member("archived", false);
    if (!note.is_string() || !archived.is_boolean()) {
        throw CheckError(invalid_note);
    }
    // An empty optional from code_point_count is refused the same way as an over-long note.
    const auto characters = code_point_count(note.get_ref<const std::string&>());
    if (!characters || *characters > max_note_characters) {
        throw CheckError(invalid_note);
    }
    request.database
        .prepare("INSERT OR REPLACE INTO record_notes (snapshot_id, note, archived) VALUES (?, ?, ?)")
        .bind_all(snapshot_id, note.get<std::string>(), std::int64_t{archived.get<bool>() ? 1 : 0})
        .run();
    request.accounts.audit(request.database, request.administrator.id, "annotate_record", snapshot_id);
    return reply(Status::ok, Json{{"ok", true}});
}

// Lists every version of the same session from the same participant and device, newest
// client_sequence first.
Json versions_of(sqlite::Database& database, const StoredSnapshot& stored) {
    auto statement = database.prepare(
        "SELECT snapshot_id, received_at, message_count, client_sequence FROM snapshots "
        "WHERE participant_id = ? AND device_id = ? AND project_id = ? AND session_id = ? "
        "ORDER BY client_sequence DESC");
    statement.bind_all(stored.participant_id, stored.device_id, stored.project_id, stored.session_id);
    Json versions = Json::array();
    while (statement.step()) {
        versions.push_back(Json{
            {"snapshot_id", statement.text("snapshot_id")},
            {"received_at", statement.text("received_at")},
            {"message_count", statement.integer("message_count")},
            {"client_sequence", statement.integer("client_sequence")},
        });
    }
    return versions;
}

}  // namespace

Response record_view(const AdminRequest& request, const std::string& snapshot_id, std::string_view suffix) {
    const auto stored = find_snapshot(request.database, snapshot_id);
    if (!stored) {
        throw Refusal(Status::not_found, "记录不存在");
    }
    // PATCH is accepted only on the bare record path; a PATCH with a suffix answers 404 before any
    // note check.
    if (request.method == "PATCH") {
        if (!suffix.empty()) {
            throw Refusal(Status::not_found, "not_found");
        }
        return annotate(request, snapshot_id);
    }
    if (suffix.empty()) {
        return reply(Status::ok, parse_json(stored->package));
    }
    // record_file receives the data directory and the parsed package, and the download is audited
    // afterwards; the response carries that same package.
    if (suffix == "file") {
        const Json package = parse_json(stored->package);
        record_file(request.directory, package);
        request.accounts.audit(request.database, request.administrator.id, "download_record", snapshot_id);
        return reply(Status::ok, package);
    }
    if (suffix == "versions") {
        return reply(Status::ok, versions_of(request.database, *stored));
    }
    // Any suffix other than "file" and "versions" falls through to here: a zip holding the stored
    // package text as snapshot.json.
    std::string bundle = zip::archive_in_memory({{"snapshot.json", stored->package}});
    request.accounts.audit(request.database, request.administrator.id, "download_bundle", snapshot_id);
    return reply(Status::ok, std::move(bundle), "application/zip");
}

}  // namespace tarnwick::receiver
