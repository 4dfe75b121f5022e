#include "sources/source_database.hpp"

#include "core/errors.hpp"
#include "core/unicode.hpp"

namespace tarnwick {

std::set<std::string> table_columns(sqlite::ReadOnlyView& database, std::string_view table) {
    std::set<std::string> names;
    auto query = database.prepare("SELECT name FROM pragma_table_info(?)");
    query.bind(1, std::string(table));
    while (query.step()) {
        names.insert(query.text("name"));
    }
    return names;
}

Json checked_column(const sqlite::Statement& row, std::string_view column) {
    Json value = sqlite::column_json(row, column);
    if (value.is_string() && !valid_utf8(value.get_ref<const std::string&>())) {
        throw Failure("UnexpectedContent", "column " + std::string(column) + " holds text that is not UTF-8");
    }
    return value;
}

}  // namespace tarnwick
