// The stand-alone server at the socket level: malformed and hostile requests, slow clients, its headers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>

#include "core/errors.hpp"
#include "core/package.hpp"
#include "receiver/demo_server.hpp"
#include "receiver/settings.hpp"
#include "support.hpp"

namespace tarnwick::receiver {
namespace {

using testing::RawConnection;
using testing::ServedDirectory;

// Returns the three status digits after the nine-character "HTTP/1.1 " prefix, so "HTTP/1.1 413
// ..." gives 413. A response without that prefix gives 0, which fails every status assertion; an
// empty read after a time-out is one such response.
int status_of(const std::string& response) {
    return response.starts_with("HTTP/1.1 ") ? std::stoi(response.substr(9, 3)) : 0;
}

// The body is everything after the first blank line. If the head never ended, this returns an
// empty Json, which differs from every expected error object.
Json body_of(const std::string& response) {
    const auto start = response.find("\r\n\r\n");
    return start == std::string::npos ? Json() : parse_json(response.substr(start + 4));
}

// Compresses the input with a single deflate call. A window of 15 + 16 makes zlib write a gzip
// header and trailer instead of a zlib wrapper. The output buffer is sized by deflateBound, so
// Z_FINISH can finish without a loop. The string is then cut to total_out.
std::string gzip(const std::string& bytes) {
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, bytes.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

class ServerTest : public ::testing::Test {
protected:
    // Runs after every test. If a test left a worker hung or crashed, the server no longer answers
    // /health with 200, and the test fails here even when its own checks passed.
    void TearDown() override { EXPECT_EQ(testing::http_get(served.url("/health")).status, 200); }

    // A POST to the intake with the given extra header lines, as raw bytes.
    std::string upload_head(const std::string& header_lines) const {
        // The CRLF added after header_lines ends the head, so every header line passed in must
        // carry its own CRLF. Body bytes can be appended straight to the result.
        return "POST /api/v1/snapshots HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
               served.upload_token + "\r\n" + header_lines + "\r\n";
    }

    // Each test object builds its own freshly initialised directory and server, so row counts and
    // tokens never carry over between tests.
    ServedDirectory served;
};

TEST_F(ServerTest, LengthIsJudgedBeforeAnyBodyIsAwaited) {
    struct Case {
        const char* name;
        std::string headers;
        int status;
        const char* error;
    };
    // 104857600 is 100 MiB. A length that is missing, zero, negative, too large or replaced by
    // chunked encoding gets the same 413 code. A valid length with a non-JSON type gets 415
    // instead.
    const std::vector<Case> cases = {
        {"no Content-Length", "Content-Type: application/json\r\n", 413, "body_limit_64_mib"},
        {"zero", "Content-Type: application/json\r\nContent-Length: 0\r\n", 413, "body_limit_64_mib"},
        {"negative", "Content-Type: application/json\r\nContent-Length: -1\r\n", 413, "body_limit_64_mib"},
        {"above 64 MiB", "Content-Type: application/json\r\nContent-Length: 104857600\r\n", 413,
         "body_limit_64_mib"},
        {"chunked without length", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n", 413,
         "body_limit_64_mib"},
        {"plain text", "Content-Type: text/plain\r\nContent-Length: 20\r\n", 415, "json_required"},
    };
    for (const Case& c : cases) {
        // The connection stays open and no body byte is sent: an answer can only come from the headers.
        RawConnection connection(served.port());
        connection.send(upload_head(c.headers));
        // A server that waited for the body would send nothing within the 10 seconds, and
        // status_of would then return 0.
        const std::string response = connection.receive_all(10);
        EXPECT_EQ(status_of(response), c.status) << c.name;
        EXPECT_EQ(body_of(response), (Json{{"error", c.error}})) << c.name;
    }
}

TEST_F(ServerTest, BodyCutShortByTheClientStoresNothing) {
    RawConnection connection(served.port());
    // The head declares 500 bytes, but only the 10-byte fragment follows before the half-close.
    // The server therefore sees end of stream 490 bytes short.
    connection.send(upload_head("Content-Type: application/json\r\nContent-Length: 500\r\n") +
                    R"({"schema":)");
    connection.close_write();
    // The library answers no client that has closed its side; the connection just ends.
    EXPECT_TRUE(connection.closed_by_peer(10));
    // Counts rows in the snapshots table directly, so the test checks that the fragment left no
    // row, not only that no reply came back.
    EXPECT_EQ(served.row_count(), 0);
}

TEST_F(ServerTest, CompressedTransferEncodingCannotExpandPastTheDeclaredLength) {
    // 100 << 20 bytes inflate past the 64 MiB limit. Content-Length is the small compressed size,
    // so the length check alone passes. The test expects 400 with invalid_package, not a stored
    // row or a hang.
    const std::string bomb = gzip(std::string(100 << 20, '['));
    const std::string response = testing::raw_exchange(
        served.port(),
        upload_head("Content-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: " +
                    std::to_string(bomb.size()) + "\r\n") +
            bomb);
    EXPECT_EQ(status_of(response), 400);
    EXPECT_EQ(body_of(response)["error"], "invalid_package");
}

TEST_F(ServerTest, MalformedRequestsGetAnErrorWithTheUsualHeaders) {
    // The cases are: a line with no path or version, a method with no path, an unknown method, and
    // a 9000-byte path that is too long for the request line. Each must still come back with a
    // JSON error and the nosniff header.
    for (const std::string& request :
         std::vector<std::string>{std::string("GARBAGE\r\n\r\n"), std::string("GET\r\n\r\n"),
                                  std::string("BREW /pot HTTP/1.1\r\n\r\n"),
                                  "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n"}) {
        const std::string response = testing::raw_exchange(served.port(), request);
        EXPECT_GE(status_of(response), 400) << request.substr(0, 20);
        EXPECT_NE(response.find("X-Content-Type-Options: nosniff"), std::string::npos)
            << request.substr(0, 20);
        EXPECT_TRUE(body_of(response).contains("error")) << request.substr(0, 20);
    }
}

TEST_F(ServerTest, OddPathsReachTheReceiver) {
    // The longest path the request line allows, and a decoded line break, still go through our routing.
    for (const std::string& path : {"/" + std::string(8100, 'a'), std::string("/api/v1/%0Asessions"),
                                    std::string("/api/v1/snapshots/%2e%2e%2f")}) {
        for (const char* method : {"GET", "POST"}) {
            const std::string response = testing::raw_exchange(
                served.port(), std::string(method) + " " + path + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
            EXPECT_EQ(status_of(response), 401) << method << " " << path.substr(0, 30);
            EXPECT_EQ(body_of(response), (Json{{"error", "invalid_token"}})) << path.substr(0, 30);
        }
    }
    // With the admin token, the encoded "../" segment is treated as an unknown snapshot id and
    // gets 404.
    const auto answer = testing::http_get(served.url("/api/v1/snapshots/%2e%2e%2fx"), served.admin_token);
    EXPECT_EQ(answer.status, 404);
}

TEST_F(ServerTest, RepliesCarryTheSecurityHeadersAndAreNeverCompressed) {
    const std::string response = testing::raw_exchange(
        served.port(), "GET /health HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, br\r\n\r\n");
    EXPECT_EQ(status_of(response), 200);
    // The exact body text, spaces included. ends_with checks that it follows the header block
    // directly, with nothing after it.
    const std::string body = R"({"status": "ok", "schema": "tarnwick-chat/v1"})";
    EXPECT_TRUE(response.ends_with("\r\n\r\n" + body));
    for (const std::string& header : std::vector<std::string>{
             "Content-Type: application/json; charset=utf-8",
             "Content-Length: " + std::to_string(body.size()), "Cache-Control: no-store",
             "X-Content-Type-Options: nosniff", "Referrer-Policy: no-referrer",
             "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src "
             "'unsafe-inline'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'"}) {
        EXPECT_NE(response.find("\r\n" + header + "\r\n"), std::string::npos) << header;
    }
    // The client offers gzip and br, yet no Content-Encoding header may appear.
    EXPECT_EQ(response.find("Content-Encoding"), std::string::npos);
    std::size_t lengths = 0;
    // Each search starts one byte past the last match, so a repeated Content-Length header would
    // be counted twice.
    for (auto at = response.find("Content-Length"); at != std::string::npos;
         at = response.find("Content-Length", at + 1)) {
        ++lengths;
    }
    EXPECT_EQ(lengths, 1U);
}

TEST_F(ServerTest, SlowClientsHoldOnlyTheirOwnThreadUntilTheTimeOut) {
    // silent sends nothing. half_request sends 5 of its declared 1000 body bytes and then stalls.
    RawConnection silent(served.port());
    RawConnection half_request(served.port());
    half_request.send(upload_head("Content-Type: application/json\r\nContent-Length: 1000\r\n") + "{\"sch");

    // Both hang, yet everyone else is served meanwhile.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(testing::http_get(served.url("/health")).status, 200);
    }
    const Json package = testing::package_of(testing::snapshot_of("s-1"), 1);
    // The default package goes to the fixture's upload token, which is bound to P001, and is
    // expected to be stored with 201.
    EXPECT_EQ(served.upload(package).status, 201);

    // The 30-second socket time-out ends both connections; the one that stopped mid-body is answered.
    EXPECT_TRUE(silent.closed_by_peer(45));
    const std::string answer = half_request.receive_all(45);
    EXPECT_EQ(status_of(answer), 400);
    EXPECT_EQ(body_of(answer),
              (Json{{"error", "invalid_package"}, {"reason", "body does not match Content-Length"}}));
    // Only the complete upload was stored. The stalled 5-byte body added no row.
    EXPECT_EQ(served.row_count(), 1);
}

TEST(ThreadedServer, PortInUseIsRefusedAndStopWorksBeforeServing) {
    const TemporaryFolder folder;
    initialize(folder.path(), "P001");
    // With no host or port given, the server binds to loopback on a port it chooses, and the test
    // expects that port to be positive.
    const auto first = make_demo_server(folder.path());
    EXPECT_EQ(first->host(), "127.0.0.1");
    EXPECT_GT(first->port(), 0);
    try {
        // Binding a second server to a port already in use must throw a Failure of kind "OSError".
        make_demo_server(folder.path(), "127.0.0.1", first->port());
        ADD_FAILURE() << "two servers on one port";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.kind(), "OSError");
    }
    first->stop();
    // If stop did not stick before serving began, this call would block and the test would hang.
    first->serve_forever();  // returns at once: stopped before it began
}

TEST(ThreadedServer, UninitialisedDirectoryIsNotServed) {
    const TemporaryFolder folder;
    // A folder without a settings file must be refused with CheckError.
    EXPECT_THROW(make_demo_server(folder.path()), CheckError);
}

}  // namespace
}  // namespace tarnwick::receiver
