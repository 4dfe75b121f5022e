#include "receiver/store.hpp"

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "core/errors.hpp"

namespace tarnwick::receiver {
using namespace std::chrono_literals;

bool uniqueness_violation(const sqlite::Database& database) {
    const int code = sqlite3_extended_errcode(database.handle());
    return code == SQLITE_CONSTRAINT_PRIMARYKEY || code == SQLITE_CONSTRAINT_UNIQUE;
}

namespace {

constexpr int busy_attempts = 30000;  // one millisecond or more each: at least the 30-second busy time-out

// SQLite's own busy time-out sleeps in growing steps of up to 100 ms, so under steady write traffic one
// waiting writer can keep missing the lock for seconds while others pass. Trying every millisecond keeps
// waits close to the time the lock is actually held.
int wait_for_lock(void* /*unused*/, int attempts) {
    if (attempts >= busy_attempts) {
        return 0;
    }
    std::this_thread::sleep_for(1ms);
    return 1;
}

}  // namespace

sqlite::Database open_store(const std::filesystem::path& directory) {
    auto database = sqlite::Database::open_own(directory / database_file_name, 30s);
    sqlite3_busy_handler(database.handle(), wait_for_lock, nullptr);
    return database;
}

void create_snapshot_table(sqlite::Database& database) {
    database.execute(R"sql(
        CREATE TABLE IF NOT EXISTS snapshots (
            snapshot_id TEXT PRIMARY KEY,
            participant_id TEXT NOT NULL,
            device_id TEXT NOT NULL,
            project_id TEXT NOT NULL,
            project_name TEXT NOT NULL,
            session_id TEXT NOT NULL,
            client_sequence INTEGER NOT NULL,
            received_at TEXT NOT NULL,
            message_count INTEGER NOT NULL,
            package TEXT NOT NULL,
            UNIQUE (participant_id, device_id, client_sequence)
        );
        CREATE INDEX IF NOT EXISTS snapshots_conversation
            ON snapshots (participant_id, device_id, project_id, session_id);
    )sql");
}

StoredSnapshot read_snapshot(const sqlite::Statement& statement) {
    return StoredSnapshot{
        statement.text("snapshot_id"),        statement.text("participant_id"),
        statement.text("device_id"),          statement.text("project_id"),
        statement.text("project_name"),       statement.text("session_id"),
        statement.integer("client_sequence"), statement.text("received_at"),
        statement.integer("message_count"),   statement.text("package"),
    };
}

std::optional<StoredSnapshot> find_snapshot(sqlite::Database& database, const std::string& snapshot_id) {
    auto statement = database.prepare("SELECT * FROM snapshots WHERE snapshot_id = ?");
    statement.bind_all(snapshot_id);
    if (!statement.step()) {
        return std::nullopt;
    }
    return read_snapshot(statement);
}

bool insert_snapshot(sqlite::Database& database, const StoredSnapshot& row) {
    sqlite::Transaction transaction(database);
    auto statement = database.prepare(
        "INSERT INTO snapshots (snapshot_id, participant_id, device_id, project_id, project_name, "
        "session_id, "
        "client_sequence, received_at, message_count, package) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    statement.bind_all(row.snapshot_id, row.participant_id, row.device_id, row.project_id, row.project_name,
                       row.session_id, row.client_sequence, row.received_at, row.message_count, row.package);
    try {
        statement.run();
    } catch (const Failure&) {
        // The error code must be read before the rollback replaces it.
        if (uniqueness_violation(database)) {
            return false;
        }
        throw;
    }
    transaction.commit();
    return true;
}

}  // namespace tarnwick::receiver
