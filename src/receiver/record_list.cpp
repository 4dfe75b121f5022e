#include <sqlite3.h>

#include <vector>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "receiver/admin_routes.hpp"
#include "receiver/conversations.hpp"
#include "receiver/record_query.hpp"
#include "receiver/store.hpp"

namespace tarnwick::receiver {
namespace {

constexpr auto search_too_long = "搜索内容过长";

// The WHERE clause of a query and the values of its parameters, in order. Only fixed SQL text goes into
// the clause; every value from the request is bound.
struct Filter {
    std::string clause = "1";
    std::vector<sqlite::Value> values;

    void add(std::string_view condition, std::initializer_list<sqlite::Value> bound) {
        clause.append(" AND ").append(condition);
        values.insert(values.end(), bound);
    }
};

// A LIKE pattern that finds the text anywhere, with "\", "%" and "_" in it matching only themselves.
std::string containing(std::string_view text) {
    std::string pattern = "%";
    for (const char c : text) {
        if (c == '\\' || c == '%' || c == '_') {
            pattern += '\\';
        }
        pattern += c;
    }
    return pattern + "%";
}

Filter filter_of(sqlite::Database& database, const RecordQuery& query) {
    Filter filter;
    if (query.participant) {
        filter.add("latest.participant_id = ?", {*query.participant});
    }
    if (query.device) {
        filter.add("json_extract(latest.package, '$.device_id') = ?", {*query.device});
    }
    if (query.project) {
        filter.add("latest.project_id = ?", {*query.project});
    }
    if (query.source) {
        filter.add("coalesce(json_extract(latest.package, '$.snapshot.source_app'), 'codex') = ?",
                   {*query.source});
    }
    if (query.text) {
        const std::string pattern = containing(*query.text);
        // The engine refuses longer patterns outright; say so instead of failing the request.
        if (pattern.size() > static_cast<std::size_t>(
                                 sqlite3_limit(database.handle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1))) {
            throw CheckError(search_too_long);
        }
        // The built-in LIKE folds ASCII letters only, which is the matching wanted. A title that is not
        // text never matches.
        filter.add(
            "(CASE WHEN json_type(latest.package, '$.snapshot.title') = 'text' "
            "THEN json_extract(latest.package, '$.snapshot.title') END LIKE ? ESCAPE '\\' "
            "OR latest.project_name LIKE ? ESCAPE '\\')",
            {pattern, pattern});
    }
    filter.add("coalesce(record_notes.archived, 0) = ?", {std::int64_t{query.archived ? 1 : 0}});
    return filter;
}

// The latest versions with their notes and account names; filters apply after the latest version of
// each conversation is chosen, so an archived older version never hides its conversation.
std::string from_latest(const Filter& filter) {
    return "FROM (" + std::string(latest_versions_select()) +
           ") AS latest "
           "LEFT JOIN record_notes ON record_notes.snapshot_id = latest.snapshot_id "
           "LEFT JOIN users ON users.participant_id = latest.participant_id "
           "WHERE " +
           filter.clause;
}

sqlite::Statement prepared(sqlite::Database& database, const std::string& sql,
                           const std::vector<sqlite::Value>& values) {
    auto statement = database.prepare(sql);
    int index = 0;
    for (const sqlite::Value& value : values) {
        statement.bind(++index, value);
    }
    return statement;
}

Json item_of(const sqlite::Statement& row) {
    const StoredSnapshot stored = read_snapshot(row);
    const Json package = parse_json(stored.package);
    const Json& snapshot = member_or_null(package, "snapshot");
    return Json{
        {"snapshot_id", stored.snapshot_id},
        {"participant_id", stored.participant_id},
        {"device_id", stored.device_id},
        {"project_id", stored.project_id},
        {"project_name", stored.project_name},
        {"session_id", stored.session_id},
        {"client_sequence", stored.client_sequence},
        {"received_at", stored.received_at},
        {"message_count", stored.message_count},
        {"note", sqlite::column_json(row, "note")},
        {"archived", row.integer("archived_flag")},
        {"title", member_or_null(snapshot, "title")},
        {"source_app", member_or_null(snapshot, "source_app")},
        {"source_account", member_or_null(snapshot, "source_account")},
        {"collection_identity", member_or_null(snapshot, "collection_identity")},
        {"coverage", member_or_null(snapshot, "coverage")},
        {"bytes", stored.package.size()},
        {"file_sha256", sha256_hex(stored.package)},
        {"file_name", stored.snapshot_id + ".json"},
        {"username", row.text("username")},
    };
}

}  // namespace

Response record_list(const AdminRequest& request) {
    const RecordQuery query = read_record_query(request.query);
    const Filter filter = filter_of(request.database, query);
    const std::string from = from_latest(filter);

    auto count = prepared(request.database, "SELECT count(*) AS n " + from, filter.values);
    count.step();
    const std::int64_t total = count.integer("n");

    std::vector<sqlite::Value> values = filter.values;
    values.insert(values.end(), {query.limit, query.offset});
    auto page =
        prepared(request.database,
                 "SELECT latest.*, record_notes.note AS note, "
                 "coalesce(record_notes.archived, 0) AS archived_flag, "
                 "coalesce(users.username, latest.participant_id) AS username " +
                     from + " ORDER BY latest.received_at DESC, latest.position DESC LIMIT ? OFFSET ?",
                 values);
    Json items = Json::array();
    while (page.step()) {
        items.push_back(item_of(page));
    }
    return reply(Status::ok,
                 Json{{"items", items}, {"total", total}, {"page", query.page}, {"limit", query.limit}});
}

}  // namespace tarnwick::receiver
