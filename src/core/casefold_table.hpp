#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwick::casefold_data {

// Code points first, first + step, ..., last each fold to themselves plus delta.
struct FoldRange {
    std::uint32_t first;
    std::uint32_t last;
    std::uint32_t step;
    std::int32_t delta;
};

// A code point that folds to two or three code points (unused places are 0).
struct FoldExpansion {
    std::uint32_t code_point;
    std::uint32_t folded[3];
};

// Both sorted by code point.
extern const FoldRange ranges[];
extern const std::size_t range_count;
extern const FoldExpansion expansions[];
extern const std::size_t expansion_count;

}  // namespace tarnwick::casefold_data
