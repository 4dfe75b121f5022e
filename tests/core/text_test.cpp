/*
 * Tests for text and time helpers, each run as a table of input and expected output checked in a
 * loop. The tables pin the edge behaviour: which content parts count as visible text, which
 * wrapped blocks count as inserted context, which timestamps are accepted and how they become UTC,
 * that milliseconds are truncated, and how full case folding treats expansions and invalid bytes.
 */
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "core/timestamps.hpp"

namespace tarnwick {
namespace {

// The content array mixes kept parts, skipped parts and attachments. Kept parts are joined with
// "\n", so "a" and "b" give "a\nb". The type match ignores case, since "OUTPUT_TEXT" counts.
// Skipped are the tool_use part, the bare string "x" and the part whose text is a number. Image
// and file parts become attachment records marked not_collected, with their payload dropped.
TEST(TextContent, TakesVisibleTextAndListsAttachments) {
    const Json content = Json::parse(R"([
        {"type": "input_text", "text": "a"},
        {"type": "input_image", "image_url": "data:..."},
        {"type": "tool_use", "text": "hidden"},
        "x",
        {"type": "OUTPUT_TEXT", "text": "b"},
        {"type": "text", "text": 5},
        {"type": "file"}
    ])");
    const auto [text, attachments] = text_content(content);
    EXPECT_EQ(text, "a\nb");
    EXPECT_EQ(attachments, Json::parse(R"([{"type": "input_image", "status": "not_collected"},
                                           {"type": "file", "status": "not_collected"}])"));

    // A bare string is taken as the whole text, while null, a number or an object give empty text
    // and no attachments.
    EXPECT_EQ(text_content(Json("plain")).first, "plain");
    for (const Json& odd : {Json(nullptr), Json(3), Json::object()}) {
        const auto [empty, none] = text_content(odd);
        EXPECT_EQ(empty, "");
        EXPECT_TRUE(none.empty());
    }
}

// A match needs the whole text, apart from surrounding whitespace (including the ideographic space
// U+3000), to be one recognised block. Trailing or leading prose, a lone opening tag, mismatched
// tags and the heading without its "for <path>" part are all rejected.
TEST(InjectedContext, RecognisesInsertedContextOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"\n\n<environment_context>\n  <cwd>/x</cwd>\n</environment_context>\n\n", true},
        {"<environment_context>x</environment_context> and more", false},
        {"\u3000# AGENTS.md instructions for /repo\n...", true},
        {"# AGENTS.md instructions", false},
        {"<permissions instructions>a\nb</permissions instructions>", true},
        {"<turn_aborted></turn_aborted>", true},
        {"<system_reminder>", false},
        {"<collaboration_mode>x</system_reminder>", false},
        {"please read <environment_context></environment_context>", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(injected_context(text), expected) << text;
    }
}

// Results are UTC with six fraction digits. The basic form "030405,5-0130" adds 1:30 to give
// 04:34:05.500000. Seven fraction digits are cut to six, not rounded. Week date 2025-W01-3 is
// Wednesday 2025-01-01. An offset with seconds shifts by 30 s across the leap day. Input without
// an offset, with day 30 of February, hour 24, a result before year 1, or that is not a string
// gives null.
TEST(NormalizeTimestamp, AcceptsIso8601WithOffsetOnly) {
    const std::pair<Json, Json> cases[] = {
        {"2025-01-02T03:04:05.123Z", "2025-01-02T03:04:05.123000+00:00"},
        {"2025-01-02T11:04:05+08:00", "2025-01-02T03:04:05+00:00"},
        {"20250102T030405,5-0130", "2025-01-02T04:34:05.500000+00:00"},
        {"2025-01-02 03:04:05.1234567+00:00", "2025-01-02T03:04:05.123456+00:00"},
        {"2025-01-01T00:30+01:00", "2024-12-31T23:30:00+00:00"},
        {"2025-W01-3T00:00Z", "2025-01-01T00:00:00+00:00"},
        {"2020-02-29T00:00:00+00:00:30", "2020-02-28T23:59:30+00:00"},
        {"2025-01-02T03:04:05", nullptr},
        {"2025-01-02", nullptr},
        {"2025-02-30T00:00Z", nullptr},
        {"2025-01-02T24:00Z", nullptr},
        {"0001-01-01T00:00+01:00", nullptr},
        {"", nullptr},
        {12, nullptr},
        {nullptr, nullptr},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(normalize_timestamp(input), expected) << input.dump();
    }
}

// 250999 µs must print as .250, not .251. now() can only be checked by length, which matches the
// fixed-width format.
TEST(Now, HasMillisecondsCutNotRounded) {
    using namespace std::chrono;
    const sys_time<microseconds> time = sys_days{2025y / 3 / 1} + 8h + 15min + 30s + 250999us;
    EXPECT_EQ(format_millis_utc(time_point_cast<system_clock::duration>(time)),
              "2025-03-01T08:15:30.250+00:00");
    EXPECT_EQ(now().size(), std::string("2025-03-01T08:15:30.250+00:00").size());
}

// Final-position Σ folds to σ, not ς. İ expands to i plus a combining dot. The invalid bytes 0xFF
// and the overlong C0 80 pass through unchanged while the ASCII B after them still folds.
TEST(Casefold, FoldsFullyIncludingExpansionsAndLeavesBadBytes) {
    const std::pair<std::string, std::string> cases[] = {
        {"Straße", "strasse"},
        {"ΣΑΣ", "σασ"},
        {"ＡＢｃ", "ａｂｃ"},  // full-width letters
        {"İ", "i\xCC\x87"},
        {"ﬃ", "ffi"},
        {"Ǆ", "ǆ"},
        {"ᾈ", "ἀι"},
        {"𐐀", "𐐨"},
        {"Ā ā Ĳ", "ā ā ĳ"},
        {"项目 Alpha", "项目 alpha"},
        {"a\xFF\xC0\x80" "B", "a\xFF\xC0\x80" "b"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(casefold(input), expected) << input;
    }
}

}  // namespace
}  // namespace tarnwick
