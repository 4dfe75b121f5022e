#include <chrono>

#include "core/paths.hpp"
#include "sources/catalog_index.hpp"
#include "sources/containment.hpp"
#include "sources/numbered_files.hpp"
#include "sources/source_database.hpp"

namespace tarnwick {
namespace {

constexpr std::chrono::milliseconds state_busy_timeout{2000};

// Read in this order, those that the table has.
constexpr const char* thread_columns[] = {
    "id",
    "rollout_path",
    "cwd",
    "title",
    "project_id",
    "source",
    "thread_source",
    "creator_user_id",
    "creator_account_id",
    "created_at",
    "created_at_ms",
};

Json diagnostic(const std::filesystem::path& file, const char* status) {
    return Json{{"file", path_text(file.filename())}, {"status", status}};
}

void load_projects(sqlite::ReadOnlyView& database, CatalogIndex& index) {
    const auto projects = table_columns(database, "projects");
    const auto roots = table_columns(database, "project_roots");
    if (projects.empty() || roots.empty()) {
        return;
    }
    // Tables without the columns read here are treated as absent rather than failing the whole index.
    if (!projects.contains("id") || !projects.contains("name") || !roots.contains("project_id") ||
        !roots.contains("path") || !roots.contains("position")) {
        return;
    }
    std::unordered_map<std::string, Json> roots_of;
    auto root_rows = database.prepare("SELECT project_id, path FROM project_roots ORDER BY position");
    while (root_rows.step()) {
        const Json project = checked_column(root_rows, "project_id");
        const Json path = checked_column(root_rows, "path");
        if (project.is_string() && path.is_string()) {
            roots_of.try_emplace(project.get<std::string>(), Json::array()).first->second.push_back(path);
        }
    }
    auto project_rows = database.prepare("SELECT id, name FROM projects");
    while (project_rows.step()) {
        const Json id = checked_column(project_rows, "id");
        if (!id.is_string()) {
            continue;  // a project is known by its text id only
        }
        const std::string key = id.get<std::string>();
        const auto listed = roots_of.find(key);
        index.projects.insert(key,
                              Json{{"native_id", id},
                                   {"name", checked_column(project_rows, "name")},
                                   {"roots", listed == roots_of.end() ? Json::array() : listed->second}});
    }
}

void load_threads(sqlite::ReadOnlyView& database, const std::set<std::string>& columns, CatalogIndex& index) {
    std::string select;
    std::vector<const char*> present;
    for (const char* column : thread_columns) {
        if (columns.contains(column)) {
            select += (select.empty() ? "SELECT " : ", ") + std::string(column);
            present.push_back(column);
        }
    }
    auto rows = database.prepare(select + " FROM threads");
    while (rows.step()) {
        Json row = Json::object();
        for (const char* column : present) {
            row[column] = checked_column(rows, column);
        }
        if (row["id"].is_string()) {
            const std::string id = row["id"].get<std::string>();
            index.threads.insert(id, std::move(row));
        }
    }
}

// True when this database was used; false when it was skipped or could not be read.
bool load_database(const std::filesystem::path& file, CatalogIndex& index) {
    if (!safe_source(file, index.home)) {
        return false;
    }
    try {
        sqlite::ReadOnlyView database(file, state_busy_timeout);
        const auto columns = table_columns(database, "threads");
        if (!columns.contains("id") || !columns.contains("rollout_path")) {
            index.diagnostics.push_back(diagnostic(file, "unsupported_index_schema"));
            return false;
        }
        // Gathered apart and kept only when the whole database was read: a database that fails half-way
        // leaves nothing behind before the next one is tried. This is the first step, so nothing is lost.
        CatalogIndex gathered;
        load_projects(database, gathered);
        load_threads(database, columns, gathered);
        index.projects = std::move(gathered.projects);
        index.threads = std::move(gathered.threads);
        return true;
    } catch (const std::exception&) {
        Json unavailable = diagnostic(file, "index_unavailable");
        unavailable["reason"] = current_failure_kind();
        index.diagnostics.push_back(std::move(unavailable));
        return false;
    }
}

}  // namespace

void load_state_index(CatalogIndex& index) {
    auto files = matching_entries(index.home, "state_", ".sqlite");
    order_by_number(files, "state_", ".sqlite", NumberPlace::after_prefix);
    for (const auto& file : files) {
        if (load_database(file, index)) {
            return;
        }
    }
}

}  // namespace tarnwick
