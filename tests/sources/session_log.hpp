/*
 * Builds the JSON records and files the parser tests feed to parse_session. record wraps a payload
 * with a timestamp and type, the family helpers build the three shapes a chat message can take,
 * and with merges extra members into any record's payload. Logs are written newline-terminated in
 * binary mode, and same_json compares JSON regardless of member order.
 */
#pragma once

// Small session logs written by the tests, one record per line.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace tarnwick::test_log {

inline const char* const default_time = "2025-01-02T03:04:05.000Z";

// Every record gets the fixed default time unless another timestamp, possibly one without an
// offset, is passed.
inline Json record(const char* type, Json payload, Json timestamp = default_time) {
    return {{"timestamp", std::move(timestamp)}, {"type", type}, {"payload", std::move(payload)}};
}

inline Json meta(Json payload) {
    return record("session_meta", std::move(payload));
}

// A header in C:\Work\App with the id s-1 and the members given.
inline Json header(Json extra = Json::object()) {
    // Members in extra replace these defaults, so a test can change one field or set it to null.
    Json payload = {{"id", "s-1"},
                    {"cwd", "C:\\Work\\App"},
                    {"timestamp", "2025-01-02T03:00:00Z"},
                    {"cli_version", "0.9.1"},
                    {"source", "cli"}};
    for (const auto& [key, value] : extra.items()) {
        payload[key] = value;
    }
    return meta(std::move(payload));
}

inline Json turn_context(const char* turn, const char* cwd = "C:\\Work\\App") {
    return record("turn_context", {{"turn_id", turn}, {"cwd", cwd}});
}

// Members of extra are set inside payload, replacing any member with the same name.
inline Json with(Json base, const Json& extra) {
    for (const auto& [key, value] : extra.items()) {
        base["payload"][key] = value;
    }
    return base;
}

// The "ui_item" family: a completed userMessage or agentMessage item.
inline Json item(const char* role, const std::string& text, Json item_extra = Json::object(),
                 Json payload_extra = Json::object()) {
    // item_extra goes onto the item itself, while payload_extra goes beside it in the payload,
    // where fields like started_at_ms are read.
    Json shown = {{"type", std::string(role) == "user" ? "userMessage" : "agentMessage"},
                  {"content", Json::array({{{"type", "text"}, {"text", text}}})}};
    for (const auto& [key, value] : item_extra.items()) {
        shown[key] = value;
    }
    return with(record("event_msg", {{"type", "item_completed"}, {"item", std::move(shown)}}), payload_extra);
}

// The "chat_event" family.
inline Json event(const char* role, const std::string& text, Json extra = Json::object()) {
    return with(record("event_msg", {{"type", std::string(role) == "user" ? "user_message" : "agent_message"},
                                     {"message", text}}),
                extra);
}

// The "response_item" family.
inline Json response(const char* role, const std::string& text, Json extra = Json::object()) {
    const char* kind = std::string(role) == "user" ? "input_text" : "output_text";
    return with(record("response_item", {{"type", "message"},
                                         {"role", role},
                                         {"content", Json::array({{{"type", kind}, {"text", text}}})}}),
                extra);
}

// Equal JSON values, whatever the order of object members.
inline ::testing::AssertionResult same_json(const Json& actual, const Json& expected) {
    // Comparing canonical texts also gives a readable actual-versus-expected message on failure.
    const std::string a = canonical(actual);
    const std::string b = canonical(expected);
    if (a == b) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "\n  actual:   " << a << "\n  expected: " << b;
}

inline std::string lines(const std::vector<Json>& records) {
    std::string text;
    for (const auto& one : records) {
        // Each record, the last one included, ends with a newline, so a log built from lines never
        // has an unfinished tail.
        text += to_line(one) + "\n";
    }
    return text;
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    // Binary mode keeps the bytes exact, so hashes computed over lines match the file.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

inline std::filesystem::path write_log(const std::filesystem::path& path, const std::vector<Json>& records,
                                       const std::string& tail = "") {
    write_bytes(path, lines(records) + tail);
    return path;
}

}  // namespace tarnwick::test_log
