/*
 * Checks parse_query against a table of query strings. The first occurrence of a key wins even
 * when its value is empty, and empty values are then dropped, so q=&q=b gives nothing. Keys
 * without '=' are ignored, '+' and well-formed %XX escapes are decoded in names and values, and
 * malformed escapes stay literal.
 */
#include "receiver/query.hpp"

#include <gtest/gtest.h>

namespace tarnwick::receiver {
namespace {

TEST(ParseQuery, FirstValueCountsAndEmptyValuesAreAbsent) {
    const struct {
        const char* query;
        QueryParameters expected;
    } cases[] = {
        {"", {}},
        {"page=2&limit=5", {{"page", "2"}, {"limit", "5"}}},
        {"q=a&q=b", {{"q", "a"}}},
        {"q=&q=b&source=", {}},
        {"flag&x=1", {{"x", "1"}}},
        {"q=50%25+off%5F&p%61ge=3", {{"q", "50% off_"}, {"page", "3"}}},
        {"q=%zz%2", {{"q", "%zz%2"}}},
        {"q=%E4%BD%A0", {{"q", "\xE4\xBD\xA0"}}},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(parse_query(entry.query), entry.expected) << entry.query;
    }
}

}  // namespace
}  // namespace tarnwick::receiver
