#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "receiver/http.hpp"

namespace tarnwick::receiver {

// The authenticated participant of an upload. A caller that came in by an account session also carries
// the session's device id, which the package must match.
struct Uploader {
    std::string participant_id;
    std::optional<std::string> session_device_id;
};

// Takes one upload package (POST /api/v1/snapshots): checks the declared length and type before any body
// byte is read, unpacks a one-member ZIP within MAX_BODY, validates the package and stores it once, with
// its record file. Returns 201 "stored" or 200 "duplicate"; throws Refusal for every refused upload (413,
// 415, 400, 403, 409) and the underlying failure when the store or the record file cannot be written.
Response intake(const std::filesystem::path& directory, const Request& request, const Uploader& uploader);

}  // namespace tarnwick::receiver
