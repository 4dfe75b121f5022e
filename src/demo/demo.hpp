#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include "core/json.hpp"

namespace tarnwick::demo {

// Synthetic Codex data for demonstrations and tests: never anybody's real conversations. Every synthetic
// user text of the Codex and ChatGPT fixtures begins with this marker.
inline constexpr std::string_view codex_marker = "【虚拟演示数据】";

// Texts that the fixtures hide in tool calls, reasoning and thinking parts of every application; none of
// them may ever appear in a collected message.
inline constexpr std::array<std::string_view, 5> must_not_collect = {
    "edit_file", "此工具内容不会进入聊天导出", "hidden-reasoning-must-not-collect",
    "tool-internals-must-not-collect", "hidden-must-not-collect"};

// Names inside the demonstration folder.
inline constexpr std::string_view codex_home_name = "sample-codex";
inline constexpr std::string_view main_project_name = "示例项目";
inline constexpr std::string_view other_project_name = "另一个示例项目";
inline constexpr std::string_view server_name = "server";
inline constexpr std::string_view client_data_name = "client-data";
inline constexpr std::string_view chatgpt_export_name = "synthetic-chatgpt-export.zip";

inline constexpr std::string_view demo_participant = "DEMO001";

// Writes one synthetic Codex session log (six records: header, turn context, user item, commentary, a
// tool call and the final answer) for the working folder project_root into <source>/sessions/demo, named
// "rollout-demo-session-<random UUID>.jsonl", atomically. Returns its path. Throws Failure /
// filesystem_error when it cannot be written.
std::filesystem::path write_sample(const std::filesystem::path& source,
                                   const std::filesystem::path& project_root);

struct Prepared {
    Json config;       // a new client configuration for the synthetic Codex home; nothing is saved
    Json credentials;  // what the receiver's initialize returned: admin_token, upload_token, participant_id
};

// Builds the demonstration folder in directory (made absolute): the synthetic Codex home sample-codex with
// the first log for the main project 示例项目, the receiver data directory server initialised for
// participant DEMO001, and the client configuration (data directory client-data, upload token of the
// receiver, demo true, office_sources empty, the main project). With rich also: the history-only second
// conversation (its log deleted after the history database was written), the second project
// 另一个示例项目 with the third log, the state index state_5.sqlite, the history database
// thread_history_1.sqlite, the unassigned fourth log with creator ids, and the ChatGPT export
// synthetic-chatgpt-export.zip staged into client-data.
//
// Throws CheckError when the receiver in directory is already initialised, Failure("FileExistsError")
// when rich and 另一个示例项目 exists already; Failure / filesystem_error for file and database errors.
// What was written before a failure stays.
Prepared prepare(const std::filesystem::path& directory, bool rich);

}  // namespace tarnwick::demo
