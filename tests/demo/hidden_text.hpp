#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "demo/demo.hpp"

namespace tarnwick {

// A snapshot of a fixture conversation must hold none of the texts hidden in tool calls, reasoning and
// thinking parts, wherever they might slip in.
inline void expect_no_hidden_text(const Json& snapshot) {
    const std::string text = canonical(snapshot);
    for (const auto hidden : demo::must_not_collect) {
        EXPECT_EQ(text.find(hidden), std::string::npos) << hidden << " in " << text;
    }
}

}  // namespace tarnwick
