#pragma once

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick {

// The reply a ScriptedServer gives to every request.
struct ScriptedReply {
    ScriptedReply(int status, std::string body, std::string content_type = "application/json",
                  httplib::Headers headers = {})
        : status(status),
          body(std::move(body)),
          content_type(std::move(content_type)),
          headers(std::move(headers)) {}

    int status;
    std::string body;
    std::string content_type;
    httplib::Headers headers;
};

// One request as the server received it.
struct ReceivedRequest {
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;

    std::string header(const std::string& name) const;
};

// A real HTTP server on 127.0.0.1 (a free port) that records every request and answers each with the
// scripted reply, or, without one, accepts the request and never answers until it is destroyed.
class ScriptedServer {
public:
    explicit ScriptedServer(std::optional<ScriptedReply> reply);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // "http://127.0.0.1:<port>"
    std::string url() const;
    std::vector<ReceivedRequest> received() const;

private:
    void answer(const httplib::Request& request, httplib::Response& response);

    const std::optional<ScriptedReply> reply_;
    httplib::Server server_;
    int port_ = 0;
    std::thread listener_;
    mutable std::mutex mutex_;
    std::condition_variable released_signal_;
    bool released_ = false;
    std::vector<ReceivedRequest> received_;
};

}  // namespace tarnwick
