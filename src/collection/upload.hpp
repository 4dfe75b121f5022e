#pragma once

#include <string>
#include <string_view>

#include "core/http_client.hpp"
#include "core/json.hpp"

namespace tarnwick {

// The receiver's base address: server_url with trailing "/" removed. Receipts are kept per endpoint.
std::string receiver_endpoint(std::string_view server_url);

// Sends one upload package (see envelope) to the configuration's receiver and returns the reply object
// that acknowledges it: its snapshot_id equals the package's and its status is "stored" or "duplicate".
// A managed configuration sends the JSON text as the single Deflate member "snapshot.json" of a ZIP
// archive. Never retries and never follows a redirect. The time-outs are 25 s unless a test shortens them.
// Throws, each shown through error_label:
// - CheckError: an address refused by validate_url; a JSON text above MAX_BODY bytes; a reply that is
//   not JSON or was cut at 16384 bytes (the reader's message); a reply object that acknowledges
//   something else;
// - HttpError: a reply status outside 200-299, redirects included;
// - Failure("UnexpectedContent", ...): a reply that is JSON but not an object;
// - what http::post throws (ConnectionError, Failure("TimeoutError", ...), ...).
Json upload(const Json& config, const Json& package, const http::Timeouts& timeouts = {});

}  // namespace tarnwick
