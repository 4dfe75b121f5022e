// The desktop history projection: reading thread_history_*.sqlite and merging with log snapshots.
#include <gtest/gtest.h>

#include <chrono>

#include "codex_home.hpp"
#include "core/digest.hpp"
#include "core/identity.hpp"
#include "sources/history.hpp"

namespace tarnwick {
namespace {

using test_home::CodexHome;
using test_home::history_row;
using test_log::same_json;

// milliseconds maps a JSON integer count of milliseconds since the Unix epoch to UTC text with
// three fraction digits and a +00:00 offset, and yields null for anything else. Only true integers
// pass: true, 1000.0, the string "1000" and null all give null even though their values would
// convert. Each end of the range is checked with its last valid value and the next one out, and -1
// landing one millisecond before the epoch shows that negative counts round down, not toward zero.
TEST(Milliseconds, IntegersInTheYearsOneTo9999Only) {
    // Each pair is an input and its expected Json result; the 64-bit extremes, the unsigned
    // maximum and a 30-digit number parsed from text check that values beyond any integer type
    // give null instead of wrapping.
    const std::pair<Json, Json> cases[] = {
        {1793606400000, "2026-11-02T08:00:00.000+00:00"},
        {0, "1970-01-01T00:00:00.000+00:00"},
        {-1, "1969-12-31T23:59:59.999+00:00"},
        {1234, "1970-01-01T00:00:01.234+00:00"},
        {-62135596800000, "0001-01-01T00:00:00.000+00:00"},
        {253402300799999, "9999-12-31T23:59:59.999+00:00"},
        {-62135596800001, nullptr},
        {253402300800000, nullptr},
        {std::numeric_limits<std::int64_t>::max(), nullptr},
        {std::numeric_limits<std::int64_t>::min(), nullptr},
        {std::numeric_limits<std::uint64_t>::max(), nullptr},
        {parse_json("123456789012345678901234567890"), nullptr},
        {true, nullptr},
        {1000.0, nullptr},
        {"1000", nullptr},
        {nullptr, nullptr},
    };
    for (const auto& [value, expected] : cases) {
        // The canonical text of the input names the failing case, since several rows expect the
        // same null.
        EXPECT_EQ(milliseconds(value), expected) << canonical(value);
    }
}

// The project the reader is asked about: its single root /r/p is what a thread's cwd must match,
// so threads at /r/elsewhere fall outside it, and the expected snapshot embeds this object
// unchanged.
const Json project = {{"id", "target-1"}, {"name", "Project"}, {"roots", {"/r/p"}}};

// A threads-table row whose defaults place the thread in the project root with title "Thread
// <id>"; each key of extra adds a column or replaces a default, as the empty title of th-2 does.
Json thread_row(const std::string& id, Json extra = Json::object()) {
    Json row = {{"id", id}, {"rollout_path", ""}, {"cwd", "/r/p"}, {"title", "Thread " + id}};
    for (const auto& [key, value] : extra.items()) {
        row[key] = value;
    }
    return row;
}

// Every test starts from a fresh home whose index holds four threads: th-1 with a millisecond
// creation time and a creator, th-2 with an empty title and a creation time in seconds, th-sub
// marked as a sub-agent thread and th-other whose cwd lies outside the project. Tests then write
// history databases beside it and call read.
class ReadHistory : public ::testing::Test {
protected:
    ReadHistory() {
        home.state("state_1.sqlite",
                   {thread_row("th-1", {{"created_at_ms", 1793606400000}, {"creator_user_id", "user-1"}}),
                    thread_row("th-2", {{"title", ""}, {"created_at", 1700000000}}),
                    thread_row("th-sub", {{"thread_source", "SubAgent"}}),
                    thread_row("th-other", {{"cwd", "/r/elsewhere"}})});
    }
    // A new Catalog is built on every call, so databases written after the constructor are seen by
    // it.
    HistoryResult read() const { return read_history(Catalog(home.path()), project); }
    // Wraps a diagnostics vector as a JSON array so that same_json can compare it with a literal.
    static Json all(const std::vector<Json>& list) { return Json(list); }
    // Message texts in snapshot order, the usual way these tests check which items were kept and
    // in what order.
    static std::vector<std::string> texts(const Snapshot& snapshot) {
        std::vector<std::string> out;
        for (const auto& message : snapshot.messages) {
            out.push_back(message.text);
        }
        return out;
    }

    CodexHome home;
};

// Only the index exists here: a home with no thread_history file is not an error and produces no
// diagnostic.
TEST_F(ReadHistory, AHomeWithoutHistoryFilesYieldsNothing) {
    const auto result = read();
    EXPECT_TRUE(result.snapshots.empty());
    EXPECT_TRUE(result.diagnostics.empty());
}

// File 3 lacks the rollout_ordinal column that the supported table further down has, so it is
// reported as unsupported and file 2 is the next candidate; once file 2 is read, neither file 1
// nor the unnumbered file is touched.
TEST_F(ReadHistory, TheNewestSupportedDatabaseIsTheOnlyOneRead) {
    home.database("thread_history_3.sqlite",
                  "CREATE TABLE thread_items (thread_id, turn_id, item_id, item_json, created_at_ms);");
    home.history("thread_history_2.sqlite",
                 {history_row("th-1", "t1", "i-from-2", "userMessage", "from two", 1)});
    const auto oldest = home.history("thread_history_1.sqlite",
                                     {history_row("th-1", "t1", "i-from-1", "userMessage", "from one", 1)});
    home.history("thread_history_old.sqlite", {history_row("th-1", "t1", "i-old", "userMessage", "old", 1)});
    // Were file 1 opened, its lock would add a "history_database_unavailable" diagnostic.
    auto holder = sqlite::Database::open_own(oldest, std::chrono::milliseconds(100));
    // Rollback-journal mode means the holder itself leaves no -wal or -shm files that could be
    // blamed on the reader.
    holder.execute("PRAGMA journal_mode = DELETE");
    // Checksums are taken after the journal mode is set, so any change made by the holder's own
    // setup is part of the baseline rather than counted against the reader.
    const auto before = test_home::checksums(home.path());
    // While this exclusive transaction is open, any connection that tries to read file 1 gets a
    // busy error, which would show up as a diagnostic.
    holder.execute("BEGIN EXCLUSIVE");

    const auto result = read();
    ASSERT_EQ(result.snapshots.size(), 1u);
    // The text comes from file 2 alone, so no item of file 1 or of the unnumbered file was merged
    // in.
    EXPECT_EQ(texts(result.snapshots.at("th-1")), std::vector<std::string>{"from two"});
    EXPECT_TRUE(same_json(all(result.diagnostics), Json::array({{{"status", "unsupported_history_schema"},
                                                                 {"file", "thread_history_3.sqlite"}}})));
    // The lock is released before the second checksum pass; the transaction wrote nothing, so
    // rolling it back leaves the bytes as they were.
    holder.execute("ROLLBACK");
    test_home::expect_unchanged(before, test_home::checksums(home.path()));
}

// Numbered files are tried from the highest number down and each failure is reported with a
// reason: 9 holds plain text, 8 is a directory, 7 is held under an exclusive lock and 6 is a valid
// database without a thread_items table. With every numbered file failing, the unnumbered one is
// read.
TEST_F(ReadHistory, UnavailableDatabasesAreReportedAndOlderOnesRead) {
    home.history("thread_history_old.sqlite",
                 {history_row("th-1", "t1", "i1", "userMessage", "unnumbered", 1)});
    home.file("thread_history_9.sqlite", "not a database at all, only text\n");
    // A directory bearing a database file name fails with a different reason than a file that is
    // not a database.
    std::filesystem::create_directories(home.path() / "thread_history_8.sqlite");
    const auto locked =
        home.history("thread_history_7.sqlite", {history_row("th-1", "t1", "i1", "userMessage", "seven", 1)});
    home.database("thread_history_6.sqlite", "CREATE TABLE other (x);");
    auto holder = sqlite::Database::open_own(locked, std::chrono::milliseconds(100));
    holder.execute("PRAGMA journal_mode = DELETE");
    const auto before = test_home::checksums(home.path());
    holder.execute("BEGIN EXCLUSIVE");

    const auto result = read();
    // The text proves the reader went on past all four failures, and the diagnostics follow the
    // descending order in which the files were tried.
    EXPECT_EQ(texts(result.snapshots.at("th-1")), std::vector<std::string>{"unnumbered"});
    EXPECT_TRUE(same_json(all(result.diagnostics),
                          Json::array({
                              {{"status", "history_database_unavailable"},
                               {"file", "thread_history_9.sqlite"},
                               {"reason", "DatabaseCorrupt"}},
                              {{"status", "history_database_unavailable"},
                               {"file", "thread_history_8.sqlite"},
                               {"reason", "DatabaseError"}},
                              {{"status", "history_database_unavailable"},
                               {"file", "thread_history_7.sqlite"},
                               {"reason", "DatabaseBusy"}},
                              {{"status", "unsupported_history_schema"}, {"file", "thread_history_6.sqlite"}},
                          })));
    holder.execute("ROLLBACK");
    test_home::expect_unchanged(before, test_home::checksums(home.path()));
}

// The last argument leaves the database in WAL mode; reading it may create the -wal and -shm side
// files, which expect_unchanged allows, but must leave every existing file byte for byte equal.
TEST_F(ReadHistory, AWriteAheadLogDatabaseIsReadWithoutChangingIt) {
    home.history("thread_history_1.sqlite", {history_row("th-1", "t1", "i1", "userMessage", "wal", 1)}, "",
                 true);
    const auto before = test_home::checksums(home.path());
    EXPECT_EQ(texts(read().snapshots.at("th-1")), std::vector<std::string>{"wal"});
    test_home::expect_unchanged(before, test_home::checksums(home.path()));
}

// i1 carries a text part and an image part; i2 is an assistant item whose text sits at the top
// level of its JSON, with its own start and completion times, an updated ordinal and a phase, and
// t1 has a completed row in thread_turns.
TEST_F(ReadHistory, BuildsOneSnapshotPerThreadFromItsVisibleItems) {
    const Json image = {{"type", "input_image"}, {"image_url", "data:..."}};
    home.history(
        "thread_history_1.sqlite",
        {history_row(
             "th-1", "t1", "i1", "userMessage", "question", 1,
             {{"item_json", to_line(Json{{"type", "userMessage"},
                                         {"content", {{{"type", "text"}, {"text", "question"}}, image}}})}}),
         history_row("th-1", "t1", "i2", "agentMessage", "answer", 2,
                     {{"item_json",
                       to_line(Json{{"type", "agentMessage"}, {"text", "answer"}, {"phase", "FinalAnswer"}})},
                      {"created_at_ms", 1000},
                      {"started_at_ms", 1500},
                      {"completed_at_ms", 2000},
                      {"updated_at_ordinal", 9}})},
        "INSERT INTO thread_turns VALUES ('th-1', 't1', 'completed');");
    const auto result = read();
    ASSERT_EQ(result.snapshots.size(), 1u);
    // source_records carries the database's full path, while each message locator names the file
    // only.
    const std::string path = path_text(home.path() / "thread_history_1.sqlite");
    const Json locator = {{"database", "thread_history_1.sqlite"},
                          {"table", "thread_items"},
                          {"thread_id", "th-1"},
                          {"turn_id", "t1"}};
    Json first_locator = locator;
    first_locator["item_id"] = "i1";
    Json second_locator = locator;
    second_locator["item_id"] = "i2";
    // Traced: the image becomes an attachment of type and status only, its data URL dropped; the
    // phase FinalAnswer is rewritten as final_answer; i1 has only created_at_ms 1000 and is timed
    // by it, while i2 with completed_at_ms 2000 is timed by completion; message_key is the digest
    // of turn and item ids; and the session creation time is th-1's created_at_ms.
    const Json expected = {
        {"schema", "tarnwick-chat/v1"},
        {"parser_version", "0.6.0"},
        {"source_app", "codex"},
        {"source_version", "desktop_history_projection"},
        {"session_id", "th-1"},
        {"title", "Thread th-1"},
        {"project", project},
        {"project_evidence", {{"basis", "selected_project_roots"}, {"matched_cwd", "/r/p"}}},
        {"session_created_at", "2026-11-02T08:00:00.000+00:00"},
        {"cwd", "/r/p"},
        {"source_records",
         {{{"kind", "history_database"}, {"path", path}, {"table", "thread_items"}, {"thread_id", "th-1"}}}},
        {"messages",
         {{{"role", "user"},
           {"text", "question"},
           {"attachments", {{{"type", "input_image"}, {"status", "not_collected"}}}},
           {"phase", nullptr},
           {"turn_id", "t1"},
           {"source_message_id", "i1"},
           {"message_key", digest(Json::array({"t1", "i1"}))},
           {"sequence", 1},
           {"source_timestamp", "1970-01-01T00:00:01.000+00:00"},
           {"source_timestamp_raw", 1000},
           {"timestamp_utc", "1970-01-01T00:00:01.000+00:00"},
           {"time_basis", "history_created_at_ms"},
           {"family", "history_item"},
           {"source_ordinal", 1},
           {"started_at_ms", nullptr},
           {"completed_at_ms", nullptr},
           {"created_at_ms", 1000},
           {"updated_at_ordinal", nullptr},
           {"turn_status", "completed"},
           {"source_locator", first_locator}},
          {{"role", "assistant"},
           {"text", "answer"},
           {"attachments", Json::array()},
           {"phase", "final_answer"},
           {"turn_id", "t1"},
           {"source_message_id", "i2"},
           {"message_key", digest(Json::array({"t1", "i2"}))},
           {"sequence", 2},
           {"source_timestamp", "1970-01-01T00:00:02.000+00:00"},
           {"source_timestamp_raw", 2000},
           {"timestamp_utc", "1970-01-01T00:00:02.000+00:00"},
           {"time_basis", "history_completed_at_ms"},
           {"family", "history_item"},
           {"source_ordinal", 2},
           {"started_at_ms", 1500},
           {"completed_at_ms", 2000},
           {"created_at_ms", 1000},
           {"updated_at_ordinal", 9},
           {"turn_status", "completed"},
           {"source_locator", second_locator}}}},
        {"warnings", Json::array()},
        {"coverage",
         {{"scope", "main_chat_text"},
          {"subagents", "excluded"},
          {"tools", "excluded"},
          {"attachments", "metadata_only"},
          {"complete_history_guaranteed", false},
          {"sources", {"desktop_history_database"}}}},
        {"source_account", source_account(Json(), *Catalog(home.path()).threads().find("th-1"))},
    };
    EXPECT_TRUE(same_json(result.snapshots.at("th-1").to_json(), expected));
    // The creator column of the index row reaches the snapshot's account; the whole-JSON check
    // above builds its account with the same function, so this line pins the value itself.
    EXPECT_EQ(result.snapshots.at("th-1").source_account->at("creator_user_id"), "user-1");
    EXPECT_TRUE(result.diagnostics.empty());
}

// Three spellings of the user type all count as user. A reasoning item is dropped, and x1 is
// dropped because its JSON says commandExecution although its column says agentMessage: the item's
// own type decides. In turns recorded as inProgress, assistant items without a completion time are
// dropped with a diagnostic each, while a2, completed at 9000, is kept.
TEST_F(ReadHistory, ItemKindsTurnStatusesAndTimes) {
    home.history(
        "thread_history_1.sqlite",
        {history_row("th-1", "t1", "u1", "userMessage", "one", 1),
         history_row("th-1", "t1", "u2", "user_message", "two", 2),
         history_row("th-1", "t1", "u3", "USER_MESSAGE", "three", 3),
         history_row("th-1", "t1", "r1", "reasoning", "hidden", 4),
         history_row("th-1", "t1", "x1", "agentMessage", "wrong kind inside", 5,
                     {{"item_json", to_line(Json{{"type", "commandExecution"}, {"text", "ls"}})}}),
         history_row("th-1", "t2", "u4", "userMessage", "asked while running", 6),
         history_row("th-1", "t2", "a1", "agentMessage", "still being written", 7),
         history_row("th-1", "t2", "a2", "agentMessage", "already complete", 8, {{"completed_at_ms", 9000}}),
         history_row("th-1", "t3", "a3", "agentMessage", "odd time", 9, {{"created_at_ms", "soon"}}),
         history_row("th-2", "t1", "e1", "userMessage", "", 1),
         history_row("th-2", "t1", "e2", "agentMessage", "", 2)},
        "INSERT INTO thread_turns VALUES ('th-1', 't2', 'inProgress'), ('th-1', 't3', 'inProgress');");
    const auto result = read();
    ASSERT_EQ(result.snapshots.size(), 1u);  // th-2 has only empty items
    const Snapshot& snapshot = result.snapshots.at("th-1");
    EXPECT_EQ(texts(snapshot),
              (std::vector<std::string>{"one", "two", "three", "asked while running", "already complete"}));
    std::vector<std::string> roles;
    for (const auto& message : snapshot.messages) {
        roles.push_back(message.role);
    }
    EXPECT_EQ(roles, (std::vector<std::string>{"user", "user", "user", "user", "assistant"}));
    // t1 has no row in thread_turns, so its messages get the status unknown rather than none.
    EXPECT_EQ(snapshot.messages[0].turn_status, "unknown");
    EXPECT_EQ(snapshot.messages[4].turn_status, "inProgress");
    // a2 is timed by its completion at 9000 ms, not by its creation at 8000 ms.
    EXPECT_EQ(snapshot.messages[4].timestamp_utc, "1970-01-01T00:00:09.000+00:00");
    // sequence counts kept messages, so a2 is fifth although its rollout ordinal is 8.
    EXPECT_EQ(snapshot.messages[4].sequence, 5);
    // One diagnostic per dropped in-progress reply, a1 and a3, both from th-1; the empty th-2
    // items produce none.
    EXPECT_TRUE(same_json(all(result.diagnostics), Json::array({
                                                       {{"status", "history_reply_in_progress"},
                                                        {"session_id", "th-1"},
                                                        {"file", "thread_history_1.sqlite"}},
                                                       {{"status", "history_reply_in_progress"},
                                                        {"session_id", "th-1"},
                                                        {"file", "thread_history_1.sqlite"}},
                                                   })));
}

// Neither a non-integer creation time nor one just past the valid range stops the item from being
// read: the message keeps a null timestamp and the raw value, and each such item adds one warning
// naming it.
TEST_F(ReadHistory, AnItemWithoutAUsableTimeIsKeptWithAWarning) {
    home.history("thread_history_1.sqlite",
                 {history_row("th-1", "t1", "u1", "userMessage", "sometime", 1, {{"created_at_ms", "soon"}}),
                  history_row("th-1", "t1", "u2", "userMessage", "far future", 2,
                              {{"created_at_ms", 253402300800000}})});
    const auto result = read();
    const Snapshot& snapshot = result.snapshots.at("th-1");
    EXPECT_EQ(snapshot.messages[0].timestamp_utc, nullptr);
    EXPECT_EQ(snapshot.messages[0].source_timestamp_raw, "soon");
    EXPECT_TRUE(
        same_json(*snapshot.warnings, Json::array({
                                          {{"reason", "missing_or_ambiguous_timestamp"}, {"item_id", "u1"}},
                                          {{"reason", "missing_or_ambiguous_timestamp"}, {"item_id", "u2"}},
                                      })));
}

// th-unknown has history but no index row, th-sub is a sub-agent thread and th-other sits outside
// the project root. Only the missing metadata is reported, once for th-unknown despite its two
// items; the other two are left out without a diagnostic.
TEST_F(ReadHistory, ThreadsWithoutMetadataOfSubAgentsOrOfOtherProjectsGiveNoSnapshot) {
    home.history("thread_history_1.sqlite", {history_row("th-unknown", "t1", "u1", "userMessage", "a", 1),
                                             history_row("th-unknown", "t1", "u2", "userMessage", "b", 2),
                                             history_row("th-sub", "t1", "u1", "userMessage", "c", 1),
                                             history_row("th-other", "t1", "u1", "userMessage", "d", 1),
                                             history_row("th-2", "t1", "u1", "userMessage", "kept", 1)});
    const auto result = read();
    ASSERT_EQ(result.snapshots.size(), 1u);
    const Snapshot& kept = result.snapshots.at("th-2");
    // th-2's empty index title is replaced by a fixed default title.
    EXPECT_EQ(kept.title, "未命名会话");
    // th-2 has only created_at in seconds, so 1700000000 is read as 1700000000000 milliseconds.
    EXPECT_EQ(kept.session_created_at, "2023-11-14T22:13:20.000+00:00");
    EXPECT_TRUE(
        same_json(all(result.diagnostics), Json::array({{{"status", "history_thread_metadata_missing"},
                                                         {"session_id", "th-unknown"},
                                                         {"file", "thread_history_1.sqlite"}}})));
}

// Each broken item is reported with its own reason and skipped while the items around it are still
// read: text that does not parse, a JSON array, a NULL column, a number, and i6, whose item_json
// is set after insert by a cast from a blob literal. Diagnostics come in rollout order, i2 to i6.
TEST_F(ReadHistory, UnreadableItemsAreReportedAndTheRestOfTheThreadIsTaken) {
    home.history("thread_history_1.sqlite",
                 {history_row("th-1", "t1", "i1", "userMessage", "before", 1),
                  history_row("th-1", "t1", "i2", "userMessage", "", 2, {{"item_json", "{broken"}}),
                  history_row("th-1", "t1", "i3", "userMessage", "", 3, {{"item_json", "[1, 2]"}}),
                  history_row("th-1", "t1", "i4", "userMessage", "", 4, {{"item_json", nullptr}}),
                  // a TEXT column turns the number into the text "42": JSON, but not an object
                  history_row("th-1", "t1", "i5", "userMessage", "", 5, {{"item_json", 42}}),
                  history_row("th-1", "t1", "i7", "userMessage", "after", 7)},
                 test_home::insert("thread_items", {{"thread_id", "th-1"},
                                                    {"turn_id", "t1"},
                                                    {"item_id", "i6"},
                                                    {"item_type", "userMessage"},
                                                    {"created_at_ms", 6000},
                                                    {"rollout_ordinal", 6}}) +
                     "UPDATE thread_items SET item_json = CAST(X'7B2274797065223A2275736572FF227D' AS TEXT) "
                     "WHERE item_id = 'i6';");
    const auto result = read();
    EXPECT_EQ(texts(result.snapshots.at("th-1")), (std::vector<std::string>{"before", "after"}));
    // Builds the expected diagnostic for one unreadable th-1 item with the given reason.
    const auto unreadable = [](const char* item, const char* reason) {
        return Json{{"status", "history_item_unreadable"},
                    {"session_id", "th-1"},
                    {"item_id", item},
                    {"file", "thread_history_1.sqlite"},
                    {"reason", reason}};
    };
    EXPECT_TRUE(same_json(all(result.diagnostics),
                          Json::array({unreadable("i2", "malformed_json"), unreadable("i3", "not_an_object"),
                                       unreadable("i4", "missing_item_json"),
                                       unreadable("i5", "not_an_object"), unreadable("i6", "bad_value")})));
}

// The table declares no item_type and no column types, so only each item's own JSON type can
// filter: reasoning is dropped and agent_message kept. With no declared type the integer 42 stays
// an integer and is reported as item_json_not_text, where the TEXT column above gave
// not_an_object.
TEST_F(ReadHistory, ATableWithoutItemTypeIsFilteredByTheItemItself) {
    std::string rows =
        "CREATE TABLE thread_items (thread_id, turn_id, item_id, item_json, created_at_ms, rollout_ordinal);";
    rows += test_home::insert("thread_items", {{"thread_id", "th-1"},
                                               {"turn_id", "t1"},
                                               {"item_id", "i1"},
                                               {"item_json", R"({"type":"reasoning","text":"no"})"},
                                               {"created_at_ms", 1},
                                               {"rollout_ordinal", 1}});
    rows += test_home::insert("thread_items", {{"thread_id", "th-1"},
                                               {"turn_id", "t1"},
                                               {"item_id", "i2"},
                                               {"item_json", R"({"type":"agent_message","text":"yes"})"},
                                               {"created_at_ms", 1},
                                               {"rollout_ordinal", 2}});
    rows += test_home::insert("thread_items", {{"thread_id", "th-1"},
                                               {"turn_id", "t1"},
                                               {"item_id", "i3"},
                                               {"item_json", 42},
                                               {"created_at_ms", 1},
                                               {"rollout_ordinal", 3}});
    home.database("thread_history_1.sqlite", rows);
    const auto result = read();
    const Snapshot& snapshot = result.snapshots.at("th-1");
    EXPECT_EQ(texts(snapshot), std::vector<std::string>{"yes"});
    EXPECT_TRUE(same_json(all(result.diagnostics), Json::array({{{"status", "history_item_unreadable"},
                                                                 {"session_id", "th-1"},
                                                                 {"item_id", "i3"},
                                                                 {"file", "thread_history_1.sqlite"},
                                                                 {"reason", "item_json_not_text"}}})));
    // Columns and tables this database lacks, thread_turns included, leave null fields and status
    // unknown, with no diagnostic.
    EXPECT_EQ(snapshot.messages[0].completed_at_ms, nullptr);
    EXPECT_EQ(snapshot.messages[0].updated_at_ordinal, nullptr);
    EXPECT_EQ(snapshot.messages[0].turn_status, "unknown");
}

// Merging: small snapshots built here, the way the parser and read_history build theirs.
Message message(const char* role, const char* turn, Json id, const char* text, Json ordinal) {
    // Only role, text, turn, id and ordinal are set; everything else keeps the Message defaults,
    // as a log-parsed message would.
    Message built;
    built.role = role;
    built.text = text;
    built.turn_id = turn;
    built.source_message_id = std::move(id);
    built.source_ordinal = std::move(ordinal);
    return built;
}

// Adds the history-only fields that a joined log message takes over as history_evidence: the
// family, a locator naming the item, fixed created and completed times and an optional updated
// ordinal.
Message history_message(const char* role, const char* turn, const char* id, const char* text, Json ordinal,
                        Json updated = nullptr) {
    Message built = message(role, turn, id, text, std::move(ordinal));
    built.family = "history_item";
    built.source_locator = Json{{"database", "thread_history_1.sqlite"}, {"item_id", id}};
    built.created_at_ms = 1000;
    built.started_at_ms = nullptr;
    built.completed_at_ms = 2000;
    built.updated_at_ordinal = std::move(updated);
    return built;
}

// A log-side snapshot with its own title, one warning, a jsonl source record and an account built
// with no creator key, so merges can show which side each field comes from.
Snapshot log_snapshot(std::vector<Message> messages) {
    Snapshot snapshot;
    snapshot.session_id = "s-1";
    snapshot.title = "From the log";
    snapshot.messages = std::move(messages);
    snapshot.warnings = Json::array({{{"reason", "context_compacted"}, {"line", 3}}});
    snapshot.source_records = Json::array({{{"kind", "jsonl"}, {"path", "/logs/s-1.jsonl"}}});
    snapshot.coverage.scope = "main_chat_text";
    snapshot.source_account = source_account();
    return snapshot;
}

// The history side: a different title and warning, desktop_history_database as its only coverage
// source and an account carrying creator user-1.
Snapshot history_snapshot(std::vector<Message> messages) {
    Snapshot snapshot;
    snapshot.session_id = "s-1";
    snapshot.title = "From history";
    snapshot.messages = std::move(messages);
    snapshot.warnings = Json::array({{{"reason", "missing_or_ambiguous_timestamp"}, {"item_id", "h9"}}});
    snapshot.source_records = Json::array({{{"kind", "history_database"}, {"thread_id", "s-1"}}});
    snapshot.coverage.scope = "main_chat_text";
    snapshot.coverage.sources = std::vector<std::string>{"desktop_history_database"};
    snapshot.source_account = source_account(Json(), Json{{"creator_user_id", "user-1"}});
    return snapshot;
}

// With no log snapshot, merging returns the history snapshot unchanged, coverage sources included.
TEST(MergeHistory, WithoutALogSnapshotTheHistorySnapshotStandsAsItIs) {
    const Snapshot history = history_snapshot({history_message("user", "t1", "h1", "hi", 1)});
    const Snapshot merged = merge_history(history, nullptr);
    EXPECT_TRUE(same_json(merged.to_json(), history.to_json()));
    EXPECT_EQ(merged.coverage.sources, std::vector<std::string>{"desktop_history_database"});
}

// Traced: i1 joins by id with equal text; i2 and i3 join by id with different texts; the two log
// "twice" messages have no id and match h-twice equally, so it joins neither; "by text" has no id
// and joins h-text on turn, role and text; h-new matches nothing. That gives six log messages plus
// the added h-twice and h-new.
TEST(MergeHistory, MatchesJoinAndEverythingElseIsAdded) {
    const Snapshot log = log_snapshot({
        message("user", "t1", "i1", "same text", 1),
        message("assistant", "t1", "i2", "log text", 5),
        message("assistant", "t2", "i3", "log text kept", nullptr),
        message("user", "t3", nullptr, "twice", 7),
        message("user", "t3", nullptr, "twice", 8),
        message("assistant", "t4", nullptr, "by text", 9),
    });
    const Snapshot history = history_snapshot({
        history_message("user", "t1", "i1", "same text", 1),
        history_message("assistant", "t1", "i2", "history text", 2, 7),
        history_message("assistant", "t2", "i3", "history text lost", 3),
        history_message("user", "t3", "h-twice", "twice", 4),
        history_message("assistant", "t4", "h-text", "by text", 6, 0),
        history_message("user", "t5", "h-new", "only in history", 0),
    });
    const Snapshot merged = merge_history(history, &log);
    const auto& messages = merged.messages;
    ASSERT_EQ(messages.size(), 8u);

    // Not every message has an integer ordinal (one log message has none): ordered by time text, which
    // none has, so the order stays: log messages first, then the added ones in history order.
    std::vector<std::string> order;
    for (const auto& one : messages) {
        // sequence is renumbered over the merged list, one to eight.
        order.push_back(one.text + "#" + std::to_string(*one.sequence));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"same text#1", "history text#2", "log text kept#3", "twice#4",
                                               "twice#5", "by text#6", "twice#7", "only in history#8"}));
    // A joined message keeps its log text and gains the history item's locator and times as
    // evidence.
    EXPECT_TRUE(same_json(*messages[0].history_evidence,
                          {{"source_locator", {{"database", "thread_history_1.sqlite"}, {"item_id", "i1"}}},
                           {"created_at_ms", 1000},
                           {"started_at_ms", nullptr},
                           {"completed_at_ms", 2000},
                           {"updated_at_ordinal", nullptr}}));
    // Equal texts give no alternate representation.
    EXPECT_FALSE(messages[0].alternate_representation.has_value());
    // i2 takes the history text and keeps the log text as the alternate, labelled jsonl.
    EXPECT_TRUE(
        same_json(*messages[1].alternate_representation, {{"text", "log text"}, {"source", "jsonl"}}));
    // i3's log message has no ordinal, and here the log text stays while the history text becomes
    // the alternate.
    EXPECT_TRUE(same_json(*messages[2].alternate_representation,
                          {{"text", "history text lost"}, {"source", "history_database"}}));
    EXPECT_FALSE(messages[3].history_evidence.has_value());  // two equally good candidates: never joined
    EXPECT_FALSE(messages[4].history_evidence.has_value());
    EXPECT_TRUE(messages[5].history_evidence.has_value());  // second pass: same turn, role and text
    // h-twice, never joined, is added as its own history item after the log messages.
    EXPECT_EQ(messages[6].family, "history_item");
    EXPECT_EQ(messages[7].family, "history_item");

    // Warnings keep the log's first, then one source_text_versions_differ per joined item whose
    // texts differ, then the history's.
    EXPECT_TRUE(
        same_json(*merged.warnings, Json::array({
                                        {{"reason", "context_compacted"}, {"line", 3}},
                                        {{"reason", "source_text_versions_differ"}, {"item_id", "i2"}},
                                        {{"reason", "source_text_versions_differ"}, {"item_id", "i3"}},
                                        {{"reason", "missing_or_ambiguous_timestamp"}, {"item_id", "h9"}},
                                    })));
    // Coverage sources and source records are the log's followed by the history's, and the title
    // is the log's.
    EXPECT_EQ(merged.coverage.sources, (std::vector<std::string>{"jsonl", "desktop_history_database"}));
    EXPECT_TRUE(same_json(*merged.source_records,
                          Json::array({{{"kind", "jsonl"}, {"path", "/logs/s-1.jsonl"}},
                                       {{"kind", "history_database"}, {"thread_id", "s-1"}}})));
    EXPECT_EQ(merged.title, "From the log");
    EXPECT_EQ(merged.source_account->at("creator_user_id"), "user-1");  // the log had no account key
    EXPECT_EQ(log.messages[1].text, "log text");  // the log snapshot itself is untouched
}

// Every message here has an integer ordinal, so the merged list is ordered by them: 10, the added
// 20, then 30. The i2 pair has equal ordinals and the history text "new" replaces "old". The log's
// account has a creator key, so it is kept over the history's.
TEST(MergeHistory, OrdinalsDecideTheOrderAndTheTextWhenAllAreIntegers) {
    Snapshot log =
        log_snapshot({message("user", "t1", "i1", "first", 10), message("assistant", "t1", "i2", "old", 30)});
    log.source_account = source_account(Json{{"creator_user_id", "log-user"}});
    const Snapshot history = history_snapshot({history_message("assistant", "t1", "i2", "new", 30),
                                               history_message("user", "t1", "h3", "between", 20)});
    const Snapshot merged = merge_history(history, &log);
    std::vector<std::string> order;
    for (const auto& one : merged.messages) {
        order.push_back(one.text);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"first", "between", "new"}));  // equal ordinals: history wins
    EXPECT_EQ(merged.source_account->at("creator_user_id"), "log-user");
}

// No log message has an ordinal, so time text orders the list: a message with no time comes first,
// one without timestamp_utc is ordered by its source_timestamp, and the added history message
// falls between the two log times.
TEST(MergeHistory, WithoutOrdinalsTheTimeTextOrders) {
    Message late = message("user", "t1", "i1", "late", nullptr);
    late.timestamp_utc = "2025-01-02T00:00:00+00:00";
    Message early = message("user", "t1", "i2", "early", nullptr);
    early.timestamp_utc = nullptr;
    early.source_timestamp = "2025-01-01T00:00:00Z";
    Message none = message("user", "t1", "i3", "no time", nullptr);
    const Snapshot log = log_snapshot({late, early, none});
    Message added = history_message("user", "t2", "h1", "middle", 4);
    added.timestamp_utc = "2025-01-01T12:00:00.000+00:00";
    const Snapshot merged = merge_history(history_snapshot({added}), &log);
    std::vector<std::string> order;
    for (const auto& one : merged.messages) {
        order.push_back(one.text);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"no time", "early", "middle", "late"}));
}

}  // namespace
}  // namespace tarnwick
