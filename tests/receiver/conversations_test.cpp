// Latest versions of observed conversations, conversation groups and the version 1 reads.
#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "receiver/conversations.hpp"
#include "support.hpp"

namespace tarnwick::receiver {
namespace {

using testing::package_of;
using testing::ServedDirectory;
using testing::snapshot_of;
using testing::with_provenance;

// Builds a chat-1 snapshot observed on pc-1 with personal account usage and source app chatgpt. A
// null source_updated_at leaves the field absent rather than present as null.
Json chatgpt_snapshot(const std::string& text, const Json& source_updated_at) {
    Json snapshot = with_provenance(snapshot_of("chat-1", text), "pc-1", "personal");
    snapshot["source_app"] = "chatgpt";
    if (!source_updated_at.is_null()) {
        snapshot["source_updated_at"] = source_updated_at;
    }
    return snapshot;
}

// Keys in the object's iteration order, so tests can pin the field order of a response.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

// Reads use the administrator token and must return 200. store() expects 201; the second upload in
// its message runs only when the assertion fails, to show the refusal body.
class ReadsTest : public ::testing::Test {
protected:
    // Returns the parsed body even after a failed status check, so callers keep going with
    // whatever came back.
    Json read(const std::string& path) {
        const auto answer = testing::http_get(served.url(path), served.admin_token);
        EXPECT_EQ(answer.status, 200) << path << " " << answer.body;
        return answer.json();
    }

    void store(const Json& package) {
        ASSERT_EQ(served.upload(package).status, 201) << served.upload(package).body;
    }

    ServedDirectory served;
};

// Sequences 1, 2 and 3 are uploaded, with s-1 at 1 and 3. The list keeps one row per conversation,
// the highest sequence, so the s-1 "first" version disappears.
TEST_F(ReadsTest, SessionListShowsTheHighestSequenceOfEachConversation) {
    const Json old_version = package_of(snapshot_of("s-1", "first"), 1);
    const Json other = package_of(snapshot_of("s-2", "other"), 2);
    const Json new_version = package_of(snapshot_of("s-1", "second"), 3);
    store(old_version);
    store(other);
    store(new_version);

    const Json sessions = read("/api/v1/sessions");
    ASSERT_EQ(sessions.size(), 2U);
    const Json& latest = sessions[0];  // stored last, so first
    EXPECT_EQ(latest["snapshot_id"], new_version["snapshot_id"]);
    EXPECT_EQ(sessions[1]["snapshot_id"], other["snapshot_id"]);
    // Provenance-derived fields are present but null here, because snapshot_of alone adds no
    // provenance.
    EXPECT_EQ(keys_of(latest),
              (std::vector<std::string>{"snapshot_id", "participant_id", "device_id", "project_id",
                                        "project_name", "session_id", "client_sequence", "received_at",
                                        "message_count", "title", "source_app", "source_account",
                                        "collection_identity", "attribution", "conversation_key"}));
    EXPECT_EQ(latest["participant_id"], "P001");
    EXPECT_EQ(latest["device_id"], "device-A");
    EXPECT_EQ(latest["project_name"], "研究项目");
    EXPECT_EQ(latest["session_id"], "s-1");
    EXPECT_EQ(latest["client_sequence"], 3);
    EXPECT_EQ(latest["message_count"], 2);
    EXPECT_EQ(latest["title"], "会话 s-1");
    EXPECT_EQ(latest["source_app"], "codex");
    EXPECT_TRUE(latest["collection_identity"].is_null());
    EXPECT_TRUE(latest["attribution"].is_null());
    EXPECT_TRUE(latest["conversation_key"].is_null());
}

// For ChatGPT versions the export time outranks the client sequence: the February export at
// sequence 1 beats January at 2. The undated one at 3 also loses, though it was stored last.
TEST_F(ReadsTest, ChatGptVersionsRankByTheirExportTimeFirst) {
    const Json newer_export = package_of(chatgpt_snapshot("newer", "2025-02-01T00:00:00+00:00"), 1);
    const Json older_export = package_of(chatgpt_snapshot("older", "2025-01-01T00:00:00+00:00"), 2);
    const Json undated = package_of(chatgpt_snapshot("undated", nullptr), 3);
    store(newer_export);
    store(older_export);
    store(undated);

    const Json sessions = read("/api/v1/sessions");
    ASSERT_EQ(sessions.size(), 1U);
    EXPECT_EQ(sessions[0]["snapshot_id"], newer_export["snapshot_id"]);
    // The list shows the conversation's own session id, not the source-qualified storage key.
    EXPECT_EQ(sessions[0]["session_id"], "chat-1");
    EXPECT_EQ(sessions[0]["source_app"], "chatgpt");
}

// pc-1 and pc-2 report the same session with the same account usage. The session list keeps the
// latest version per computer, giving two rows, while the conversation view merges them into one
// group.
TEST_F(ReadsTest, OneInstallationOnTwoComputersIsTwoObservationsOfOneConversation) {
    const Json first = package_of(with_provenance(snapshot_of("s-1"), "pc-1", "personal"), 1);
    const Json second = package_of(with_provenance(snapshot_of("s-1"), "pc-2", "personal"), 1);
    const Json second_later = package_of(with_provenance(snapshot_of("s-1", "more"), "pc-2", "personal"), 2);
    store(first);
    store(second);
    store(second_later);

    const Json sessions = read("/api/v1/sessions");
    ASSERT_EQ(sessions.size(), 2U);
    EXPECT_EQ(sessions[0]["snapshot_id"], second_later["snapshot_id"]);
    EXPECT_EQ(sessions[1]["snapshot_id"], first["snapshot_id"]);
    EXPECT_NE(sessions[0]["device_id"], sessions[1]["device_id"]);

    const Json groups = read("/api/v1/conversations");
    ASSERT_EQ(groups.size(), 1U);
    const Json& group = groups[0];
    EXPECT_EQ(group["observations"].size(), 2U);
    EXPECT_EQ(group["computer_count"], 2);
    EXPECT_EQ(group["participant_ids"], Json::array({"P001"}));
    // Two variants because pc-2's later version has different text ("more") from pc-1's; pc-2's
    // first version is superseded and not counted.
    EXPECT_EQ(group["content_variant_count"], 2);
    EXPECT_EQ(group["duplicate_observation_count"], 0);
    EXPECT_EQ(group["attribution_status"], "self_reported_not_verified");
    // Observations are ordered with pc-2's newer upload first; the package's device_id stays
    // device-A while computer_name reflects pc-2.
    EXPECT_EQ(group["observations"][0]["device_id"], "device-A");
    EXPECT_EQ(group["observations"][0]["computer_name"], "host-pc-2");
}

// A stored package reads back canonically identical, including emoji and quotes.
TEST_F(ReadsTest, SingleStoredPackageOrNotFound) {
    const Json package = package_of(snapshot_of("s-1", "😀 \"quoted\""), 1);
    store(package);
    EXPECT_EQ(canonical(read("/api/v1/snapshots/" + package["snapshot_id"].get<std::string>())),
              canonical(package));
    // A well-formed 64-character id that was never stored, a short id, SQL-like text and a path
    // with a slash all get the same 404 not_found body.
    for (const std::string& id :
         {std::string(64, 'f'), std::string("x"), std::string("x'%20OR%201=1%20--"), std::string("a/b")}) {
        const auto answer = testing::http_get(served.url("/api/v1/snapshots/" + id), served.admin_token);
        EXPECT_EQ(answer.status, 404) << id;
        EXPECT_EQ(answer.json(), (Json{{"error", "not_found"}})) << id;
    }
}

TEST_F(ReadsTest, EmptyStoreListsNothing) {
    EXPECT_EQ(read("/api/v1/sessions"), Json::array());
    EXPECT_EQ(read("/api/v1/conversations"), Json::array());
}

// Calls the grouping function directly on one package with shared account usage, pinning the key
// order of a group and of an observation.
TEST(GroupObservations, GroupMembersInTheirOrder) {
    const Json package = package_of(with_provenance(snapshot_of("s-1"), "pc-1", "shared"), 1);
    const Json groups = group_observations({package});
    ASSERT_EQ(groups.size(), 1U);
    EXPECT_EQ(keys_of(groups[0]),
              (std::vector<std::string>{"conversation_key", "source_app", "session_id", "title",
                                        "source_account", "observations", "participant_ids", "computer_count",
                                        "content_variant_count", "duplicate_observation_count",
                                        "attribution_status", "original_sender_device", "matching_basis"}));
    EXPECT_EQ(keys_of(groups[0]["observations"][0]),
              (std::vector<std::string>{"snapshot_id", "participant_id", "device_id", "computer_id",
                                        "computer_name", "content_fingerprint", "attribution"}));
    EXPECT_EQ(groups[0]["conversation_key"], package["snapshot"]["conversation_key"]);
    // Shared usage needs review, and no account key leaves matching on session id alone.
    EXPECT_EQ(groups[0]["attribution_status"], "shared_account_review_required");
    EXPECT_TRUE(groups[0]["original_sender_device"].is_null());
    EXPECT_EQ(groups[0]["matching_basis"], "source_session_id_only_account_unknown");
}

// A legacy package without provenance, title or source_app.
TEST(GroupObservations, LegacyPackagesWithoutProvenance) {
    Json bare = snapshot_of("s-1");
    bare.erase("title");
    bare.erase("source_app");
    const Json package = package_of(bare, 1, "P001", "device-Z");
    const Json groups = group_observations({package});
    ASSERT_EQ(groups.size(), 1U);
    const Json& group = groups[0];
    // The key is still computed, as the digest of source app "codex", a null account key and the
    // session id.
    EXPECT_EQ(group["conversation_key"], digest(Json::array({"codex", nullptr, "s-1"})));
    EXPECT_EQ(group["source_app"], "codex");
    EXPECT_EQ(group["title"], "未命名会话");
    EXPECT_EQ(group["source_account"], Json::object());
    EXPECT_EQ(group["observations"][0]["attribution"], (Json{{"status", "legacy_unknown"}}));
    // With no computer id and no fingerprint, computer_count is still 1 but content_variant_count
    // is 0, since nothing can be compared.
    EXPECT_TRUE(group["observations"][0]["computer_id"].is_null());
    EXPECT_TRUE(group["observations"][0]["content_fingerprint"].is_null());
    EXPECT_EQ(group["computer_count"], 1);
    EXPECT_EQ(group["content_variant_count"], 0);
    EXPECT_EQ(group["attribution_status"], "unknown_review_required");
}

// Each observer in a case gets its own computer, pc-1, pc-2 and so on. Two participants win over
// shared usage, and either a shared or an unknown usage prevents self_reported_not_verified.
TEST(GroupObservations, AttributionStatusTakesTheFirstRuleThatApplies) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> observers;  // participant, account usage
        const char* status;
    };
    const Case cases[] = {
        {"two participants",
         {{"P001", "personal"}, {"P002", "personal"}},
         "multiple_submitters_review_required"},
        {"two participants, one shared",
         {{"P002", "shared"}, {"P001", "personal"}},
         "multiple_submitters_review_required"},
        {"one shared", {{"P001", "personal"}, {"P001", "shared"}}, "shared_account_review_required"},
        {"all personal", {{"P001", "personal"}, {"P001", "personal"}}, "self_reported_not_verified"},
        {"one unknown", {{"P001", "personal"}, {"P001", "unknown"}}, "unknown_review_required"},
    };
    for (const Case& c : cases) {
        std::vector<Json> packages;
        int computer = 0;
        for (const auto& [participant, usage] : c.observers) {
            const Json snapshot =
                with_provenance(snapshot_of("s-1"), "pc-" + std::to_string(++computer), usage);
            packages.push_back(package_of(snapshot, 1, participant));
        }
        const Json groups = group_observations(packages);
        ASSERT_EQ(groups.size(), 1U) << c.name;
        EXPECT_EQ(groups[0]["attribution_status"], c.status) << c.name;
    }
    // Two participants on the same computer with identical content: participant_ids come back
    // sorted, whatever the input order. One computer, one content variant and one duplicate
    // observation are counted.
    std::vector<Json> packages = {
        package_of(with_provenance(snapshot_of("s-1"), "pc-1", "personal"), 1, "P002"),
        package_of(with_provenance(snapshot_of("s-1"), "pc-1", "personal"), 1, "P001")};
    const Json groups = group_observations(packages);
    EXPECT_EQ(groups[0]["participant_ids"], Json::array({"P001", "P002"}));
    EXPECT_EQ(groups[0]["computer_count"], 1);
    EXPECT_EQ(groups[0]["content_variant_count"], 1);
    EXPECT_EQ(groups[0]["duplicate_observation_count"], 1);
}

// The conversation key is erased so grouping must compute it from source app, account key and
// session id. The same session id under key-a and key-b therefore splits into two groups.
TEST(GroupObservations, GroupsKeepTheOrderFirstMetAndSplitByAccount) {
    Json account_a = with_provenance(snapshot_of("same-id"), "pc-1", "personal");
    account_a["source_account"]["account_key"] = "key-a";
    account_a.erase("conversation_key");
    Json account_b = account_a;
    account_b["source_account"]["account_key"] = "key-b";
    const Json codex = with_provenance(snapshot_of("other"), "pc-1", "personal");

    // The fourth package repeats account_a from device-B and joins the first group. Groups keep
    // the order their first member was met: key-a, then "other", then key-b.
    const Json groups =
        group_observations({package_of(account_a, 1), package_of(codex, 2), package_of(account_b, 3),
                            package_of(account_a, 4, "P001", "device-B")});
    ASSERT_EQ(groups.size(), 3U);
    EXPECT_EQ(groups[0]["conversation_key"], digest(Json::array({"codex", "key-a", "same-id"})));
    EXPECT_EQ(groups[0]["observations"].size(), 2U);
    EXPECT_EQ(groups[0]["matching_basis"], "source_account_and_session_id");
    EXPECT_EQ(groups[1]["session_id"], "other");
    EXPECT_EQ(groups[2]["conversation_key"], digest(Json::array({"codex", "key-b", "same-id"})));
}

}  // namespace
}  // namespace tarnwick::receiver
