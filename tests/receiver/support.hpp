#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../core/temporary_folder.hpp"
#include "core/json.hpp"
#include "receiver/demo_server.hpp"

namespace tarnwick::receiver::testing {

// A valid snapshot of one Codex conversation with one user and one assistant message.
Json snapshot_of(const std::string& session_id, const std::string& text = "你好");

// Adds the provenance members a collector adds at storage: collection identity, attribution,
// source account, conversation key.
Json with_provenance(Json snapshot, const std::string& computer_id, const std::string& account_usage);

// The upload package of the snapshot, with its snapshot id computed as the collector does.
Json package_of(const Json& snapshot, std::int64_t client_sequence,
                const std::string& participant_id = "P001", const std::string& device_id = "device-A");

// Recomputes the snapshot id after a test changed a member it covers.
Json& reseal(Json& package);

// A real HTTP answer as a client sees it.
struct Answer {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;

    Json json() const { return parse_json(body); }
};

// Requests through libcurl; token empty sends no Authorization header.
Answer http_get(const std::string& url, const std::string& token = "");
Answer http_post(const std::string& url, const std::string& body, const std::string& content_type,
                 const std::string& token);

// A request with any method; a body is sent as "application/json" in its single-line form.
Answer http_send(const std::string& method, const std::string& url, const std::optional<Json>& body,
                 const std::string& token = "");

// Sends the bytes on a new connection to 127.0.0.1:port and returns everything the server sends back until
// it closes (at most the time-out).
std::string raw_exchange(int port, std::string_view bytes, int timeout_seconds = 10);

// A connected socket to 127.0.0.1:port, closed at scope end.
class RawConnection {
public:
    explicit RawConnection(int port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send(std::string_view bytes);
    void close_write();
    // Reads until the peer closes or the time-out passes; returns what arrived.
    std::string receive_all(int timeout_seconds);
    // True when the peer closed the connection within the time-out.
    bool closed_by_peer(int timeout_seconds);

private:
    int socket_ = -1;
    bool peer_closed_ = false;
};

// A stand-alone server on 127.0.0.1, port 0, serving on its own thread until destroyed.
class RunningServer {
public:
    explicit RunningServer(const std::filesystem::path& directory);
    ~RunningServer();
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    int port() const { return server_->port(); }
    std::string url(std::string_view path) const;

private:
    std::unique_ptr<ThreadedServer> server_;
    std::thread thread_;
};

// An initialised data directory with its tokens, served over HTTP.
class ServedDirectory {
public:
    ServedDirectory();

    const std::filesystem::path& directory() const { return folder_.path(); }
    std::string url(std::string_view path) const { return server_->url(path); }
    int port() const { return server_->port(); }

    Answer upload(const Json& package, const std::string& token) const;
    Answer upload(const Json& package) const { return upload(package, upload_token); }
    Answer upload_zip(const Json& package) const;

    std::int64_t row_count() const;
    std::filesystem::path record_path(const std::string& snapshot_id) const;

    std::string admin_token;
    std::string upload_token;

private:
    TemporaryFolder folder_;
    std::unique_ptr<RunningServer> server_;
};

}  // namespace tarnwick::receiver::testing
