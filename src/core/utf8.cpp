/*
 * Decodes, validates and encodes UTF-8. decode_utf8 reads one well-formed sequence and returns its
 * length, or 0 for a malformed one; valid_utf8 walks the text by those lengths; append_utf8 writes
 * a code point back out as bytes.
 */
#include "core/utf8.hpp"

namespace tarnwick {

std::size_t decode_utf8(std::string_view text, std::size_t i, std::uint32_t& code_point) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    // Maps the lead byte to the sequence length; continuation bytes, 0xC0, 0xC1 and 0xF5 and above
    // map to 0.
    const std::size_t length = lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3
                               : lead >= 0xF0 && lead < 0xF5                                ? 4
                                                                                            : 0;
    if (length == 0 || i + length > text.size()) {
        return 0;
    }
    // Masks the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    std::uint32_t value = lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (next & 0x3Fu);
    }
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // The smallest value per length rejects overlong forms, such as C1 BF; surrogates and values
    // above U+10FFFF are rejected as well.
    if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value < 0xE000)) {
        return 0;
    }
    code_point = value;
    return length;
}

bool valid_utf8(std::string_view text) {
    std::uint32_t ignored = 0;
    // Advances by each decoded length, so continuation bytes are never taken as starts.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = decode_utf8(text, i, ignored);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

// One to four bytes by range; U+20AC gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

}  // namespace tarnwick
