#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace tarnwick::demo {

// The two texts that differ between the synthetic conversations.
struct SampleTexts {
    std::string user;
    std::string final_answer;
};

// The texts of the first conversation.
SampleTexts default_texts();

// One record of a synthetic log with its time in milliseconds since 1970.
struct LogRecord {
    std::int64_t millis;
    Json record;
};

struct SampleLog {
    std::filesystem::path path;
    std::string session_id;  // "demo-session-" and a random UUID
    std::vector<LogRecord> records;
};

// Writes a six-record synthetic log atomically into <source>/sessions/demo, named by a new session id, for
// the working folder project_root (an empty path gives an empty working folder). The members of header
// are added to the session_meta payload. Throws Failure / filesystem_error when the file cannot be
// written.
SampleLog write_log(const std::filesystem::path& source, const std::filesystem::path& project_root,
                    const SampleTexts& texts, const Json& header = Json::object());

}  // namespace tarnwick::demo
