/*
 * Converts JSON input bytes in UTF-8, UTF-16 or UTF-32 into UTF-8 text, and supplies strict UTF-8
 * decoding, validation, encoding and counting. json_bytes_to_utf8 picks the encoding from a
 * byte-order mark or from the zero bytes at the start. from_utf16 and from_utf32 then read
 * fixed-width units through unit_at and re-encode each code point with append_utf8. Bad input
 * throws CheckError through bad_encoding. utf8_length and utf8_prefix only look at lead bytes, so
 * they assume text that is already valid.
 */
#include "core/unicode.hpp"

#include <cstdint>

#include "core/errors.hpp"

namespace tarnwick {
namespace {

enum class Encoding { utf8, utf16_le, utf16_be, utf32_le, utf32_be };

[[noreturn]] void bad_encoding(const char* name) {
    // The message embeds the encoding name passed in, such as "UTF-16".
    throw CheckError(std::string("JSON 文本不是有效的 ") + name + " 编码");
}

// Builds one width-byte unit starting at i, shifting in the most significant byte first. For
// little endian it walks the bytes from last to first: bytes 0x41 0x00 at width 2 give 0x0041. The
// caller must keep i + width within bytes.
std::uint32_t unit_at(std::string_view bytes, std::size_t i, std::size_t width, bool little_endian) {
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < width; ++k) {
        const auto byte = static_cast<unsigned char>(bytes[i + (little_endian ? width - 1 - k : k)]);
        value = (value << 8) | byte;
    }
    return value;
}

std::string from_utf16(std::string_view bytes, bool little_endian) {
    // An odd byte count cannot form whole 16-bit units.
    if (bytes.size() % 2 != 0) {
        bad_encoding("UTF-16");
    }
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        std::uint32_t unit = unit_at(bytes, i, 2, little_endian);
        // A low surrogate is only allowed right after a high one, which consumes it below, so one
        // found here stands alone.
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            bad_encoding("UTF-16");
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high surrogate needs a following unit.
            if (i + 4 > bytes.size()) {
                bad_encoding("UTF-16");
            }
            const std::uint32_t low = unit_at(bytes, i + 2, 2, little_endian);
            if (low < 0xDC00 || low > 0xDFFF) {
                bad_encoding("UTF-16");
            }
            // Joins the pair into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            // Skips the low unit; the loop step adds the other 2 bytes.
            i += 2;
        }
        append_utf8(out, unit);
    }
    return out;
}

std::string from_utf32(std::string_view bytes, bool little_endian) {
    if (bytes.size() % 4 != 0) {
        bad_encoding("UTF-32");
    }
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const std::uint32_t code_point = unit_at(bytes, i, 4, little_endian);
        // Rejects values above U+10FFFF and surrogates, so append_utf8 only receives scalar
        // values.
        if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
            bad_encoding("UTF-32");
        }
        append_utf8(out, code_point);
    }
    return out;
}

}  // namespace

// Chooses 1 to 4 bytes by range, with payload bits spread over continuation bytes. Example: U+00E9
// becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29). Values are not range-checked here.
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

std::size_t decode_utf8(std::string_view text, std::size_t i, std::uint32_t& code_point) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    // Leads 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only start overlong two-byte
    // forms, and 0xF5 and above would exceed U+10FFFF. All of these give length 0.
    const std::size_t length = lead >= 0xC2 && lead < 0xE0   ? 2
                               : lead >= 0xE0 && lead < 0xF0 ? 3
                               : lead >= 0xF0 && lead < 0xF5 ? 4
                                                             : 0;
    if (length == 0 || i + length > text.size()) {
        return 0;
    }
    // Keeps the payload bits of the lead byte: 0x7F >> 2 = 0x1F for two bytes, 0x0F for three and
    // 0x07 for four.
    std::uint32_t value = lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (next & 0x3Fu);
    }
    static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // smallest is indexed by length and rejects overlong forms: E0 80 80 decodes to 0, which is
    // below 0x800.
    if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value < 0xE000)) {
        return 0;
    }
    code_point = value;
    return length;
}

bool valid_utf8(std::string_view text) {
    std::uint32_t ignored = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = decode_utf8(text, i, ignored);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string json_bytes_to_utf8(std::string_view bytes) {
    const auto starts = [&](std::string_view prefix) { return bytes.starts_with(prefix); };
    using namespace std::string_view_literals;
    // The UTF-32 little-endian mark is tested before the UTF-16 one, because FF FE is its prefix.
    if (starts("\xFF\xFE\0\0"sv)) {
        return from_utf32(bytes.substr(4), true);
    }
    if (starts("\0\0\xFE\xFF"sv)) {
        return from_utf32(bytes.substr(4), false);
    }
    if (starts("\xFF\xFE"sv)) {
        return from_utf16(bytes.substr(2), true);
    }
    if (starts("\xFE\xFF"sv)) {
        return from_utf16(bytes.substr(2), false);
    }
    // The UTF-8 mark is only stripped; the remaining bytes are not validated here.
    if (starts("\xEF\xBB\xBF"sv)) {
        return std::string(bytes.substr(3));
    }
    // Without a mark, JSON text starts with an ASCII character, so the zero bytes tell the width.
    if (bytes.size() >= 4) {
        // A leading 00 then a nonzero byte means UTF-16 big endian, and 00 00 means UTF-32 big
        // endian.
        if (bytes[0] == '\0') {
            return bytes[1] != '\0' ? from_utf16(bytes, false) : from_utf32(bytes, false);
        }
        // A byte then 00 is UTF-16 little endian unless bytes 2 and 3 are also zero, as in "{" 00
        // 00 00 for UTF-32.
        if (bytes[1] == '\0') {
            return bytes[2] != '\0' || bytes[3] != '\0' ? from_utf16(bytes, true) : from_utf32(bytes, true);
        }
    } else if (bytes.size() == 2) {
        if (bytes[0] == '\0') {
            return from_utf16(bytes, false);
        }
        if (bytes[1] == '\0') {
            return from_utf16(bytes, true);
        }
    }
    // Everything else, including 1- and 3-byte input, is returned as UTF-8 without validation.
    return std::string(bytes);
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        // Counts bytes that are not continuation bytes (10xxxxxx), which is one per code point in
        // valid UTF-8.
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return count;
}

std::string utf8_prefix(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // seen++ == count fires at the lead byte of code point count + 1, so the text is cut just
        // before it. For "héllo" with count 2, the first "l" at byte 3 matches, giving "hé".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == count) {
            return std::string(text.substr(0, i));
        }
    }
    // Text with no more than count code points is returned whole.
    return std::string(text);
}

}  // namespace tarnwick
