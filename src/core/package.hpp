#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json.hpp"

namespace tarnwick {

// Largest upload body, before compression; the client and the receiver enforce the same number.
inline constexpr std::size_t MAX_BODY = 67108864;

// One row of the local store's snapshots table, as far as an upload needs it.
struct SnapshotRow {
    std::int64_t seq = 0;
    std::string snapshot_id;
    std::string collected_at;
    std::string snapshot;  // canonical JSON text
};

// The upload package of a stored version: schema, snapshot_id, client_sequence, participant_id, device_id,
// collected_at and the parsed snapshot. Throws CheckError when the stored text is not JSON.
Json envelope(const Json& config, const SnapshotRow& row);

// The key under which versions of one conversation are stored: the bare session_id for Codex (also when
// source_app is absent); otherwise source_app, ":" and the digest of [source_account.account_key,
// session_id], so conversations of different applications or source accounts never share a key.
std::string storage_session_id(const Json& snapshot);

}  // namespace tarnwick
