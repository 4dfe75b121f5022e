#include "scripted_server.hpp"

#include <chrono>
#include <stdexcept>

namespace tarnwick {

std::string ReceivedRequest::header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

ScriptedServer::ScriptedServer(std::optional<ScriptedReply> reply) : reply_(std::move(reply)) {
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        answer(request, response);
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("the test server cannot bind to 127.0.0.1");
    }
    listener_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only ends a loop that is already running.
    while (!server_.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

ScriptedServer::~ScriptedServer() {
    {
        const std::lock_guard lock(mutex_);
        released_ = true;
    }
    released_signal_.notify_all();
    server_.stop();
    listener_.join();
}

std::string ScriptedServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<ReceivedRequest> ScriptedServer::received() const {
    const std::lock_guard lock(mutex_);
    return received_;
}

void ScriptedServer::answer(const httplib::Request& request, httplib::Response& response) {
    std::unique_lock lock(mutex_);
    received_.push_back({request.method, request.path, request.headers, request.body});
    if (!reply_) {
        released_signal_.wait(lock, [this] { return released_; });
        return;
    }
    response.status = reply_->status;
    for (const auto& [name, value] : reply_->headers) {
        response.set_header(name, value);
    }
    response.set_content(reply_->body, reply_->content_type);
}

}  // namespace tarnwick
