#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/json.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnwick::sqlite {

// Engine failures are Failure("DatabaseError", ...); a database that stayed locked past the busy
// time-out is Failure("DatabaseBusy", ...) and a file that is damaged or no database at all is
// Failure("DatabaseCorrupt", ...), so callers can tell waiting and damage from other errors.

// A bound or read value: NULL, integer, real, or text (blobs are read as text).
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

class Statement;

// One connection. Not shared between threads.
class Database {
public:
    // Opens or creates a database of our own: WAL journal, the given busy time-out.
    static Database open_own(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout);
    // Opens another application's database strictly read-only: URI mode=ro, query_only, no creation.
    static Database open_readonly(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout);

    // Runs SQL text that takes no parameters (schema, pragmas, BEGIN/COMMIT).
    void execute(std::string_view sql);
    Statement prepare(std::string_view sql);
    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;
    sqlite3* handle() const { return connection_.get(); }

private:
    struct Closer {
        void operator()(sqlite3* connection) const noexcept;
    };
    explicit Database(std::unique_ptr<sqlite3, Closer> connection);
    static Database open_with(const std::string& name, int flags, std::chrono::milliseconds busy_timeout);
    std::unique_ptr<sqlite3, Closer> connection_;
};

// A column of the current row as JSON: NULL, integer, real or text.
tarnwick::Json column_json(const Statement& row, std::string_view name);

// A prepared statement; parameters are bound by position (1-based), columns are read by name.
class Statement {
public:
    Statement(Statement&&) noexcept = default;
    Statement& operator=(Statement&&) noexcept = default;

    Statement& bind(int index, const Value& value);
    // Binds the values to parameters 1, 2, ... in order.
    template <typename... Values>
    Statement& bind_all(const Values&... values) {
        int index = 0;
        (bind(++index, Value(values)), ...);
        return *this;
    }

    // Advances to the next row; false when there are no more rows. Throws on engine errors.
    bool step();
    // Runs a statement that returns no rows and resets it for reuse.
    void run();
    void reset();

    bool has_column(std::string_view name) const;
    bool is_null(std::string_view name) const;
    std::int64_t integer(std::string_view name) const;
    double real(std::string_view name) const;
    std::string text(std::string_view name) const;
    std::optional<std::string> optional_text(std::string_view name) const;
    Value value(std::string_view name) const;

private:
    friend class Database;
    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const noexcept;
    };
    Statement(sqlite3* connection, sqlite3_stmt* statement);
    int column_index(std::string_view name) const;

    sqlite3* connection_;
    std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
    std::unordered_map<std::string, int> columns_;
};

// BEGIN IMMEDIATE (or DEFERRED for readers) on construction; rolls back unless commit() was called.
class Transaction {
public:
    enum class Kind { deferred, immediate };
    explicit Transaction(Database& database, Kind kind = Kind::immediate);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();

private:
    Database& database_;
    bool open_ = true;
};

// Another application's database opened read-only (see Database::open_readonly) inside one read
// transaction, so that every query sees one state of the file. Neither copied nor moved.
class ReadOnlyView {
public:
    ReadOnlyView(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout);
    ReadOnlyView(const ReadOnlyView&) = delete;
    ReadOnlyView& operator=(const ReadOnlyView&) = delete;

    Statement prepare(std::string_view sql) { return database_.prepare(sql); }
    Database& database() { return database_; }

private:
    Database database_;
    Transaction transaction_;
};

}  // namespace tarnwick::sqlite
