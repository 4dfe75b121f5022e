/*
 * Folds UTF-8 text to a caseless form for comparison, one code point at a time. ASCII letters are
 * lowered inline. Every other decoded code point goes to append_folded, which first searches the
 * sorted expansion table for a multi-code-point folding, then the sorted range table for a single
 * shift, and otherwise keeps the code point. Bytes that do not decode are copied through
 * unchanged.
 */
#include <algorithm>
#include <cstdint>

#include "core/casefold_table.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace tarnwick {
namespace {

void append_folded(std::string& out, std::uint32_t code_point) {
    using namespace casefold_data;
    const FoldExpansion* expansion_end = expansions + expansion_count;
    // Binary search over expansions; it needs the table sorted by code point, and only an exact
    // match counts.
    const auto* expansion = std::lower_bound(
        expansions, expansion_end, code_point,
        [](const FoldExpansion& entry, std::uint32_t value) { return entry.code_point < value; });
    if (expansion != expansion_end && expansion->code_point == code_point) {
        for (const std::uint32_t folded : expansion->folded) {
            // Zero marks an unused slot, so a two-code-point folding writes exactly two.
            if (folded != 0) {
                append_utf8(out, folded);
            }
        }
        return;
    }
    const FoldRange* range_end = ranges + range_count;
    // upper_bound finds the first range that starts after the code point, and stepping back gives
    // the last range starting at or before it. The code point must also be within last and on the
    // step. With first 10, last 20, step 2 and delta 1, 14 maps to 15, while 15 and 21 stay as
    // they are.
    const auto* range =
        std::upper_bound(ranges, range_end, code_point,
                         [](std::uint32_t value, const FoldRange& entry) { return value < entry.first; });
    if (range != ranges) {
        --range;
        if (code_point <= range->last && (code_point - range->first) % range->step == 0) {
            // delta is signed and the sum is formed in 64 bits, so a negative delta lowers the
            // code point.
            append_utf8(out,
                        static_cast<std::uint32_t>(static_cast<std::int64_t>(code_point) + range->delta));
            return;
        }
    }
    append_utf8(out, code_point);
}

}  // namespace

std::string casefold(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t code_point = 0;
        const std::size_t length = decode_utf8(text, i, code_point);
        // A byte that does not start a valid sequence is copied as is, and the loop advances one
        // byte to resynchronise.
        if (length == 0) {
            out += text[i];
            ++i;
            continue;
        }
        if (code_point < 0x80) {
            out += static_cast<char>(code_point >= 'A' && code_point <= 'Z' ? code_point + 32 : code_point);
        } else {
            append_folded(out, code_point);
        }
        i += length;
    }
    return out;
}

}  // namespace tarnwick
