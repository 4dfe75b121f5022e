#pragma once

// A Codex home written by the tests: real SQLite index and history databases, a global state file and
// session logs, plus a checksum of every file to prove that reading changed nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../core/temporary_folder.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/sqlite.hpp"
#include "session_log.hpp"

namespace tarnwick::test_home {

// The index schema that Codex writes, with every thread column the catalog reads.
inline const char* const state_schema = R"(
    CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, cwd TEXT, title TEXT, project_id TEXT,
                          source TEXT, thread_source TEXT, creator_user_id TEXT, creator_account_id TEXT,
                          created_at INTEGER, created_at_ms INTEGER, model TEXT);
    CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT);
    CREATE TABLE project_roots (project_id TEXT, path TEXT, position INTEGER);
)";

inline const char* const history_schema = R"(
    CREATE TABLE thread_items (thread_id TEXT, turn_id TEXT, item_id TEXT, item_type TEXT, item_json TEXT,
                               created_at_ms INTEGER, started_at_ms INTEGER, completed_at_ms INTEGER,
                               rollout_ordinal INTEGER, updated_at_ordinal INTEGER);
    CREATE TABLE thread_turns (thread_id TEXT, turn_id TEXT, status TEXT);
)";

// SQL text literal of a value written by the test itself.
inline std::string sql(const Json& value) {
    if (value.is_null()) {
        return "NULL";
    }
    if (!value.is_string()) {
        return canonical(value);
    }
    std::string quoted = "'";
    for (const char c : value.get<std::string>()) {
        quoted += c == '\'' ? std::string("''") : std::string(1, c);
    }
    return quoted + "'";
}

// INSERT of one row given as an object of column values.
inline std::string insert(const char* table, const Json& row) {
    std::string columns;
    std::string values;
    for (const auto& [column, value] : row.items()) {
        columns += (columns.empty() ? "" : ", ") + column;
        values += (values.empty() ? "" : ", ") + sql(value);
    }
    return "INSERT INTO " + std::string(table) + " (" + columns + ") VALUES (" + values + ");";
}

// A history item row: the item JSON is built from role and text unless given.
inline Json history_row(const std::string& thread, const std::string& turn, const std::string& item,
                        const char* type, const std::string& text, std::int64_t ordinal, Json extra = {}) {
    Json item_json = {
        {"type", type}, {"id", item}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}};
    Json row = {{"thread_id", thread},
                {"turn_id", turn},
                {"item_id", item},
                {"item_type", type},
                {"item_json", to_line(item_json)},
                {"created_at_ms", 1000 * ordinal},
                {"rollout_ordinal", ordinal}};
    if (extra.is_object()) {
        for (const auto& [key, value] : extra.items()) {
            row[key] = value;
        }
    }
    return row;
}

class CodexHome {
public:
    CodexHome() : home_(folder_.path() / "codex") { std::filesystem::create_directories(home_); }

    const std::filesystem::path& path() const { return home_; }
    const std::filesystem::path& outside() const { return folder_.path(); }

    // A database written by the test in rollback-journal mode (or WAL), closed before the catalog reads.
    std::filesystem::path database(const std::string& name, const std::string& statements,
                                   bool wal = false) const {
        const auto file = home_ / name;
        auto database = sqlite::Database::open_own(file, std::chrono::milliseconds(1000));
        if (!wal) {
            database.execute("PRAGMA journal_mode = DELETE");
        }
        database.execute(statements);
        return file;
    }

    std::filesystem::path state(const std::string& name, const std::vector<Json>& threads,
                                const std::string& extra = "") const {
        std::string statements = state_schema;
        for (const auto& thread : threads) {
            statements += insert("threads", thread);
        }
        return database(name, statements + extra);
    }

    std::filesystem::path history(const std::string& name, const std::vector<Json>& rows,
                                  const std::string& extra = "", bool wal = false) const {
        std::string statements = history_schema;
        for (const auto& row : rows) {
            statements += insert("thread_items", row);
        }
        return database(name, statements + extra, wal);
    }

    std::filesystem::path file(const std::string& relative, const std::string& bytes) const {
        const auto target = home_ / path_from_text(relative);
        std::filesystem::create_directories(target.parent_path());
        test_log::write_bytes(target, bytes);
        return target;
    }

    std::filesystem::path global_state(const Json& state) const {
        return file(".codex-global-state.json", to_line(state));
    }

    // A session log under the home with a header of the id and folder, then the records.
    std::filesystem::path log(const std::string& relative, const Json& header_payload,
                              const std::vector<Json>& records = {}) const {
        std::vector<Json> all{test_log::meta(header_payload)};
        all.insert(all.end(), records.begin(), records.end());
        return file(relative, test_log::lines(all));
    }

private:
    TemporaryFolder folder_;
    std::filesystem::path home_;
};

// SHA-256 of every regular file below the folder, by path relative to it; links are not followed.
inline std::map<std::string, std::string> checksums(const std::filesystem::path& folder) {
    std::map<std::string, std::string> sums;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && !entry.is_symlink()) {
            sums[path_text(std::filesystem::relative(entry.path(), folder))] =
                sha256_hex(read_file(entry.path(), 1 << 26));
        }
    }
    return sums;
}

// Every file that existed before is byte for byte the same. SQLite may add the side files of a WAL
// database (-wal, -shm) when it opens one read-only; they are its own coordination, never our data, and
// any other new file is a failure.
inline void expect_unchanged(const std::map<std::string, std::string>& before,
                             const std::map<std::string, std::string>& after) {
    for (const auto& [file, sum] : before) {
        const auto now = after.find(file);
        ASSERT_NE(now, after.end()) << file << " disappeared";
        EXPECT_EQ(now->second, sum) << file << " changed";
    }
    for (const auto& [file, sum] : after) {
        if (!before.contains(file)) {
            EXPECT_TRUE(file.ends_with("-wal") || file.ends_with("-shm")) << file << " was created";
        }
    }
}

}  // namespace tarnwick::test_home
