#include "sources/source_database.hpp"

#include "core/errors.hpp"
#include "core/utf8.hpp"

namespace tarnwick {

SourceDatabase::SourceDatabase(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout)
    : database_(sqlite::Database::open_readonly(path, busy_timeout)),
      transaction_(database_, sqlite::Transaction::Kind::deferred) {}

std::set<std::string> SourceDatabase::columns(std::string_view table) {
    std::set<std::string> names;
    auto query = database_.prepare("SELECT name FROM pragma_table_info(?)");
    query.bind(1, std::string(table));
    while (query.step()) {
        names.insert(query.text("name"));
    }
    return names;
}

Json column_json(const sqlite::Statement& row, std::string_view column) {
    const sqlite::Value value = row.value(column);
    if (const auto* text = std::get_if<std::string>(&value)) {
        if (!valid_utf8(*text)) {
            throw Failure("UnexpectedContent", "column " + std::string(column) + " holds text that is not UTF-8");
        }
        return *text;
    }
    if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        return *integer;
    }
    if (const auto* real = std::get_if<double>(&value)) {
        return *real;
    }
    return nullptr;
}

}  // namespace tarnwick
