// The request handler without a transport: reply format, routing and authentication, the layer seam.
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "receiver/receiver.hpp"
#include "receiver/settings.hpp"
#include "receiver/store.hpp"
#include "support.hpp"

namespace tarnwick::receiver {
namespace {

using testing::package_of;
using testing::snapshot_of;

// Builds a request with no body; the authorization header is added only when non-empty, so an
// empty string models a request that sends none.
Request request(std::string method, std::string path, const std::string& authorization = "") {
    Request result;
    result.method = std::move(method);
    result.path = std::move(path);
    if (!authorization.empty()) {
        result.headers.emplace_back("authorization", authorization);
    }
    return result;
}

// Builds a complete version 1 upload: Bearer token, JSON type, and a Content-Length matching the
// canonical body that read_body then supplies.
Request upload_request(const Json& package, const std::string& token) {
    Request result = request("POST", "/api/v1/snapshots", "Bearer " + token);
    const std::string body = canonical(package);
    result.headers.emplace_back("Content-Type", "application/json");
    result.headers.emplace_back("Content-Length", std::to_string(body.size()));
    result.read_body = body_from(body);
    return result;
}

// Returns the error field of a JSON reply, or an empty string when the body has none, which the
// tables use to mark success.
std::string error_of(const Response& response) {
    const Json body = parse_json(response.body);
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : "";
}

// Each test gets a fresh initialised folder for participant P001, with the two legacy tokens that
// initialize returns.
class ReceiverTest : public ::testing::Test {
protected:
    ReceiverTest() {
        const Json tokens = initialize(folder.path(), "P001");
        admin = tokens["admin_token"].get<std::string>();
        upload = tokens["upload_token"].get<std::string>();
    }

    TemporaryFolder folder;
    std::string admin;
    std::string upload;
};

TEST(Reply, HeadersComeInTheirFixedOrder) {
    // JSON replies use ", " and ": " separators, keep members in insertion order and write
    // non-ASCII text as raw UTF-8; the headers follow in exactly this order.
    const Response json = reply(Status::created, Json{{"status", "stored"}, {"title", "会话"}, {"n", 1}});
    EXPECT_EQ(json.code(), 201);
    EXPECT_EQ(status_line(json.status), "201 Created");
    EXPECT_EQ(json.body, R"({"status": "stored", "title": "会话", "n": 1})");
    const Headers expected = {
        {"Content-Type", "application/json; charset=utf-8"},
        {"Content-Length", std::to_string(json.body.size())},
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
         "frame-ancestors 'none'; base-uri 'none'"},
    };
    EXPECT_EQ(json.headers, expected);

    // Content-Length counts bytes: <p> (3) + one three-byte character + </p> (4) = 10. header()
    // matches names case-insensitively, as the lower-case lookup shows.
    const Response page = reply(Status::ok, std::string("<p>\xE4\xBD\xA0</p>"), "text/html; charset=utf-8");
    EXPECT_EQ(page.body, "<p>你</p>");
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("Content-Length"), "10");
}

TEST(Reply, EveryStatusLineOfTheServer) {
    // Every status the server uses, paired with the exact text status_line must produce.
    const std::pair<Status, const char*> lines[] = {
        {Status::ok, "200 OK"},
        {Status::bad_request, "400 Bad Request"},
        {Status::unauthorized, "401 Unauthorized"},
        {Status::forbidden, "403 Forbidden"},
        {Status::not_found, "404 Not Found"},
        {Status::conflict, "409 Conflict"},
        {Status::payload_too_large, "413 Payload Too Large"},
        {Status::unsupported_media_type, "415 Unsupported Media Type"},
        {Status::too_many_requests, "429 Too Many Requests"},
        {Status::internal_error, "500 Internal Server Error"},
    };
    for (const auto& [status, line] : lines) {
        EXPECT_EQ(status_line(status), line);
    }
}

// The fixture's folder is not used here; a separate empty folder must make the constructor throw
// CheckError with the initialisation message.
TEST_F(ReceiverTest, UninitialisedDirectoryCannotServe) {
    const TemporaryFolder empty;
    try {
        Receiver receiver(empty.path());
        ADD_FAILURE() << "served an uninitialised directory";
    } catch (const CheckError& error) {
        EXPECT_STREQ(error.what(), "请先初始化接收端");
    }
}

// A second Receiver on the same folder must not reset the store: the row stored by the first is
// still counted, and the database stays in WAL journal mode.
TEST_F(ReceiverTest, ConstructionIsRepeatableAndKeepsRows) {
    {
        const Receiver receiver(folder.path());
        ASSERT_EQ(receiver.handle(upload_request(package_of(snapshot_of("s-1"), 1), upload)).code(), 201);
    }
    const Receiver again(folder.path());
    auto database = open_store(folder.path());
    auto count = database.prepare("SELECT count(*) AS n FROM snapshots");
    ASSERT_TRUE(count.step());
    EXPECT_EQ(count.integer("n"), 1);
    auto mode = database.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.text("journal_mode"), "wal");
}

TEST_F(ReceiverTest, RoutingAndAuthenticationDenyByDefault) {
    struct Case {
        std::string method;
        std::string path;
        std::string authorization;
        int status;
        const char* error;
    };
    // Health needs no token but answers only GET. Every other route denies by default: no token or
    // an unknown one gives 401, a valid token of the wrong kind 403, and only the admin token
    // reaches 404 for unknown paths or methods. The Authorization value must be exactly "Bearer "
    // plus the token; a lower-case scheme, a second space, a trailing space, an empty token or a
    // bare token all give 401.
    const std::vector<Case> cases = {
        {"GET", "/health", "", 200, ""},
        {"GET", "/health", "Bearer nonsense", 200, ""},
        {"GET", "/api/v1/sessions", "", 401, "invalid_token"},
        {"GET", "/api/v1/sessions", "Bearer nonsense", 401, "invalid_token"},
        {"GET", "/api/v1/sessions", "Bearer " + upload, 403, "admin_token_required"},
        {"GET", "/api/v1/sessions", "Bearer " + admin, 200, ""},
        {"GET", "/api/v1/conversations", "Bearer " + admin, 200, ""},
        {"POST", "/api/v1/snapshots", "Bearer " + admin, 403, "upload_token_required"},
        {"POST", "/api/v1/snapshots", "", 401, "invalid_token"},
        {"GET", "/api/v1/snapshots", "Bearer " + admin, 404, "not_found"},
        {"GET", "/api/v1/snapshots/" + std::string(64, 'a'), "Bearer " + admin, 404, "not_found"},
        {"GET", "/api/v1/snapshots/not-even-an-id", "Bearer " + upload, 403, "admin_token_required"},
        {"GET", "/api/v1/unknown", "Bearer " + admin, 404, "not_found"},
        {"GET", "/api/v1/unknown", "Bearer " + upload, 403, "admin_token_required"},
        {"DELETE", "/api/v1/sessions", "Bearer " + admin, 404, "not_found"},
        {"POST", "/health", "", 401, "invalid_token"},
        {"GET", "/", "", 401, "invalid_token"},
        {"GET", "/api/v1/sessions", "bearer " + admin, 401, "invalid_token"},
        {"GET", "/api/v1/sessions", "Bearer  " + admin, 401, "invalid_token"},
        {"GET", "/api/v1/sessions", "Bearer " + admin + " ", 401, "invalid_token"},
        {"GET", "/api/v1/sessions", "Bearer ", 401, "invalid_token"},
        {"GET", "/api/v1/sessions", admin, 401, "invalid_token"},
    };
    const Receiver receiver(folder.path());
    for (const Case& c : cases) {
        const Response response = receiver.handle(request(c.method, c.path, c.authorization));
        const std::string label = c.method + " " + c.path + " [" + c.authorization + "]";
        EXPECT_EQ(response.code(), c.status) << label;
        EXPECT_EQ(error_of(response), c.error) << label;
        // Cache-Control: no-store is present on every reply, errors included.
        EXPECT_EQ(response.header("Cache-Control"), "no-store") << label;
    }
}

TEST_F(ReceiverTest, HealthNamesTheSchema) {
    const Receiver receiver(folder.path());
    EXPECT_EQ(receiver.handle(request("GET", "/health")).body,
              R"({"status": "ok", "schema": "tarnwick-chat/v1"})");
}

TEST_F(ReceiverTest, SettingsAreReadAfreshForEveryRequest) {
    const Receiver receiver(folder.path());
    // add_client writes a new client while this Receiver is already running, and its upload token
    // works at once, so nothing is cached from construction.
    const Json added = add_client(folder.path(), "P002");
    const auto token = added["upload_token"].get<std::string>();
    const Response stored = receiver.handle(upload_request(package_of(snapshot_of("s-2"), 1, "P002"), token));
    EXPECT_EQ(stored.code(), 201) << stored.body;

    // An administrator token withdrawn from the file stops working at once.
    Json settings = parse_json(read_file(folder.path() / "server-settings.json", 1 << 20));
    // Replacing the stored admin hash with token_hash of "another" makes the old admin token fail
    // with 401 and the bare word "another" work as the admin token on the next request.
    settings["admin_token_hash"] = token_hash("another");
    atomic_write(folder.path() / "server-settings.json", canonical(settings));
    EXPECT_EQ(receiver.handle(request("GET", "/api/v1/sessions", "Bearer " + admin)).code(), 401);
    EXPECT_EQ(receiver.handle(request("GET", "/api/v1/sessions", "Bearer another")).code(), 200);
}

TEST_F(ReceiverTest, UnreadableSettingsGiveAGeneric500) {
    const Receiver receiver(folder.path());
    // A settings file that no longer parses makes authenticated routes answer a generic 500 that
    // still carries the usual headers, while /health is unaffected.
    atomic_write(folder.path() / "server-settings.json", "{broken");
    const Response response = receiver.handle(request("GET", "/api/v1/sessions", "Bearer " + admin));
    EXPECT_EQ(response.code(), 500);
    EXPECT_EQ(error_of(response), "internal_error");
    EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(receiver.handle(request("GET", "/health")).code(), 200);
}

TEST_F(ReceiverTest, RefusedUploadsReadNoBodyByte) {
    const Receiver receiver(folder.path());
    struct Case {
        std::optional<std::string> length;
        std::optional<std::string> type;
        int status;
        const char* error;
    };
    // Content-Length must be a plain positive decimal of at most 67108864 (64 MiB). Missing, 0,
    // negative, non-numeric, partly numeric, 67108865 and overflowing values all give 413. Only
    // with a valid length is the type checked, and it must be exactly application/json, compared
    // case-sensitively.
    const Case cases[] = {
        {std::nullopt, "application/json", 413, "body_limit_64_mib"},
        {"0", "application/json", 413, "body_limit_64_mib"},
        {"-5", "application/json", 413, "body_limit_64_mib"},
        {"abc", "application/json", 413, "body_limit_64_mib"},
        {"12abc", "application/json", 413, "body_limit_64_mib"},
        {"67108865", "application/json", 413, "body_limit_64_mib"},
        {"99999999999999999999999", "application/json", 413, "body_limit_64_mib"},
        {std::nullopt, "text/plain", 413, "body_limit_64_mib"},  // the length is looked at first
        {"10", "text/plain", 415, "json_required"},
        {"10", std::nullopt, 415, "json_required"},
        {"10", "Application/JSON", 415, "json_required"},
        {"10", "multipart/form-data", 415, "json_required"},
    };
    for (const Case& c : cases) {
        Request upload_call = request("POST", "/api/v1/snapshots", "Bearer " + upload);
        if (c.length) {
            upload_call.headers.emplace_back("Content-Length", *c.length);
        }
        if (c.type) {
            upload_call.headers.emplace_back("Content-Type", *c.type);
        }
        // If the handler reads any body byte, the flag is set and the reader throws, so every
        // refusal must be decided from the headers alone.
        bool read = false;
        upload_call.read_body = [&read](std::size_t) -> std::string {
            read = true;
            throw IncompleteBody("not expected");
        };
        const Response response = receiver.handle(upload_call);
        const std::string label = c.length.value_or("-") + " " + c.type.value_or("-");
        EXPECT_EQ(response.code(), c.status) << label;
        EXPECT_EQ(error_of(response), c.error) << label;
        EXPECT_FALSE(read) << label;
    }
}

TEST_F(ReceiverTest, BodyShorterThanDeclaredIsRefused) {
    const Receiver receiver(folder.path());
    Request upload_call = upload_request(package_of(snapshot_of("s-1"), 1), upload);
    // upload_request declared the length of the whole package, but the reader now yields only a
    // fragment of it, which must give 400 invalid_package.
    upload_call.read_body = body_from(R"({"schema":)");
    const Response response = receiver.handle(upload_call);
    EXPECT_EQ(response.code(), 400);
    EXPECT_EQ(error_of(response), "invalid_package");
}

// Stands in for the account and management layer, which plugs into the same seam.
class SessionLayer : public Layer {
public:
    // Claims / and every /api/v2/ path with a fixed page, and returns nullopt for everything else,
    // which leaves the request to version 1 routing.
    std::optional<Response> dispatch(const Request& request) const override {
        if (request.path == "/" || request.path.starts_with("/api/v2/")) {
            return reply(Status::ok, std::string("<!doctype html>"), "text/html; charset=utf-8");
        }
        return std::nullopt;
    }
    // Maps three fixed tokens to accounts and any other token to nullopt. The "disabled" account
    // is neither admin nor participant and must be refused like an unknown token.
    std::optional<Account> resolve(const std::string& token) const override {
        if (token == "admin-session") {
            return Account{"admin", "", "device-X"};
        }
        if (token == "participant-session") {
            return Account{"participant", "P001", "device-A"};
        }
        if (token == "stale-session") {
            return Account{"disabled", "P001", "device-A"};
        }
        return std::nullopt;
    }
};

TEST_F(ReceiverTest, LayerAnswersItsPathsAndSessionsDecideAlone) {
    const Receiver receiver(folder.path(), std::make_shared<SessionLayer>());
    // The layer answers its own paths without any token, yet /health stays with version 1.
    EXPECT_EQ(receiver.handle(request("GET", "/")).body, "<!doctype html>");
    EXPECT_EQ(receiver.handle(request("POST", "/api/v2/login")).code(), 200);
    EXPECT_EQ(receiver.handle(request("GET", "/health")).body,
              R"({"status": "ok", "schema": "tarnwick-chat/v1"})");

    // Sessions decide alone: the admin session opens the admin route, the participant session is
    // refused it, and the disabled one counts as no token at all.
    EXPECT_EQ(receiver.handle(request("GET", "/api/v1/sessions", "Bearer admin-session")).code(), 200);
    EXPECT_EQ(error_of(receiver.handle(request("GET", "/api/v1/sessions", "Bearer participant-session"))),
              "admin_token_required");
    EXPECT_EQ(error_of(receiver.handle(request("GET", "/api/v1/sessions", "Bearer stale-session"))),
              "invalid_token");

    // Both packages carry the same snapshot and sequence and differ only in device, so the device
    // check alone decides between them for the participant session bound to device-A.
    const Json from_a = package_of(snapshot_of("s-1"), 1, "P001", "device-A");
    const Json from_b = package_of(snapshot_of("s-1"), 1, "P001", "device-B");
    EXPECT_EQ(error_of(receiver.handle(upload_request(from_b, "participant-session"))),
              "device_token_mismatch");
    EXPECT_EQ(receiver.handle(upload_request(from_a, "participant-session")).code(), 201);
    EXPECT_EQ(error_of(receiver.handle(upload_request(from_a, "admin-session"))), "upload_token_required");
    // The legacy upload token keeps working beside the sessions, for any device of its participant.
    EXPECT_EQ(receiver.handle(upload_request(from_b, upload)).code(), 201);
}

}  // namespace
}  // namespace tarnwick::receiver
