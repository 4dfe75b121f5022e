// The management API through the real server: pages, request bodies, authentication, sign-up, sign-in and
// sessions, and account sessions on version 1.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/errors.hpp"
#include "management_support.hpp"
#include "receiver/management.hpp"
#include "receiver/unicode.hpp"

namespace tarnwick::receiver {
namespace {

using testing::Answer;
using testing::error_of;
using testing::ManagedServer;
using testing::password;

std::string post_head(const std::string& path, const std::string& header_lines) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + header_lines + "\r\n";
}

// Both pages come back with 200 and no token at all. Aliases must match their page byte for byte,
// while any other path falls through to version 1's token check.
TEST(Management, PagesAreServedWithoutToken) {
    const ManagedServer server;
    const Answer home = testing::http_get(server.served.url("/"));
    const Answer console = testing::http_get(server.served.url("/admin"));
    // Each page is static markup with no script element, and both carry the same fixed sentence;
    // the two bodies must still differ from each other.
    for (const Answer* page : {&home, &console}) {
        EXPECT_EQ(page->status, 200);
        EXPECT_EQ(page->body.find("<script"), std::string::npos);
        EXPECT_NE(page->body.find("此版本尚未提供该页面"), std::string::npos);
    }
    EXPECT_NE(home.body, console.body);
    struct Case {
        const char* path;
        const Answer* same_as;
    };
    // Each alias must return exactly the body of the page it names: /register and /download give
    // the home page, and /admin/ with its trailing slash gives the console.
    for (const Case& c : {Case{"/register", &home}, Case{"/download", &home}, Case{"/admin/", &console}}) {
        const Answer page = testing::http_get(server.served.url(c.path));
        EXPECT_EQ(page.status, 200) << c.path;
        EXPECT_EQ(page.body, c.same_as->body) << c.path;
        // std::ranges::find compares name and value together, so the header must appear once with
        // exactly this value, charset included.
        const std::pair<std::string, std::string> html{"Content-Type", "text/html; charset=utf-8"};
        EXPECT_NE(std::ranges::find(page.headers, html), page.headers.end()) << c.path;
    }
    // Only GET on these exact paths is a page; the rest is version 1's business.
    for (const char* path : {"/admin/x", "/api/v2", "/index.html"}) {
        const Answer other = testing::http_get(server.served.url(path));
        EXPECT_EQ(other.status, 401) << path;
        EXPECT_EQ(error_of(other), "invalid_token") << path;
    }
    // A POST to the home path is not a page either: without a token it gets the same 401 as any
    // unauthenticated request.
    EXPECT_EQ(testing::http_post(server.served.url("/"), "{}", "application/json", "").status, 401);
}

// No Authorization header is sent in any case, so a 413 or 415 here instead of 401 shows the body
// checks run before authentication.
TEST(Management, BodyRulesComeBeforeTheToken) {
    const ManagedServer server;
    struct Case {
        const char* name;
        std::string request;
        const char* status_line;
        const char* error;
    };
    // No body byte is ever sent: the answer can only come from the headers.
    const std::vector<Case> cases = {
        {"no length", post_head("/api/v2/auth/logout", "Content-Type: application/json\r\n"),
         "HTTP/1.1 413 Payload Too Large", "请求过大"},
        {"empty", post_head("/api/v2/auth/logout", "Content-Type: application/json\r\nContent-Length: 0\r\n"),
         "HTTP/1.1 413 Payload Too Large", "请求过大"},
        {"64 KiB and one",
         post_head("/api/v2/auth/login", "Content-Type: application/json\r\nContent-Length: 65537\r\n"),
         "HTTP/1.1 413 Payload Too Large", "请求过大"},
        {"not JSON", post_head("/api/v2/auth/register", "Content-Type: text/plain\r\nContent-Length: 2\r\n"),
         "HTTP/1.1 415 Unsupported Media Type", "需要 JSON"},
        {"no type", post_head("/api/v2/commands", "Content-Length: 2\r\n"),
         "HTTP/1.1 415 Unsupported Media Type", "需要 JSON"},
        {"unknown path", post_head("/api/v2/nowhere", "Content-Type: application/json\r\n"),
         "HTTP/1.1 413 Payload Too Large", "请求过大"},
        {"patch", "PATCH /api/v2/settings/sync HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large", "请求过大"},
    };
    // A missing Content-Length and a declared 0 both count as too large, as does 65537, one byte
    // over 64 KiB (65536). A valid length with a non-JSON or absent type gets 415. The unknown
    // path and the PATCH still get 413, so these rules apply before routing decides whether the
    // path exists.
    for (const Case& c : cases) {
        const testing::RawAnswer answer = testing::raw_request(server.served.port(), c.request);
        EXPECT_EQ(answer.status_line, c.status_line) << c.name;
        // raw_request gives the body already parsed, so this checks the whole object: one error
        // key and nothing else.
        EXPECT_EQ(answer.body, (Json{{"error", c.error}})) << c.name;
    }
}

TEST(Management, UnreadableBodiesAreBadRequests) {
    const ManagedServer server;
    // Padding "{}" with spaces to exactly 65536 bytes gives a well-formed object at the limit. It
    // must pass the body rules and reach the token check, unlike the declared 65537 refused above.
    std::string exactly_64_kib = "{}";
    exactly_64_kib.resize(65536, ' ');
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::optional<std::string> error;  // nullopt: the reader's own message
    };
    // Well-formed JSON that is not an object gets the fixed 400 message. Text that fails to parse
    // gets the reader's own message instead, checked only for being present, different from that
    // fixed message and within max_error_characters code points.
    const std::vector<Case> cases = {
        {"list", "[]", 400, "无效请求"},
        {"text", "\"x\"", 400, "无效请求"},
        {"number", "7", 400, "无效请求"},
        {"broken", "{", 400, std::nullopt},
        {"hostile bytes", "{\"a\": \"\xFF\xFE", 400, std::nullopt},
        {"long quote", "{\"a\": \"" + std::string(1000, 'x'), 400, std::nullopt},
        {"nested past the limit", std::string(65536, '['), 400, std::nullopt},
        // A well-formed body passes the body rules and meets the token check.
        {"64 KiB object", exactly_64_kib, 401, "请重新登录"},
        {"empty object", "{}", 401, "请重新登录"},
    };
    // Every case posts to logout with no token, so any body that survives the body rules ends at
    // 401.
    for (const Case& c : cases) {
        const Answer answer =
            testing::http_post(server.served.url("/api/v2/auth/logout"), c.body, "application/json", "");
        EXPECT_EQ(answer.status, c.status) << c.name;
        const std::string error = error_of(answer);  // the answer is well-formed JSON even for hostile bytes
        if (c.error) {
            EXPECT_EQ(error, *c.error) << c.name;
        } else {
            EXPECT_FALSE(error.empty()) << c.name;
            EXPECT_NE(error, "无效请求") << c.name;
            EXPECT_LE(code_point_count(error).value_or(0), max_error_characters) << c.name;
        }
    }
    // The reply for an unterminated 1000-character string must reach the cap exactly. That shows
    // the limit is hit at max_error_characters code points rather than merely not exceeded.
    const Answer long_quote =
        testing::http_post(server.served.url("/api/v2/auth/logout"), "{\"a\": \"" + std::string(1000, 'x'),
                           "application/json", "");
    EXPECT_EQ(code_point_count(error_of(long_quote)), max_error_characters);
}

TEST(Management, TokensAndRolesGateEveryRoute) {
    const ManagedServer server;
    const testing::SignedIn participant = server.sign_up("alice");
    const testing::SignedIn administrator = server.sign_up("root", "admin", "");
    struct Case {
        const char* method;
        std::string path;
        std::string token;
        int status;
        const char* error;
    };
    // Version 2 accepts only account sessions: the legacy admin and upload tokens fail like
    // garbage with the re-login message. Role is checked before routing, so a participant gets 403
    // even for a path that does not exist, and only an administrator sees 404 for an unknown path
    // or method. An empty expected error marks the two calls that succeed.
    const std::vector<Case> cases = {
        {"GET", "/api/v2/me", "", 401, "请重新登录"},
        {"GET", "/api/v2/me", "not-a-session", 401, "请重新登录"},
        {"GET", "/api/v2/me", server.served.admin_token, 401, "请重新登录"},
        {"GET", "/api/v2/me", server.served.upload_token, 401, "请重新登录"},
        {"GET", "/api/v2/records", "", 401, "请重新登录"},
        {"GET", "/api/v2/records", server.served.upload_token, 401, "请重新登录"},
        {"GET", "/api/v2/records", participant.token, 403, "需要管理员账号"},
        {"GET", "/api/v2/settings/sync", participant.token, 403, "需要管理员账号"},
        {"GET", "/api/v2/nowhere", participant.token, 403, "需要管理员账号"},
        {"GET", "/api/v2/nowhere", administrator.token, 404, "not_found"},
        {"DELETE", "/api/v2/commands", administrator.token, 404, "not_found"},
        {"GET", "/api/v2/auth/login", administrator.token, 404, "not_found"},
        {"GET", "/api/v2/accounts/" + std::string(32, 'a') + "/x", administrator.token, 404, "not_found"},
        {"GET", "/api/v2/settings/sync", administrator.token, 200, ""},
        {"GET", "/api/v2/me", participant.token, 200, ""},
    };
    for (const Case& c : cases) {
        // std::nullopt sends no body, so these calls exercise only the token and the route.
        const Answer answer = server.call(c.method, c.path, std::nullopt, c.token);
        const std::string label = std::string(c.method) + " " + c.path;
        EXPECT_EQ(answer.status, c.status) << label;
        EXPECT_EQ(error_of(answer), c.error) << label;
    }
}

TEST(Management, SelfRegistration) {
    const ManagedServer server;
    // Registration needs no token. The answer describes the new user without any password field,
    // and exactly one audit row records the self-registration.
    const Answer created =
        server.call("POST", "/api/v2/auth/register", Json{{"username", "bob"}, {"password", password}});
    ASSERT_EQ(created.status, 201) << created.body;
    const Json body = created.json();
    EXPECT_EQ(body["message"], "注册成功，请在客户端登录");
    EXPECT_EQ(body["user"]["role"], "participant");
    EXPECT_EQ(body["user"]["enabled"], 1);
    EXPECT_FALSE(body["user"].contains("password"));
    EXPECT_EQ(server.scalar("SELECT count(*) AS value FROM audit_events WHERE action = 'create_account' "
                            "AND actor = 'self-registration'"),
              1);

    struct Case {
        Json body;
        const char* error;
    };
    // Usernames collide case-insensitively, so BOB is refused once bob exists. A missing username
    // gets the same format error as a too-short one. A number in place of the password gets the
    // length error, as does the short password sent with role admin, since the role plays no part
    // in the checks.
    const std::vector<Case> refused = {
        {Json{{"username", "BOB"}, {"password", password}}, "账号已存在"},
        {Json{{"username", "b"}, {"password", password}}, "账号需为 3–64 位字母、数字、点、下划线或短横线"},
        {Json{{"password", password}}, "账号需为 3–64 位字母、数字、点、下划线或短横线"},
        {Json{{"username", "carol"}, {"password", "short"}}, "密码需为 10–256 个字符"},
        {Json{{"username", "carol"}, {"password", 1234567890123}}, "密码需为 10–256 个字符"},
        // Only participants register themselves, whatever the body asks for.
        {Json{{"username", "carol"}, {"password", "x"}, {"role", "admin"}}, "密码需为 10–256 个字符"},
    };
    for (const Case& c : refused) {
        const Answer answer = server.call("POST", "/api/v2/auth/register", c.body);
        EXPECT_EQ(answer.status, 400) << to_line(c.body);
        EXPECT_EQ(error_of(answer), c.error) << to_line(c.body);
    }
    // carol is still free because every refused case failed before creating her. This valid body
    // asking for admin must still produce a participant.
    const Answer ignored_role =
        server.call("POST", "/api/v2/auth/register",
                    Json{{"username", "carol"}, {"password", password}, {"role", "admin"}});
    EXPECT_EQ(ignored_role.json()["user"]["role"], "participant");
}

TEST(Management, SignInAnswersWithItsStatusLines) {
    const ManagedServer server;
    server.accounts.create("dora", password);
    // Sends the login as raw HTTP with a Content-Length taken from the exact serialized text, so
    // the test can read the literal status line and not only the code.
    const auto login = [&](const Json& body) {
        const std::string text = to_line(body);
        return testing::raw_request(
            server.served.port(),
            post_head("/api/v2/auth/login", "Content-Type: application/json\r\nContent-Length: " +
                                                std::to_string(text.size()) + "\r\n") +
                text);
    };
    // The correct body spells the name DORA: sign-in matches the stored account regardless of
    // case, and the answer reports it as dora.
    const Json right{{"username", "DORA"}, {"password", password}, {"device_id", "device-A"}};
    const Json wrong{{"username", "dora"}, {"password", "wrong password"}, {"device_id", "device-A"}};

    testing::RawAnswer answer = login(right);
    EXPECT_EQ(answer.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.body["interval_seconds"], 3600);
    EXPECT_EQ(answer.body["user"]["username"], "dora");
    EXPECT_EQ(answer.body["token"].get<std::string>().size(), 54U);

    // Without a device_id, even correct credentials get 400.
    answer = login(Json{{"username", "dora"}, {"password", password}});
    EXPECT_EQ(answer.status_line, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(answer.body, (Json{{"error", "需要设备标识"}}));

    // Eight failures in a row each get the plain 401. The ninth call is refused with 429 although
    // its password is right, so the throttle outranks a correct password.
    for (int attempt = 1; attempt <= 8; ++attempt) {
        answer = login(wrong);
        EXPECT_EQ(answer.status_line, "HTTP/1.1 401 Unauthorized") << attempt;
        EXPECT_EQ(answer.body, (Json{{"error", "账号或密码不正确"}})) << attempt;
    }
    answer = login(right);
    EXPECT_EQ(answer.status_line, "HTTP/1.1 429 Too Many Requests");
    EXPECT_EQ(answer.body, (Json{{"error", "请稍后再试"}}));
}

TEST(Management, SessionsSignOutAndChangePasswords) {
    const ManagedServer server;
    // Two sign-ins of one account on different devices give two independent sessions with separate
    // tokens.
    const testing::SignedIn first = server.sign_up("erin", "participant", "device-A");
    const testing::SignedIn second = server.sign_in("erin", "device-B");

    const Answer me = server.call("GET", "/api/v2/me", std::nullopt, first.token);
    ASSERT_EQ(me.status, 200);
    EXPECT_EQ(me.json()["user"]["id"], first.user_id);
    EXPECT_EQ(me.json()["interval_seconds"], 3600);

    // Signing out ends exactly the session it was sent with.
    const Answer out = server.call("POST", "/api/v2/auth/logout", Json::object(), first.token);
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.json(), (Json{{"ok", true}}));
    EXPECT_EQ(error_of(server.call("GET", "/api/v2/me", std::nullopt, first.token)), "请重新登录");
    EXPECT_EQ(server.call("GET", "/api/v2/me", std::nullopt, second.token).status, 200);
    // The logout audit row names the ended session's device as target and the user id as actor;
    // exactly one such row must exist.
    EXPECT_EQ(server.scalar("SELECT count(*) AS value FROM audit_events WHERE action = 'logout' "
                            "AND target = 'device-A' AND actor = '" +
                            first.user_id + "'"),
              1);

    const std::string new_password = "another long password";
    // A wrong old password gets 403 and a too-short new one gets 400. Neither failure may end the
    // session that sent it, as the following /me call shows.
    Answer change =
        server.call("POST", "/api/v2/auth/password",
                    Json{{"old_password", "not it at all"}, {"password", new_password}}, second.token);
    EXPECT_EQ(change.status, 403);
    EXPECT_EQ(error_of(change), "原密码不正确");
    change = server.call("POST", "/api/v2/auth/password",
                         Json{{"old_password", password}, {"password", "short"}}, second.token);
    EXPECT_EQ(change.status, 400);
    EXPECT_EQ(error_of(change), "密码需为 10–256 个字符");
    EXPECT_EQ(server.call("GET", "/api/v2/me", std::nullopt, second.token).status, 200);

    // A third session opened before the successful change lets the test show that the change ends
    // every session of the account, including the one that made it.
    const testing::SignedIn third = server.sign_in("erin", "device-C");
    change = server.call("POST", "/api/v2/auth/password",
                         Json{{"old_password", password}, {"password", new_password}}, second.token);
    EXPECT_EQ(change.status, 200);
    EXPECT_EQ(change.json(), (Json{{"ok", true}}));
    for (const auto* session : {&second, &third}) {
        EXPECT_EQ(server.call("GET", "/api/v2/me", std::nullopt, session->token).status, 401);
    }
    // The new password then works for a fresh sign-in, so the change was stored and not only the
    // sessions cleared.
    const Answer again =
        server.call("POST", "/api/v2/auth/login",
                    Json{{"username", "erin"}, {"password", new_password}, {"device_id", "device-A"}});
    EXPECT_EQ(again.status, 200);
}

TEST(Management, AccountSessionsActOnVersionOne) {
    const ManagedServer server;
    const testing::SignedIn device = server.sign_up("alice");
    const testing::SignedIn administrator = server.sign_up("admin", "admin", "");
    // An account's participant id is "P-" plus the first 12 characters of its user id; a user id
    // starting abcdef012345 gives P-abcdef012345.
    const std::string participant_id = "P-" + device.user_id.substr(0, 12);
    const auto upload = [&](const Json& package, const std::string& token) {
        return server.served.upload(package, token);
    };
    using testing::package_of;
    using testing::snapshot_of;

    // A participant session may upload only packages carrying its own participant id and the
    // device it signed in with; changing either gives the matching mismatch error.
    const Json own = package_of(snapshot_of("s-1"), 1, participant_id, "device-A");
    EXPECT_EQ(upload(own, device.token).status, 201);
    Answer answer = upload(package_of(snapshot_of("s-2"), 2, participant_id, "device-B"), device.token);
    EXPECT_EQ(error_of(answer), "device_token_mismatch");
    answer = upload(package_of(snapshot_of("s-3"), 3, "P001", "device-A"), device.token);
    EXPECT_EQ(error_of(answer), "participant_token_mismatch");

    // On version 1 a session stands in for the matching legacy token. A participant session is
    // refused the admin route, and an administrator session reads it but may not upload.
    EXPECT_EQ(error_of(testing::http_get(server.served.url("/api/v1/sessions"), device.token)),
              "admin_token_required");
    EXPECT_EQ(testing::http_get(server.served.url("/api/v1/sessions"), administrator.token).status, 200);
    EXPECT_EQ(error_of(upload(own, administrator.token)), "upload_token_required");

    // Signed out everywhere by a change, the token is refused like any unknown one.
    server.accounts.update(device.user_id, Json::object(), "setup");
    EXPECT_EQ(error_of(upload(own, device.token)), "invalid_token");
    // The legacy tokens keep working beside the accounts.
    EXPECT_EQ(server.served.upload(package_of(snapshot_of("s-4"), 4)).status, 201);
}

TEST(Management, UninitialisedDirectoryGetsNoDatabase) {
    const TemporaryFolder folder;
    try {
        // Construction must fail with the initialisation message and leave the folder empty, so no
        // database file is created before the check.
        make_receiver(folder.path());
        ADD_FAILURE() << "accepted";
    } catch (const CheckError& error) {
        EXPECT_STREQ(error.what(), "请先初始化接收端");
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

}  // namespace
}  // namespace tarnwick::receiver
