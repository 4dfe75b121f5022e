/*
 * Wraps the SQLite C API in owning C++ types that turn engine errors into Failure exceptions.
 * Database owns one connection, opened either read-write with WAL or read-only through a file:
 * URI. prepare returns Statement objects that keep the raw connection pointer for error messages.
 * Transaction issues BEGIN when built and ROLLBACK in its destructor unless commit succeeded.
 * ReadOnlyView pairs a read-only connection with a deferred transaction that it forces open at
 * once.
 */
#include "core/sqlite.hpp"

#include <sqlite3.h>

#include "core/errors.hpp"
#include "core/paths.hpp"

namespace tarnwick::sqlite {
namespace {

[[noreturn]] void fail(sqlite3* connection, int code, std::string_view context) {
    // A connection's last message is more specific; without a connection, as when open returned no
    // handle, the generic text for the code is used.
    const std::string detail = connection != nullptr ? sqlite3_errmsg(connection) : sqlite3_errstr(code);
    // Extended codes are on, so only the low byte is compared; e.g. SQLITE_BUSY_SNAPSHOT (517,
    // 0x205) masks to SQLITE_BUSY (5) and becomes DatabaseBusy.
    const int primary = code & 0xFF;
    const char* kind = primary == SQLITE_BUSY || primary == SQLITE_LOCKED        ? "DatabaseBusy"
                       : primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT ? "DatabaseCorrupt"
                                                                               : "DatabaseError";
    throw Failure(kind, std::string(context) + ": " + detail);
}

void check(sqlite3* connection, int code, std::string_view context) {
    if (code != SQLITE_OK) {
        fail(connection, code, context);
    }
}

// Percent-encodes what a file: URI must not carry literally.
std::string uri_path(const std::filesystem::path& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : path_text(std::filesystem::absolute(path))) {
        const auto byte = static_cast<unsigned char>(c);
        // Space and control bytes, DEL, every non-ASCII byte and the URI delimiters ?, # and % are
        // escaped; e.g. a space becomes %20 and byte 0xC3 becomes %C3, while / and : stay literal.
        if (byte == '?' || byte == '#' || byte == '%' || byte < 0x21 || byte >= 0x7F) {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

void Database::Closer::operator()(sqlite3* connection) const noexcept {
    sqlite3_close_v2(connection);
}

Database::Database(std::unique_ptr<sqlite3, Closer> connection) : connection_(std::move(connection)) {}

Database Database::open_with(const std::string& name, int flags, std::chrono::milliseconds busy_timeout) {
    sqlite3* raw = nullptr;
    const int code = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
    Database database{std::unique_ptr<sqlite3, Closer>(raw)};  // owns the handle even when opening failed
    if (code != SQLITE_OK) {
        fail(raw, code, "cannot open " + name);
    }
    sqlite3_extended_result_codes(raw, 1);
    // While another connection holds a lock, calls retry for up to this many milliseconds before
    // SQLITE_BUSY, which fail reports as DatabaseBusy.
    check(raw, sqlite3_busy_timeout(raw, static_cast<int>(busy_timeout.count())), "busy timeout");
    return database;
}

Database Database::open_own(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) {
    Database database = open_with(
        path_text(path), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, busy_timeout);
    // WAL lets readers continue while a writer commits; this runs after the busy time-out is set.
    database.execute("PRAGMA journal_mode = WAL");
    return database;
}

Database Database::open_readonly(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) {
    // mode=ro plus SQLITE_OPEN_READONLY and no SQLITE_OPEN_CREATE make a missing file fail to open
    // instead of being created.
    Database database = open_with("file:" + uri_path(path) + "?mode=ro",
                                  SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, busy_timeout);
    // query_only also makes any write statement on this connection fail.
    database.execute("PRAGMA query_only = 1");
    return database;
}

void Database::execute(std::string_view sql) {
    char* message = nullptr;
    // The message sqlite3_exec allocates is copied and freed before fail can throw; when there is
    // none, the SQL itself becomes the context.
    const int code = sqlite3_exec(connection_.get(), std::string(sql).c_str(), nullptr, nullptr, &message);
    const std::string detail = message != nullptr ? message : "";
    sqlite3_free(message);
    if (code != SQLITE_OK) {
        fail(connection_.get(), code, detail.empty() ? std::string(sql) : detail);
    }
}

Statement Database::prepare(std::string_view sql) {
    // The explicit length allows a view that is not NUL-terminated; only the first statement in
    // the text is compiled.
    sqlite3_stmt* raw = nullptr;
    check(connection_.get(),
          sqlite3_prepare_v2(connection_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr),
          "prepare");
    return Statement(connection_.get(), raw);
}

std::int64_t Database::changes() const {
    return sqlite3_changes64(connection_.get());
}

std::int64_t Database::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(connection_.get());
}

void Statement::Finalizer::operator()(sqlite3_stmt* statement) const noexcept {
    sqlite3_finalize(statement);
}

// Names are mapped to indexes once; with duplicate column names emplace keeps the first index.
Statement::Statement(sqlite3* connection, sqlite3_stmt* statement)
    : connection_(connection), statement_(statement) {
    const int count = sqlite3_column_count(statement);
    for (int i = 0; i < count; ++i) {
        columns_.emplace(sqlite3_column_name(statement, i), i);
    }
}

Statement& Statement::bind(int index, const Value& value) {
    sqlite3_stmt* statement = statement_.get();
    const int code = std::visit(
        [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                return sqlite3_bind_null(statement, index);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return sqlite3_bind_int64(statement, index, v);
            } else if constexpr (std::is_same_v<T, double>) {
                return sqlite3_bind_double(statement, index, v);
            } else {
                // SQLITE_TRANSIENT makes SQLite copy the text, because value need not outlive this
                // call.
                return sqlite3_bind_text64(statement, index, v.data(), v.size(), SQLITE_TRANSIENT,
                                           SQLITE_UTF8);
            }
        },
        value);
    // Indexes are 1-based; 0 or one past the parameter count fails here as a bind error.
    check(connection_, code, "bind");
    return *this;
}

bool Statement::step() {
    const int code = sqlite3_step(statement_.get());
    if (code == SQLITE_ROW) {
        return true;
    }
    if (code == SQLITE_DONE) {
        return false;
    }
    // Any other code, e.g. SQLITE_BUSY or a constraint error, throws; fail never returns.
    fail(connection_, code, "step");
}

void Statement::run() {
    while (step()) {
    }
    reset();
}

void Statement::reset() {
    // reset alone keeps earlier bound values; clearing them stops a later execution that binds
    // fewer parameters from reusing stale ones.
    sqlite3_reset(statement_.get());
    sqlite3_clear_bindings(statement_.get());
}

bool Statement::has_column(std::string_view name) const {
    return columns_.contains(std::string(name));
}

int Statement::column_index(std::string_view name) const {
    const auto found = columns_.find(std::string(name));
    if (found == columns_.end()) {
        throw Failure("DatabaseError", "no column " + std::string(name));
    }
    return found->second;
}

bool Statement::is_null(std::string_view name) const {
    return sqlite3_column_type(statement_.get(), column_index(name)) == SQLITE_NULL;
}

std::int64_t Statement::integer(std::string_view name) const {
    // SQLite converts the stored value, e.g. text '12' reads as 12 and NULL as 0; use is_null to
    // tell NULL from zero.
    return sqlite3_column_int64(statement_.get(), column_index(name));
}

double Statement::real(std::string_view name) const {
    return sqlite3_column_double(statement_.get(), column_index(name));
}

std::string Statement::text(std::string_view name) const {
    const int index = column_index(name);
    // The text is fetched before its byte count, as SQLite requires for the size to match; a NULL
    // column gives an empty string.
    const auto* bytes = sqlite3_column_text(statement_.get(), index);
    const int size = sqlite3_column_bytes(statement_.get(), index);
    return bytes == nullptr
               ? std::string()
               : std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

std::optional<std::string> Statement::optional_text(std::string_view name) const {
    if (is_null(name)) {
        return std::nullopt;
    }
    return text(name);
}

Value Statement::value(std::string_view name) const {
    switch (sqlite3_column_type(statement_.get(), column_index(name))) {
        case SQLITE_NULL:
            return nullptr;
        case SQLITE_INTEGER:
            return integer(name);
        case SQLITE_FLOAT:
            return real(name);
        // Text and blob both fall here and are returned as text.
        default:
            return text(name);
    }
}

Transaction::Transaction(Database& database, Kind kind) : database_(database) {
    // IMMEDIATE takes the write lock at BEGIN, so a waiting writer fails there as DatabaseBusy
    // rather than midway; DEFERRED takes no lock until the first read.
    database_.execute(kind == Kind::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

Transaction::~Transaction() {
    if (open_) {
        try {
            database_.execute("ROLLBACK");
        } catch (...) {
            // The engine may already have rolled back after the failure that brought us here.
        }
    }
}

void Transaction::commit() {
    database_.execute("COMMIT");
    // Cleared only after COMMIT succeeds, so a failed commit still leads to a ROLLBACK attempt in
    // the destructor.
    open_ = false;
}

tarnwick::Json column_json(const Statement& row, std::string_view name) {
    return std::visit(
        [](const auto& value) -> tarnwick::Json {
            if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::nullptr_t>) {
                return nullptr;
            } else {
                return value;
            }
        },
        row.value(name));
}

// database_ is declared before transaction_, so the connection opens before BEGIN and closes only
// after the destructor's ROLLBACK.
ReadOnlyView::ReadOnlyView(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout)
    : database_(Database::open_readonly(path, busy_timeout)),
      transaction_(database_, Transaction::Kind::deferred) {
    // A deferred transaction takes its snapshot at the first read; take it now.
    database_.execute("SELECT 1 FROM sqlite_schema LIMIT 1");
}

}  // namespace tarnwick::sqlite
