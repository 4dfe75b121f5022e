#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::http {

// Time-outs of one request, both positive. A stall is noticed within about a second of the limit.
struct Timeouts {
    std::chrono::milliseconds connect{25000};  // until the connection stands
    std::chrono::milliseconds wait{25000};     // longest stretch without a byte moving either way
};

struct Request {
    std::string url;
    std::vector<std::string> headers;  // "Name: value" lines
    std::string_view body;             // sent whole with its length stated; must outlive the call
    std::size_t max_reply_bytes = 16384;
    Timeouts timeouts;
};

struct Reply {
    long status = 0;
    std::string body;  // at most max_reply_bytes; the rest of a longer body is never read
};

// Sends the request as a POST on a connection of its own. Redirects are never followed: a 3xx comes back
// as the reply. HTTPS servers are verified against the bundle named by SSL_CERT_FILE when it is set.
// Throws:
// - Failure("ValueError", ...) for a header line that holds a line break or NUL, before anything is sent;
// - ConnectionError when the address does not resolve, the connection is refused or reset, TLS fails,
//   or connecting or sending the request runs out of time;
// - once the request was sent: Failure("TimeoutError", ...) when the reply stalls past the wait
//   time-out, Failure("RemoteDisconnected", ...) when the server closes the connection without a reply,
//   Failure("IncompleteRead", ...) when it closes before the stated length, Failure("ProtocolError", ...)
//   for a reply that is not HTTP.
Reply post(const Request& request);

}  // namespace tarnwick::http
