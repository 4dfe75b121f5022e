/*
 * Test fixture for the administrator views on a real data directory. The constructor prepares
 * participant "P001", builds the receiver's tables and creates one administrator whose view
 * becomes `admin`. `call` runs `answer_admin_view` on a fresh connection inside its own
 * transaction, and commits only if the view returns. `answer`, `check_error` and `refusal` wrap
 * `call` to check an answer, a CheckError or a Refusal. `store` sends packages through the real
 * intake.
 */
#include "admin_support.hpp"

#include "account_queries.hpp"

#include "core/errors.hpp"
#include "receiver/intake.hpp"
#include "receiver/receiver.hpp"
#include "receiver/settings.hpp"
#include "receiver/store.hpp"

namespace tarnwick::receiver::testing {

// Members `folder`, `clock` and `accounts` are declared in that order, so they are all constructed
// before this body runs.
AdminViewsTest::AdminViewsTest() {
    initialize(folder.path(), "P001");
    // Must follow `initialize` and come before any `store` or overview call, which need that
    // table.
    const Receiver receiver(folder.path());  // creates the snapshots table
    const Json view = accounts.create("admin", admin_password, "admin");
    // The third member stays empty because the public view has no password.
    admin = UserRow{view["id"].get<std::string>(),
                    view["username"].get<std::string>(),
                    {},
                    view["role"].get<std::string>(),
                    view["participant_id"].get<std::string>(),
                    view["enabled"].get<std::int64_t>(),
                    view["created_at"].get<double>()};
}

// Each call opens its own connection. A route miss still commits an empty transaction and returns
// nullopt. A throw skips the commit.
std::optional<Response> AdminViewsTest::call(std::string_view method, std::string_view path,
                                             std::string_view query, const Json& body) {
    auto database = open_store(folder.path());
    sqlite::Transaction transaction(database);
    const QueryParameters parameters = parse_query(query);
    auto response = answer_admin_view(
        AdminRequest{database, accounts, admin, folder.path(), method, path, parameters, body});
    transaction.commit();
    return response;
}

Json AdminViewsTest::answer(std::string_view method, std::string_view path, std::string_view query,
                            const Json& body, Status status) {
    const auto response = call(method, path, query, body);
    // Returning null lets the test continue after recording the failure.
    if (!response) {
        ADD_FAILURE() << method << " " << path << " matched no route";
        return nullptr;
    }
    EXPECT_EQ(response->status, status) << method << " " << path << "?" << query << ": " << response->body;
    EXPECT_EQ(response->header("Content-Type"), std::string(json_content_type));
    return parse_json(response->body);
}

// Only CheckError is caught here. A Refusal or any other exception escapes to gtest and fails the
// test.
std::string AdminViewsTest::check_error(std::string_view method, std::string_view path,
                                        std::string_view query, const Json& body) {
    try {
        call(method, path, query, body);
    } catch (const CheckError& error) {
        return error.what();
    }
    ADD_FAILURE() << method << " " << path << "?" << query << " " << canonical(body) << " did not fail";
    return "";
}

// Always sends an empty query. `{ok, nullptr}` only accompanies the recorded failure.
std::pair<Status, Json> AdminViewsTest::refusal(std::string_view method, std::string_view path,
                                                const Json& body) {
    try {
        call(method, path, "", body);
    } catch (const Refusal& refused) {
        return {refused.status(), refused.body()};
    }
    ADD_FAILURE() << method << " " << path << " was not refused";
    return {Status::ok, nullptr};
}

void AdminViewsTest::store(const Json& package) {
    const std::string text = canonical(package);
    // Content-Length is the byte count of the canonical text, so non-ASCII titles count in UTF-8
    // bytes.
    Request request{
        "POST",      "/api/v1/snapshots",
        "",          {{"Content-Length", std::to_string(text.size())}, {"Content-Type", "application/json"}},
        "127.0.0.1", body_from(text)};
    const Response stored =
        intake(folder.path(), request, Uploader{package["participant_id"].get<std::string>(), std::nullopt});
    // On failure the ASSERT leaves only `store`, not the calling test.
    ASSERT_EQ(stored.status, Status::created) << stored.body;
}

std::int64_t AdminViewsTest::count(const std::string& sql) {
    return count_rows(accounts, sql);
}

std::vector<std::vector<std::string>> AdminViewsTest::audit_trail() {
    return testing::audit_trail(accounts);
}

std::filesystem::path AdminViewsTest::record_path(const std::string& snapshot_id) const {
    // The first two characters pick a subdirectory: an id beginning "ab" maps to
    // records/ab/<id>.json.
    return folder.path() / "records" / snapshot_id.substr(0, 2) / (snapshot_id + ".json");
}

}  // namespace tarnwick::receiver::testing
