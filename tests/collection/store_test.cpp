// The local store against real SQLite files.
#include <gtest/gtest.h>

#include <set>

#include "../core/temporary_folder.hpp"
#include "collection/store.hpp"
#include "core/digest.hpp"
#include "core/errors.hpp"
#include "core/package.hpp"

namespace tarnwick {
namespace {

const Json config = {
    {"participant_id", "P001"},
    {"device_id", "6f1c1a52-9f7e-4d3c-9a65-0f5c2f1b8e11"},
    {"project", {{"id", "p-1"}, {"name", "研究项目"}}},
};
const Json computer = {{"computer_id", "c1"}, {"computer_name", "lab-pc"}};

Json codex_snapshot(const std::string& session_id, const std::vector<std::string>& texts) {
    Json messages = Json::array();
    for (const std::string& text : texts) {
        messages.push_back({{"role", "user"}, {"text", text}, {"attachments", Json::array()}});
    }
    return {{"source_app", "codex"}, {"session_id", session_id}, {"title", "标题"}, {"messages", messages}};
}

struct Row {
    std::int64_t seq;
    std::string snapshot_id, owner, session_id, collected_at, snapshot;
    std::optional<std::string> uploaded_at;
    std::int64_t attempts;

    bool operator==(const Row&) const = default;
};

std::vector<Row> rows(sqlite::Database& db) {
    auto query = db.prepare("SELECT * FROM snapshots ORDER BY seq");
    std::vector<Row> found;
    while (query.step()) {
        found.push_back({query.integer("seq"), query.text("snapshot_id"), query.text("owner"),
                         query.text("session_id"), query.text("collected_at"), query.text("snapshot"),
                         query.optional_text("uploaded_at"), query.integer("attempts")});
    }
    return found;
}

int store(sqlite::Database& db, Json snapshot, const Json& with_config = config,
          const Json& with_computer = computer) {
    return store_snapshot(db, with_config, snapshot, with_computer);
}

TEST(Store, OpeningInAMissingFolderCreatesFolderFileAndTables) {
    const TemporaryFolder folder;
    const auto directory = folder.path() / "data" / "P001";
    {
        auto db = database(directory);
        EXPECT_TRUE(std::filesystem::is_regular_file(directory / "collector.sqlite3"));
        std::set<std::string> tables;
        auto query =
            db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
        while (query.step()) {
            tables.insert(query.text("name"));
        }
        EXPECT_EQ(tables, (std::set<std::string>{"coverage", "files", "membership", "receipts", "runs",
                                                 "snapshots"}));
        auto journal = db.prepare("PRAGMA journal_mode");
        ASSERT_TRUE(journal.step());
        EXPECT_EQ(journal.text("journal_mode"), "wal");
        auto busy = db.prepare("PRAGMA busy_timeout");
        ASSERT_TRUE(busy.step());
        EXPECT_EQ(busy.integer("timeout"), 30000);
        EXPECT_EQ(store(db, codex_snapshot("s1", {"你好"})), 1);
    }
    // Opening again keeps what was stored.
    auto reopened = database(directory);
    EXPECT_EQ(rows(reopened).size(), 1u);
}

TEST(Store, TheSameVersionIsStoredOnceAndKeepsItsRow) {
    const TemporaryFolder folder;
    auto db = database(folder.path());
    Json snapshot = codex_snapshot("s1", {"你好", "再见"});
    ASSERT_EQ(store_snapshot(db, config, snapshot, computer), 1);

    // Completed in place, and the id is the digest of [participant, device, completed snapshot].
    ASSERT_TRUE(snapshot.contains("collection_identity"));
    const auto stored = rows(db);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].snapshot, canonical(snapshot));
    EXPECT_EQ(stored[0].snapshot_id, digest(Json::array({"P001", config["device_id"], snapshot})));
    EXPECT_EQ(stored[0].owner, owner_key(config));
    EXPECT_EQ(stored[0].session_id, "s1");
    EXPECT_EQ(stored[0].collected_at.size(), std::string("2025-01-01T00:00:00.000+00:00").size());
    EXPECT_TRUE(stored[0].collected_at.ends_with("+00:00"));
    EXPECT_EQ(stored[0].uploaded_at, std::nullopt);
    EXPECT_EQ(stored[0].attempts, 0);

    db.execute("UPDATE snapshots SET uploaded_at = '2025-01-02T00:00:00.000+00:00', attempts = 3");
    const auto uploaded = rows(db);
    EXPECT_EQ(store(db, codex_snapshot("s1", {"你好", "再见"})), 0);
    EXPECT_EQ(rows(db), uploaded);
}

TEST(Store, AChangedConversationAddsAVersionAndAnEarlierStateIsNotAddedAgain) {
    const TemporaryFolder folder;
    auto db = database(folder.path());
    ASSERT_EQ(store(db, codex_snapshot("s1", {"一"})), 1);
    ASSERT_EQ(store(db, codex_snapshot("s1", {"一", "二"})), 1);
    EXPECT_EQ(store(db, codex_snapshot("s1", {"一"})), 0);

    // Provenance is part of the version: another computer observing the same text adds one.
    EXPECT_EQ(store(db, codex_snapshot("s1", {"一"}), config, {{"computer_id", "c2"}}), 1);

    const auto stored = rows(db);
    ASSERT_EQ(stored.size(), 3u);
    for (std::size_t i = 1; i < stored.size(); ++i) {
        EXPECT_GT(stored[i].seq, stored[i - 1].seq);
        EXPECT_EQ(stored[i].owner, stored[0].owner);
        EXPECT_EQ(stored[i].session_id, "s1");
    }
}

TEST(Store, SequenceNumbersAreNeverReused) {
    const TemporaryFolder folder;
    auto db = database(folder.path());
    ASSERT_EQ(store(db, codex_snapshot("s1", {"一"})), 1);
    ASSERT_EQ(store(db, codex_snapshot("s2", {"二"})), 1);
    const std::int64_t last = rows(db).back().seq;
    db.execute("DELETE FROM snapshots WHERE seq = " + std::to_string(last));
    ASSERT_EQ(store(db, codex_snapshot("s3", {"三"})), 1);
    EXPECT_GT(rows(db).back().seq, last);
}

TEST(Store, StorageSessionIdsKeepApplicationsAndSourceAccountsApart) {
    const TemporaryFolder folder;
    auto db = database(folder.path());
    const auto chatgpt = [](const Json& account_key) {
        Json snapshot = codex_snapshot("conversation-1", {"hello"});
        snapshot["source_app"] = "chatgpt";
        snapshot["source_account"] = {{"account_key", account_key}};
        return snapshot;
    };
    ASSERT_EQ(store(db, chatgpt("account-a")), 1);
    ASSERT_EQ(store(db, chatgpt("account-b")), 1);
    ASSERT_EQ(store(db, codex_snapshot("conversation-1", {"hello"})), 1);

    const auto stored = rows(db);
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].session_id, "chatgpt:" + digest(Json::array({"account-a", "conversation-1"})));
    EXPECT_EQ(stored[1].session_id, "chatgpt:" + digest(Json::array({"account-b", "conversation-1"})));
    EXPECT_EQ(stored[2].session_id, "conversation-1");
}

TEST(Store, OwnerKeyNamesParticipantDeviceAndProject) {
    EXPECT_EQ(owner_key(config), digest(Json::array({"P001", config["device_id"], "p-1"})));
    EXPECT_EQ(owner_key(Json::object()), digest(Json::array({nullptr, nullptr, nullptr})));
    for (const auto& [key, value] : {std::pair<std::string, Json>{"participant_id", "P002"},
                                     {"device_id", "another-device"},
                                     {"project", {{"id", "p-2"}}}}) {
        Json changed = config;
        changed[key] = value;
        EXPECT_NE(owner_key(changed), owner_key(config)) << key;
    }
    Json renamed = config;
    renamed["project"]["name"] = "改名";
    EXPECT_EQ(owner_key(renamed), owner_key(config));
}

TEST(Store, StoredTextCarriesProvenanceAndIncompleteSnapshotsAreRefused) {
    const TemporaryFolder folder;
    auto db = database(folder.path());
    Json snapshot = codex_snapshot("s1", {"一"});
    ASSERT_EQ(store_snapshot(db, config, snapshot, computer), 1);
    const Json stored = parse_json(rows(db).front().snapshot);
    for (const char* member : {"collection_identity", "attribution", "conversation_key", "content_fingerprint",
                               "source_account"}) {
        EXPECT_TRUE(stored.contains(member)) << member;
    }
    Json without_app = codex_snapshot("s2", {"二"});
    without_app.erase("source_app");
    EXPECT_ANY_THROW(store_snapshot(db, config, without_app, computer));
    EXPECT_EQ(rows(db).size(), 1u);
}

}  // namespace
}  // namespace tarnwick
