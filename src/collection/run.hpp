#pragma once

#include "core/json.hpp"

namespace tarnwick {

// One collection of the configuration's project target: reads its sources, stores new versions, records
// membership and coverage, uploads what the current receiver has not acknowledged and returns the run
// result (status "ok" or "partial"; {"status": "paused", "finished_at"} when the configuration is
// disabled). Writes last-run.json in the data directory. Failures of single logs, conversations and
// uploads become error entries; failures of the configuration check (CheckError), the run lock
// ("另一次采集正在运行，请稍后再试"), the catalog, the history or the store propagate.
Json run_once(const Json& config);

// Every target of the configuration in turn under the batch lock: collection_targets, the project and
// the scoped targets ("codex_unassigned", "chatgpt_imports"). A failing target becomes a "partial" entry
// and the others go on. Writes last-run.json and returns the scheduled result.
Json run_scheduled(const Json& config);

}  // namespace tarnwick
