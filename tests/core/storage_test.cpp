// The SQLite and ZIP wrappers against real files.
#include <gtest/gtest.h>

#include <fstream>

#include "core/digest.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/package.hpp"
#include "core/sqlite.hpp"
#include "core/zip.hpp"
#include "temporary_folder.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// open_own creates the database file, unlike open_readonly below.
TEST(Sqlite, TransactionsCommitOrRollBackAsAWhole) {
    const TemporaryFolder folder;
    auto database = sqlite::Database::open_own(folder.path() / "own.sqlite3", 1000ms);
    database.execute("CREATE TABLE t (k TEXT PRIMARY KEY, v)");
    {
        sqlite::Transaction transaction(database);
        database.prepare("INSERT INTO t VALUES (?, ?)").bind_all(std::string("a"), std::int64_t{1}).run();
        transaction.commit();
    }
    try {
        // This transaction is never committed: the duplicate key throws, and leaving the scope
        // must roll back row b as well.
        sqlite::Transaction transaction(database);
        database.prepare("INSERT INTO t VALUES (?, ?)").bind_all(std::string("b"), 2.5).run();
        // Key a already exists, so this insert fails with a Failure of kind DatabaseError.
        database.prepare("INSERT INTO t VALUES (?, ?)").bind_all(std::string("a"), nullptr).run();
        ADD_FAILURE() << "duplicate key accepted";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.kind(), "DatabaseError");
    }
    // Only row a remains, with v still the integer 1, which shows the whole second transaction was
    // undone.
    auto rows = database.prepare("SELECT k, v FROM t");
    ASSERT_TRUE(rows.step());
    EXPECT_EQ(rows.text("k"), "a");
    EXPECT_EQ(std::get<std::int64_t>(rows.value("v")), 1);
    EXPECT_FALSE(rows.step());
    // Asking for a column the statement did not select throws Failure instead of returning empty
    // text.
    EXPECT_THROW(rows.text("missing"), Failure);
}

TEST(Sqlite, ReadOnlyOpeningNeverWritesAndReportsBusyApart) {
    const TemporaryFolder folder;
    const auto path = folder.path() / "other app's store #1.sqlite";
    // open_readonly on a missing path throws and must not create the file.
    EXPECT_THROW(sqlite::Database::open_readonly(path, 100ms), Failure);
    EXPECT_FALSE(std::filesystem::exists(path));

    auto writer = sqlite::Database::open_own(path, 100ms);
    writer.execute("CREATE TABLE t (v); INSERT INTO t VALUES (1)");
    // The file bytes are taken before the reader opens, to show that reading leaves the file
    // unchanged.
    const std::string before = read_file(path, 1 << 20);

    auto reader = sqlite::Database::open_readonly(path, 100ms);
    EXPECT_THROW(reader.execute("INSERT INTO t VALUES (2)"), Failure);
    auto count = reader.prepare("SELECT count(*) AS n FROM t");
    ASSERT_TRUE(count.step());
    EXPECT_EQ(count.integer("n"), 1);
    EXPECT_EQ(read_file(path, 1 << 20), before);

    // A writer holding its transaction keeps a second writer out; that is busy, not damage.
    auto competitor = sqlite::Database::open_own(path, 100ms);
    // While this write transaction is open, the competitor cannot begin its own and reports
    // DatabaseBusy, a kind separate from DatabaseError.
    sqlite::Transaction holding(writer);
    try {
        sqlite::Transaction competing(competitor);
        ADD_FAILURE() << "second writer got the lock";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.kind(), "DatabaseBusy");
    }
}

TEST(Zip, RoundTripsMembersAndBoundsWhatComesOut) {
    const std::string big(1 << 20, 'a');
    // The 1 MiB member of repeated letters compresses well, and its name is non-ASCII UTF-8.
    const std::string archive = zip::archive_in_memory({{"snapshot.json", "{}"}, {"目录/长.txt", big}});
    const auto reader = zip::Reader::from_memory(archive);
    const auto entries = reader.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "snapshot.json");
    EXPECT_EQ(entries[1].name, "目录/长.txt");
    EXPECT_LT(entries[1].compressed_size, entries[1].size);
    EXPECT_FALSE(entries[1].encrypted);
    // read takes an entry, a size limit and the message for exceeding it. A limit equal to the
    // size passes, and one byte less throws CheckError.
    EXPECT_EQ(reader.read(entries[0], 10, "too large"), "{}");
    EXPECT_EQ(reader.read(entries[1], big.size(), "too large"), big);
    EXPECT_THROW(reader.read(entries[1], big.size() - 1, "too large"), CheckError);

    // Text that is not an archive and an archive cut in half both fail to open.
    for (const std::string& broken : {std::string("not a zip"), archive.substr(0, archive.size() / 2)}) {
        EXPECT_THROW(zip::Reader::from_memory(broken), Failure);
    }
    // An empty buffer opens as an archive with no entries instead of failing.
    EXPECT_TRUE(zip::Reader::from_memory("").entries().empty());
}

TEST(Zip, StoredMembersKeepTheirBytesAsTheyAre) {
    const std::string text(4096, 'x');
    // The compression method sits at offset 8 of the first local header: 0 stored, 8 deflated.
    const auto method = [](const std::string& archive) {
        // Combines bytes 8 and 9 as a little-endian 16-bit value.
        return static_cast<unsigned char>(archive.at(8)) | static_cast<unsigned char>(archive.at(9)) << 8;
    };
    const std::string stored = zip::archive_in_memory({{"a.json", text}}, zip::Compression::store);
    EXPECT_EQ(method(stored), 0);
    // A stored member's bytes appear verbatim in the archive, and its compressed size equals its
    // size.
    EXPECT_NE(stored.find(text), std::string::npos);
    const auto reader = zip::Reader::from_memory(stored);
    ASSERT_EQ(reader.entries().size(), 1u);
    EXPECT_EQ(reader.entries()[0].compressed_size, text.size());
    EXPECT_EQ(reader.read(reader.entries()[0], text.size(), "too large"), text);

    // Without a compression argument, members are deflated.
    EXPECT_EQ(method(zip::archive_in_memory({{"a.json", text}})), 8);

    const TemporaryFolder folder;
    const auto path = folder.path() / "stored.zip";
    // archive_to_file honours store the same way as the in-memory writer.
    zip::archive_to_file(path, {{"a.json", text}}, zip::Compression::store);
    const std::string written = read_file(path, 1 << 20);
    EXPECT_EQ(method(written), 0);
    EXPECT_NE(written.find(text), std::string::npos);
}

// A snapshot without source_app, or with the first app, keeps its bare session id. For the second
// app, the id becomes the app name, a colon and a digest of the account key and session id. Equal
// session ids under different accounts, or with no account, therefore stay apart.
TEST(Package, StorageSessionIdSeparatesApplicationsAndAccounts) {
    const Json codex = {{"session_id", "s1"}};
    const Json codex_named = {{"session_id", "s1"}, {"source_app", "codex"}};
    const Json chat_a = {
        {"session_id", "c1"}, {"source_app", "chatgpt"}, {"source_account", {{"account_key", "A"}}}};
    const Json chat_b = {
        {"session_id", "c1"}, {"source_app", "chatgpt"}, {"source_account", {{"account_key", "B"}}}};
    const Json chat_none = {{"session_id", "c1"}, {"source_app", "chatgpt"}};
    EXPECT_EQ(storage_session_id(codex), "s1");
    EXPECT_EQ(storage_session_id(codex_named), "s1");
    EXPECT_EQ(storage_session_id(chat_a).substr(0, 8), "chatgpt:");
    EXPECT_NE(storage_session_id(chat_a), storage_session_id(chat_b));
    EXPECT_NE(storage_session_id(chat_a), storage_session_id(chat_none));
    // With no source_account, the digest takes a null account key.
    EXPECT_EQ(storage_session_id(chat_none), "chatgpt:" + digest(Json::array({nullptr, "c1"})));
}

TEST(Package, EnvelopeCarriesTheStoredTextUnchanged) {
    const Json config = {{"participant_id", "P001"}, {"device_id", "d"}};
    // SnapshotRow holds a client sequence, a 64-character snapshot id, the collection time and the
    // stored snapshot text.
    const SnapshotRow row{7, std::string(64, 'a'), "2025-01-01T00:00:00.000+00:00", R"({"b":1.0,"a":"x"})"};
    const Json package = envelope(config, row);
    // The stored text is parsed without change, so 1.0 stays a float. The envelope adds schema,
    // participant id and device id from the configuration.
    EXPECT_EQ(canonical(package),
              R"({"client_sequence":7,"collected_at":"2025-01-01T00:00:00.000+00:00","device_id":"d",)"
              R"("participant_id":"P001","schema":"tarnwick-chat/v1","snapshot":{"a":"x","b":1.0},)"
              R"("snapshot_id":")" +
                  std::string(64, 'a') + R"("})");
}

}  // namespace
}  // namespace tarnwick
