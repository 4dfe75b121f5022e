#pragma once

#include <filesystem>
#include <functional>

namespace tarnwick {

// Visits the session logs below home/sessions and then home/archived_sessions: each folder only when
// it passes safe_source, walked top-down without following links, entering only sub-folders that pass
// safe_source (in name order) and visiting files in name order. Visited are the regular files whose
// extension is exactly ".jsonl" and that pass safe_source. A folder that cannot be listed is passed
// over. Exceptions thrown by visit end the walk and reach the caller.
void walk_session_logs(const std::filesystem::path& home,
                       const std::function<void(const std::filesystem::path& log)>& visit);

}  // namespace tarnwick
