// WorkBuddy: sessions in workbuddy.db, one transcript file per session under projects/<folder>/.
#include <map>
#include <unordered_map>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/file_state.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/sqlite.hpp"
#include "sources/office_readers.hpp"

namespace tarnwick::office {
namespace {

using sqlite::column_json;

using TranscriptIndex = std::map<std::string, std::vector<std::filesystem::path>>;

// The *.jsonl files one folder below projects, grouped by session id; links and escapes are ignored.
TranscriptIndex index_transcripts(const std::filesystem::path& folder) {
    TranscriptIndex index;
    const std::filesystem::path projects = folder / "projects";
    std::error_code error;
    if (!std::filesystem::is_directory(projects, error)) {
        return index;
    }
    const std::filesystem::path root = std::filesystem::canonical(projects);
    for (const auto& project_folder : std::filesystem::directory_iterator(projects)) {
        if (!project_folder.is_directory()) {
            continue;
        }
        for (const auto& file : std::filesystem::directory_iterator(project_folder.path())) {
            const auto& path = file.path();
            if (file.is_symlink() || !file.is_regular_file() || path.extension() != ".jsonl") {
                continue;
            }
            const std::filesystem::path resolved = std::filesystem::canonical(path);
            const auto relative = resolved.lexically_relative(root);
            if (relative.empty() || *relative.begin() == "..") {
                continue;
            }
            index[path_text(path.stem())].push_back(path);
        }
    }
    return index;
}

std::string last_component(std::string cwd) {
    while (!cwd.empty() && (cwd.back() == '/' || cwd.back() == '\\')) {
        cwd.pop_back();
    }
    const auto separator = cwd.find_last_of("/\\");
    return separator == std::string::npos ? cwd : cwd.substr(separator + 1);
}

Json first_text(std::initializer_list<Json> candidates, const char* fallback) {
    for (const auto& candidate : candidates) {
        if (candidate.is_string() && !candidate.get<std::string>().empty()) {
            return candidate;
        }
    }
    return fallback;
}

// The lines of a transcript split at LF, CR LF or CR, numbered from 1.
std::vector<std::string_view> split_lines(std::string_view content) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (content[i] == '\n' || content[i] == '\r') {
            lines.push_back(content.substr(start, i - start));
            if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') {
                ++i;
            }
            start = i + 1;
        }
    }
    if (start < content.size()) {
        lines.push_back(content.substr(start));
    }
    return lines;
}

bool blank(std::string_view line) {
    return line.find_first_not_of(" \t\f\v") == std::string_view::npos;
}

}  // namespace

void catalog_workbuddy(const std::filesystem::path& folder, OfficeCatalog& catalog) {
    const std::filesystem::path database = folder / "workbuddy.db";
    std::error_code missing;
    if (!std::filesystem::exists(database, missing)) {
        return;
    }
    std::vector<Json> sessions;
    {
        sqlite::ReadOnlyView view(std::filesystem::canonical(database), busy_timeout);
        auto rows = view.prepare(
            "SELECT id, cwd, user_id, title, custom_title, created_at, updated_at, project_id FROM sessions "
            "WHERE deleted_at IS NULL");
        while (rows.step()) {
            Json session = Json::object();
            for (const char* name : {"id", "cwd", "user_id", "title", "custom_title", "created_at",
                                     "updated_at", "project_id"}) {
                session[name] = column_json(rows, name);
            }
            sessions.push_back(std::move(session));
        }
    }
    const TranscriptIndex transcripts = index_transcripts(folder);
    for (const auto& session : sessions) {
        const std::string cwd = text_of(session["cwd"]);
        const std::string key =
            first_text({session["project_id"], session["cwd"]}, "unassigned").get<std::string>();
        const std::string name = cwd.empty() ? "普通聊天" : last_component(cwd);
        const Json record = project(workbuddy, key, name, cwd.empty() ? Json::array() : Json::array({cwd}));
        add_project(catalog, record);
        const std::string id =
            session["id"].is_string() ? session["id"].get<std::string>() : canonical(session["id"]);
        const auto found = transcripts.find(id);
        catalog.entries.push_back(OfficeEntry{
            workbuddy, record, id, "", first_text({session["custom_title"], session["title"]}, "未命名聊天"),
            session["created_at"], session["updated_at"], session["user_id"],
            found == transcripts.end() ? std::vector<std::filesystem::path>() : found->second, database});
    }
}

std::optional<Json> read_workbuddy(const OfficeEntry& entry) {
    if (entry.transcripts.size() != 1) {
        throw CheckError("会话日志缺失或存在多个候选文件，等待复核");
    }
    const std::filesystem::path& path = entry.transcripts.front();
    const FileState before = file_state(path);
    const std::string content = read_file(path, max_transcript_bytes);
    const FileState after = file_state(path);
    if (before != after || (!content.empty() && content.back() != '\n')) {
        throw CheckError("会话正在写入，下次同步重试");
    }

    Json messages = Json::array();
    std::unordered_map<std::string, std::size_t> position_of_id;
    const auto lines = split_lines(content);
    for (std::size_t index = 0; index < lines.size(); ++index) {
        if (blank(lines[index])) {
            continue;
        }
        const std::size_t line_number = index + 1;
        const Json line = parse_json(lines[index]);
        if (!line.is_object()) {
            throw CheckError("会话日志第 " + std::to_string(line_number) + " 行不是 JSON 对象");
        }
        const Json session_id = line.value("sessionId", Json());
        if (!session_id.is_null() && session_id != entry.conversation_id) {
            throw CheckError("来源会话编号不一致");
        }
        const Json role = line.value("role", Json());
        if (line.value("type", Json()) != "message" || (role != "user" && role != "assistant")) {
            continue;
        }
        std::string text = text_parts(line.value("content", Json()));
        if (text.empty()) {
            continue;
        }
        const Json id = line.value("id", Json());
        Json message = office_message(role, std::move(text), id, line.value("parentId", Json()),
                                      line.value("timestamp", Json()),
                                      Json{{"path", path_text(path)}, {"line", line_number}});
        const std::string id_text = id.is_string() ? id.get<std::string>()
                                    : id.is_null() ? ""
                                                   : canonical(id);
        if (const auto earlier = position_of_id.find(id_text); earlier != position_of_id.end()) {
            messages[earlier->second] = std::move(message);
            continue;
        }
        if (!id_text.empty()) {
            position_of_id.emplace(id_text, messages.size());
        }
        messages.push_back(std::move(message));
    }
    if (messages.empty()) {
        return std::nullopt;
    }
    const Json records = Json::array({
        Json{{"path", path_text(path)}, {"sha256", sha256_hex(content)}, {"kind", "main_transcript"}},
        Json{{"path", path_text(entry.database)}, {"table", "sessions"}, {"row_id", entry.conversation_id}},
    });
    return office_snapshot(entry, records, std::move(messages));
}

}  // namespace tarnwick::office
