// Uploads over real HTTP: storing once, duplicates and conflicts, archives, hostile bodies and races.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../core/archives.hpp"
#include "core/files.hpp"
#include "core/package.hpp"
#include "core/zip.hpp"
#include "receiver/package_rules.hpp"
#include "receiver/settings.hpp"
#include "receiver/store.hpp"
#include "support.hpp"

namespace tarnwick::receiver {
namespace {

using testing::Answer;
using testing::package_of;
using testing::reseal;
using testing::ServedDirectory;
using testing::snapshot_of;
using testing::with_provenance;

// Exercises snapshot uploads against a served data directory over HTTP and checks the store in two
// places: database rows, by count and by direct query, and record files under records, by count
// and by bytes. Small helpers build the receipts and error bodies tests expect, the fixture posts
// raw bodies with the upload token, and its TearDown checks that /health still answers after every
// test. Cases cover first storage and duplicates, conflicts, per-participant tokens, archive and
// body limits, unparsable bodies, concurrent uploads and a record file that cannot be written.
std::string id_of(const Json& package) {
    return package["snapshot_id"].get<std::string>();
}

Json receipt(const char* status, const Json& package) {
    return Json{{"status", status}, {"snapshot_id", package["snapshot_id"]}};
}

Json error_body(const char* code) {
    return Json{{"error", code}};
}

// Counts regular files at any depth under records; zero while the folder does not exist.
std::size_t record_files(const std::filesystem::path& directory) {
    std::size_t count = 0;
    if (std::filesystem::exists(directory / "records")) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(directory / "records")) {
            count += entry.is_regular_file() ? 1 : 0;
        }
    }
    return count;
}

class IntakeTest : public ::testing::Test {
protected:
    // Whatever a test threw at it, the server still answers.
    void TearDown() override { EXPECT_EQ(testing::http_get(served.url("/health")).status, 200); }

    // Sends the bytes unchanged, by default labelled as a zip, so malformed bodies can be posted.
    Answer post(const std::string& body, const std::string& type = "application/zip") {
        return testing::http_post(served.url("/api/v1/snapshots"), body, type, served.upload_token);
    }

    ServedDirectory served;
};

TEST_F(IntakeTest, StoredOnceThenDuplicateWithItsRecordFile) {
    const Json package = package_of(with_provenance(snapshot_of("s-1"), "pc-1", "personal"), 1);
    const Answer first = served.upload(package);
    EXPECT_EQ(first.status, 201);
    EXPECT_EQ(first.json(), receipt("stored", package));
    const auto record = served.record_path(id_of(package));
    // The record holds the canonical text of the package; 1 << 20 caps the read at 1 MiB.
    EXPECT_EQ(read_file(record, 1 << 20), canonical(package));

    // The same package again is a duplicate: 200, no second row and no second file.
    const Answer second = served.upload(package);
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.json(), receipt("duplicate", package));
    EXPECT_EQ(served.row_count(), 1);
    EXPECT_EQ(record_files(served.directory()), 1U);

    // A duplicate also writes back a record file that has gone missing.
    std::filesystem::remove(record);
    EXPECT_EQ(served.upload(package).status, 200);
    EXPECT_EQ(read_file(record, 1 << 20), canonical(package));

    // A damaged record file is put right by the next duplicate as well.
    atomic_write(record, "tampered");
    EXPECT_EQ(served.upload(package).status, 200);
    EXPECT_EQ(read_file(record, 1 << 20), canonical(package));
}

TEST_F(IntakeTest, StoredRowHoldsTheKeysOfTheObservation) {
    Json snapshot = with_provenance(snapshot_of("conv-9"), "pc-1", "personal");
    snapshot["source_app"] = "chatgpt";
    snapshot["source_account"]["account_key"] = "acct";
    const Json package = package_of(snapshot, 41);
    ASSERT_EQ(served.upload_zip(package).status, 201);

    auto database = open_store(served.directory());
    auto row = database.prepare("SELECT * FROM snapshots");
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.text("participant_id"), "P001");
    // The device column holds a key derived from the package, not the client's device id.
    EXPECT_EQ(row.text("device_id"), observation_device_key(package));
    EXPECT_NE(row.text("device_id"), "device-A");
    EXPECT_EQ(row.text("project_id"), "project-1");
    EXPECT_EQ(row.text("project_name"), "研究项目");
    // The session id is derived from the snapshot and prefixed by its source app.
    EXPECT_EQ(row.text("session_id"), storage_session_id(snapshot));
    EXPECT_TRUE(row.text("session_id").starts_with("chatgpt:"));
    EXPECT_EQ(row.integer("client_sequence"), 41);
    // client_sequence is the 41 given to package_of; message_count counts the snapshot's messages.
    EXPECT_EQ(row.integer("message_count"), 2);
    EXPECT_EQ(row.text("package"), canonical(package));
    const std::string received_at = row.text("received_at");
    // 29 characters are YYYY-MM-DDTHH:MM:SS (19), .mmm (4) and +00:00 (6).
    EXPECT_EQ(received_at.size(), 29U);
    EXPECT_TRUE(received_at.ends_with("+00:00"));
}

TEST_F(IntakeTest, CompressedAndPlainFormsAreTheSamePackage) {
    const Json package = package_of(snapshot_of("s-1"), 1);
    // Zip first, then plain JSON through upload and through a raw post: both later ones are
    // duplicates.
    EXPECT_EQ(served.upload_zip(package).status, 201);
    EXPECT_EQ(served.upload(package).json(), receipt("duplicate", package));
    EXPECT_EQ(post(canonical(package), "application/json").status, 200);
}

TEST_F(IntakeTest, ConflictsAreRefusedWithoutTouchingTheStore) {
    const Json package = package_of(snapshot_of("s-1"), 1);
    ASSERT_EQ(served.upload(package).status, 201);
    const std::string record = read_file(served.record_path(id_of(package)), 1 << 20);

    // Same snapshot id with another sequence or collection time is a conflicting duplicate, not a
    // duplicate.
    Json resequenced = package;
    resequenced["client_sequence"] = 2;
    Json recollected = package;
    recollected["collected_at"] = "2025-03-02T00:00:00.000+00:00";
    for (const Json& same_id : {resequenced, recollected}) {
        const Answer answer = served.upload(same_id);
        EXPECT_EQ(answer.status, 409);
        EXPECT_EQ(answer.json(), error_body("conflicting_duplicate"));
    }

    // A different snapshot under a sequence the same observer has already used conflicts on the
    // sequence.
    const Json other = package_of(snapshot_of("s-2"), 1);
    const Answer clash = served.upload(other);
    EXPECT_EQ(clash.status, 409);
    EXPECT_EQ(clash.json(), error_body("client_sequence_conflict"));
    EXPECT_FALSE(std::filesystem::exists(served.record_path(id_of(other))));

    // Neither refusal added a row or changed the stored record's bytes.
    EXPECT_EQ(served.row_count(), 1);
    EXPECT_EQ(read_file(served.record_path(id_of(package)), 1 << 20), record);
}

TEST_F(IntakeTest, AnotherComputerIsAnotherObserverWithItsOwnSequence) {
    const Json first = package_of(with_provenance(snapshot_of("s-1"), "pc-1", "personal"), 1);
    const Json moved = package_of(with_provenance(snapshot_of("s-1"), "pc-2", "personal"), 1);
    EXPECT_EQ(served.upload(first).status, 201);
    // Same snapshot and sequence from a second computer counts as a separate observer, so both are
    // stored.
    EXPECT_EQ(served.upload(moved).status, 201);
    EXPECT_EQ(served.row_count(), 2);
}

TEST_F(IntakeTest, TokenUploadsOnlyForItsParticipant) {
    // A package for P002 sent with the fixture's own upload token.
    const Json foreign = package_of(snapshot_of("s-1"), 1, "P002");
    const Answer answer = served.upload(foreign);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.json(), error_body("participant_token_mismatch"));

    // A token issued while the server runs works at once, for its own participant.
    const Json added = add_client(served.directory(), "P002");
    EXPECT_EQ(served.upload(foreign, added["upload_token"].get<std::string>()).status, 201);
    // Only the upload with P002's token stored a row; the refused one left none.
    EXPECT_EQ(served.row_count(), 1);
}

TEST_F(IntakeTest, ArchivesAreBoundedAndMustHoldExactlyTheSnapshot) {
    const std::string text = canonical(package_of(snapshot_of("s-1"), 1));
    const std::string good = zip::archive_in_memory({{"snapshot.json", text}});
    // MAX_BODY + 1 zeros compress to under 1 MiB, so a small archive expands past the limit.
    const std::string zeros(MAX_BODY + 1, '0');
    const std::string bomb = zip::archive_in_memory({{"snapshot.json", zeros}});
    ASSERT_LT(bomb.size(), 1U << 20);

    // Each pair is a body and the reason it must be refused with. Members must be exactly one
    // top-level snapshot.json; an archive with no members counts as wrong members; a size header
    // patched to 100 does not hide the real expansion; truncation, a bad CRC, an unknown method
    // and encryption are invalid zips.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {zip::archive_in_memory({{"snapshot.json", text}, {"extra.txt", "x"}}), "invalid_archive_members"},
        {zip::archive_in_memory({{"other.json", text}}), "invalid_archive_members"},
        {zip::archive_in_memory({{"dir/snapshot.json", text}}), "invalid_archive_members"},
        {std::string("PK\x05\x06") + std::string(18, '\0'), "invalid_archive_members"},  // no member
        {bomb, "expanded_body_limit"},
        {test_zip::patch_member(bomb, test_zip::ZipField::uncompressed_size, 100), "expanded_body_limit"},
        {"this is not an archive", "invalid_zip"},
        {good.substr(0, good.size() / 2), "invalid_zip"},
        {test_zip::patch_member(good, test_zip::ZipField::crc, 0x12345678), "invalid_zip"},
        {test_zip::patch_member(good, test_zip::ZipField::method, 99), "invalid_zip"},
        {test_zip::encrypted_archive("snapshot.json", text), "invalid_zip"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Answer answer = post(cases[i].first);
        EXPECT_EQ(answer.status, 400) << i;
        EXPECT_EQ(answer.json(), (Json{{"error", "invalid_package"}, {"reason", cases[i].second}})) << i;
    }
    EXPECT_EQ(served.row_count(), 0);
    EXPECT_EQ(record_files(served.directory()), 0U);
}

TEST_F(IntakeTest, UnreadableBodiesGetAShortReason) {
    // A deeply nested array, invalid UTF-8, a string cut inside a multibyte character after 500
    // characters, NUL bytes, and a valid object followed by text.
    const std::vector<std::string> bodies = {
        std::string(200000, '[') + std::string(200000, ']'),
        "{\"schema\": \"tarnwick-chat/v1\", \"x\": \"\xFF\xFE\xFD\"}",
        "{\"schema\": \"" + std::string(500, 'x') + "\xC3",
        std::string("\0\0\0\0", 4),
        "{\"a\":1} trailing",
    };
    for (const std::string& body : bodies) {
        const Answer answer = post(body, "application/json");
        // The bodies can be huge, so only their first 40 bytes label a failure.
        ASSERT_EQ(answer.status, 400) << body.substr(0, 40);
        const Json reply = answer.json();  // the reply itself is valid UTF-8 JSON
        EXPECT_EQ(reply["error"], "invalid_package");
        const auto reason = reply["reason"].get<std::string>();
        EXPECT_FALSE(reason.empty());
        // Counts characters by skipping UTF-8 continuation bytes, those of the form 10xxxxxx.
        std::size_t characters = 0;
        for (const char c : reason) {
            characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
        }
        EXPECT_LE(characters, 100U) << reason;
    }
    // null parses as JSON, so it fails on the schema rather than on parsing.
    EXPECT_EQ(post("null", "application/json").json()["reason"], "unsupported_schema");
    EXPECT_EQ(served.row_count(), 0);
}

TEST_F(IntakeTest, EveryRuleIsAnsweredOverHttpWithItsReason) {
    Json edited = package_of(snapshot_of("s-1"), 1);
    // Editing a message after the package was built makes the snapshot hash disagree.
    edited["snapshot"]["messages"][0]["text"] = "changed after the id was computed";
    const Answer mismatch = served.upload(edited);
    EXPECT_EQ(mismatch.status, 400);
    EXPECT_EQ(mismatch.json(), (Json{{"error", "invalid_package"}, {"reason", "snapshot_hash_mismatch"}}));

    Json unknown_app = package_of(snapshot_of("s-1"), 1);
    unknown_app["snapshot"]["source_app"] = "notes";
    // reseal brings the hash back in line, so the unknown app is the only fault left.
    EXPECT_EQ(served.upload(reseal(unknown_app)).json()["reason"], "invalid_source_app");

    Json codex_by_default = package_of(snapshot_of("s-1"), 1);
    codex_by_default["snapshot"].erase("source_app");
    // A snapshot without source_app is still accepted.
    EXPECT_EQ(served.upload(reseal(codex_by_default)).status, 201);
}

TEST_F(IntakeTest, RacingIdenticalUploadsStoreOneRowAndOneRecord) {
    const Json package = package_of(with_provenance(snapshot_of("race"), "pc-1", "shared"), 7);
    constexpr int uploaders = 16;
    std::atomic<int> ready{0};
    std::vector<long> statuses(uploaders);
    std::vector<Json> bodies(uploaders);
    std::vector<std::thread> threads;
    for (int i = 0; i < uploaders; ++i) {
        // Each thread counts itself ready and spins until all are, so the uploads start together.
        threads.emplace_back([&, i] {
            ++ready;
            while (ready < uploaders) {
                std::this_thread::yield();
            }
            // Even threads send plain JSON and odd ones a zip, so both forms race on one snapshot.
            const Answer answer = i % 2 == 0 ? served.upload(package) : served.upload_zip(package);
            statuses[i] = answer.status;
            bodies[i] = answer.json();
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Exactly one upload stores; the other fifteen are duplicates, and each body matches its own
    // status.
    EXPECT_EQ(std::ranges::count(statuses, 201), 1);
    EXPECT_EQ(std::ranges::count(statuses, 200), uploaders - 1);
    for (int i = 0; i < uploaders; ++i) {
        EXPECT_EQ(bodies[i], receipt(statuses[i] == 201 ? "stored" : "duplicate", package));
    }
    EXPECT_EQ(served.row_count(), 1);
    EXPECT_EQ(record_files(served.directory()), 1U);
    EXPECT_EQ(read_file(served.record_path(id_of(package)), 1 << 20), canonical(package));
}

TEST_F(IntakeTest, RacingSnapshotsForOneSequenceLeaveOneWinner) {
    constexpr int uploaders = 8;
    std::vector<Json> packages;
    for (int i = 0; i < uploaders; ++i) {
        // Eight different snapshots claiming the same sequence 5 from the same observer.
        packages.push_back(package_of(snapshot_of("s-" + std::to_string(i)), 5));
    }
    std::atomic<int> ready{0};
    std::vector<Answer> answers(uploaders);
    std::vector<std::thread> threads;
    for (int i = 0; i < uploaders; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready < uploaders) {
                std::this_thread::yield();
            }
            answers[i] = served.upload(packages[i]);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    int stored = 0;
    for (const Answer& answer : answers) {
        if (answer.status == 201) {
            ++stored;
        } else {
            EXPECT_EQ(answer.status, 409);
            EXPECT_EQ(answer.json(), error_body("client_sequence_conflict"));
        }
    }
    // One winner, one row and one record file; every loser got a sequence conflict.
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(served.row_count(), 1);
    EXPECT_EQ(record_files(served.directory()), 1U);
}

TEST_F(IntakeTest, RecordFileThatCannotBeWrittenFailsTheRequestAndIsWrittenLater) {
    const Json package = package_of(snapshot_of("s-1"), 1);
    const auto record = served.record_path(id_of(package));
    // A plain file where the record's folder belongs makes the write fail like a full disk would.
    atomic_write(record.parent_path(), "in the way");
    const Answer failed = served.upload(package);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.json(), error_body("internal_error"));
    // The row is committed before the record file is written, so the failed request still leaves
    // one row.
    EXPECT_EQ(served.row_count(), 1);

    std::filesystem::remove(record.parent_path());
    // With the obstacle gone, the next upload is a duplicate that writes the missing record.
    const Answer again = served.upload(package);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.json(), receipt("duplicate", package));
    EXPECT_EQ(read_file(record, 1 << 20), canonical(package));
}

TEST_F(IntakeTest, BodyOfExactlyTheLimitIsReadAndOneByteMoreIsNot) {
    // A body that fails at its first byte shows whether it was read at all, without parsing 64 MiB.
    std::string body(MAX_BODY, ' ');
    body.front() = 'x';
    const Answer read = post(body, "application/json");
    EXPECT_EQ(read.status, 400);
    EXPECT_EQ(read.json()["error"], "invalid_package");

    // One byte past MAX_BODY is refused by size alone, before any parsing.
    body.push_back(' ');
    const Answer refused = post(body, "application/json");
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.json(), error_body("body_limit_64_mib"));
}

TEST_F(IntakeTest, LargePackagesTravelWhole) {
    Json package = package_of(snapshot_of("big"), 1);
    package["snapshot"]["messages"][0]["text"] = std::string(4 << 20, 'x') + "结束";
    // Resealed after the 4 MiB edit so the package passes the hash check.
    reseal(package);
    EXPECT_EQ(served.upload_zip(package).status, 201);
    EXPECT_EQ(served.upload(package).status, 200);
    // This record is larger than 1 MiB, so the read cap is raised to 8 MiB.
    EXPECT_EQ(read_file(served.record_path(id_of(package)), 8 << 20), canonical(package));
}

}  // namespace
}  // namespace tarnwick::receiver
