/*
 * Tests how the collector identifies the computer, the OS user and the source account, and how it
 * stamps a chat snapshot with provenance. computer_identity keeps a random version-4 UUID in
 * computer-id.txt under a directory and derives hashed ids from it, and computer_identity_record
 * builds the same kind of record from given machine facts. sid_in_output finds a SID in command
 * output, and source_account merges the session header with the state index. attach_provenance and
 * identity_label then combine these records with the participant's configuration.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include "core/digest.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/identity.hpp"
#include "core/paths.hpp"
#include "temporary_folder.hpp"

namespace tarnwick {
namespace {

// Passes 4096 as read_file's size bound, which is well above the length of a UUID.
std::string read_text(const std::filesystem::path& path) {
    return read_file(path, 4096);
}

// The nested directory does not exist yet, so the first call has to create both levels before it
// can write the identifier file.
TEST(ComputerIdentity, GeneratesOneIdentifierPerDirectoryAndKeepsIt) {
    const TemporaryFolder folder;
    const auto first_dir = folder.path() / "data" / "nested";
    const Json first = computer_identity(first_dir);
    const std::string identifier = read_text(first_dir / "computer-id.txt");
    // The stored text must be a lowercase version-4 UUID: the third group starts with 4, and the
    // fourth group starts with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(
        identifier, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << identifier;
    // Each id is the digest of a JSON array that starts with its own versioned tag, so the
    // computer id and the user id differ even though both rest on the same identifier.
    EXPECT_EQ(first["computer_id"], digest(Json::array({"collector-computer/v1", identifier})));
    EXPECT_EQ(first["computer_id_basis"], "collector_generated_id");
    EXPECT_EQ(first["os_user_id_basis"], "os_username");
    EXPECT_FALSE(first["os_user_name"].get<std::string>().empty());
    // The user id mixes the identifier with the login name, so two users on one computer get
    // different user ids.
    EXPECT_EQ(first["os_user_id"],
              digest(Json::array({"collector-os-user/v1", identifier, first["os_user_name"]})));
    EXPECT_EQ(first["limitations"], std::string(identity_limitations));
    // Six members are checked above, so the size check means the record holds exactly one more.
    EXPECT_EQ(first.size(), 7u);

    // A second call reads the stored file instead of generating a new identifier, so both the
    // whole record and the file stay the same.
    EXPECT_EQ(computer_identity(first_dir), first);
    EXPECT_EQ(read_text(first_dir / "computer-id.txt"), identifier);

    // A different directory has no file yet and gets its own identifier, so both derived ids
    // change.
    const Json other = computer_identity(folder.path() / "other");
    EXPECT_NE(other["computer_id"], first["computer_id"]);
    EXPECT_NE(other["os_user_id"], first["os_user_id"]);

    // Surrounding white space is not part of the identifier; a deleted file yields a new one.
    std::filesystem::remove(first_dir / "computer-id.txt");
    // The same identifier is written back padded with a leading newline, spaces and a trailing
    // CRLF; it must be trimmed to give an identical record.
    atomic_write(first_dir / "computer-id.txt", "\n  " + identifier + "  \r\n");
    EXPECT_EQ(computer_identity(first_dir), first);
    std::filesystem::remove(first_dir / "computer-id.txt");
    EXPECT_NE(computer_identity(first_dir)["computer_id"], first["computer_id"]);
}

// Eight threads race on an empty directory in each round, and five rounds give the race several
// chances to show.
TEST(ComputerIdentity, ConcurrentFirstCallsAgreeOnOneIdentifier) {
    for (int round = 0; round < 5; ++round) {
        const TemporaryFolder folder;
        const auto directory = folder.path() / "data";
        std::vector<std::string> ids(8);
        std::vector<std::thread> callers;
        for (auto& id : ids) {
            // Each thread writes only its own slot in ids, so the threads share nothing but the
            // directory.
            callers.emplace_back([&id, &directory] { id = computer_identity(directory)["computer_id"]; });
        }
        for (auto& caller : callers) {
            caller.join();
        }
        for (const auto& id : ids) {
            EXPECT_EQ(id, ids.front());
        }
        // One file, and no temporary file left beside it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory), {}), 1);
        // The id every thread agreed on must come from the file that stayed on disk, not from an
        // identifier that only one thread generated.
        EXPECT_EQ(ids.front(),
                  digest(Json::array({"collector-computer/v1", read_text(directory / "computer-id.txt")})));
    }
}

// An empty computer-id.txt is treated as a file that another writer has created but not yet
// filled. The call must wait for the content instead of failing or writing its own identifier.
TEST(ComputerIdentity, WaitsForAFileThatAnotherWriterHasNotFilledYet) {
    const TemporaryFolder folder;
    const auto file = folder.path() / "computer-id.txt";
    // The file is created empty before computer_identity runs, as a writer would leave it between
    // creating and filling it.
    std::ofstream(file).close();
    std::thread writer([&file] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The text arrives 200 ms later; the identity must be derived from it, which shows the
        // call waited and did not replace the file.
        std::ofstream(file, std::ios::binary) << "11111111-2222-4333-8444-555555555555";
    });
    const Json identity = computer_identity(folder.path());
    writer.join();
    EXPECT_EQ(identity["computer_id"],
              digest(Json::array({"collector-computer/v1", "11111111-2222-4333-8444-555555555555"})));
}

// A file holding only white space that never fills must end in a Failure of kind
// UnexpectedContent, and the file must be left exactly as it was.
TEST(ComputerIdentity, NeverDerivesAnIdentityFromAnEmptyFile) {
    const TemporaryFolder folder;
    std::ofstream(folder.path() / "computer-id.txt") << " \n";
    try {
        computer_identity(folder.path());
        FAIL() << "an identity came from an empty file";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.kind(), "UnexpectedContent");
    }
    EXPECT_EQ(read_text(folder.path() / "computer-id.txt"), " \n");
}

// A regular file stands where a directory is needed, so creating the data directory fails with
// std::filesystem::filesystem_error.
TEST(ComputerIdentity, FailsWhenTheDirectoryCannotBeCreated) {
    const TemporaryFolder folder;
    std::ofstream(folder.path() / "file").close();
    EXPECT_THROW(computer_identity(folder.path() / "file" / "data"), std::filesystem::filesystem_error);
}

// ComputerFacts is built positionally from the installation id, a flag, the computer name, the
// login name and an optional SID; with the flag set, the basis is windows_installation_id.
TEST(ComputerIdentityRecord, DerivesUserIdsFromTheSidOrTheLoginName) {
    ComputerFacts facts{"machine-guid", true, "HOST", "ann", std::nullopt};
    const Json ann = computer_identity_record(facts);
    facts.os_user_name = "bob";
    const Json bob = computer_identity_record(facts);
    // The computer id depends only on the installation id, so changing the login name changes only
    // the user id.
    EXPECT_EQ(ann["computer_id"], bob["computer_id"]);
    EXPECT_NE(ann["os_user_id"], bob["os_user_id"]);
    EXPECT_EQ(ann["computer_id_basis"], "windows_installation_id");
    EXPECT_EQ(ann["computer_name"], "HOST");

    // Once a SID is present, it replaces the login name in the user id digest, while the name is
    // still reported.
    facts.sid = "S-1-5-21-1-2-3-1001";
    const Json with_sid = computer_identity_record(facts);
    EXPECT_EQ(with_sid["os_user_id_basis"], "windows_sid");
    EXPECT_EQ(with_sid["os_user_id"],
              digest(Json::array({"collector-os-user/v1", "machine-guid", "S-1-5-21-1-2-3-1001"})));
    EXPECT_EQ(with_sid["os_user_name"], "bob");
}

// As the cases show, a match is S-1- followed by at least one digit or dash, ending at the first
// other character. S-1-x is skipped in favour of a later S-1-5-18, a bare S-1- at the end gives
// nothing, and NUL or non-UTF-8 bytes before a SID do not stop the search.
TEST(CurrentSid, FindsTheFirstSidInWhoamiOutput) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"\"desktop-1\\ann\",\"S-1-5-21-1004336348-1177238915-682003330-1001\"\r\n",
         "S-1-5-21-1004336348-1177238915-682003330-1001"},
        {"S-1-x then S-1-5-18", "S-1-5-18"},
        {"S-1--", "S-1--"},
        {"no identifier here", std::nullopt},
        {"ends with S-1-", std::nullopt},
        {std::string("\xff\x00S-1-2\n", 7), "S-1-2"},
    };
    for (const auto& [output, expected] : cases) {
        EXPECT_EQ(sid_in_output(output), expected) << output;
    }
}

#if !defined(_WIN32)
TEST(CurrentSid, FailsWhereWhoamiNamesNoSid) {
    // The POSIX whoami rejects the Windows options and prints no SID.
    EXPECT_THROW(current_sid(), CheckError);
}
#endif

// Each case gives the session header (meta), the state index, and the expected user id, account
// id, evidence list and conflict list.
TEST(SourceAccount, CombinesHeaderAndIndex) {
    struct Case {
        Json meta;
        Json index;
        Json user;
        Json account;
        Json evidence;
        Json conflicts;
    };
    // The cases show these rules: a header value wins, and a user id that differs between the two
    // sources is dropped and listed as a conflict. An empty string or a non-string value counts as
    // absent, and a header or index that is not an object contributes nothing.
    const Case cases[] = {
        {{{"creator_user_id", "u1"}},
         {{"creator_user_id", "u1"}},
         "u1",
         nullptr,
         Json::array({{{"field", "creator_user_id"}, {"source", "session_meta"}}}),
         Json::array()},
        {{{"creator_user_id", "u1"}, {"creator_account_id", "a1"}},
         {{"creator_user_id", "u2"}},
         nullptr,
         "a1",
         Json::array({{{"field", "creator_account_id"}, {"source", "session_meta"}}}),
         Json::array({{{"field", "creator_user_id"}, {"session_meta", "u1"}, {"state_index", "u2"}}})},
        {{{"creator_user_id", ""}},
         {{"creator_user_id", "u3"}, {"creator_account_id", 7}},
         "u3",
         nullptr,
         Json::array({{{"field", "creator_user_id"}, {"source", "state_index"}}}),
         Json::array()},
        {Json(),
         {{"creator_account_id", "a2"}},
         nullptr,
         "a2",
         Json::array({{{"field", "creator_account_id"}, {"source", "state_index"}}}),
         Json::array()},
        {Json::array(), Json("x"), nullptr, nullptr, Json::array(), Json::array()},
    };
    for (const auto& [meta, index, user, account, evidence, conflicts] : cases) {
        const Json record = source_account(meta, index);
        EXPECT_EQ(record["creator_user_id"], user) << to_line(meta);
        EXPECT_EQ(record["creator_account_id"], account) << to_line(meta);
        EXPECT_EQ(canonical(record["evidence"]), canonical(evidence)) << to_line(meta);
        EXPECT_EQ(canonical(record["conflicts"]), canonical(conflicts)) << to_line(meta);
        // The account key exists only when a user id is known; it digests the tag, the user id and
        // the account id, which may be null.
        EXPECT_EQ(record["account_key"],
                  user.is_null() ? Json(nullptr)
                                 : Json(digest(Json::array({"openai-source-account/v1", user, account}))));
        EXPECT_EQ(record["meaning"], std::string(source_account_meaning));
    }
}

// Shared fixture with one snapshot holding a single user message, a configuration that declares a
// personal account, and a computer record built without a SID.
class ProvenanceTest : public ::testing::Test {
protected:
    Json snapshot = {{"source_app", "codex"},
                     {"session_id", "s-1"},
                     {"messages", Json::array({{{"role", "user"},
                                                {"text", "hi"},
                                                {"attachments", Json::array()},
                                                {"sequence", 1},
                                                {"timestamp_utc", "2025-01-02T03:04:05+00:00"},
                                                {"phase", nullptr}}})}};
    Json config = {{"device_id", "d-1"}, {"participant_id", "P001"}, {"account_usage", "personal"}};
    Json computer = computer_identity_record({"install", false, "laptop", "ann", std::nullopt});
};

TEST_F(ProvenanceTest, AddsTheObservationRecords) {
    Json copy = snapshot;
    // attach_provenance changes the snapshot in place and returns a reference to that same object.
    const Json& done = attach_provenance(copy, config, computer);
    EXPECT_EQ(&done, &copy);
    // A snapshot without source_account gets the empty record that source_account() returns when
    // called with no arguments.
    EXPECT_EQ(copy["source_account"], source_account());
    // collection_identity is the computer record plus the installation id and participant id taken
    // from the configuration.
    Json expected_identity = computer;
    expected_identity["collector_installation_id"] = "d-1";
    expected_identity["submitted_by_participant_id"] = "P001";
    EXPECT_EQ(copy["collection_identity"], expected_identity);
    EXPECT_EQ(canonical(copy["attribution"]),
              canonical(Json{
                  {"account_usage", "personal"},
                  {"account_usage_basis", "participant_declaration"},
                  {"declared_account_label", ""},
                  {"status", "self_reported_personal_account"},
                  {"verified_person_id", nullptr},
                  {"origin_device_id", nullptr},
                  {"origin_device_status", "not_established_by_local_file_or_export"},
                  {"note", attribution_note},
              }));
    // With no account known, the conversation key digests the app name, a null account key and the
    // session id.
    EXPECT_EQ(copy["conversation_key"], digest(Json::array({"codex", nullptr, "s-1"})));
    // The fingerprint keeps only content members of each message, in a fixed shape. Members the
    // snapshot lacks become null, and sequence and timestamp_utc are left out.
    EXPECT_EQ(copy["content_fingerprint"],
              digest(Json::array({"codex", "s-1",
                                  Json::array({{{"source_message_id", nullptr},
                                                {"role", "user"},
                                                {"text", "hi"},
                                                {"attachments", Json::array()},
                                                {"source_timestamp", nullptr},
                                                {"phase", nullptr},
                                                {"parent_node_id", nullptr},
                                                {"on_current_branch", nullptr}}})})));
}

TEST_F(ProvenanceTest, RecordsTheAccountDeclaration) {
    // Only personal, shared and unknown are kept as given; any other value, or null, becomes
    // unknown with status unresolved. The label is copied whatever the usage.
    const std::tuple<Json, const char*, const char*> cases[] = {
        {"personal", "personal", "self_reported_personal_account"},
        {"shared", "shared", "unresolved_shared_account"},
        {"unknown", "unknown", "unresolved"},
        {"family", "unknown", "unresolved"},
        {nullptr, "unknown", "unresolved"},
    };
    for (const auto& [declared, usage, status] : cases) {
        Json copy = snapshot;
        Json declaring = config;
        declaring["account_usage"] = declared;
        declaring["account_label"] = "work laptop";
        attach_provenance(copy, declaring, computer);
        EXPECT_EQ(copy["attribution"]["account_usage"], usage);
        EXPECT_EQ(copy["attribution"]["status"], status);
        EXPECT_EQ(copy["attribution"]["declared_account_label"], "work laptop");
    }
}

// The keys must stay the same when the same content is seen on another computer by another
// participant, and change only when the content changes.
TEST_F(ProvenanceTest, KeysFollowContentNotObservation) {
    snapshot["source_account"] = source_account({{"creator_user_id", "u1"}});
    Json here = snapshot;
    attach_provenance(here, config, computer);
    EXPECT_EQ(here["source_account"]["creator_user_id"], "u1");
    EXPECT_EQ(here["conversation_key"],
              digest(Json::array({"codex", here["source_account"]["account_key"], "s-1"})));

    Json elsewhere = snapshot;
    elsewhere["messages"][0]["sequence"] = 9;
    elsewhere["messages"][0]["timestamp_utc"] = nullptr;
    // This configuration has no account_usage, yet the call succeeds.
    attach_provenance(elsewhere, {{"device_id", "d-2"}, {"participant_id", "P002"}},
                      computer_identity_record({"other", false, "desk", "bob", std::nullopt}));
    EXPECT_NE(elsewhere["collection_identity"], here["collection_identity"]);
    EXPECT_EQ(elsewhere["conversation_key"], here["conversation_key"]);
    EXPECT_EQ(elsewhere["content_fingerprint"], here["content_fingerprint"]);

    Json edited = snapshot;
    edited["messages"][0]["text"] = "hi!";
    attach_provenance(edited, config, computer);
    EXPECT_NE(edited["content_fingerprint"], here["content_fingerprint"]);

    // Without source_app the keys could not be recomputed to the same digests, so these functions
    // must return the values already stored in the snapshot.
    Json without_app = here;
    without_app.erase("source_app");
    EXPECT_EQ(conversation_key(without_app), here["conversation_key"]);
    EXPECT_EQ(content_fingerprint(without_app), here["content_fingerprint"]);
}

// A missing snapshot member or a missing configuration id throws std::invalid_argument before
// anything is attached.
TEST_F(ProvenanceTest, RefusesIncompleteCallers) {
    for (const char* missing : {"source_app", "session_id", "messages"}) {
        Json copy = snapshot;
        copy.erase(missing);
        EXPECT_THROW(attach_provenance(copy, config, computer), std::invalid_argument) << missing;
    }
    for (const char* missing : {"device_id", "participant_id"}) {
        Json partial = config;
        partial.erase(missing);
        Json copy = snapshot;
        EXPECT_THROW(attach_provenance(copy, partial, computer), std::invalid_argument) << missing;
    }
}

// An empty object still gets a full four-part label, with a placeholder for the participant, the
// computer, the account and the authorship note.
TEST_F(ProvenanceTest, LabelsTheObservationForPeople) {
    EXPECT_EQ(identity_label(Json::object()),
              "提交被试：旧版未记录 · 采集电脑：未知 · 账号：未识别 · 作者待确认");
    snapshot["source_account"] = source_account({{"creator_user_id", "user-7"}});
    attach_provenance(snapshot, config, computer);
    EXPECT_EQ(identity_label(snapshot),
              "提交被试：P001 · 采集电脑：laptop · 账号：user-7 · 自报独用，未核验作者");
    snapshot["attribution"]["account_usage"] = "shared";
    // An empty computer name falls back to the same placeholder as a missing one.
    snapshot["collection_identity"]["computer_name"] = "";
    EXPECT_EQ(identity_label(snapshot),
              "提交被试：P001 · 采集电脑：未知 · 账号：user-7 · 共享账号，作者待确认");
}

}  // namespace
}  // namespace tarnwick
