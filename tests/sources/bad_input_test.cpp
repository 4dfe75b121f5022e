/*
 * Checks how parse_session copes with damaged session logs: empty and random binary files, lines
 * that are not JSON objects, records whose members have the wrong type, a missing file and a line
 * of over a hundred megabytes. Each test writes its bytes through the fixture to the same
 * rollout.jsonl in a temporary folder and parses it against the same project. Lines that cannot be
 * read become numbered warnings in the diagnostic, and the rest of the file is still collected. A
 * record whose members have the wrong type instead throws a Failure that names the file and the
 * line. The diagnostic also tells whether the file ends mid-line and gives a SHA-256 of its
 * complete lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "../core/temporary_folder.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "session_log.hpp"
#include "sources/parser.hpp"
#include "sources/session_pass.hpp"

namespace tarnwick {
namespace {

using namespace test_log;

class BadInputTest : public ::testing::Test {
protected:
    // The project passed to every parse_session call here, with one Windows-style root.
    const Json project = {{"id", "p-1"}, {"name", "App"}, {"roots", {"C:\\Work\\App"}}};

    // Every call writes and reads this one path, so each parse_bytes overwrites the bytes of the
    // previous one; the loop over cases in UnexpectedMemberTypesFailOnlyThatFile relies on this.
    std::filesystem::path path() const { return folder.path() / "rollout.jsonl"; }

    SessionResult parse_bytes(const std::string& bytes) {
        write_bytes(path(), bytes);
        return parse_session(path(), project);
    }

    // The failure of a file that must fail on its own.
    Failure failure_of(const std::string& bytes) {
        try {
            parse_bytes(bytes);
        } catch (const Failure& failure) {
            return failure;
        }
        // ADD_FAILURE does not stop the test, so an empty Failure is returned; the caller's checks
        // on kind and message then fail as well.
        ADD_FAILURE() << "the file did not fail";
        return Failure("", "");
    }

    static std::string sha256_of_file(const std::filesystem::path& file) {
        Sha256 hash;
        const File stream = open_file(file, "rb");
        // Reads the file in 1 MiB chunks, so a file of over a hundred megabytes is hashed without
        // being held in memory; fread returns 0 at end of file, which ends the loop.
        std::vector<char> buffer(1 << 20);
        while (const std::size_t count = std::fread(buffer.data(), 1, buffer.size(), stream.get())) {
            hash.update(std::string_view(buffer.data(), count));
        }
        return hash.hex();
    }

    TemporaryFolder folder;
};

// An empty file gives no snapshot, no warnings and no incomplete tail, only the
// missing_session_metadata status.
TEST_F(BadInputTest, AnEmptyFileHasNoSessionMetadata) {
    const SessionResult result = parse_bytes("");
    EXPECT_FALSE(result.snapshot);
    EXPECT_TRUE(same_json(result.diagnostic, Json({{"file", path_text(path())},
                                                   {"warnings", Json::array()},
                                                   {"incomplete_tail", false},
                                                   {"status", "missing_session_metadata"}})));
}

TEST_F(BadInputTest, BadLinesAreWarningsAndTheRestIsRead) {
    const std::string deep(100000, '[');
    const std::string bytes = lines({header()}) + "{not json\n" + "\n" +
                              "{\"type\": \"event_msg\", \"payload\": {\"x\": \"\xff\xfe\"}}\n" + "[1, 2]\n" +
                              deep + "\n" + "{\"a\": " + std::string(600, '[') + std::string(600, ']') +
                              "}\n" + std::string("\x00\x01\x02\n", 4) +
                              lines({event("user", "still collected")});
    const SessionResult result = parse_bytes(bytes);
    ASSERT_TRUE(result.snapshot);
    EXPECT_EQ(result.snapshot->messages.size(), 1u);
    EXPECT_EQ(result.snapshot->messages[0].text, "still collected");
    Json expected = Json::array();
    for (int line = 2; line <= 8; ++line) {
        expected.push_back({{"line", line}, {"reason", "invalid_json"}});
    }
    EXPECT_TRUE(same_json(result.diagnostic["warnings"], expected));
    // The file ends with a newline, so every line is complete and the prefix hash equals the hash
    // of all its bytes.
    EXPECT_EQ(result.diagnostic["complete_prefix_sha256"], sha256_hex(bytes));
}

TEST_F(BadInputTest, ABinaryFileEndsWithoutSessionAndWithBoundedWarnings) {
    // The fixed seed 7 makes the 4 MiB of random bytes the same on every run, so the warning
    // counts can be reproduced.
    std::mt19937 random(7);
    std::string bytes(4 * 1024 * 1024, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(random() & 0xFF);
    }
    const SessionResult result = parse_bytes(bytes);
    EXPECT_FALSE(result.snapshot);
    EXPECT_EQ(result.diagnostic["status"], "missing_session_metadata");
    // The tail is incomplete exactly when the last random byte is not a newline.
    EXPECT_EQ(result.diagnostic["incomplete_tail"], bytes.back() != '\n');
    const Json& warnings = result.diagnostic["warnings"];
    // Warnings stop at max_invalid_line_warnings entries plus one summary. The summary counts
    // every newline-terminated line beyond the cap, and the unfinished tail is not counted. For
    // example, with a cap of 100 and 16000 newlines, the count would be 15900.
    ASSERT_EQ(warnings.size(), max_invalid_line_warnings + 1);
    const auto lines_in_file = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    EXPECT_TRUE(same_json(warnings.back(), Json({{"reason", "invalid_lines_omitted"},
                                                 {"count", lines_in_file - max_invalid_line_warnings}})));
}

TEST_F(BadInputTest, UnexpectedMemberTypesFailOnlyThatFile) {
    struct Case {
        Json record;
        const char* message;
    };
    const Case cases[] = {
        {with(event("user", "q"), {{"images", "not a list"}}), "line 2: images is not a list"},
        {record("event_msg", {{"type", "item_completed"}, {"item", Json::array({1})}}),
         "line 2: item is not an object"},
        {with(event("user", "q"), {{"turn_id", 5}}), "line 2: turn_id is not text"},
        {record("turn_context", {{"turn_id", Json::object()}}), "line 2: turn_id is not text"},
        {with(event("assistant", "a"), {{"phase", 1}}), "line 2: phase is not text"},
        {item("user", "q", {{"id", 7}}), "line 2: id is not text"},
        {item("user", "q", Json::object(), {{"completed_at_ms", "soon"}}),
         "line 2: completed_at_ms is not an integer"},
    };
    for (const auto& [bad, message] : cases) {
        const Failure failure = failure_of(lines({header(), bad, event("user", "fine")}));
        EXPECT_EQ(failure.kind(), "UnexpectedContent");
        // The message is the file's path, a space, then the line and the member; the valid event
        // after the bad record does not save the file.
        EXPECT_EQ(std::string(failure.what()), path_text(path()) + " " + message);
    }
    // A wrong-typed id in the header also fails the file; only a substring of the message is
    // checked.
    const Failure metadata = failure_of(lines({header({{"id", 5}}), event("user", "q")}));
    EXPECT_NE(std::string(metadata.what()).find("session metadata id is not text"), std::string::npos);

    // The same file with the offending record repaired is read, so the failure is not sticky.
    EXPECT_TRUE(parse_bytes(lines({header(), event("user", "q", {{"images", Json::array()}})})).snapshot);
}

TEST_F(BadInputTest, AMissingFileFails) {
    try {
        parse_session(folder.path() / "gone.jsonl", project);
        FAIL() << "a missing file was read";
    } catch (const Failure& failure) {
        // A missing path throws FileNotFoundError, whereas an empty file returns a result without
        // a snapshot.
        EXPECT_EQ(failure.kind(), "FileNotFoundError");
    }
}

TEST_F(BadInputTest, AHundredMegabyteLineIsSkippedWithoutHoldingIt) {
    const std::size_t huge = 100 * 1024 * 1024;
    {
        // The file is written in 1 MiB blocks through a stream, so the test never builds the 100
        // MiB line in memory.
        std::ofstream out(path(), std::ios::binary);
        out << lines({header(), event("user", "before")});
        out << "{\"type\": \"response_item\", \"payload\": {\"type\": \"function_call_output\", \"output\": "
               "\"";
        const std::string block(1 << 20, 'x');
        for (std::size_t written = 0; written < huge; written += block.size()) {
            out << block;
        }
        out << "\"}}\n";
        out << lines({event("user", "after")});
    }
    const SessionResult result = parse_session(path(), project);
    ASSERT_TRUE(result.snapshot);
    ASSERT_EQ(result.snapshot->messages.size(), 2u);
    EXPECT_EQ(result.snapshot->messages[1].text, "after");
    const Json& warnings = result.diagnostic["warnings"];
    // The long line is the only warning. It is reported as line_too_long with its size, which
    // exceeds huge because the record's JSON framing is counted too.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["line"], 3);
    EXPECT_EQ(warnings[0]["reason"], "line_too_long");
    EXPECT_GT(warnings[0]["bytes"].get<std::uint64_t>(), huge);
    // The file ends with a newline, so the hash of its complete lines covers the whole file, as
    // the streaming helper computes it.
    EXPECT_EQ(result.diagnostic["complete_prefix_sha256"], sha256_of_file(path()));

    // The same line as the unfinished end of the file is neither hashed nor reported.
    const std::string prefix = lines({header(), event("user", "before")});
    {
        // No closing quote or newline follows the run of y characters.
        std::ofstream out(path(), std::ios::binary);
        out << prefix;
        const std::string block(1 << 20, 'y');
        for (std::size_t written = 0; written < huge; written += block.size()) {
            out << block;
        }
    }
    const SessionResult unfinished = parse_session(path(), project);
    EXPECT_EQ(unfinished.diagnostic["incomplete_tail"], true);
    EXPECT_EQ(unfinished.diagnostic["warnings"], Json::array());
    // Only the two complete lines are hashed: the header and the "before" event.
    EXPECT_EQ(unfinished.diagnostic["complete_prefix_sha256"], sha256_hex(prefix));
}

}  // namespace
}  // namespace tarnwick
