#include "collection/source_imports.hpp"

#include <algorithm>

#include "collection/store.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "sources/chatgpt_export.hpp"
#include "sources/office_sources.hpp"

namespace tarnwick {
namespace {

// Largest staged batch read back; staging refuses bigger exports long before this.
constexpr std::size_t max_batch_bytes = std::size_t{1} << 31;

std::string lower_extension(const std::filesystem::path& path) {
    std::string extension = path_text(path.extension());
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return extension;
}

std::vector<std::filesystem::path> entries_by_name(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        entries.push_back(entry.path());
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return path_text(a.filename()) < path_text(b.filename()); });
    return entries;
}

void add_count(Json& result, const char* key, std::int64_t amount) {
    result[key] = result.value(key, std::int64_t{0}) + amount;
}

void stage_watched_folder(const Json& config, Json& result) {
    const std::string folder_text = config.value("chatgpt_export_dir", "");
    if (folder_text.empty()) {
        return;
    }
    const std::filesystem::path folder = path_from_text(folder_text);
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        result["errors"].push_back(Json{{"error", "ChatGPT 专用导出文件夹不存在"}});
        return;
    }
    const std::filesystem::path data = path_from_text(config.value("data_dir", ""));
    for (const auto& path : entries_by_name(folder)) {
        const std::string name = path_text(path.filename());
        if (!std::filesystem::is_regular_file(path, error) ||
            (lower_extension(path) != ".zip" && name != "conversations.json")) {
            continue;
        }
        try {
            stage_export(path, data);
        } catch (const std::exception& failure) {
            result["errors"].push_back(Json{{"file", name}, {"error", error_label(failure)}});
        }
    }
}

}  // namespace

void collect_office(const Json& config, sqlite::Database& db, Json& result, const Json& computer) {
    const OfficeCatalog found = catalog(config);
    for (const auto& error : found.errors) {
        result["errors"].push_back(error);
    }
    const Json selected = config.value("project", Json::object()).value("id", Json());
    for (const auto& entry : found.entries) {
        if (entry.project.value("id", Json()) != selected) {
            continue;
        }
        try {
            auto snapshot = read_entry(entry);
            if (!snapshot) {
                result["errors"].push_back(Json{{"source_app", entry.app},
                                                {"session_id", entry.conversation_id},
                                                {"error", "本机尚无可读取的对话正文"}});
                continue;
            }
            sqlite::Transaction transaction(db);
            add_count(result, "new_snapshots", store_snapshot(db, config, *snapshot, computer));
            transaction.commit();
        } catch (const std::exception& failure) {
            result["errors"].push_back(Json{{"source_app", entry.app},
                                            {"session_id", entry.conversation_id},
                                            {"error", utf8_prefix(error_label(failure), 180)}});
        }
    }
}

void collect_chatgpt(const Json& config, sqlite::Database& db, Json& result, const Json& computer,
                     const std::string& scan_key) {
    stage_watched_folder(config, result);
    const std::filesystem::path staged = path_from_text(config.value("data_dir", "")) / "chatgpt-imports";
    const Json project = config.value("project", Json::object());
    // Each snapshot with the name of the batch it came from.
    std::vector<std::pair<Json, std::string>> to_store;
    std::error_code error;
    if (std::filesystem::is_directory(staged, error)) {
        for (const auto& path : entries_by_name(staged)) {
            if (path.extension() != ".json") {
                continue;
            }
            try {
                Json batch = parse_json(read_file(path, max_batch_bytes));
                if (!batch.is_object() || batch.value("format", Json()) != chatgpt_batch_format) {
                    throw CheckError("不支持的 ChatGPT 导入缓存格式");
                }
                add_count(result, "discovered_files", 1);
                add_count(result, "scanned_files", 1);
                Json warnings = batch.at("diagnostics");
                for (const auto& diagnostic : batch.at("diagnostics")) {
                    result["discovery_diagnostics"].push_back(diagnostic);
                }
                std::vector<std::pair<Json, std::string>> snapshots;
                for (auto& snapshot : batch.at("snapshots")) {
                    snapshot["project"] = project;
                    snapshot["project_evidence"] =
                        Json{{"basis", "chatgpt_export_collection_not_local_project"}};
                    for (Json warning : snapshot.value("warnings", Json::array())) {
                        warning["session_id"] = snapshot.at("session_id");
                        warnings.push_back(std::move(warning));
                    }
                    snapshots.emplace_back(snapshot, path_text(path.filename()));
                }
                const Json diagnostic{
                    {"file", path_text(path)}, {"status", "imported_export"}, {"warnings", warnings}};
                sqlite::Transaction transaction(db);
                db.prepare("INSERT OR REPLACE INTO files (path, signature, diagnostic) VALUES (?, ?, ?)")
                    .bind_all(scan_key + ":" + path_text(path), batch.at("source_sha256").get<std::string>(),
                              canonical(diagnostic))
                    .run();
                transaction.commit();
                to_store.insert(to_store.end(), snapshots.begin(), snapshots.end());
            } catch (const std::exception& failure) {
                result["errors"].push_back(
                    Json{{"file", path_text(path.filename())}, {"error", error_label(failure)}});
            }
        }
    }
    // Older export revisions first, so a conversation's versions follow its history.
    const auto updated_at = [](const Json& snapshot) {
        const Json value = snapshot.value("source_updated_at", Json(""));
        return value.is_string() ? value.get<std::string>() : std::string();
    };
    std::stable_sort(to_store.begin(), to_store.end(),
                     [&](const auto& a, const auto& b) { return updated_at(a.first) < updated_at(b.first); });
    for (auto& [snapshot, batch_name] : to_store) {
        try {
            sqlite::Transaction transaction(db);
            add_count(result, "new_snapshots", store_snapshot(db, config, snapshot, computer));
            transaction.commit();
        } catch (const std::exception& failure) {
            result["errors"].push_back(Json{{"file", batch_name}, {"error", error_label(failure)}});
        }
    }
}

}  // namespace tarnwick
