#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tarnwick {

// Provenance: who observed a snapshot, never who wrote a message.

inline constexpr std::string_view computer_id_file_name = "computer-id.txt";
inline constexpr std::string_view identity_limitations =
    "Identifies this collector installation/profile, not hardware or message origin; cloned systems may "
    "share identifiers.";
inline constexpr std::string_view source_account_meaning =
    "Session creator identity, not current login or per-message human author; account_id may identify a "
    "workspace.";
inline constexpr std::string_view attribution_note =
    "The participant submitted these records; this does not establish who wrote each message.";

// How long a reader waits for an identity file that another process created but has not filled yet.
inline constexpr std::chrono::milliseconds identity_file_wait{1000};

// What the computer identity record is derived from.
struct ComputerFacts {
    std::string installation_id;  // never leaves computer_identity except as digests
    bool from_windows_installation = false;
    std::string computer_name;
    std::string os_user_name;
    std::optional<std::string> sid;
};

// The seven-member computer identity record of the facts.
Json computer_identity_record(const ComputerFacts& facts);

// The computer identity record of this installation and user. The installation identifier is Windows'
// MachineGuid when readable, otherwise the generated one in directory (see generated_installation_id).
// Nothing is cached. Throws the operating-system failure when the directory or file cannot be used, and
// Failure "TimeoutError" when the Windows user lookup runs past its limit.
Json computer_identity(const std::filesystem::path& directory);

// The identifier in directory/computer-id.txt, creating the folder and the file (a new random UUID, no
// line end) when missing; an existing file is never rewritten. Concurrent first calls agree on one
// identifier. A file that holds only white space (created by another writer that has not written yet)
// is re-read for up to identity_file_wait and then refused with Failure "UnexpectedContent"; an
// identity is never derived from it.
std::string generated_installation_id(const std::filesystem::path& directory);

// A new source_account record from the session header (meta) and the state index row (index); either
// may be null or any non-object, which counts as an empty map.
Json source_account(const Json& meta = Json(), const Json& index = Json());

// Adds source_account (when missing), collection_identity, attribution, conversation_key and
// content_fingerprint to the snapshot and returns it. Throws std::invalid_argument when the snapshot lacks
// source_app, session_id or messages or the configuration lacks device_id or participant_id.
Json& attach_provenance(Json& snapshot, const Json& config, const Json& computer);

// One line for people: participant, computer, account and the account declaration.
std::string identity_label(const Json& snapshot);

// Digest of [source_app, account key or null, session_id]; a missing source_app counts as "codex".
std::string conversation_key(const Json& snapshot);

// Digest of [source_app, session_id, messages reduced to their eight visible-content members].
std::string content_fingerprint(const Json& snapshot);

// The current Windows user's SID from `whoami /user /fo csv /nh`. Throws CheckError when the output
// holds none, the failures of hidden_run otherwise.
std::string current_sid();

// The first "S-1-" followed by one or more digits and hyphens in the bytes, with all of them.
std::optional<std::string> sid_in_output(std::string_view output);

}  // namespace tarnwick
