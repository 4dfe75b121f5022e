#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/snapshot.hpp"

namespace tarnwick {

// Lines read for the early header check.
inline constexpr int header_check_lines = 8;

// Decides whether a session belongs to the project being collected, from its metadata and the working
// folders of its turns: (status, evidence). Status "collected" means it does; any other status is
// reported as the file's status with the evidence.
using Resolver = std::function<std::pair<std::string, Json>(const Json& metadata,
                                                            const std::vector<std::string>& working_folders)>;

struct SessionResult {
    std::optional<Snapshot> snapshot;  // present exactly when the diagnostic's status is "collected"
    Json diagnostic;                   // the file diagnostic: file, status, and what the status carries
};

// Reads one Codex session log (only read, never changed) and returns the snapshot of its visible main
// chat, or no snapshot, with the file diagnostic. project is the project record being collected;
// resolver, when set, decides membership instead of the project's roots; index_meta (an object, or null)
// is the index row of the session (title and creator ids); session_meta_override (an object, or null) is
// laid over every session_meta payload.
//
// The file is read as a stream at most twice (the first header_check_lines lines, then everything),
// holding one line (at most max_log_line_bytes of line_reader.hpp, 32 MiB) and the message candidates. Lines
// that are not JSON objects, or longer than the bound, are warnings; an unfinished last line ends the reading
// and is flagged as incomplete_tail.
//
// Throws, failing this file only: the operating-system Failure when the file cannot be opened or read;
// Failure "UnexpectedContent" when a record the parser reads holds a member of a type that no log writes
// (an item that is not an object, images that are not a list, a turn id that is not text, ...); whatever
// the resolver throws.
SessionResult parse_session(const std::filesystem::path& path, const Json& project,
                            const Resolver& resolver = {}, const Json& index_meta = Json(),
                            const Json& session_meta_override = Json());

}  // namespace tarnwick
