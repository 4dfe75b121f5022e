/*
 * Reaches a receiver that runs as a separate process over loopback. free_port picks a port for it,
 * ChildProcess starts and ends the program, http_get_raw sends one raw HTTP GET, and
 * wait_for_health repeats that GET until the program answers. ChildProcess passes this process's
 * environ, so environment variables set before construction reach the child.
 */
#include "local_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tarnwick::testing {
namespace {

// Port and address in network byte order; port 0 lets the kernel choose when binding.
sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Closes its descriptor at scope end.
class Socket {
public:
    Socket() : descriptor_(::socket(AF_INET, SOCK_STREAM, 0)) {}
    ~Socket() { ::close(descriptor_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return descriptor_; }

private:
    int descriptor_;
};

}  // namespace

// Binding to port 0 makes the kernel assign a port, and getsockname reads it back. The probe
// socket closes on return, leaving the port free but unreserved.
int free_port() {
    const Socket probe;
    sockaddr_in address = loopback(0);
    ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

std::string http_get_raw(int port, const std::string& path, const std::string& token) {
    const Socket connection;
    const sockaddr_in address = loopback(port);
    std::string answer;
    if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return answer;
    }
    // Connection: close makes the server end the connection after answering, which is what ends
    // the receive loop below.
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!token.empty()) {
        request += "Authorization: Bearer " + token + "\r\n";
    }
    request += "\r\n";
    ::send(connection.get(), request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    // Reads until the peer closes (0) or an error occurs (-1).
    for (ssize_t count; (count = ::recv(connection.get(), buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(count));
    }
    return answer;
}

bool wait_for_health(int port) {
    // 200 attempts with 100 ms pauses give about 20 s, plus the time of each connect.
    for (int attempt = 0; attempt < 200; ++attempt) {
        // A refused connection yields "", which never matches, so the loop tries again.
        if (http_get_raw(port, "/health").starts_with("HTTP/1.1 200 OK\r\n")) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

ChildProcess::ChildProcess(std::vector<std::string> arguments) {
    // The pointers refer to the strings in arguments, which stay alive for the posix_spawn call.
    // data() is writable since C++17.
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    // posix_spawn does no PATH search, so arguments[0] must be a usable path.
    if (posix_spawn(&pid_, argv.front(), nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + arguments.front());
    }
}

// waitpid blocks until the child has exited, so no zombie remains and the child is gone before the
// test's folders are removed.
ChildProcess::~ChildProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

}  // namespace tarnwick::testing
