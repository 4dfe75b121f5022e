/*
 * Shapes and checks the session metadata of a log: the override is copied member by member onto a
 * payload, the sub-agent test searches the canonical text of the source fields, check_metadata
 * rejects ids and folders that are not text, and session_id_of picks the id.
 */
#include "sources/session_metadata.hpp"

#include <algorithm>

#include "core/errors.hpp"

namespace tarnwick {

void lay_over(Json& metadata, const Json& override) {
    if (override.is_object()) {
        for (const auto& [key, value] : override.items()) {
            metadata[key] = value;
        }
    }
}

bool mentions_subagent(const Json& value) {
    std::string text = canonical(value);
    // Lowers ASCII letters only; because the whole canonical text is searched, "subagent" in any
    // nested key or value counts.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text.find("subagent") != std::string::npos;
}

bool sub_agent_session(const Json& metadata) {
    const Json thread_source = metadata.contains("thread_source") ? metadata["thread_source"] : Json("");
    // source refers into metadata when present, else to the local thread_source copy, which lives
    // until the return.
    const Json& source = metadata.contains("source") ? metadata["source"] : thread_source;
    return mentions_subagent(source) || mentions_subagent(thread_source);
}

void check_metadata(const Json& metadata, const std::string& file) {
    for (const char* key : {"id", "session_id", "cwd", "cli_version", "source_header_session_id"}) {
        const auto value = metadata.find(key);
        if (value != metadata.end() && !value->is_null() && !value->is_string()) {
            throw Failure("UnexpectedContent", file + ": session metadata " + key + " is not text");
        }
    }
}

std::string session_id_of(const Json& metadata, const std::string& fallback) {
    // An empty id gives way to session_id: {id: "", session_id: "s1"} yields "s1".
    for (const char* key : {"id", "session_id"}) {
        const auto value = metadata.find(key);
        if (value != metadata.end() && value->is_string() && !value->get_ref<const std::string&>().empty()) {
            return value->get<std::string>();
        }
    }
    return fallback;
}

}  // namespace tarnwick
