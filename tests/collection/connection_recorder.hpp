#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnwick {

// Owns one socket and closes it.
class Socket {
public:
    explicit Socket(int descriptor = -1) : descriptor_(descriptor) {}
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int get() const { return descriptor_; }

private:
    int descriptor_;
};

// A listening TCP socket on 127.0.0.1 (a free port) that accepts every connection, keeps the first line
// the peer sends (empty when it sends none), answers "404 Not Found" and closes it. It proves that a page
// loaded nothing: any fetch, preconnect or probe of the port shows up in finish().
class ConnectionRecorder {
public:
    // Throws std::system_error when the socket cannot be set up.
    ConnectionRecorder();
    ~ConnectionRecorder();
    ConnectionRecorder(const ConnectionRecorder&) = delete;
    ConnectionRecorder& operator=(const ConnectionRecorder&) = delete;

    // "http://127.0.0.1:<port>" followed by path.
    std::string url(std::string_view path) const;

    // Stops listening, accepts what is still queued, and returns one entry per connection seen so far in
    // arrival order. Call it after the client has ended; later calls return the same list.
    std::vector<std::string> finish();

private:
    void serve();
    void take(const Socket& connection);

    Socket listener_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::string> connections_;
    std::thread thread_;
};

}  // namespace tarnwick
