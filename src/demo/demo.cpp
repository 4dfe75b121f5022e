/*
 * Assembles the demonstration folder: synthetic Codex logs, a receiver data directory and its
 * credentials, and a client configuration. The rich variant adds a second project, a state index,
 * a history database, an unassigned log and a ChatGPT export. prepare writes the first log, then
 * initializes the receiver, then builds the configuration. Only after that does it call
 * add_rich_data, which needs both the first log's session id and path and the configuration, into
 * which it writes the project's native_id.
 */
#include "demo/demo.hpp"

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "demo/chatgpt_demo.hpp"
#include "demo/codex_index.hpp"
#include "demo/codex_log.hpp"
#include "receiver/settings.hpp"
#include "sources/chatgpt_export.hpp"

namespace tarnwick::demo {
namespace {

// These native ids join rows of the state index to the project native_id in the configuration.
constexpr const char* main_native_id = "demo-main";
constexpr const char* other_native_id = "demo-other";
constexpr const char* main_project_title = "虚拟演示 · 首页文案项目";

std::filesystem::path child(const std::filesystem::path& folder, std::string_view name) {
    return folder / path_from_text(name);
}

// Starts from new_config and overwrites only the demonstration fields; office_sources starts out
// empty.
Json client_config(const std::filesystem::path& directory, const std::filesystem::path& main_root,
                   const Json& credentials) {
    Json config = new_config();
    config["office_sources"] = Json::object();
    config["participant_id"] = demo_participant;
    config["codex_home"] = path_text(child(directory, codex_home_name));
    config["data_dir"] = path_text(child(directory, client_data_name));
    config["upload_token"] = credentials.at("upload_token");
    config["demo"] = true;
    config["project"]["name"] = main_project_title;
    config["project"]["roots"] = Json::array({path_text(main_root)});
    return config;
}

// The further conversations, the index, the history database and the ChatGPT export.
void add_rich_data(const std::filesystem::path& directory, const SampleLog& first, Json& config) {
    const std::filesystem::path home = child(directory, codex_home_name);
    const std::filesystem::path main_root = child(directory, main_project_name);
    const std::filesystem::path other_root = child(directory, other_project_name);

    // The second log's working folder lies below the main root rather than at it.
    const SampleLog second = write_log(
        home, main_root / path_from_text("设计讨论"),
        {"【虚拟演示数据】请把首页文案改得更亲切一些。", "新的标题建议：从一个想法开始，一起完成你的作品。"});
    // A leftover second project means an earlier demonstration got this far; its data would be mixed in.
    if (!std::filesystem::create_directory(other_root)) {
        throw Failure("FileExistsError", "already exists: " + path_text(other_root));
    }
    // The third log reuses the first log's texts but works in the other project's root.
    const SampleLog third = write_log(home, other_root, default_texts());

    // The first and second logs are indexed under demo-main, the third under demo-other; the
    // fourth log written below stays out of the index.
    write_state_index(home / "state_5.sqlite",
                      {{main_native_id, main_project_title, main_root},
                       {other_native_id, "虚拟演示 · 另一个项目", other_root}},
                      {{first.session_id, first.path, main_native_id, "首页文案讨论"},
                       {second.session_id, second.path, main_native_id, "文案修改"},
                       {third.session_id, third.path, other_native_id, "首页文案讨论"}});
    // Links the configured project to the index row demo-main.
    config["project"]["native_id"] = main_native_id;

    // The conversation then lives only in the history database, while the index still names its log.
    write_history(home / "thread_history_1.sqlite", second);
    // remove returns false without throwing if the file is already gone.
    std::filesystem::remove(second.path);

    // An empty project root leaves the working folder empty, and the header adds creator ids to
    // the session header; the returned log is discarded.
    write_log(
        home, std::filesystem::path(),
        {"【虚拟演示数据】今天不做项目，我想聊聊怎样安排学习时间。",
         "可以先留出一段专注学习时间，再安排休息和复盘。"},
        Json{{"creator_user_id", "synthetic-codex-user"}, {"creator_account_id", "synthetic-workspace"}});

    const std::filesystem::path export_path = child(directory, chatgpt_export_name);
    write_chatgpt_export(export_path);
    // The export is written inside the folder first and then staged into the client data
    // directory.
    stage_export(export_path, child(directory, client_data_name));
}

}  // namespace

std::filesystem::path write_sample(const std::filesystem::path& source,
                                   const std::filesystem::path& project_root) {
    // Only the path is returned; the records are discarded.
    return write_log(source, project_root, default_texts()).path;
}

Prepared prepare(const std::filesystem::path& given, bool rich) {
    // Made absolute and normalized so the paths stored in the configuration and the index contain
    // no . or .. parts.
    const std::filesystem::path directory = std::filesystem::absolute(given).lexically_normal();
    const std::filesystem::path main_root = child(directory, main_project_name);
    // create_directories also succeeds when the folder already exists, so a leftover main folder
    // is not refused here.
    std::filesystem::create_directories(main_root);
    const SampleLog first = write_log(child(directory, codex_home_name), main_root, default_texts());

    Prepared prepared;
    // Runs after the first log is written, so if initialization throws, that log remains.
    prepared.credentials = receiver::initialize(child(directory, server_name), std::string(demo_participant));
    prepared.config = client_config(directory, main_root, prepared.credentials);
    if (rich) {
        add_rich_data(directory, first, prepared.config);
    }
    return prepared;
}

}  // namespace tarnwick::demo
