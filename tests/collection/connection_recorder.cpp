/*
 * Runs a loopback TCP listener on its own thread and records the first request line of every
 * connection. The constructor binds port 0, reads back the port and starts serve. serve polls
 * every 50 ms and passes each accepted connection to take, which reads the line, answers 404 and
 * appends the line under the mutex. finish sets stopping_, joins the thread and copies the list.
 * The destructor calls finish, so the thread is joined before the members it uses are destroyed.
 */
#include "connection_recorder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace tarnwick {
namespace {

// Reads stop once this many bytes have arrived without a CRLF. Reads come in 1024-byte pieces, so
// up to 4096 + 1023 bytes can arrive.
constexpr std::size_t request_line_limit = 4096;

// Reads errno when throwing, so it must be called right after the failing system call.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

int open_listener() {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        fail("socket");
    }
    return descriptor;
}

// The peer's first line, waiting briefly: a browser sends its request at once, a bare probe sends nothing.
std::string first_line(int connection) {
    std::string received;
    std::array<char, 1024> buffer{};
    // Stops at the first CRLF, at the size limit, after 2 s of silence, or when the peer closes.
    // substr with npos returns everything received when no CRLF came.
    while (received.size() < request_line_limit && received.find("\r\n") == std::string::npos) {
        pollfd watched{connection, POLLIN, 0};
        if (::poll(&watched, 1, 2000) <= 0) {
            break;
        }
        const ssize_t count = ::read(connection, buffer.data(), buffer.size());
        if (count <= 0) {
            break;
        }
        received.append(buffer.data(), static_cast<std::size_t>(count));
    }
    return received.substr(0, received.find("\r\n"));
}

}  // namespace

// -1, the default, means there is nothing to close.
Socket::~Socket() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

ConnectionRecorder::ConnectionRecorder() : listener_(open_listener()) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0: the kernel picks a free port, read back by getsockname below.
    address.sin_port = 0;
    // The sockets API takes every address family through the generic sockaddr.
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    if (::bind(listener_.get(), generic, sizeof address) != 0) {
        fail("bind");
    }
    if (::listen(listener_.get(), 64) != 0) {
        fail("listen");
    }
    socklen_t length = sizeof address;
    if (::getsockname(listener_.get(), generic, &length) != 0) {
        fail("getsockname");
    }
    port_ = ntohs(address.sin_port);
    // Started last, after port_ is set and the socket listens. If any earlier step throws, no
    // thread exists that would need joining.
    thread_ = std::thread([this] { serve(); });
}

ConnectionRecorder::~ConnectionRecorder() {
    finish();
}

std::string ConnectionRecorder::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> ConnectionRecorder::finish() {
    // serve reads the flag at the top of each round, so within about 50 ms it starts a final round
    // that does not wait.
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    // The join has already ended serve; the returned copy lets later calls give the same list.
    const std::lock_guard lock(mutex_);
    return connections_;
}

void ConnectionRecorder::serve() {
    for (;;) {
        // Read before polling, so a connection already queued when the flag is seen is still
        // accepted in the final round.
        const bool last_round = stopping_;
        pollfd watched{listener_.get(), POLLIN, 0};
        // The last round only collects connections already queued, so none slips through after the client.
        if (::poll(&watched, 1, last_round ? 0 : 50) > 0) {
            const Socket connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (connection.get() >= 0) {
                take(connection);
                // After each accepted connection the loop polls again, even in the final round, so
                // the whole queue drains before serve returns.
                continue;
            }
        }
        // Reached when poll found nothing, timed out, or accept failed.
        if (last_round) {
            return;
        }
    }
}

void ConnectionRecorder::take(const Socket& connection) {
    // Peers are served one at a time, and a silent peer holds the loop for up to 2 s here.
    std::string line = first_line(connection.get());
    constexpr std::string_view reply =
        "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // A peer that has gone away may refuse the reply; only the record matters.
    [[maybe_unused]] const ssize_t sent = ::send(connection.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    // take runs on the serving thread while finish may read the list, hence the lock.
    const std::lock_guard lock(mutex_);
    connections_.push_back(std::move(line));
}

}  // namespace tarnwick
