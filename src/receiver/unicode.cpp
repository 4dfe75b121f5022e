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

}  // namespace

std::optional<std::size_t> code_point_count(std::string_view text) {
    const auto wide = to_utf16(text, false);
    if (!wide) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(u_countChar32(wide->data(), static_cast<int32_t>(wide->size())));
}

std::string fold_case(std::string_view text) {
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
        if ((static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80 && starts++ == count) {
            return std::string(text.substr(0, offset));
        }
    }
    return std::string(text);
}

}  // namespace tarnwick::receiver
