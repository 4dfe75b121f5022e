#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace tarnwick {

// Reading WorkBuddy and Qwen Work, the two desktop assistants that keep chats in local stores. Every store
// is opened read-only; only conversation tables and main transcripts are read.

inline constexpr const char* workbuddy = "workbuddy";
inline constexpr const char* qwen_work = "qwen_work";

// Largest WorkBuddy transcript that is read.
inline constexpr std::size_t max_transcript_bytes = 256u << 20;

// One conversation found by the catalog.
struct OfficeEntry {
    std::string app;
    Json project;
    std::string conversation_id;
    std::string chat_id;  // Qwen Work only
    Json title;
    Json created_at;
    Json updated_at;
    Json account;                                    // WorkBuddy user_id, or null
    std::vector<std::filesystem::path> transcripts;  // WorkBuddy candidates
    std::filesystem::path database;
};

struct OfficeCatalog {
    Json projects = Json::array();  // distinct by id, the last record of a repeated id
    std::vector<OfficeEntry> entries;
    Json errors = Json::array();  // {"source_app", "error"}
};

// {"workbuddy": folder, "qwen_work": database file}, from office_sources when configured.
Json locations(const Json& config);

// The project record of an application's project: id is the version-5 UUID of "collector:<app>:<key>".
Json project(const std::string& app, const std::string& key, const std::string& name, const Json& roots);

// Every project and conversation of both applications. A store that is missing contributes nothing; one
// that cannot be read adds {"source_app", "error": "来源格式无法读取：<kind>"} and keeps what was found
// before.
OfficeCatalog catalog(const Json& config);

// Visible text of a message content: a text unchanged, or the text parts of a list concatenated.
std::string text_parts(const Json& content);

// Milliseconds since 1970 as ISO 8601 UTC text; any other value unchanged.
Json timestamp(const Json& value);

// The snapshot of one conversation, or nullopt when it has no message with text. Throws CheckError with
// the reason when the conversation cannot be read now (several or no transcripts, a transcript being
// written, a malformed line or row), Failure for database and file errors.
std::optional<Json> read_entry(const OfficeEntry& entry);

}  // namespace tarnwick
