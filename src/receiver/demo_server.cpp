#include "receiver/demo_server.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/errors.hpp"
#include "core/package.hpp"
#include "receiver/http.hpp"
#include "receiver/management.hpp"
#include "receiver/receiver.hpp"

namespace tarnwick::receiver {
namespace {

constexpr std::chrono::seconds socket_timeout{30};
// Every path, including one with a decoded line break.
const char* const any_path = "[\\s\\S]*";

// One detached thread per connection. Detached threads never hold the process at exit; shutdown (when
// the listening loop ends) still waits for the running ones, because they use the server object.
class ConnectionThreads : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> work) override {
        {
            const std::lock_guard lock(state_->mutex);
            ++state_->running;
        }
        auto task = [state = state_, work = std::move(work)] {
            work();
            const std::lock_guard lock(state->mutex);
            --state->running;
            state->idle.notify_all();
        };
        try {
            std::thread(task).detach();
        } catch (const std::system_error&) {
            task();  // no thread to be had: serve this connection on the accepting thread
        }
    }

    void shutdown() override {
        std::unique_lock lock(state_->mutex);
        state_->idle.wait(lock, [this] { return state_->running == 0; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable idle;
        int running = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The library listens with a backlog of 5 connections. A few devices arriving at once while the accepting
// thread waits for a core overflow it, and each dropped connection costs its client a SYN retry of 1, 3, 7
// or more seconds. Listening again on the bound socket widens the queue (Linux and the BSDs allow it).
class Listener : public httplib::Server {
public:
    void widen_backlog() {
        // On failure the socket keeps the library's backlog and still serves.
        ::listen(svr_sock_, SOMAXCONN);
    }
};

// The receiver's request from the library's, with the path and query as sent.
Request request_of(const httplib::Request& from) {
    Request request;
    request.method = from.method;
    const auto query = from.target.find('?');
    request.path = from.target.substr(0, query);
    request.query = query == std::string::npos ? std::string() : from.target.substr(query + 1);
    request.headers.assign(from.headers.begin(), from.headers.end());
    request.peer = from.remote_addr;
    return request;
}

// Reads exactly the declared length through the library, never holding more than that.
BodyReader body_through(const httplib::ContentReader& content_reader) {
    return [&content_reader](std::size_t length) {
        std::string body;
        bool overrun = false;
        const bool ended = content_reader([&](const char* data, std::size_t size) {
            if (size > length - body.size()) {
                overrun = true;
                return false;
            }
            body.append(data, size);
            return true;
        });
        if (!ended || overrun || body.size() != length) {
            throw IncompleteBody("body does not match Content-Length");
        }
        return body;
    };
}

void send(const Response& response, httplib::Response& to) {
    to.status = response.code();
    to.headers.clear();
    std::string content_type;
    for (const auto& [name, value] : response.headers) {
        // The library writes Content-Length itself from the body it sends; a second one would be invalid.
        if (name == "Content-Type") {
            content_type = value;
        } else if (name != "Content-Length") {
            to.set_header(name, value);
        }
    }
    to.set_content(response.body, content_type);
}

// Installs the routes and connection settings: every method and path goes to the Receiver, bodies are
// read only by the handler, sockets time out after 30 seconds, and nothing is logged.
void install(httplib::Server& server, std::shared_ptr<const Receiver> receiver) {
    server.new_task_queue = [] {
        return std::make_unique<ConnectionThreads>().release();  // the server takes ownership
    };
    server.set_read_timeout(socket_timeout);
    server.set_write_timeout(socket_timeout);
    server.set_keep_alive_timeout(socket_timeout.count());
    // One request per connection: a refused body is never read, so the connection cannot be reused.
    server.set_keep_alive_max_count(1);
    server.set_payload_max_length(MAX_BODY);
    server.set_tcp_nodelay(true);
    // Only SO_REUSEADDR: the library's default SO_REUSEPORT would let a second server share the port.
    server.set_socket_options([](socket_t socket) {
        const int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });

    const auto without_body = [receiver](const httplib::Request& from, httplib::Response& to) {
        send(receiver->handle(request_of(from)), to);
    };
    const auto with_body = [receiver](const httplib::Request& from, httplib::Response& to,
                                      const httplib::ContentReader& content_reader) {
        Request request = request_of(from);
        request.read_body = body_through(content_reader);
        send(receiver->handle(request), to);
    };
    server.Get(any_path, without_body);
    server.Options(any_path, without_body);
    server.Post(any_path, with_body);
    server.Put(any_path, with_body);
    server.Patch(any_path, with_body);
    server.Delete(any_path, with_body);

    // Answers the library makes itself (a malformed request, a request line too long) keep their status
    // and get the same headers and an error object.
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& to) {
            if (!to.body.empty()) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            const int code = to.status;
            send(error_reply(static_cast<Status>(code), code == 404   ? "not_found"
                                                        : code >= 500 ? "internal_error"
                                                                      : "bad_request"),
                 to);
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_exception_handler([](const httplib::Request&, httplib::Response& to, std::exception_ptr) {
        send(error_reply(Status::internal_error, "internal_error"), to);
    });
}

}  // namespace

ThreadedServer::ThreadedServer(const std::filesystem::path& directory, const std::string& host, int port)
    : receiver_(make_receiver(directory)), host_(host) {
    auto listener = std::make_unique<Listener>();
    install(*listener, receiver_);
    port_ = port == 0 ? listener->bind_to_any_port(host) : (listener->bind_to_port(host, port) ? port : -1);
    if (port_ < 0) {
        throw Failure("OSError", "cannot listen on " + host + ":" + std::to_string(port));
    }
    listener->widen_backlog();
    server_ = std::move(listener);
}

ThreadedServer::~ThreadedServer() {
    stop();
}

void ThreadedServer::serve_forever() {
    serving_ = true;
    if (!stop_requested_) {
        server_->listen_after_bind();
    }
    serving_ = false;
}

void ThreadedServer::stop() {
    stop_requested_ = true;
    // A loop that has begun but is not yet listening would miss the library's stop.
    while (serving_ && !server_->is_running()) {
        std::this_thread::yield();
    }
    server_->stop();
}

std::unique_ptr<ThreadedServer> make_demo_server(const std::filesystem::path& directory,
                                                 const std::string& host, int port) {
    return std::make_unique<ThreadedServer>(directory, host, port);
}

}  // namespace tarnwick::receiver
