/*
 * Tests a reader that splits a file at line feeds under a length bound and reports each record as
 * a whole line, an over-long line known only by its size, an unfinished tail, or the end. read_all
 * drains the reader into Seen records and feeds each call a Sha256, so every case can also check
 * which bytes were hashed. The fixture writes each case's bytes into one file in a temporary
 * folder, and the reader opens that file.
 */
#include <gtest/gtest.h>

#include "../core/temporary_folder.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "session_log.hpp"
#include "sources/line_reader.hpp"

namespace tarnwick {
namespace {

using Kind = LineReader::Kind;

// One reader result, with the text copied into an owned string.
struct Seen {
    Kind kind;
    std::string text;
    std::uint64_t size;
};

// Stops after end or unfinished, so the last element is always one of those two kinds; a reader
// that never returned either would keep this loop running.
std::vector<Seen> read_all(LineReader& reader, Sha256* hash) {
    std::vector<Seen> seen;
    for (;;) {
        const auto line = reader.next(hash);
        seen.push_back({line.kind, std::string(line.text), line.size});
        if (line.kind == Kind::end || line.kind == Kind::unfinished) {
            return seen;
        }
    }
}

class LineReaderTest : public ::testing::Test {
protected:
    // Every call writes the same log.jsonl, so each case replaces the previous case's file.
    std::filesystem::path write(const std::string& bytes) {
        const auto path = folder.path() / "log.jsonl";
        test_log::write_bytes(path, bytes);
        return path;
    }

    TemporaryFolder folder;
};

TEST_F(LineReaderTest, SplitsAtLineFeedsAndHashesCompleteLinesOnly) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::pair<Kind, std::string>> expected;  // text, or size for lines not held
        std::string hashed;
    };
    // With a bound of 16, a 16-byte line is still a line but 17 bytes become too_long with size
    // 17. The "\r" stays in the text. An unfinished tail reports the bytes after the last feed
    // ("bc" gives 2) and is left out of the hash, so "a\nbc" hashes only "a\n".
    const Case cases[] = {
        {"empty", "", {{Kind::end, ""}}, ""},
        {"lines",
         "a\n\nbc\r\n",
         {{Kind::line, "a"}, {Kind::line, ""}, {Kind::line, "bc\r"}, {Kind::end, ""}},
         "a\n\nbc\r\n"},
        {"unfinished tail", "a\nbc", {{Kind::line, "a"}, {Kind::unfinished, "2"}}, "a\n"},
        {"too long, then short",
         "0123456789ABCDEFG\nok\n",
         {{Kind::too_long, "17"}, {Kind::line, "ok"}, {Kind::end, ""}},
         "0123456789ABCDEFG\nok\n"},
        {"exactly the bound",
         "0123456789ABCDEF\n",
         {{Kind::line, "0123456789ABCDEF"}, {Kind::end, ""}},
         "0123456789ABCDEF\n"},
        {"too long and unfinished",
         "ok\n0123456789ABCDEFGHIJ",
         {{Kind::line, "ok"}, {Kind::unfinished, "20"}},
         "ok\n"},
    };
    for (const auto& [name, bytes, expected, hashed] : cases) {
        LineReader reader(write(bytes), 16);
        Sha256 hash;
        const auto seen = read_all(reader, &hash);
        ASSERT_EQ(seen.size(), expected.size()) << name;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].kind, expected[i].first) << name << " #" << i;
            // Lines are compared by text and every other kind except end by its decimal size, the
            // form the expected strings use.
            if (seen[i].kind == Kind::line) {
                EXPECT_EQ(seen[i].text, expected[i].second) << name << " #" << i;
            } else if (seen[i].kind != Kind::end) {
                EXPECT_EQ(std::to_string(seen[i].size), expected[i].second) << name << " #" << i;
            }
        }
        EXPECT_EQ(hash.hex(), sha256_hex(hashed)) << name;
        // Once the reader has finished, even after an unfinished tail, another call without a hash
        // still reports end.
        EXPECT_EQ(reader.next().kind, Kind::end) << name;
    }
}

TEST_F(LineReaderTest, HandlesLinesAcrossReadChunksAndStartsAgain) {
    // Lines around the 1 MiB read chunk and a long line over several chunks.
    std::string bytes;
    std::vector<std::string> expected;
    // The first line plus its feed ends two bytes short of 1 MiB, so the next line crosses the
    // chunk edge. The 3 MiB line spans several chunks. Each line repeats its own letter: a, b, c,
    // an empty d, then e.
    for (const std::size_t length : {1024u * 1024u - 3u, 10u, 3u * 1024u * 1024u + 7u, 0u, 5u}) {
        expected.push_back(std::string(length, static_cast<char>('a' + expected.size())));
        bytes += expected.back() + "\n";
    }
    // A 4 MiB bound is larger than every line, so every line comes back whole.
    LineReader reader(write(bytes), 4 * 1024 * 1024);
    for (int pass = 0; pass < 2; ++pass) {
        Sha256 hash;
        const auto seen = read_all(reader, &hash);
        ASSERT_EQ(seen.size(), expected.size() + 1);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(seen[i].kind, Kind::line);
            EXPECT_EQ(seen[i].text, expected[i]) << i;
        }
        EXPECT_EQ(hash.hex(), sha256_hex(bytes));
        // After rewind, the second pass must give the same lines and the same hash.
        reader.rewind();
    }

    // A 2 MiB bound is below only the third line, so that line alone becomes too_long with its
    // full length, while the empty line and the final line after it still read normally and the
    // hash still covers every byte.
    LineReader bounded(write(bytes), 2 * 1024 * 1024);
    Sha256 hash;
    const auto seen = read_all(bounded, &hash);
    ASSERT_EQ(seen.size(), expected.size() + 1);
    EXPECT_EQ(seen[2].kind, Kind::too_long);
    EXPECT_EQ(seen[2].size, expected[2].size());
    EXPECT_EQ(seen[3].kind, Kind::line);
    EXPECT_EQ(seen[4].text, expected[4]);
    EXPECT_EQ(hash.hex(), sha256_hex(bytes));
}

TEST_F(LineReaderTest, RefusesAFileThatCannotBeOpened) {
    try {
        LineReader reader(folder.path() / "missing.jsonl");
        FAIL() << "opened a missing file";
    } catch (const Failure& failure) {
        // A missing file is reported as a Failure of kind FileNotFoundError rather than as an
        // empty reader.
        EXPECT_EQ(failure.kind(), "FileNotFoundError");
    }
}

}  // namespace
}  // namespace tarnwick
