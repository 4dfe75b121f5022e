// Account sessions authenticating the version 1 routes of a real served directory.
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "receiver/accounts.hpp"
#include "receiver/session_layer.hpp"
#include "support.hpp"

namespace tarnwick::receiver {
namespace {

using testing::Answer;
using testing::package_of;
using testing::snapshot_of;

// Both accounts use this one password.
const std::string password = "correct horse battery";

Json error_body(const char* code) {
    return Json{{"error", code}};
}

TEST(SessionLayer, SessionsActForTheirAccountAndDevice) {
    const testing::ServedDirectory served;
    const Accounts accounts(served.directory());
    const Json alice = accounts.create("alice", password);
    accounts.create("admin", password, "admin");
    const std::string participant_id = alice.at("participant_id");
    // Alice's session is tied to device-A. The admin login names no device.
    const std::string device_token =
        accounts.login("alice", password, "device-A").result->at("token").get<std::string>();
    const std::string admin_token = accounts.login("admin", password).result->at("token").get<std::string>();

    const Json own = package_of(snapshot_of("s-1"), 1, participant_id, "device-A");
    EXPECT_EQ(served.upload(own, device_token).status, 201);
    // Same participant, but device-B against a device-A session: the upload is refused as a device
    // mismatch.
    Answer answer =
        served.upload(package_of(snapshot_of("s-2"), 2, participant_id, "device-B"), device_token);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.json(), error_body("device_token_mismatch"));
    // Right device, but P001 is not Alice's participant id, so the mismatch is reported on the
    // participant instead.
    answer = served.upload(package_of(snapshot_of("s-3"), 3, "P001", "device-A"), device_token);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.json(), error_body("participant_token_mismatch"));

    // A participant's session may not list sessions. Only the admin session gets 200.
    answer = testing::http_get(served.url("/api/v1/sessions"), device_token);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.json(), error_body("admin_token_required"));
    EXPECT_EQ(testing::http_get(served.url("/api/v1/sessions"), admin_token).status, 200);
    // An administrator's session is no upload token.
    EXPECT_EQ(served.upload(own, admin_token).status, 403);

    // Signed out everywhere by a change, the token is refused like any unknown one.
    accounts.update(alice.at("id"), Json::object(), "setup");
    // The same package that got 201 earlier now gets 401 invalid_token rather than a 403.
    answer = served.upload(own, device_token);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.json(), error_body("invalid_token"));
    // The legacy tokens keep working beside the accounts.
    EXPECT_EQ(served.upload(package_of(snapshot_of("s-4"), 4)).status, 201);
}

TEST(SessionLayer, UninitialisedDirectoryGetsNoDatabase) {
    const TemporaryFolder folder;
    try {
        // Without initialising first, opening the receiver must throw with the not-initialised
        // message.
        make_receiver(folder.path());
        ADD_FAILURE() << "accepted";
    } catch (const CheckError& error) {
        EXPECT_STREQ(error.what(), "请先初始化接收端");
    }
    // The failed call must create nothing, not even a database file.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

}  // namespace
}  // namespace tarnwick::receiver
