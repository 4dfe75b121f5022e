/*
 * Drives parse_session end to end over small session logs written to a temporary folder, then
 * checks the snapshot and diagnostic it returns. Each test builds records with the test_log
 * helpers. The fixture's parse writes them one JSON line each and parses them against a fixed
 * project whose single root is c:/work/app. The tests cover three things: how the three record
 * families showing one chat message are joined into one, which records are left out and counted,
 * and how the title and account are chosen. They also cover refusals made at the header check and
 * after the whole pass.
 */
#include <gtest/gtest.h>

#include "../core/temporary_folder.hpp"
#include "core/crypto.hpp"
#include "core/digest.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "session_log.hpp"
#include "sources/parser.hpp"

namespace tarnwick {
namespace {

using namespace test_log;

// Each test gets a fresh temporary folder, and every parse rewrites the same rollout-s-1.jsonl in
// it, so a second parse in one test sees only its own records.
class ParserTest : public ::testing::Test {
protected:
    // The project the log must belong to; its lower-case, forward-slash root still matches the
    // header's C:\Work\App, as the matched_cwd in the first test shows, so the match ignores case
    // and separator style.
    const Json project = {
        {"id", "p-1"}, {"name", "App"}, {"roots", {"c:/work/app"}}, {"include_subdirs", true}};

    std::filesystem::path log_path() const { return folder.path() / "rollout-s-1.jsonl"; }

    // Writes the records and then parses them; unless given, the resolver is empty and the index
    // metadata and override are null. The snapshot is empty whenever the session is refused.
    SessionResult parse(const std::vector<Json>& records, const Resolver& resolver = {},
                        const Json& index_meta = Json(), const Json& override = Json()) {
        write_log(log_path(), records);
        return parse_session(log_path(), project, resolver, index_meta, override);
    }

    // The messages of a log that must be collected.
    Json messages(const std::vector<Json>& records, const Json& index_meta = Json()) {
        const SessionResult result = parse(records, {}, index_meta);
        EXPECT_EQ(result.diagnostic["status"], "collected") << to_line(result.diagnostic);
        // EXPECT_EQ above is non-fatal, so a refused parse fails the test but still returns an
        // empty array, letting later checks report sizes instead of dereferencing an empty
        // snapshot.
        return result.snapshot ? result.snapshot->to_json()["messages"] : Json::array();
    }

    // Flattens messages to role:text strings so order and wording can be compared in one
    // EXPECT_EQ.
    static std::vector<std::string> texts(const Json& messages) {
        std::vector<std::string> out;
        for (const auto& message : messages) {
            out.push_back(message["role"].get<std::string>() + ":" + message["text"].get<std::string>());
        }
        return out;
    }

    // Lists a message's representations as family@line in the order the snapshot stores them,
    // which puts the chosen family first rather than the earliest line.
    static std::vector<std::string> families(const Json& message) {
        std::vector<std::string> out;
        for (const auto& representation : message["representations"]) {
            out.push_back(representation["family"].get<std::string>() + "@" +
                          std::to_string(representation["line"].get<int>()));
        }
        return out;
    }

    TemporaryFolder folder;
};

using Strings = std::vector<std::string>;

// Lines are numbered from one: header 1, turn_context 2, user event 3, user item 4, assistant
// event 5. The user message takes its family and source_line from the item (4) but its order_line
// from the earliest copy (3). The assistant reply has no id, so its key falls back to line-5.
TEST_F(ParserTest, BuildsTheSnapshotOfTheVisibleMainChat) {
    const SessionResult result = parse({header(), turn_context("t1"), event("user", "Fix the build"),
                                        item("user", "Fix the build", {{"id", "u-1"}}),
                                        event("assistant", "Done.", {{"phase", "final_answer"}})});
    ASSERT_TRUE(result.snapshot);
    const Json snapshot = result.snapshot->to_json();
    EXPECT_EQ(snapshot["schema"], "tarnwick-chat/v1");
    EXPECT_EQ(snapshot["parser_version"], "0.6.0");
    EXPECT_EQ(snapshot["source_app"], "codex");
    EXPECT_EQ(snapshot["source_version"], "0.9.1");
    EXPECT_EQ(snapshot["session_id"], "s-1");
    EXPECT_EQ(snapshot["source_header_session_id"], nullptr);
    EXPECT_EQ(snapshot["title"], "Fix the build");
    EXPECT_TRUE(same_json(snapshot["project"], project));
    EXPECT_TRUE(same_json(snapshot["project_evidence"],
                          Json({{"basis", "selected_project_roots"}, {"matched_cwd", "C:\\Work\\App"}})));
    EXPECT_EQ(snapshot["session_created_at"], "2025-01-02T03:00:00Z");
    EXPECT_EQ(snapshot["cwd"], "C:\\Work\\App");
    EXPECT_TRUE(
        same_json(snapshot["coverage"], Json::parse(R"({"scope": "main_chat_text", "subagents": "excluded",
        "tools": "excluded", "attachments": "metadata_only", "complete_history_guaranteed": false,
        "incomplete_tail": false})")));
    // main_chat_sha256 is the digest of the emitted messages array itself, so it changes whenever
    // any member of any message changes.
    EXPECT_TRUE(same_json(snapshot["source_records"],
                          Json::array({{{"kind", "jsonl"},
                                        {"path", path_text(log_path())},
                                        {"main_chat_sha256", digest(snapshot["messages"])}}})));
    EXPECT_EQ(snapshot["warnings"], Json::array());
    EXPECT_EQ(snapshot["source_account"]["account_key"], nullptr);
    // Members that only other readers set are absent, not null.
    for (const char* absent :
         {"source_updated_at", "current_node", "source_project_id", "collection_identity"}) {
        EXPECT_FALSE(snapshot.contains(absent)) << absent;
    }

    const Json& user = snapshot["messages"][0];
    EXPECT_TRUE(same_json(user, Json::parse(R"({
        "role": "user", "text": "Fix the build", "attachments": [], "phase": null, "turn_id": "t1",
        "source_message_id": "u-1", "message_key": ")" +
                                            digest(Json::array({"t1", "u-1"})) + R"(",
        "sequence": 1, "source_timestamp": "2025-01-02T03:04:05.000Z",
        "timestamp_utc": "2025-01-02T03:04:05+00:00", "time_basis": "codex_event_timestamp_not_keystroke_time",
        "family": "ui_item",
        "representations": [{"family": "ui_item", "line": 4, "timestamp": "2025-01-02T03:04:05.000Z"},
                            {"family": "chat_event", "line": 3, "timestamp": "2025-01-02T03:04:05.000Z"}],
        "source_line": 4, "order_line": 3, "source_ordinal": null, "started_at_ms": null,
        "completed_at_ms": null})")));
    EXPECT_EQ(snapshot["messages"][1]["phase"], "final_answer");
    EXPECT_EQ(snapshot["messages"][1]["message_key"], "line-5");
    EXPECT_EQ(snapshot["messages"][1]["sequence"], 2);

    // Rebuilds the exact bytes parse wrote, so the diagnostic's prefix hash can be checked over
    // all five newline-terminated lines.
    const std::string bytes = lines({header(), turn_context("t1"), event("user", "Fix the build"),
                                     item("user", "Fix the build", {{"id", "u-1"}}),
                                     event("assistant", "Done.", {{"phase", "final_answer"}})});
    EXPECT_TRUE(same_json(result.diagnostic, Json({{"file", path_text(log_path())},
                                                   {"warnings", Json::array()},
                                                   {"incomplete_tail", false},
                                                   {"status", "collected"},
                                                   {"complete_prefix_sha256", sha256_hex(bytes)},
                                                   {"ignored_event_counts", Json::object()}})));
}

// Lines are response 4, event 5, item 6. All three copies become one reply whose family is
// ui_item, with representations listed ui_item, chat_event, response_item, while order_line keeps
// the earliest line, 4. The item's payload-level started_at_ms and completed_at_ms carry through
// to the message.
TEST_F(ParserTest, JoinsOneAssistantMessageShownByThreeFamilies) {
    const Json shown = messages({header(), turn_context("t1"), event("user", "Hi"),
                                 response("assistant", "Hello!", {{"phase", "final_answer"}}),
                                 event("assistant", "Hello!", {{"phase", "final_answer"}}),
                                 item("assistant", "Hello!", {{"phase", "final_answer"}, {"id", "a-1"}},
                                      {{"started_at_ms", 1000}, {"completed_at_ms", 2000}})});
    ASSERT_EQ(shown.size(), 2u);
    const Json& reply = shown[1];
    EXPECT_EQ(reply["family"], "ui_item");
    EXPECT_EQ(families(reply), (Strings{"ui_item@6", "chat_event@5", "response_item@4"}));
    EXPECT_EQ(reply["order_line"], 4);
    EXPECT_EQ(reply["source_line"], 6);
    EXPECT_EQ(reply["source_message_id"], "a-1");
    EXPECT_EQ(reply["started_at_ms"], 1000);
    EXPECT_EQ(reply["completed_at_ms"], 2000);
}

TEST_F(ParserTest, DropsTheModelCopyOfAUserMessageThatAnItemOrEventShows) {
    // The model-facing copy of a user message is dropped in a turn with a user item or event, whatever
    // its text, so a user message shown by all three families keeps two representations.
    const Json shown = messages({header(), turn_context("t1"), response("user", "Hi there"),
                                 response("user", "some other framing"), event("user", "Hi there"),
                                 item("user", "Hi there")});
    EXPECT_EQ(texts(shown), (Strings{"user:Hi there"}));
    EXPECT_EQ(shown[0]["family"], "ui_item");
    EXPECT_EQ(families(shown[0]), (Strings{"ui_item@6", "chat_event@5"}));
    EXPECT_EQ(shown[0]["order_line"], 5);
}

// Turn t1 has only the model-facing copy, so it survives as a response_item message; the user
// event in t2 does not reach back across the turn boundary to drop it.
TEST_F(ParserTest, KeepsAUserResponseItemInATurnWithoutItemOrEvent) {
    const Json shown = messages({header(), turn_context("t1"), response("user", "Only here"),
                                 turn_context("t2"), event("user", "Elsewhere")});
    EXPECT_EQ(texts(shown), (Strings{"user:Only here", "user:Elsewhere"}));
    EXPECT_EQ(shown[0]["family"], "response_item");
    EXPECT_EQ(shown[0]["turn_id"], "t1");
}

TEST_F(ParserTest, KeepsIdenticalTextsThatAreSeparateMessages) {
    // Two sends of one text in one turn, each shown as event and item: two messages, each with its pair.
    const Json shown = messages({header(), turn_context("t1"), event("user", "again"), item("user", "again"),
                                 event("user", "again"), item("user", "again")});
    // Each event pairs with the item right after it rather than with every equal text, so the
    // sequence numbers 1 and 2 follow send order.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(families(shown[0]), (Strings{"ui_item@4", "chat_event@3"}));
    EXPECT_EQ(families(shown[1]), (Strings{"ui_item@6", "chat_event@5"}));
    EXPECT_EQ(shown[0]["sequence"], 1);
    EXPECT_EQ(shown[1]["sequence"], 2);
}

TEST_F(ParserTest, JoinsByMessageIdWhenAnIdRepeats) {
    // One id shown with different texts stays one message; the highest family's text is chosen.
    const Json shown = messages({header(), turn_context("t1"), event("user", "q"),
                                 response("assistant", "draft text", {{"id", "m-7"}}),
                                 item("assistant", "final text", {{"id", "m-7"}}),
                                 item("assistant", "final text", {{"id", "m-7"}})});
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1]["text"], "final text");
    EXPECT_EQ(families(shown[1]), (Strings{"ui_item@5", "response_item@4"}));
    EXPECT_EQ(shown[1]["message_key"], digest(Json::array({"t1", "m-7"})));
}

// Without any turn_context, messages are grouped into segments of neighbouring records. Each case
// lists the role:text sequence it must yield, and every message must have a null turn and a
// line-based key.
TEST_F(ParserTest, SegmentsMessagesWithoutTurnsImplicitly) {
    struct Case {
        const char* name;
        std::vector<Json> records;
        Strings expected;
    };
    const Case cases[] = {
        {"item then event of one text: one segment",
         {header(), item("user", "same"), event("user", "same")},
         {"user:same"}},
        {"the same text twice as events: two segments",
         {header(), event("user", "same"), event("user", "same")},
         {"user:same", "user:same"}},
        {"an answer between two sends ends the segment",
         {header(), item("user", "same"), event("assistant", "ok"), event("user", "same")},
         {"user:same", "assistant:ok", "user:same"}},
        {"a different text opens a new segment",
         {header(), event("user", "one"), event("user", "two"), item("user", "one")},
         {"user:one", "user:two", "user:one"}},
        {"a model copy seen again opens a segment of its own, which it alone shows",
         {header(), event("user", "hi"), response("user", "hi"), response("user", "hi")},
         {"user:hi", "user:hi"}},
        {"the model copy of a segment's message is dropped",
         {header(), response("user", "typed"), event("user", "typed")},
         {"user:typed"}},
    };
    // Every case goes through messages, so a refused parse fails the case as well as the
    // comparison, with the case name attached.
    for (const auto& [name, records, expected] : cases) {
        const Json shown = messages(records);
        EXPECT_EQ(texts(shown), expected) << name;
        for (const auto& message : shown) {
            EXPECT_EQ(message["turn_id"], nullptr) << name;
            EXPECT_TRUE(message["message_key"].get<std::string>().starts_with("line-")) << name;
        }
    }
}

TEST_F(ParserTest, JoinsOnlyRepresentationsWithCompatiblePhases) {
    const Json shown =
        messages({header(), turn_context("t1"), event("user", "q"),
                  item("assistant", "Same words", {{"phase", "final_answer"}}),
                  response("assistant", "Same words", {{"phase", "commentary"}}),
                  item("assistant", "Other", {{"phase", "FinalAnswer"}}), response("assistant", "Other"),
                  event("assistant", "Late", {{"phase", "Commentary"}}), item("assistant", "Late")});
    EXPECT_EQ(texts(shown), (Strings{"user:q", "assistant:Same words", "assistant:Same words",
                                     "assistant:Other", "assistant:Late"}));
    EXPECT_EQ(shown[1]["phase"], "final_answer");
    EXPECT_EQ(shown[2]["phase"], "commentary");
    EXPECT_EQ(shown[2]["family"], "response_item");
    // "FinalAnswer" is normalised and joins the phase-less response copy.
    EXPECT_EQ(shown[3]["phase"], "final_answer");
    EXPECT_EQ(families(shown[3]), (Strings{"ui_item@6", "response_item@7"}));
    // A message without phase takes the first phase among its representations.
    EXPECT_EQ(shown[4]["phase"], "commentary");
    EXPECT_EQ(shown[4]["family"], "ui_item");
}

// A user message's phase stays null even when its copies carry phases, here FinalAnswer and
// commentary, that would otherwise also disagree.
TEST_F(ParserTest, NeverGivesAUserMessageAPhase) {
    const Json shown = messages({header(), turn_context("t1"), event("user", "q", {{"phase", "FinalAnswer"}}),
                                 item("user", "q", {{"phase", "commentary"}})});
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["phase"], nullptr);
}

// Every record except the assistant message addressed to all and the last user event is left out.
// The diagnostic tallies them by reason or by type/subtype key, and the record with neither a type
// nor a payload type is counted under /. The task_started event carries turn t2, which the final
// user message takes as its turn.
TEST_F(ParserTest, LeavesOutWhatIsNotVisibleMainChatAndCountsIt) {
    const Json environment = "\n<environment_context>\n  <cwd>C:\\Work\\App</cwd>\n</environment_context>\n";
    const SessionResult result = parse({
        header(),
        turn_context("t1"),
        response("user", environment.get<std::string>()),
        response("user", "# AGENTS.md instructions for C:\\Work\\App\n\nBe brief."),
        response("assistant", "to everyone", {{"recipient", "all"}}),
        response("assistant", "to the browser", {{"recipient", "browser"}}),
        response("assistant", "thinking", {{"channel", "analysis"}}),
        response("user", "summary of the user", {{"phase", "summary"}}),
        with(response("assistant", "x"),
             {{"content", Json::array({{{"type", "function_call_output"}, {"output", "ls"}}})}}),
        response("developer", "system rules"),
        record("response_item", {{"type", "function_call"}, {"name", "shell"}}),
        record("response_item", {{"type", "reasoning"}}),
        record("event_msg", {{"type", "task_started"}, {"turn_id", "t2"}}),
        record("event_msg", {{"type", "token_count"}}),
        record("event_msg", {{"type", "item_completed"}, {"item", {{"type", "reasoning"}}}}),
        {{"type", "event_msg"}, {"payload", "not an object"}},
        {{"payload", Json::object()}},
        event("user", ""),
        event("user", "typed by the person"),
    });
    ASSERT_TRUE(result.snapshot);
    EXPECT_EQ(texts(result.snapshot->to_json()["messages"]),
              (Strings{"assistant:to everyone", "user:typed by the person"}));
    EXPECT_EQ(result.snapshot->messages[1].turn_id, "t2");
    EXPECT_TRUE(same_json(result.diagnostic["ignored_event_counts"], Json::parse(R"({
        "injected_context": 2, "directed_message": 1, "non_visible_assistant": 2, "tool_message": 1,
        "response_item/message": 1, "response_item/function_call": 1, "response_item/reasoning": 1,
        "event_msg/task_started": 1, "event_msg/token_count": 1, "event_msg/item_completed": 1,
        "non_object_payload": 1, "/": 1})")));
}

TEST_F(ParserTest, RecordsAttachmentsAsMetadataOnly) {
    const Json shown =
        messages({header(), turn_context("t1"),
                  event("user", "", {{"images", Json::array({"data:image/png;base64,AAAA"})}}),
                  with(response("user", "look"),
                       {{"content", Json::array({{{"type", "input_text"}, {"text", "look"}},
                                                 {{"type", "input_image"}, {"image_url", "x"}}})}}),
                  turn_context("t2"),
                  with(response("user", "look"),
                       {{"content", Json::array({{{"type", "input_text"}, {"text", "look"}},
                                                 {{"type", "input_image"}, {"image_url", "x"}}})}})});
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0]["text"], "");
    EXPECT_TRUE(
        same_json(shown[0]["attachments"], Json::parse(R"([{"type": "image", "status": "not_collected"}])")));
    EXPECT_TRUE(same_json(shown[1]["attachments"],
                          Json::parse(R"([{"type": "input_image", "status": "not_collected"}])")));
}

TEST_F(ParserTest, WarnsAboutTimesWithoutOffsetAndCompactions) {
    const SessionResult result =
        parse({header(), turn_context("t1"), event("user", "q"), record("compacted", {{"message", ""}}),
               record("event_msg", {{"type", "agent_message"}, {"message", "a"}}, "2025-01-02T03:04:05")});
    ASSERT_TRUE(result.snapshot);
    const Json expected = Json::parse(R"([{"line": 4, "reason": "context_compacted"},
                                          {"line": 5, "reason": "missing_or_ambiguous_timestamp"}])");
    EXPECT_TRUE(same_json(*result.snapshot->warnings, expected));
    EXPECT_TRUE(same_json(result.diagnostic["warnings"], expected));
    EXPECT_EQ(result.snapshot->messages[1].timestamp_utc, nullptr);
    EXPECT_TRUE(same_json(result.diagnostic["ignored_event_counts"], Json({{"compacted/", 1}})));
}

TEST_F(ParserTest, StopsBeforeAnUnfinishedLastLine) {
    const std::string complete = lines({header(), turn_context("t1"), event("user", "kept")});
    write_bytes(log_path(), complete + to_line(event("user", "still being written")));
    const SessionResult result = parse_session(log_path(), project);
    ASSERT_TRUE(result.snapshot);
    EXPECT_EQ(texts(result.snapshot->to_json()["messages"]), (Strings{"user:kept"}));
    EXPECT_EQ(result.diagnostic["incomplete_tail"], true);
    EXPECT_EQ(result.snapshot->coverage.incomplete_tail, true);
    EXPECT_EQ(result.diagnostic["complete_prefix_sha256"], sha256_hex(complete));
}

// With an empty id, the session id becomes the SHA-256 of the complete bytes, and a missing
// timestamp and version leave those fields null. The second parse shows that session_id is read
// when id is absent.
TEST_F(ParserTest, UsesTheCompletePrefixHashWhenTheSessionHasNoId) {
    const std::vector<Json> records = {meta({{"cwd", "C:\\Work\\App"}, {"id", ""}}), event("user", "q")};
    const SessionResult result = parse(records);
    ASSERT_TRUE(result.snapshot);
    EXPECT_EQ(result.snapshot->session_id, sha256_hex(lines(records)));
    EXPECT_EQ(result.snapshot->session_created_at, nullptr);
    EXPECT_EQ(result.snapshot->source_version, nullptr);

    EXPECT_EQ(parse({meta({{"cwd", "C:\\Work\\App"}, {"session_id", "s-9"}}), event("user", "q")})
                  .snapshot->session_id,
              "s-9");
}

// An index title is used unless it is blank, not a string, or opens with a tag-like block such as
// environment_context, system_reminder or turn_aborted, even after leading spaces. Otherwise the
// first non-blank user text is taken, trimmed and cut at its first line break, U+2028 included.
// Titles are cut to 100 characters: 150 x's give 100, and two CJK characters plus 120 y's keep the
// two plus 98 y's, so counting is by character, not byte.
TEST_F(ParserTest, ChoosesTheTitle) {
    const std::string long_text(150, 'x');
    struct Case {
        Json index_meta;
        std::string first_user_text;
        std::string expected;
    };
    const Case cases[] = {
        {{{"title", "From the index"}}, "typed", "From the index"},
        {{{"title", "  <environment_context>x</environment_context> trailing"}}, "typed", "typed"},
        {{{"title", "<system_reminder>note"}}, "typed", "typed"},
        {{{"title", "<turn_aborted></turn_aborted>"}}, "typed", "typed"},
        {{{"title", " \n "}}, "typed", "typed"},
        {{{"title", 42}}, "typed", "typed"},
        {Json(), "  First line\nsecond line", "First line"},
        {Json(), "a\u2028b", "a"},
        {Json(), long_text, std::string(100, 'x')},
        {{{"title", "\u4e2d\u6587" + std::string(120, 'y')}}, "typed", "\u4e2d\u6587" + std::string(98, 'y')},
    };
    for (const auto& [index_meta, first_user_text, expected] : cases) {
        // The leading whitespace-only user event checks that blank text is skipped when picking
        // the first user text.
        const SessionResult result = parse({header(), turn_context("t1"), event("user", " "),
                                            event("user", first_user_text), event("user", "later")},
                                           {}, index_meta);
        ASSERT_TRUE(result.snapshot);
        EXPECT_EQ(result.snapshot->title, expected) << to_line(index_meta);
    }
    // With no user message at all, the title falls back to a fixed placeholder string.
    const SessionResult untitled = parse({header(), event("assistant", "only an answer")});
    EXPECT_EQ(untitled.snapshot->title, "未命名会话");
}

// When header and index agree on the user id, the index's account id is added and the key digests
// a fixed tag with both ids. When they disagree, the key stays null and a warning with no line
// member is raised.
TEST_F(ParserTest, TakesTheSourceAccountFromHeaderAndIndex) {
    const SessionResult agreeing = parse({header({{"creator_user_id", "user-1"}}), event("user", "q")}, {},
                                         {{"creator_user_id", "user-1"}, {"creator_account_id", "acct-1"}});
    const Json account = *agreeing.snapshot->source_account;
    EXPECT_EQ(account["creator_user_id"], "user-1");
    EXPECT_EQ(account["creator_account_id"], "acct-1");
    EXPECT_EQ(account["account_key"], digest(Json::array({"openai-source-account/v1", "user-1", "acct-1"})));
    EXPECT_EQ(*agreeing.snapshot->warnings, Json::array());

    const SessionResult conflicting = parse({header({{"creator_user_id", "user-1"}}), event("user", "q")}, {},
                                            {{"creator_user_id", "user-2"}});
    EXPECT_EQ((*conflicting.snapshot->source_account)["account_key"], nullptr);
    EXPECT_TRUE(same_json(conflicting.diagnostic["warnings"],
                          Json::array({{{"reason", "source_account_metadata_conflict"},
                                        {"note", "Conflicting creator identifiers were left unknown."}}})));
}

// Each case has a non-object line, then a header that refuses the file, then a record that would
// throw. The refusal carries only file and status. The final check confirms that same record does
// throw Failure once parsing continues past an accepted header.
TEST_F(ParserTest, RefusesAtTheHeaderWithoutReadingFurther) {
    // The line after the header would fail the file if it were read.
    const Json unreadable = record("event_msg", {{"type", "item_completed"}, {"item", "not an object"}});
    struct Case {
        Json header_record;
        const char* status;
    };
    // A thread_source containing subagent in any letter case excludes the session even when source
    // is a plain string.
    const Case cases[] = {
        {header({{"cwd", "D:\\Elsewhere"}}), "other_project"},
        {header({{"source", {{"subagent", {{"parent", "s-0"}}}}}}), "subagent_excluded"},
        {header({{"source", "cli"}, {"thread_source", "spawned-SubAgent"}}), "subagent_excluded"},
    };
    for (const auto& [header_record, status] : cases) {
        const SessionResult result = parse({Json("not a record"), header_record, unreadable});
        EXPECT_FALSE(result.snapshot);
        EXPECT_TRUE(
            same_json(result.diagnostic, Json({{"file", path_text(log_path())}, {"status", status}})));
    }
    EXPECT_THROW(parse({header(), unreadable}), Failure);
}

// header_check_lines filler records push the header past the early check window, so the subagent
// marker is acted on only after the full pass. The result still reports no snapshot, no warnings
// and a complete tail.
TEST_F(ParserTest, ExcludesSubAgentsNamedOnlyInLaterMetadata) {
    std::vector<Json> records(header_check_lines, record("event_msg", {{"type", "token_count"}}));
    records.push_back(header({{"source", nullptr}, {"thread_source", "SUBAGENT"}}));
    records.push_back(event("user", "q"));
    const SessionResult result = parse(records);
    EXPECT_FALSE(result.snapshot);
    EXPECT_EQ(result.diagnostic["status"], "subagent_excluded");
    EXPECT_EQ(result.diagnostic["warnings"], Json::array());
    EXPECT_EQ(result.diagnostic["incomplete_tail"], false);
}

// Past the header window, an outside cwd is still refused as other_project after the pass. Turn
// folders both inside and outside the root give mixed_project_review_required with no
// project_evidence. A log without a header, or with a late empty one, is missing_session_metadata.
// A log whose only message is directed elsewhere is no_visible_messages.
TEST_F(ParserTest, ChecksProjectMembershipAfterThePass) {
    std::vector<Json> filler(header_check_lines, record("event_msg", {{"type", "token_count"}}));
    std::vector<Json> outside = filler;
    outside.push_back(header({{"cwd", "D:\\Other"}}));
    outside.push_back(event("user", "q"));
    EXPECT_EQ(parse(outside).diagnostic["status"], "other_project");

    const SessionResult mixed = parse({header(), turn_context("t1", "C:\\Work\\App\\src"),
                                       turn_context("t2", "D:\\Other"), event("user", "q")});
    EXPECT_FALSE(mixed.snapshot);
    EXPECT_EQ(mixed.diagnostic["status"], "mixed_project_review_required");
    EXPECT_FALSE(mixed.diagnostic.contains("project_evidence"));

    EXPECT_EQ(parse({event("user", "q")}).diagnostic["status"], "missing_session_metadata");
    std::vector<Json> empty_header = filler;
    empty_header.push_back(meta(Json::object()));
    empty_header.push_back(event("user", "q"));
    EXPECT_EQ(parse(empty_header).diagnostic["status"], "missing_session_metadata");
    // At the header check an empty header has no working folder in the project.
    EXPECT_EQ(parse({meta(Json::object()), event("user", "q")}).diagnostic["status"], "other_project");
    EXPECT_EQ(parse({header(), response("assistant", "x", {{"recipient", "browser"}})}).diagnostic["status"],
              "no_visible_messages");
}

// The resolver records every call and answers with whatever status answer holds, so one lambda
// serves all three parses below.
TEST_F(ParserTest, AsksTheResolverWithTheMetadataAndWorkingFolders) {
    std::vector<std::pair<Json, std::vector<std::string>>> calls;
    std::string answer = "collected";
    const Resolver resolver = [&](const Json& metadata, const std::vector<std::string>& folders) {
        calls.emplace_back(metadata, folders);
        return std::pair<std::string, Json>(answer,
                                            {{"basis", "codex_native_project"}, {"native_id", "n-1"}});
    };
    const Json override = {{"id", "s-new"}, {"session_id", "s-new"}, {"source_header_session_id", "s-1"}};
    const std::vector<Json> records = {header(), turn_context("t1", "C:\\A"), turn_context("t2", "C:\\A"),
                                       turn_context("t3", "C:\\B"), event("user", "q")};

    const SessionResult collected = parse(records, resolver, Json(), override);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].first["id"], "s-new");
    EXPECT_TRUE(calls[0].second.empty());
    EXPECT_EQ(calls[1].first["source_header_session_id"], "s-1");
    EXPECT_EQ(calls[1].second, (Strings{"C:\\A", "C:\\B"}));
    ASSERT_TRUE(collected.snapshot);
    EXPECT_EQ(collected.snapshot->session_id, "s-new");
    EXPECT_EQ(collected.snapshot->source_header_session_id, "s-1");
    EXPECT_TRUE(same_json(*collected.snapshot->project_evidence,
                          Json({{"basis", "codex_native_project"}, {"native_id", "n-1"}})));

    // Eight non-object lines push the header out of the check window, so the conflict answer
    // applies only after the pass. The diagnostic then keeps the resolver's evidence and eight
    // warnings, matching the eight leading lines.
    answer = "cwd_conflict_review";
    const SessionResult refused_late = parse({Json(7), Json(7), Json(7), Json(7), Json(7), Json(7), Json(7),
                                              Json(7), header(), event("user", "q")},
                                             resolver);
    EXPECT_FALSE(refused_late.snapshot);
    EXPECT_EQ(refused_late.diagnostic["status"], "cwd_conflict_review");
    EXPECT_EQ(refused_late.diagnostic["project_evidence"]["native_id"], "n-1");
    EXPECT_EQ(refused_late.diagnostic["warnings"].size(), 8u);

    const SessionResult refused_early = parse(records, resolver);
    EXPECT_TRUE(same_json(refused_early.diagnostic,
                          Json({{"file", path_text(log_path())}, {"status", "other_project"}})));
}

}  // namespace
}  // namespace tarnwick
