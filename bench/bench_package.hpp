#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/digest.hpp"
#include "core/json.hpp"
#include "core/version.hpp"

namespace tarnwick::bench {

// The canonical text of an upload package for participant P001: one conversation of a user message of
// user_bytes letters and the given assistant text.
inline std::string package_text(const std::string& device, const std::string& session, std::int64_t sequence,
                                std::size_t user_bytes, const std::string& assistant_text) {
    const Json snapshot{
        {"schema", SCHEMA},
        {"session_id", session},
        {"title", "会话 " + session},
        {"project", Json{{"id", "bench"}, {"name", "负载"}}},
        {"messages",
         Json::array(
             {Json{{"role", "user"}, {"text", std::string(user_bytes, 'q')}, {"attachments", Json::array()}},
              Json{{"role", "assistant"}, {"text", assistant_text}, {"attachments", Json::array()}}})},
    };
    return canonical(Json{
        {"schema", SCHEMA},
        {"snapshot_id", digest(Json::array({"P001", device, snapshot}))},
        {"client_sequence", sequence},
        {"participant_id", "P001"},
        {"device_id", device},
        {"collected_at", "2025-03-01T08:15:30.250+00:00"},
        {"snapshot", snapshot},
    });
}

}  // namespace tarnwick::bench
