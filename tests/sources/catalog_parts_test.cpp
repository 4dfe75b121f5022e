// Small parts of the catalog: the root index against in_project, and the header of a log.
#include <gtest/gtest.h>

#include "codex_home.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "sources/log_header.hpp"
#include "sources/numbered_files.hpp"
#include "sources/root_index.hpp"

namespace tarnwick {
namespace {

using test_log::same_json;

// Each root is tried alone in a fresh one-entry RootIndex, and holds must give the same answer as
// in_project for every folder. The lists mix bare and trailing slashes, drive letters in both
// cases, both slash styles, a backslash share, spaces, non-ASCII names, a relative folder and
// empty text, so any edge the two treat differently fails with the pair named.
TEST(RootIndex, AgreesWithInProjectForEveryPair) {
    const std::vector<std::string> roots = {
        "/",        "/a",     "/a/",   "/a/b", "/ab", "C:\\", "c:/Work", "C:\\Work\\App", "\\\\srv\\share",
        "/a/b/c/d", "/x y/z", "/项目", ""};
    const std::vector<std::string> folders = {"/",
                                              "/a",
                                              "/a/b",
                                              "/a/bc",
                                              "/ab/c",
                                              "/abc",
                                              "c:\\work",
                                              "C:\\work\\app\\src",
                                              "C:\\Workshop",
                                              "\\\\srv\\share\\x",
                                              "/x y/z/1",
                                              "/项目/子",
                                              "/b",
                                              "relative",
                                              ""};
    for (std::size_t r = 0; r < roots.size(); ++r) {
        RootIndex index;
        // The root goes in through normpath, as each folder does below, while in_project gets the
        // raw strings; r is passed only as add's second argument.
        index.add(normpath(roots[r]), r);
        for (const auto& folder : folders) {
            EXPECT_EQ(index.holds(normpath(folder)), in_project(Json(folder), {roots[r]}))
                << "root " << roots[r] << " folder " << folder;
        }
    }
}

// The expected order puts the highest number first and compares values of any length. The 30-digit
// number wins without overflowing, "10" and "0010" are equal and keep their input order, and names
// with no number after the prefix ("state_." and "state_old") go last, also in input order.
TEST(NumberedFiles, OrderByTheirNumbersOfAnyLength) {
    std::vector<std::filesystem::path> names = {
        "state_9.sqlite",   "state_.sqlite",     "state_10.sqlite",
        "state_old.sqlite", "state_0010.sqlite", "state_123456789012345678901234567890.sqlite",
        "state_2_x.sqlite"};
    // With after_prefix the digits must start right after "state_", so "state_2_x.sqlite" ranks as
    // 2 even though text follows them.
    order_by_number(names, "state_", ".sqlite", NumberPlace::after_prefix);
    std::vector<std::string> ordered;
    for (const auto& name : names) {
        ordered.push_back(path_text(name));
    }
    EXPECT_EQ(ordered, (std::vector<std::string>{"state_123456789012345678901234567890.sqlite",
                                                 "state_10.sqlite", "state_0010.sqlite", "state_9.sqlite",
                                                 "state_2_x.sqlite", "state_.sqlite", "state_old.sqlite"}));

    names = {"thread_history_old.sqlite", "thread_history_2.sqlite", "thread_history_a_11.sqlite",
             "thread_history_v3.sqlite", "thread_history_3.sqlite"};
    // With before_suffix the digits are read where they end at ".sqlite", so "a_11" ranks as 11
    // and comes first, while the expected list treats "v3" as unnumbered and places it after "old"
    // in input order.
    order_by_number(names, "thread_history_", ".sqlite", NumberPlace::before_suffix);
    ordered.clear();
    for (const auto& name : names) {
        ordered.push_back(path_text(name));
    }
    EXPECT_EQ(ordered, (std::vector<std::string>{"thread_history_a_11.sqlite", "thread_history_3.sqlite",
                                                 "thread_history_2.sqlite", "thread_history_old.sqlite",
                                                 "thread_history_v3.sqlite"}));
}

// header looks through at most eight lines for a session_meta record and returns its payload, or
// an empty object when none qualifies. The eighth line still counts and the ninth does not, a last
// line without its line feed is not read, and a payload that is missing or not an object gives the
// empty result.
TEST(LogHeader, TheFirstSessionMetaAmongEightBoundedLines) {
    const test_home::CodexHome home;
    const Json meta = test_log::meta({{"id", "s-1"}, {"cwd", "/r"}});
    const std::string meta_line = to_line(meta) + "\n";
    const std::string other = to_line(test_log::record("turn_context", {{"turn_id", "t"}})) + "\n";
    // The byte cap counts the line feed: max_header_line_bytes - 1 spaces plus "\n" is read and
    // the search goes on, while max_header_line_bytes characters plus "\n" stops it before the
    // meta line.
    const struct {
        const char* name;
        std::string bytes;
        Json expected;
    } cases[] = {
        {"first line", meta_line, {{"id", "s-1"}, {"cwd", "/r"}}},
        {"after junk and other records",
         "not json\n[1]\n" + other + meta_line,
         {{"id", "s-1"}, {"cwd", "/r"}}},
        {"eighth line",
         other + other + other + other + other + other + other + meta_line,
         {{"id", "s-1"}, {"cwd", "/r"}}},
        {"ninth line is too late", other + other + other + other + other + other + other + other + meta_line,
         Json::object()},
        {"unfinished header line", to_line(meta), Json::object()},
        {"a line longer than 1 MiB ends the search",
         std::string(max_header_line_bytes, 'x') + "\n" + meta_line, Json::object()},
        {"a line of exactly 1 MiB with its line feed is read",
         std::string(max_header_line_bytes - 1, ' ') + "\n" + meta_line,
         {{"id", "s-1"}, {"cwd", "/r"}}},
        {"payload missing", to_line(Json{{"type", "session_meta"}}) + "\n", Json::object()},
        {"payload not an object", to_line(Json{{"type", "session_meta"}, {"payload", {1, 2}}}) + "\n",
         Json::object()},
        {"empty file", "", Json::object()},
    };
    for (const auto& one : cases) {
        const auto path = home.file("log.jsonl", one.bytes);
        EXPECT_TRUE(same_json(header(path), one.expected)) << one.name;
    }
    // A file that cannot be opened throws Failure instead of returning an empty object, so absence
    // is told apart from a log without a header.
    EXPECT_THROW(header(home.path() / "missing.jsonl"), Failure);
}

}  // namespace
}  // namespace tarnwick
