/*
 * Generates synthetic Codex session logs in JSON Lines form. records lays out six records at fixed
 * millisecond offsets from a shared start, with the session header extended by caller-supplied
 * members. write_log stamps each record with its absolute time and writes them in order as one
 * file named after a fresh random session id. It returns the path together with the stamped
 * records, so the index and history writers can reuse exactly what the file holds.
 */
#include "demo/codex_log.hpp"

#include <chrono>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/timestamps.hpp"

namespace tarnwick::demo {
namespace {

// 2026-11-01T01:00:00.000Z, when every synthetic Codex conversation starts.
constexpr std::int64_t session_start_millis = 1793494800000;
// The single turn shared by the turn context and the user item.
constexpr const char* turn_id = "demo-turn-1";

// Codex writes its record times with a "Z" offset.
std::string record_time(std::int64_t millis) {
    std::string text =
        format_millis_utc(std::chrono::system_clock::time_point(std::chrono::milliseconds(millis)));
    // The last six characters of the formatted text are replaced by a single Z.
    text.replace(text.size() - 6, 6, "Z");
    return text;
}

// A content array of one part; type selects the part kind, "text" for the user and "output_text"
// for the assistant.
Json content(const char* type, const std::string& text) {
    return Json::array({Json{{"type", type}, {"text", text}}});
}

// The payloads of the six records, after milliseconds from the session start.
std::vector<std::pair<std::int64_t, Json>> records(const std::string& session_id, const std::string& cwd,
                                                   const SampleTexts& texts, const Json& header) {
    // These are defaults: header is applied afterwards, so its members add to or replace them.
    Json meta{{"id", session_id},
              {"cwd", cwd},
              {"source", "cli"},
              {"cli_version", "synthetic-demo"},
              {"timestamp", record_time(session_start_millis)}};
    meta.update(header);
    // Offsets are milliseconds after the start; the user item at 2123 is stamped 1793494802123.
    // The function_call record carries tool text that must never be collected.
    return {
        {0, Json{{"type", "session_meta"}, {"payload", meta}}},
        {1000, Json{{"type", "turn_context"}, {"payload", Json{{"turn_id", turn_id}, {"cwd", cwd}}}}},
        {2123, Json{{"type", "event_msg"},
                    {"payload", Json{{"type", "item_completed"},
                                     {"turn_id", turn_id},
                                     {"item", Json{{"type", "UserMessage"},
                                                   {"id", "demo-user-1"},
                                                   {"content", content("text", texts.user)}}}}}}},
        {3456,
         Json{{"type", "response_item"},
              {"payload",
               Json{{"type", "message"},
                    {"id", "demo-ai-1"},
                    {"role", "assistant"},
                    {"phase", "commentary"},
                    {"content", content("output_text", "我会先梳理目标用户和页面结构，再给出文案建议。")}}}}},
        {4000, Json{{"type", "response_item"},
                    {"payload", Json{{"type", "function_call"},
                                     {"name", "edit_file"},
                                     {"arguments", "此工具内容不会进入聊天导出"}}}}},
        {10789, Json{{"type", "response_item"},
                     {"payload", Json{{"type", "message"},
                                      {"id", "demo-ai-2"},
                                      {"role", "assistant"},
                                      {"phase", "final_answer"},
                                      {"content", content("output_text", texts.final_answer)}}}}},
    };
}

}  // namespace

SampleTexts default_texts() {
    return {"【虚拟演示数据】请帮我整理这个项目的首页文案，先给我一个简洁版本。",
            "建议首页标题：把想法变成可以展示的作品。\n\n副标题：从项目记录到成果整理，让每一步都有迹可循。"};
}

SampleLog write_log(const std::filesystem::path& source, const std::filesystem::path& project_root,
                    const SampleTexts& texts, const Json& header) {
    SampleLog log;
    // A new UUID on each call gives every log its own session id and file name.
    log.session_id = "demo-session-" + uuid4();
    log.path = source / "sessions" / "demo" / path_from_text("rollout-" + log.session_id + ".jsonl");
    std::string text;
    for (auto& [offset, record] : records(log.session_id, path_text(project_root), texts, header)) {
        // For the turn context at offset 1000 this gives 1793494801000.
        const std::int64_t millis = session_start_millis + offset;
        // timestamp is set first, and update then adds the record's type and payload after it.
        Json line{{"timestamp", record_time(millis)}};
        line.update(record);
        text += to_line(line) + "\n";
        log.records.push_back(LogRecord{millis, std::move(line)});
    }
    // The file is written once, after every line has been built.
    atomic_write(log.path, text);
    return log;
}

}  // namespace tarnwick::demo
