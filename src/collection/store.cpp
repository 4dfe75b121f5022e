#include "collection/store.hpp"

#include <chrono>

#include "core/crypto.hpp"
#include "core/digest.hpp"
#include "core/identity.hpp"
#include "core/package.hpp"
#include "core/timestamps.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

constexpr auto busy_timeout = 30s;

constexpr std::string_view schema = R"sql(
CREATE TABLE IF NOT EXISTS files (
    path TEXT PRIMARY KEY,
    signature TEXT NOT NULL,
    diagnostic TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS snapshots (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    snapshot_id TEXT UNIQUE NOT NULL,
    owner TEXT NOT NULL,
    session_id TEXT NOT NULL,
    collected_at TEXT NOT NULL,
    snapshot TEXT NOT NULL,
    uploaded_at TEXT,
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT
);
CREATE TABLE IF NOT EXISTS runs (
    id INTEGER PRIMARY KEY,
    started_at TEXT,
    finished_at TEXT,
    result TEXT
);
CREATE TABLE IF NOT EXISTS receipts (
    snapshot_id TEXT,
    endpoint TEXT,
    received_at TEXT,
    PRIMARY KEY (snapshot_id, endpoint)
);
CREATE TABLE IF NOT EXISTS membership (
    owner TEXT,
    session_id TEXT,
    excluded INTEGER NOT NULL,
    PRIMARY KEY (owner, session_id)
);
CREATE TABLE IF NOT EXISTS coverage (
    owner TEXT PRIMARY KEY,
    report TEXT
);
)sql";


// The digest of [participant_id, device_id, snapshot], built around the snapshot's canonical text so
// that a large snapshot is written out once, not twice.
std::string snapshot_id(const Json& config, const std::string& snapshot_text) {
    const std::string array_text = "[" + canonical(member_or_null(config, "participant_id")) + "," +
                                   canonical(member_or_null(config, "device_id")) + "," + snapshot_text + "]";
    return sha256_hex(array_text);
}

}  // namespace

sqlite::Database database(const std::filesystem::path& directory) {
    std::filesystem::create_directories(directory);
    sqlite::Database db = sqlite::Database::open_own(directory / "collector.sqlite3", busy_timeout);
    // No enclosing write transaction: statements on tables that exist take no write lock, so opening
    // does not queue behind a running worker. A creation cut short is completed by the next opening.
    db.execute(schema);
    return db;
}

std::string owner_key(const Json& config) {
    return digest(Json::array({member_or_null(config, "participant_id"), member_or_null(config, "device_id"),
                               member_or_null(member_or_null(config, "project"), "id")}));
}

int store_snapshot(sqlite::Database& db, const Json& config, Json& snapshot, const Json& computer) {
    attach_provenance(snapshot, config, computer);
    const std::string text = canonical(snapshot);
    // Only a clash of snapshot ids is absorbed; any other constraint failure still raises.
    auto insert = db.prepare(
        "INSERT INTO snapshots (snapshot_id, owner, session_id, collected_at, snapshot) "
        "VALUES (?, ?, ?, ?, ?) ON CONFLICT (snapshot_id) DO NOTHING");
    insert.bind_all(snapshot_id(config, text), owner_key(config), storage_session_id(snapshot), now(), text);
    insert.run();
    return static_cast<int>(db.changes());
}

}  // namespace tarnwick
