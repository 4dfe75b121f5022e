#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace tarnwick::receiver {

class Receiver;

// The stand-alone receiver: plain HTTP, one thread per connection, a 30-second socket time-out, no
// per-request log lines. Every request is handed to one shared Receiver.
class ThreadedServer {
public:
    // Binds host:port (port 0: any free port). Throws CheckError for an uninitialised directory and
    // Failure("OSError") when the address cannot be bound.
    ThreadedServer(const std::filesystem::path& directory, const std::string& host, int port);
    // Stops serving and waits for the connections in progress to end.
    ~ThreadedServer();
    ThreadedServer(const ThreadedServer&) = delete;
    ThreadedServer& operator=(const ThreadedServer&) = delete;

    const std::string& host() const { return host_; }
    // The port actually bound.
    int port() const { return port_; }

    // Serves on the calling thread until stop(); returns once the connections in progress have ended.
    void serve_forever();
    // Ends serve_forever; callable from any thread, also before serving began.
    void stop();

private:
    std::shared_ptr<const Receiver> receiver_;
    std::unique_ptr<httplib::Server> server_;
    std::string host_;
    int port_ = 0;
    std::atomic<bool> serving_{false};
    std::atomic<bool> stop_requested_{false};
};

// A stand-alone server for the directory, bound to host and port.
std::unique_ptr<ThreadedServer> make_demo_server(const std::filesystem::path& directory,
                                                 const std::string& host = "127.0.0.1", int port = 0);

}  // namespace tarnwick::receiver
