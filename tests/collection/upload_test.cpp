// Uploads through real libcurl to a real HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include "collection/upload.hpp"
#include "core/errors.hpp"
#include "core/package.hpp"
#include "core/url.hpp"
#include "core/zip.hpp"
#include "scripted_server.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// Short enough that the server that never answers costs about a second.
constexpr http::Timeouts quick{1s, 500ms};

Json make_config(const std::string& server_url, bool managed = false) {
    return {{"participant_id", "P001"},
            {"device_id", "d-1"},
            {"server_url", server_url},
            {"upload_token", "token-1"},
            {"managed", managed}};
}

Json make_package(const Json& config) {
    const Json snapshot = {
        {"session_id", "s1"},
        {"title", "对话"},
        {"messages", Json::array({{{"role", "user"}, {"text", "你好，你好，你好，你好"}}})}};
    return envelope(config, {3, std::string(64, 'e'), "2025-01-01T00:00:00.000+00:00", canonical(snapshot)});
}

// The package with a snapshot grown by a padding member of that many bytes.
Json padded_package(const Json& config, std::size_t padding) {
    Json package = make_package(config);
    package["snapshot"]["padding"] = std::string(padding, 'x');
    return package;
}

// The text people see for whatever the upload throws; "" when it acknowledged.
std::string outcome(const Json& config, const Json& package, const http::Timeouts& timeouts = quick) {
    try {
        upload(config, package, timeouts);
        return "";
    } catch (...) {
        return error_label(std::current_exception());
    }
}

// What the JSON reader says about a text.
std::string reader_error(const std::string& text) {
    try {
        parse_json(text);
    } catch (const CheckError& error) {
        return error.what();
    }
    ADD_FAILURE() << "parsed: " << text;
    return "";
}

std::string receipt(const std::string& status, const std::string& id) {
    return canonical(Json{{"status", status}, {"snapshot_id", id}});
}

TEST(Upload, SendsOnePostWithStatedLengthToTheSameAddressWithOrWithoutTrailingSlash) {
    const std::string id(64, 'e');
    ScriptedServer server(ScriptedReply{201, receipt("stored", id)});
    const struct {
        std::string suffix;
        std::string path;
    } cases[] = {
        {"", "/api/v1/snapshots"},
        {"/", "/api/v1/snapshots"},
        {"/receiver", "/receiver/api/v1/snapshots"},
        {"/receiver/", "/receiver/api/v1/snapshots"},
    };
    for (const auto& each : cases) {
        const Json config = make_config(server.url() + each.suffix);
        const Json package = make_package(config);
        const Json acknowledgement = upload(config, package, quick);
        EXPECT_EQ(acknowledgement, parse_json(receipt("stored", id)));

        const ReceivedRequest request = server.received().back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, each.path) << each.suffix;
        EXPECT_EQ(request.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(request.header("Authorization"), "Bearer token-1");
        EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
        EXPECT_EQ(request.header("Transfer-Encoding"), "");
        EXPECT_EQ(request.body, canonical(package));
    }
    EXPECT_EQ(server.received().size(), std::size(cases));
    EXPECT_EQ(receiver_endpoint("https://r.example/base//"), "https://r.example/base");
}

TEST(Upload, AManagedConfigurationSendsTheJsonTextAsTheOnlyZipMember) {
    const std::string id(64, 'e');
    ScriptedServer server(ScriptedReply{201, receipt("stored", id)});
    const Json config = make_config(server.url(), true);
    const Json package = padded_package(config, 4096);
    upload(config, package, quick);

    const ReceivedRequest request = server.received().at(0);
    EXPECT_EQ(request.header("Content-Type"), "application/zip");
    EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
    const auto archive = zip::Reader::from_memory(request.body);
    const auto entries = archive.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "snapshot.json");
    EXPECT_LT(entries[0].compressed_size, entries[0].size);
    EXPECT_EQ(archive.read(entries[0], MAX_BODY, "too large"), canonical(package));
}

TEST(Upload, TheSizeLimitAppliesToTheUncompressedJsonText) {
    const std::string id(64, 'e');
    ScriptedServer server(ScriptedReply{201, receipt("stored", id)});
    const Json managed = make_config(server.url(), true);
    const std::size_t frame = canonical(padded_package(managed, 0)).size();

    // Exactly MAX_BODY bytes go out, although compressed they are far smaller.
    EXPECT_EQ(outcome(managed, padded_package(managed, MAX_BODY - frame)), "");
    ASSERT_EQ(server.received().size(), 1u);
    const auto archive = zip::Reader::from_memory(server.received()[0].body);
    EXPECT_EQ(archive.entries().at(0).size, MAX_BODY);

    // One byte more is refused before anything is sent, managed or not.
    const Json over_limit = padded_package(managed, MAX_BODY - frame + 1);
    for (const bool is_managed : {true, false}) {
        EXPECT_EQ(outcome(make_config(server.url(), is_managed), over_limit),
                  "单会话快照超过 64 MiB，已保留本地，未上传");
    }
    EXPECT_EQ(server.received().size(), 1u);
}

TEST(Upload, OnlyAMatchingStoredOrDuplicateReceiptAcknowledges) {
    const std::string id(64, 'e');
    const std::string mismatch = "服务器未返回匹配的存储回执，保留待上传状态";
    const auto padded_receipt = [&id](std::size_t size) {
        Json reply = {{"pad", ""}, {"snapshot_id", id}, {"status", "stored"}};
        reply["pad"] = std::string(size - canonical(reply).size(), ' ');
        return canonical(reply);
    };
    const std::string at_limit = padded_receipt(16384);
    const std::string over_limit = padded_receipt(16385);
    const struct {
        std::string name;
        ScriptedReply reply;
        std::string expected;
    } cases[] = {
        {"201 stored", {201, receipt("stored", id)}, ""},
        {"200 duplicate", {200, receipt("duplicate", id)}, ""},
        {"another id", {201, receipt("stored", std::string(64, 'f'))}, mismatch},
        {"queued", {200, receipt("queued", id)}, mismatch},
        {"no status", {200, canonical(Json{{"snapshot_id", id}})}, mismatch},
        {"302", {302, "", "text/plain", {{"Location", "/elsewhere"}}}, "服务器返回 HTTP 302"},
        {"401", {401, R"({"error":"unauthorized"})"}, "服务器返回 HTTP 401"},
        {"403", {403, ""}, "服务器返回 HTTP 403"},
        {"500 with a receipt", {500, receipt("stored", id)}, "服务器返回 HTTP 500"},
        {"not JSON", {200, "<html>stored</html>", "text/html"}, reader_error("<html>stored</html>")},
        {"empty", {200, ""}, reader_error("")},
        {"JSON but not an object",
         {200, R"(["stored"])"},
         "UnexpectedContent：请检查目录权限、网络或磁盘空间"},
        {"16384 bytes", {200, at_limit}, ""},
        {"cut at 16384 bytes", {200, over_limit}, reader_error(over_limit.substr(0, 16384))},
    };
    for (const auto& each : cases) {
        ScriptedServer server(each.reply);
        const Json config = make_config(server.url());
        EXPECT_EQ(outcome(config, make_package(config)), each.expected) << each.name;
        // Never retried, never redirected.
        EXPECT_EQ(server.received().size(), 1u) << each.name;
    }
}

TEST(Upload, NetworkFailuresReachPeopleThroughTheirLabels) {
    // A server that takes the request and never answers runs into the wait time-out.
    {
        ScriptedServer silent(std::nullopt);
        const Json config = make_config(silent.url());
        EXPECT_EQ(outcome(config, make_package(config)), "TimeoutError：请检查目录权限、网络或磁盘空间");
        EXPECT_EQ(silent.received().size(), 1u);
    }

    // Nothing listens on the port of a server that is gone.
    std::string gone_url;
    {
        const ScriptedServer gone(ScriptedReply{200, ""});
        gone_url = gone.url();
    }
    const Json refused = make_config(gone_url);
    EXPECT_EQ(outcome(refused, make_package(refused)), "无法连接服务器，数据已留在本地，下一次运行重试");
}

TEST(Upload, RefusesBeforeSendingWhatMustNotGoOut) {
    ScriptedServer server(ScriptedReply{201, receipt("stored", std::string(64, 'e'))});

    // A token with a line break would add headers of its own.
    Json smuggling = make_config(server.url());
    smuggling["upload_token"] = "token\r\nX-Injected: 1";
    EXPECT_EQ(outcome(smuggling, make_package(smuggling)), "ValueError：请检查目录权限、网络或磁盘空间");

    for (const std::string address : {"http://192.0.2.7/", "", "https://user:secret@r.example"}) {
        std::string refusal;
        try {
            validate_url(address);
        } catch (const CheckError& error) {
            refusal = error.what();
        }
        ASSERT_NE(refusal, "") << address;
        const Json config = make_config(address);
        EXPECT_EQ(outcome(config, make_package(config)), refusal) << address;
    }
    EXPECT_TRUE(server.received().empty());
}

}  // namespace
}  // namespace tarnwick
