/*
 * Unicode helpers over UTF-8 text. to_utf16 converts text for ICU either strictly or with U+FFFD
 * substitution, and code_point_count and fold_case work on that UTF-16 form. first_code_points and
 * readable_prefix walk the UTF-8 bytes directly. first_code_points counts lead bytes without
 * validating them, while readable_prefix checks each sequence through sequence_length.
 */
#include "receiver/unicode.hpp"

#include <unicode/stringoptions.h>
#include <unicode/ustring.h>

#include <cstdint>

#include "core/errors.hpp"

namespace tarnwick::receiver {
namespace {

constexpr UChar32 replacement = 0xFFFD;

// UTF-16 form for ICU; nullopt for ill-formed input when no substitution is asked for.
std::optional<std::u16string> to_utf16(std::string_view text, bool substitute) {
    if (text.size() > INT32_MAX / 2) {
        throw Failure("ValueError", "text too long");
    }
    const auto length = static_cast<int32_t>(text.size());
    // Each UTF-8 byte yields at most one UTF-16 unit (a four-byte sequence gives two units), plus
    // one unit for the terminator ICU writes.
    std::u16string out(text.size() + 1, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t written = 0;
    u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, text.data(), length,
                         substitute ? replacement : U_SENTINEL, nullptr, &status);
    if (U_FAILURE(status)) {
        if (!substitute && status == U_INVALID_CHAR_FOUND) {
            return std::nullopt;
        }
        throw Failure("ValueError", u_errorName(status));
    }
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// Length of the UTF-8 sequence starting at text[i], or 0 when the bytes there are not well-formed.
std::size_t sequence_length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    // A lead byte from 0x80 to 0xC1 or from 0xF5 up gets length 0, and a sequence cut off by the
    // end of the text is refused before its continuation bytes are read.
    if (length == 0 || i + length > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) {
            return 0;
        }
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    const unsigned char second = byte(1);
    const bool invalid = (lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
                         (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F);
    return invalid ? 0 : length;
}

}  // namespace

std::optional<std::size_t> code_point_count(std::string_view text) {
    const auto wide = to_utf16(text, false);
    if (!wide) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(u_countChar32(wide->data(), static_cast<int32_t>(wide->size())));
}

std::string fold_case(std::string_view text) {
    // The dereference never meets nullopt: with substitution on, to_utf16 either returns text or
    // throws.
    const std::u16string wide = *to_utf16(text, true);
    // Full folding can grow a string; three units per unit covers every mapping in the data.
    std::u16string folded(wide.size() * 3 + 1, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t folded_length =
        u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), wide.data(),
                      static_cast<int32_t>(wide.size()), U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status)) {
        throw Failure("ValueError", u_errorName(status));
    }
    // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair of two units needs
    // four, so three bytes per unit plus a terminator suffice.
    std::string out(static_cast<std::size_t>(folded_length) * 3 + 1, '\0');
    int32_t written = 0;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &written, folded.data(), folded_length,
                &status);
    if (U_FAILURE(status)) {
        throw Failure("ValueError", u_errorName(status));
    }
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string first_code_points(std::string_view text, std::size_t count) {
    // A code point starts at every byte that is not a continuation byte (10xxxxxx).
    std::size_t starts = 0;
    for (std::size_t offset = 0; offset < text.size(); ++offset) {
        // starts++ runs only for lead bytes, so the test succeeds at the first lead byte after
        // count code points. For "aéb" (61 C3 A9 62) with count 2 it stops at offset 3 and returns
        // "aé".
        if ((static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80 && starts++ == count) {
            return std::string(text.substr(0, offset));
        }
    }
    return std::string(text);
}

std::string readable_prefix(std::string_view text, std::size_t count) {
    std::string out;
    std::size_t i = 0;
    // Each ill-formed byte is replaced by U+FFFD on its own and counts as one character, so a\xFFb
    // with count 2 gives "a" followed by U+FFFD.
    for (std::size_t characters = 0; i < text.size() && characters < count; ++characters) {
        if (const std::size_t length = sequence_length(text, i); length > 0) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";  // U+FFFD
            ++i;
        }
    }
    return out;
}

}  // namespace tarnwick::receiver
