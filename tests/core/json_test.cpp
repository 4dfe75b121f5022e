#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/crypto.hpp"
#include "core/digest.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"

namespace tarnwick {
namespace {

struct CanonicalCase {
    const char* input;
    const char* expected;
};

// Expected texts were produced independently by Python's json.dumps(sort_keys=True,
// separators=(",", ":"), ensure_ascii=False).
const CanonicalCase canonical_cases[] = {
    {R"json({"b":1,"a":"é\n/"})json", R"json({"a":"é\n/","b":1})json"},
    {R"json(["abc",1,1.0,null,true])json", R"json(["abc",1,1.0,null,true])json"},
    {R"json([1e2, 1E-5, 1.5e-05, 0.0001, 0.00001, 1e15, 1e16, 123456789012345678, 1.2345678901234568e+17, -0.0, 0.1, 1e-7, 9999999999999998.0, 1e22, 5e-324, 1.7976931348623157e308, 123.456, -1.5e300])json",
     R"json([100.0,1e-05,1.5e-05,0.0001,1e-05,1000000000000000.0,1e+16,123456789012345678,1.2345678901234568e+17,-0.0,0.1,1e-07,9999999999999998.0,1e+22,5e-324,1.7976931348623157e+308,123.456,-1.5e+300])json"},
    {R"json([123456789012345678901234567890, -98765432109876543210, 18446744073709551615, -9223372036854775808, 9223372036854775807])json",
     R"json([123456789012345678901234567890,-98765432109876543210,18446744073709551615,-9223372036854775808,9223372036854775807])json"},
    {R"json({"\ue000":1,"\ud83d\ude00":2,"B":3,"a":4,"ab":5,"":6})json",
     R"json({"":6,"B":3,"a":4,"ab":5,"":1,"😀":2})json"},
    {R"json("\u0000\u0001\b\t\n\u000b\f\r\u001f\"\\/\u007f\u2028\u2029é中")json",
     R"json("\u0000\u0001\b\t\n\u000b\f\r\u001f\"\\/  é中")json"},
    {R"json({"z":{"y":[{"b":false,"a":null}],"x":{}},"a":[]})json",
     R"json({"a":[],"z":{"x":{},"y":[{"a":null,"b":false}]}})json"},
    {R"json({"a":1,"a":2,"b":{"c":1,"c":[3]}})json", R"json({"a":2,"b":{"c":[3]}})json"},
    {R"json(﻿{"bom":true})json", R"json({"bom":true})json"},
};

TEST(Canonical, MatchesIndependentVectorsAndIsAFixedPoint) {
    for (const auto& row : canonical_cases) {
        SCOPED_TRACE(row.input);
        const std::string text = canonical(parse_json(row.input));
        EXPECT_EQ(text, row.expected);
        EXPECT_EQ(canonical(parse_json(text)), text);
    }
}

TEST(Canonical, KeepsIntegerAndFloatKindsApart) {
    const Json value = parse_json("[1, 1.0, 1e2, -0, 18446744073709551616]");
    EXPECT_TRUE(value[0].is_number_integer());
    EXPECT_TRUE(value[1].is_number_float());
    EXPECT_TRUE(value[2].is_number_float());
    EXPECT_TRUE(is_big_integer(value[4]));
    EXPECT_EQ(canonical(value), "[1,1.0,100.0,0,18446744073709551616]");
}

TEST(Canonical, WritesNonFiniteFloatsAsTheirNames) {
    const Json value = Json::array({std::nan(""), HUGE_VAL, -HUGE_VAL});
    EXPECT_EQ(canonical(value), "[NaN,Infinity,-Infinity]");
}

TEST(JsonWriters, LineAndIndentedFormsKeepInsertionOrder) {
    const Json value = parse_json(R"({"c":{},"a":[1,{"b":[]}]})");
    EXPECT_EQ(to_line(value), R"({"c": {}, "a": [1, {"b": []}]})");
    EXPECT_EQ(to_indented(value),
              "{\n  \"c\": {},\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    }\n  ]\n}");
}

TEST(JsonWriters, AsciiEscapingMatchesPython) {
    const Json value = parse_json(R"json("\u007f\u2028é中😀")json");
    EXPECT_EQ(to_line(value, Escaping::ascii), R"json("\u007f\u2028\u00e9\u4e2d\ud83d\ude00")json");
    EXPECT_EQ(to_line(value), canonical(value));
}

TEST(JsonParse, RefusesBadInputWithAClearMessage) {
    const std::string deep(100000, '[');
    const std::string cases[] = {
        "",
        "{",
        "[1,]",
        "nul",
        R"("\ud800")",   // lone surrogate escape
        "\"\xff\xfe\"",  // not UTF-8
        "1e400",         // no double holds it
        deep,
        std::string(513, '[') + std::string(513, ']'),
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text.substr(0, 20));
        try {
            parse_json(text);
            ADD_FAILURE() << "accepted";
        } catch (const CheckError& error) {
            EXPECT_FALSE(std::string(error.what()).empty());
            EXPECT_EQ(std::string(error.what()).find("[json.exception"), std::string::npos);
        }
    }
    EXPECT_NO_THROW(parse_json(std::string(512, '[') + std::string(512, ']')));
}

TEST(JsonParse, ManyMembersWithDuplicatesKeepFirstPositionAndLastValue) {
    std::string text = "{";
    for (int i = 0; i < 5000; ++i) {
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    }
    text += R"("k0":"last","k4999":"end"})";
    const Json value = parse_json(text);
    ASSERT_EQ(value.size(), 5000u);
    EXPECT_EQ(value.begin().key(), "k0");
    EXPECT_EQ(value["k0"], "last");
    EXPECT_EQ(value["k4999"], "end");
}

TEST(Digest, HashesTheCanonicalText) {
    EXPECT_EQ(digest(Json("abc")), "6cc43f858fbb763301637b5af970e2a46b46f461f27e5a0f41e009c59b827b25");
    EXPECT_EQ(digest(parse_json(R"({"b":1,"a":2})")), sha256_hex(R"({"a":2,"b":1})"));
}

TEST(Digest, RefusesTextThatIsNotUtf8) {
    const std::string broken_texts[] = {"\xed\xa0\x80", "\xc3", "\xc0\xaf", "\xf5\x80\x80\x80"};
    for (const auto& broken : broken_texts) {
        EXPECT_THROW(digest(Json::array({broken})), CheckError);
        EXPECT_THROW(digest(Json::object({{broken, 1}})), CheckError);
    }
}

}  // namespace
}  // namespace tarnwick
