#include "core/crypto.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(Hex, DecodesEvenDigitsOfEitherCaseAndRefusesAnythingElse) {
    const struct {
        const char* text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"", std::string()},   {"00ff7A", std::string("\x00\xff\x7a", 3)},
        {"abc", std::nullopt}, {"0g", std::nullopt},
        {"-1", std::nullopt},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(hex_decode(entry.text), entry.bytes) << entry.text;
    }
    EXPECT_EQ(hex_encode(std::string("\x00\xff\x7a", 3)), "00ff7a");
}

}  // namespace
}  // namespace tarnwick
