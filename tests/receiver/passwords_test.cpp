// Password encoding and checking, and the Unicode helpers the sign-in throttle rests on.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.hpp"
#include "receiver/passwords.hpp"
#include "receiver/unicode.hpp"

namespace tarnwick::receiver {
namespace {

// Concatenates count copies of piece; used to build passwords whose byte length and code-point
// count differ.
std::string repeat(std::string_view piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += piece;
    }
    return out;
}

TEST(Passwords, MatchesTheScryptTestVectorForTheseParameters) {
    // RFC 7914 section 12: "pleaseletmein" / "SodiumChloride", N 16384, r 8, p 1, 64 bytes.
    const std::string salt = "536f6469756d43686c6f72696465";
    EXPECT_EQ(password_hash("pleaseletmein", salt),
              salt +
                  ":7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d"
                  "49705242a9af9e61e85dc0d651e40dfcf017b45575887");
}

TEST(Passwords, RandomSaltGivesTheFixedLowercaseForm) {
    const std::string first = password_hash("correct horse");
    const std::string second = password_hash("correct horse");
    // The encoded form is 32 lower-case hex salt characters, a colon, then 128 hex characters of
    // hash: 32 + 1 + 128 = 161. Two calls with one password must draw different salts, yet both
    // verify.
    ASSERT_EQ(first.size(), 161U);
    EXPECT_EQ(first[32], ':');
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef:"), std::string::npos);
    EXPECT_NE(first.substr(0, 32), second.substr(0, 32));
    EXPECT_TRUE(verify("correct horse", first));
    EXPECT_TRUE(verify("correct horse", second));
    EXPECT_FALSE(verify("correct hors3", first));
}

TEST(Passwords, LengthCountsCodePoints) {
    struct Case {
        std::string password;
        bool accepted;
    };
    // The limit is 10 to 256 code points: 256 copies of a three-byte character (768 bytes) pass
    // while 257 fail. Invalid UTF-8 fails even with ten valid letters after it, and twelve NUL
    // bytes pass because each is a code point.
    const Case cases[] = {
        {repeat("a", 9), false},       {repeat("a", 10), true},    {repeat("a", 256), true},
        {repeat("a", 257), false},     {repeat("密", 10), true},   {repeat("密", 9), false},
        {repeat("密", 256), true},     {repeat("密", 257), false}, {"\xff\xfe" + repeat("a", 10), false},
        {std::string(12, '\0'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password.size());
        if (c.accepted) {
            EXPECT_TRUE(verify(c.password, password_hash(c.password)));
        } else {
            try {
                password_hash(c.password);
                ADD_FAILURE() << "accepted";
            } catch (const CheckError& error) {
                EXPECT_STREQ(error.what(), "密码需为 10–256 个字符");
            }
        }
    }
}

TEST(Passwords, VerifyIsFalseForAnythingMalformed) {
    const std::string encoded = password_hash("0123456789");
    // Each case breaks the salt:hash layout: empty text, no salt, non-hex salt, a 31-character
    // salt, a hash one character short or long, and nothing after the colon.
    const std::string cases[] = {
        "",
        ":" + encoded.substr(33),
        "zz" + encoded.substr(2),
        encoded.substr(0, 31) + encoded.substr(32),
        encoded.substr(0, 160),
        encoded + "0",
        encoded.substr(0, 33),
    };
    for (const std::string& bad : cases) {
        EXPECT_FALSE(verify("0123456789", bad)) << bad;
    }
    // A nine-character password against a well-formed encoding gives false rather than the length
    // error, and so does a lone UTF-8 lead byte. Only password_hash with a non-hex salt throws, as
    // Failure rather than CheckError.
    EXPECT_FALSE(verify("012345678", encoded.substr(0, 32) + ":" + std::string(128, '0')));
    EXPECT_FALSE(verify("\xc3", encoded));
    EXPECT_THROW(password_hash("0123456789", "xyz1"), Failure);
}

TEST(Unicode, FoldsFullyAndCountsCodePoints) {
    // fold_case applies full case folding, so ß matches SS and the Greek final sigma matches the
    // ordinary one. An invalid byte becomes U+FFFD (EF BF BD) instead of failing. code_point_count
    // gives nullopt for a truncated sequence. first_code_points keeps whole characters, here three
    // of them in seven bytes.
    EXPECT_EQ(fold_case("ALICE"), "alice");
    EXPECT_EQ(fold_case("Straße"), fold_case("STRASSE"));
    EXPECT_EQ(fold_case("ΣΊΣΥΦΟΣ"), fold_case("σίσυφος"));
    EXPECT_EQ(fold_case("a\xff"), "a\xef\xbf\xbd");
    EXPECT_EQ(code_point_count("密码a"), 3U);
    EXPECT_EQ(code_point_count("\xe5\xaf"), std::nullopt);
    EXPECT_EQ(first_code_points("密码abc", 3), "密码a");
    EXPECT_EQ(first_code_points("ab", 64), "ab");
}

}  // namespace
}  // namespace tarnwick::receiver
