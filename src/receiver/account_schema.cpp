/*
 * Runs the whole schema script inside one transaction and commits only after every statement has
 * run. Each table and index uses IF NOT EXISTS and the interval row is seeded with INSERT OR
 * IGNORE, so the call can repeat on every start and an interval changed later keeps its value.
 */
#include "receiver/account_schema.hpp"

namespace tarnwick::receiver {

// The Accounts constructor calls this, so the tables exist before any other account operation
// opens a connection.
void create_account_tables(sqlite::Database& database) {
    sqlite::Transaction transaction(database);
    // The partial unique index sync_one_active allows at most one command per user and device
    // whose status is 'queued' or 'running', so inserting a second such command fails on
    // uniqueness, while finished commands fall outside the index. The CHECK on sync_settings.id
    // keeps that table to one row, and the NOCASE username collation makes "Alice" and "alice"
    // collide.
    database.execute(R"sql(
        CREATE TABLE IF NOT EXISTS users (
            id TEXT PRIMARY KEY,
            username TEXT NOT NULL UNIQUE COLLATE NOCASE,
            password TEXT NOT NULL,
            role TEXT NOT NULL,
            participant_id TEXT NOT NULL UNIQUE,
            enabled INTEGER NOT NULL,
            created_at REAL NOT NULL
        );
        CREATE TABLE IF NOT EXISTS auth_sessions (
            token_hash TEXT PRIMARY KEY,
            user_id TEXT NOT NULL,
            device_id TEXT NOT NULL,
            expires_at REAL NOT NULL,
            created_at REAL NOT NULL
        );
        CREATE INDEX IF NOT EXISTS auth_user ON auth_sessions (user_id);
        CREATE TABLE IF NOT EXISTS login_failures (
            key TEXT PRIMARY KEY,
            attempts INTEGER NOT NULL,
            until_at REAL NOT NULL
        );
        CREATE TABLE IF NOT EXISTS audit_events (
            id INTEGER PRIMARY KEY,
            created_at REAL NOT NULL,
            actor TEXT NOT NULL,
            action TEXT NOT NULL,
            target TEXT NOT NULL
        );
        CREATE TABLE IF NOT EXISTS sync_settings (
            id INTEGER PRIMARY KEY CHECK (id = 1),
            interval_seconds INTEGER NOT NULL
        );
        INSERT OR IGNORE INTO sync_settings (id, interval_seconds) VALUES (1, 3600);
        CREATE TABLE IF NOT EXISTS devices (
            user_id TEXT NOT NULL,
            device_id TEXT NOT NULL,
            name TEXT,
            last_seen REAL,
            status TEXT,
            details TEXT,
            PRIMARY KEY (user_id, device_id)
        );
        CREATE TABLE IF NOT EXISTS record_notes (
            snapshot_id TEXT PRIMARY KEY,
            note TEXT,
            archived INTEGER DEFAULT 0
        );
        CREATE TABLE IF NOT EXISTS sync_commands (
            id TEXT PRIMARY KEY,
            user_id TEXT NOT NULL,
            device_id TEXT NOT NULL,
            created_at REAL NOT NULL,
            status TEXT NOT NULL,
            updated_at REAL,
            result TEXT
        );
        CREATE INDEX IF NOT EXISTS sync_device ON sync_commands (user_id, device_id, status);
        CREATE UNIQUE INDEX IF NOT EXISTS sync_one_active ON sync_commands (user_id, device_id)
            WHERE status IN ('queued', 'running');
    )sql");
    transaction.commit();
}

}  // namespace tarnwick::receiver
