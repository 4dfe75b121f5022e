#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../core/temporary_folder.hpp"
#include "core/json.hpp"
#include "receiver/accounts.hpp"
#include "receiver/admin_views.hpp"

namespace tarnwick::receiver::testing {

inline constexpr double admin_clock_start = 1'750'000'000.5;
inline const std::string admin_password = "admin password 1";

// A receiver data directory with one administrator, whose views are asked directly, each call inside
// its own write transaction that is committed on an answer and rolled back on a throw, as the
// management layer does.
class AdminViewsTest : public ::testing::Test {
protected:
    AdminViewsTest();

    // The answer of answer_admin_view; nullopt when no route matched.
    std::optional<Response> call(std::string_view method, std::string_view path, std::string_view query = "",
                                 const Json& body = Json::object());
    // The JSON body of an answer that must come with the status.
    Json answer(std::string_view method, std::string_view path, std::string_view query = "",
                const Json& body = Json::object(), Status status = Status::ok);
    Json get(std::string_view path, std::string_view query = "") { return answer("GET", path, query); }

    // The message of the CheckError the call throws ("" and a test failure when it answers).
    std::string check_error(std::string_view method, std::string_view path, std::string_view query = "",
                            const Json& body = Json::object());
    // The status and body of the Refusal the call throws.
    std::pair<Status, Json> refusal(std::string_view method, std::string_view path,
                                    const Json& body = Json::object());

    // Stores the package through the real intake, for the package's own participant.
    void store(const Json& package);

    std::int64_t count(const std::string& sql);
    // (actor, action, target) of every audit event, oldest first.
    std::vector<std::vector<std::string>> audit_trail();
    std::filesystem::path record_path(const std::string& snapshot_id) const;

    TemporaryFolder folder;
    double clock = admin_clock_start;
    Accounts accounts{folder.path(), [this] { return clock; }};
    UserRow admin;
};

}  // namespace tarnwick::receiver::testing
