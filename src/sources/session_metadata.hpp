#pragma once

#include <string>

#include "core/json.hpp"

namespace tarnwick {

// The session metadata of a log: a session_meta payload with the caller's override laid over it.

// Sets every member of override (an object, or anything else for none) in metadata.
void lay_over(Json& metadata, const Json& override);

// True when the lower-cased canonical text of the value contains "subagent".
bool mentions_subagent(const Json& value);

// True for a sub-agent session, judged by source (when present, even null), else thread_source, and by
// thread_source.
bool sub_agent_session(const Json& metadata);

// Throws Failure "UnexpectedContent" naming file when a member that enters the snapshot (id, session_id,
// cwd, cli_version, source_header_session_id) is present but neither text nor null.
void check_metadata(const Json& metadata, const std::string& file);

// The non-empty id, else the non-empty session_id, else fallback.
std::string session_id_of(const Json& metadata, const std::string& fallback);

}  // namespace tarnwick
