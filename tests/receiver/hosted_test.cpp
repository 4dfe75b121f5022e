// The hosted entry point: its directory comes from COLLECTOR_SERVER_DIR, its Receiver is made once.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "receiver/hosted.hpp"
#include "receiver/settings.hpp"
#include "support.hpp"

namespace tarnwick::receiver {
namespace {

// Checks the hosted entry point, which reads its data directory from COLLECTOR_SERVER_DIR when it
// first serves. A guard puts the variable back after each test. The first test runs one
// Application object through a missing, an uninitialised and an initialised directory, showing
// that a failed construction fails only that request and that the Receiver, once made, stays on
// its directory; the second sends a real upload through the process-level application function.
Request health() {
    Request request;
    request.method = "GET";
    request.path = "/health";
    return request;
}

// Restores the variable whatever the test did with it.
class ServerDirVariable {
public:
    // Records the value, or that the variable was absent, at construction.
    ServerDirVariable() {
        if (const char* value = std::getenv("COLLECTOR_SERVER_DIR")) {
            saved_ = value;
        }
    }
    ~ServerDirVariable() {
        if (saved_) {
            setenv("COLLECTOR_SERVER_DIR", saved_->c_str(), 1);
        } else {
            unsetenv("COLLECTOR_SERVER_DIR");
        }
    }
    // Not copyable, so the saved value is restored exactly once.
    ServerDirVariable(const ServerDirVariable&) = delete;
    ServerDirVariable& operator=(const ServerDirVariable&) = delete;

    void set(const std::filesystem::path& directory) {
        setenv("COLLECTOR_SERVER_DIR", path_text(directory).c_str(), 1);
    }
    void unset() { unsetenv("COLLECTOR_SERVER_DIR"); }

private:
    std::optional<std::string> saved_;
};

TEST(Hosted, FailedConstructionFailsOnlyThatRequest) {
    ServerDirVariable variable;
    const TemporaryFolder folder;
    Application app;

    variable.unset();
    // app was built before the variable was unset, so the directory is read only when a request
    // arrives.
    EXPECT_THROW(app(health()), CheckError);
    variable.set(folder.path());
    try {
        // A folder that exists but was never initialised is refused with its own message.
        app(health());
        ADD_FAILURE() << "served an uninitialised directory";
    } catch (const CheckError& error) {
        EXPECT_STREQ(error.what(), "请先初始化接收端");
    }

    initialize(folder.path(), "P001");
    // The same object now succeeds, so the earlier failures were not kept.
    EXPECT_EQ(app(health()).code(), 200);

    // The instance is kept: a later change of the variable does not move it.
    const TemporaryFolder other;
    variable.set(other.path());
    EXPECT_EQ(app(health()).code(), 200);
}

TEST(Hosted, ProcessEntryPointServesTheNamedDirectory) {
    ServerDirVariable variable;
    const TemporaryFolder folder;
    const Json tokens = initialize(folder.path(), "P001");
    variable.set(folder.path());

    Request upload;
    upload.method = "POST";
    upload.path = "/api/v1/snapshots";
    const std::string body = canonical(testing::package_of(testing::snapshot_of("s-1"), 1));
    upload.headers = {{"Authorization", "Bearer " + tokens["upload_token"].get<std::string>()},
                      {"Content-Type", "application/json; charset=utf-8"},
                      {"Content-Length", std::to_string(body.size())}};
    upload.read_body = body_from(body);
    const Response stored = application(upload);
    EXPECT_EQ(stored.code(), 201);
    EXPECT_EQ(parse_json(stored.body)["status"], "stored");
    // The upload created the store file in the directory named by the variable.
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "received.sqlite3"));
}

}  // namespace
}  // namespace tarnwick::receiver
