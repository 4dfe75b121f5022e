/*
 * Test helpers for the receiver tests. A libcurl client returns an Answer holding the status, the
 * headers and the body. A raw loopback socket sends exact bytes and waits for a reply or a close.
 * Builders produce snapshots and packages whose ids are digests of their content. ServedDirectory
 * first initialises a temporary directory for participant P001 and keeps both tokens. It then
 * starts a RunningServer, which runs serve_forever on its own thread and stops and joins that
 * thread on destruction.
 */
#include "support.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "core/digest.hpp"
#include "core/package.hpp"
#include "core/version.hpp"
#include "core/zip.hpp"
#include "receiver/settings.hpp"
#include "receiver/store.hpp"

namespace tarnwick::receiver::testing {
namespace {

// The deleters let unique_ptr free the curl handle and the header list on every exit from perform,
// including when it throws.
struct CurlDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

// Appends each chunk of the body. Returning size * count tells curl that everything was taken; any
// other value aborts the transfer.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// curl calls this once per header line, including the status line and the final blank line; both
// of those have no colon and are skipped. For "Content-Length: 12\r\n" this stores
// ("Content-Length", "12"). For "X-Empty:\r\n", value_start is 8 and value_end is 6, so the value
// is empty.
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* target) {
    std::string line(data, size * count);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        const auto value_start = line.find_first_not_of(' ', colon + 1);
        const auto value_end = line.find_last_not_of("\r\n");
        static_cast<Answer*>(target)->headers.emplace_back(
            line.substr(0, colon),
            value_start > value_end ? "" : line.substr(value_start, value_end - value_start + 1));
    }
    return size * count;
}

Answer perform(const std::string& method, const std::string& url, const std::string* body,
               const std::string& content_type, const std::string& token) {
    const std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    std::unique_ptr<curl_slist, ListDeleter> headers;
    const auto add_header = [&](const std::string& header) {
        // Appending can return a new list head, so ownership is released to the call and the
        // result is taken back.
        headers.reset(curl_slist_append(headers.release(), header.c_str()));
    };
    if (!token.empty()) {
        add_header("Authorization: Bearer " + token);
    }
    Answer answer;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // The 60-second limit covers the whole transfer. NOSIGNAL stops curl from using signals for
    // time-outs in this multi-threaded process.
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &answer);
    if (body != nullptr) {
        add_header("Content-Type: " + content_type);
        // An empty "Expect:" removes curl's 100-continue handshake, so the body is sent at once.
        add_header("Expect:");
        curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
        // curl does not copy POSTFIELDS, so the body must live until curl_easy_perform returns.
        // Giving the size explicitly lets binary bodies such as zip archives, which can contain
        // zero bytes, go out whole.
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    // Any other method is set as a custom verb. When a body is present, the verb replaces POST
    // while the body is still sent.
    if (method != "GET" && method != "POST") {
        curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    const CURLcode code = curl_easy_perform(curl.get());
    // Only transport failures throw. HTTP error statuses come back in answer.status for the tests
    // to check.
    if (code != CURLE_OK) {
        throw std::runtime_error(std::string("curl: ") + curl_easy_strerror(code));
    }
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

// Builds a two-message conversation: the user's text, and an assistant reply that quotes it and
// carries a file attachment marked not_collected.
Json messages(const std::string& text) {
    return Json::array({
        Json{{"role", "user"}, {"text", text}, {"attachments", Json::array()}},
        Json{{"role", "assistant"},
             {"text", "收到：" + text},
             {"attachments", Json::array({Json{{"type", "file"}, {"status", "not_collected"}}})}},
    });
}

}  // namespace

Json snapshot_of(const std::string& session_id, const std::string& text) {
    return Json{
        {"schema", SCHEMA},
        {"parser_version", VERSION},
        {"source_app", "codex"},
        {"session_id", session_id},
        {"title", "会话 " + session_id},
        {"project", Json{{"id", "project-1"}, {"name", "研究项目"}}},
        {"messages", messages(text)},
    };
}

// conversation_key digests the source app, a null and the session id. content_fingerprint digests
// the session id and the messages, so it is the same for two computers whenever those match.
Json with_provenance(Json snapshot, const std::string& computer_id, const std::string& account_usage) {
    snapshot["collection_identity"] = Json{
        {"computer_id", computer_id},
        {"computer_name", "host-" + computer_id},
        {"os_user_id", "user-of-" + computer_id},
    };
    snapshot["attribution"] = Json{{"account_usage", account_usage}, {"status", "unresolved"}};
    snapshot["source_account"] = Json{{"creator_user_id", nullptr}, {"account_key", nullptr}};
    snapshot["conversation_key"] =
        digest(Json::array({snapshot.value("source_app", "codex"), nullptr, snapshot["session_id"]}));
    snapshot["content_fingerprint"] = digest(Json::array({snapshot["session_id"], snapshot["messages"]}));
    return snapshot;
}

Json package_of(const Json& snapshot, std::int64_t client_sequence, const std::string& participant_id,
                const std::string& device_id) {
    // snapshot_id starts empty and is filled in by reseal before return.
    Json package{
        {"schema", SCHEMA},
        {"snapshot_id", ""},
        {"client_sequence", client_sequence},
        {"participant_id", participant_id},
        {"device_id", device_id},
        {"collected_at", "2025-03-01T08:15:30.250+00:00"},
        {"snapshot", snapshot},
    };
    return reseal(package);
}

// Call this after any change to participant_id, device_id or snapshot. client_sequence and
// collected_at are not part of the digest, so changing them leaves the id as it was.
Json& reseal(Json& package) {
    package["snapshot_id"] =
        digest(Json::array({package["participant_id"], package["device_id"], package["snapshot"]}));
    return package;
}

Answer http_get(const std::string& url, const std::string& token) {
    return perform("GET", url, nullptr, "", token);
}

Answer http_post(const std::string& url, const std::string& body, const std::string& content_type,
                 const std::string& token) {
    return perform("POST", url, &body, content_type, token);
}

Answer http_send(const std::string& method, const std::string& url, const std::optional<Json>& body,
                 const std::string& token) {
    // Without a body, no Content-Type is sent. With one, the Json is written by to_line and sent
    // as application/json.
    if (!body) {
        return perform(method, url, nullptr, "", token);
    }
    const std::string text = to_line(*body);
    return perform(method, url, &text, "application/json", token);
}

// Connects over IPv4 to loopback only, and throws if the socket cannot be created or the
// connection fails.
RawConnection::RawConnection(int port) : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket_ < 0 || ::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot connect to the test server");
    }
}

RawConnection::~RawConnection() {
    ::close(socket_);
}

void RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE
        // in the test process.
        const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return;  // the server closed early; what it answered is still readable
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

void RawConnection::close_write() {
    // Half-close: the server sees the end of the request and may still answer.
    ::shutdown(socket_, SHUT_WR);
}

// Polls in 100 ms steps until the deadline. A recv of 0 or an error marks the peer as closed and
// stops the loop. Otherwise reading goes on to the deadline, even after a complete response, as
// long as the peer keeps the connection open.
std::string RawConnection::receive_all(int timeout_seconds) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd wait{socket_, POLLIN, 0};
        if (::poll(&wait, 1, 100) <= 0) {
            continue;
        }
        const ssize_t count = ::recv(socket_, buffer, sizeof buffer, 0);
        if (count <= 0) {
            peer_closed_ = true;
            break;
        }
        received.append(buffer, static_cast<std::size_t>(count));
    }
    return received;
}

// Drains the socket and discards what it reads. Returns true only if the peer closed within the
// time limit; a close seen by an earlier receive_all also counts.
bool RawConnection::closed_by_peer(int timeout_seconds) {
    receive_all(timeout_seconds);
    return peer_closed_;
}

// A one-shot exchange: sends the bytes, reads until close or time-out, and closes the socket when
// the connection goes out of scope.
std::string raw_exchange(int port, std::string_view bytes, int timeout_seconds) {
    RawConnection connection(port);
    connection.send(bytes);
    return connection.receive_all(timeout_seconds);
}

RunningServer::RunningServer(const std::filesystem::path& directory)
    : server_(make_demo_server(directory)), thread_([this] { server_->serve_forever(); }) {}

RunningServer::~RunningServer() {
    // stop is called before join. The ThreadedServer test shows that serve_forever returns at once
    // when stop came first, so the join cannot hang even if the thread had not started serving
    // yet.
    server_->stop();
    thread_.join();
}

std::string RunningServer::url(std::string_view path) const {
    // The path must begin with '/', since it is appended straight after the port.
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

ServedDirectory::ServedDirectory() {
    // Initialises settings before the server starts. That order matters because make_demo_server
    // refuses a folder that has not been initialised.
    const Json tokens = initialize(folder_.path(), "P001");
    admin_token = tokens["admin_token"].get<std::string>();
    upload_token = tokens["upload_token"].get<std::string>();
    server_ = std::make_unique<RunningServer>(folder_.path());
}

Answer ServedDirectory::upload(const Json& package, const std::string& token) const {
    // Sends the package in canonical form with a JSON content type that includes a charset.
    return http_post(url("/api/v1/snapshots"), canonical(package), "application/json; charset=utf-8", token);
}

Answer ServedDirectory::upload_zip(const Json& package) const {
    // Wraps the package as a single entry, "snapshot.json", inside a zip archive, and always uses
    // the legacy upload token.
    return http_post(url("/api/v1/snapshots"),
                     zip::archive_in_memory({{"snapshot.json", canonical(package)}}), "application/zip",
                     upload_token);
}

std::int64_t ServedDirectory::row_count() const {
    // Opens the store directly, bypassing the server, and counts the snapshots rows.
    auto database = open_store(directory());
    auto count = database.prepare("SELECT count(*) AS n FROM snapshots");
    count.step();
    return count.integer("n");
}

std::filesystem::path ServedDirectory::record_path(const std::string& snapshot_id) const {
    // Records are grouped by the first two characters of the id, so an id "ab12…" lives at
    // records/ab/ab12….json.
    return directory() / "records" / snapshot_id.substr(0, 2) / (snapshot_id + ".json");
}

}  // namespace tarnwick::receiver::testing
