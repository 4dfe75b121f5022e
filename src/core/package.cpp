/*
 * Builds the upload package of a stored snapshot row and the key under which versions of one
 * conversation are stored. Codex sessions, and snapshots without source_app, keep their bare
 * session_id; other applications get source_app followed by a digest of the account key and the
 * session.
 */
#include "core/package.hpp"

#include "core/digest.hpp"
#include "core/version.hpp"

namespace tarnwick {
namespace {


// Strings give their raw text, null gives an empty string and anything else its canonical JSON,
// e.g. a numeric session_id 42 becomes "42".
std::string as_text(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return value.is_null() ? "" : canonical(value);
}

}  // namespace

Json envelope(const Json& config, const SnapshotRow& row) {
    return Json{
        {"schema", SCHEMA},
        {"snapshot_id", row.snapshot_id},
        {"client_sequence", row.seq},
        {"participant_id", member_or_null(config, "participant_id")},
        {"device_id", member_or_null(config, "device_id")},
        {"collected_at", row.collected_at},
        {"snapshot", parse_json(row.snapshot)},
    };
}

std::string storage_session_id(const Json& snapshot) {
    const Json source_app = member_or_null(snapshot, "source_app");
    const Json session_id = member_or_null(snapshot, "session_id");
    if (source_app.is_null() || source_app == "codex") {
        return as_text(session_id);
    }
    const Json account_key = member_or_null(member_or_null(snapshot, "source_account"), "account_key");
    return as_text(source_app) + ":" + digest(Json::array({account_key, session_id}));
}

}  // namespace tarnwick
