/*
 * Text helpers for message content. strip_unicode_space trims Unicode white space from both ends
 * of UTF-8 text, returning a view of the input without copying; code_point_at decodes one sequence
 * for it. text_content takes a content value that is a string or an array of typed parts and
 * returns the visible text plus attachment metadata. injected_context trims a text and then
 * matches it against fixed markers.
 */
#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

namespace tarnwick {
namespace {

bool is_unicode_space(std::uint32_t c) {
    // Covers tab to carriage return, 0x1C to 0x1F, space, NEL, no-break space and the Unicode
    // space, line and paragraph separators; e.g. U+3000 counts, U+200B does not.
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the well-formed code point starting at text[i]; malformed bytes count as non-space.
std::uint32_t code_point_at(std::string_view text, std::size_t i, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The length comes from the lead byte. E.g. U+3000 is E3 80 80: length 3, mask 0x7F >> 3 =
    // 0x0F keeps 0x03, and two six-bit shifts give 0x3000.
    length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A stray continuation byte or a sequence cut off by the end of text advances one byte and
    // yields U+FFFD, which is not space, so trimming stops there.
    if (lead < 0x80 || lead < 0xC0 || i + length > text.size()) {
        length = 1;
        return lead < 0x80 ? lead : 0xFFFD;
    }
    std::uint32_t value = lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
        value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    }
    return value;
}

std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return text;
}

std::string kind_text(const Json& kind) {
    if (kind.is_null()) {
        return "";
    }
    if (kind.is_string()) {
        return kind.get<std::string>();
    }
    return to_line(kind);
}

}  // namespace

std::string_view strip_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 0;
        if (!is_unicode_space(code_point_at(text, begin, length))) {
            break;
        }
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        // The backward scan is bounded by begin, so it never re-enters the front that was already
        // trimmed.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        std::size_t length = 0;
        // If the decoded length does not reach end, the tail is malformed and counts as non-space.
        if (!is_unicode_space(code_point_at(text, start, length)) || start + length != end) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::pair<std::string, Json> text_content(const Json& content) {
    Json attachments = Json::array();
    if (content.is_string()) {
        return {content.get<std::string>(), attachments};
    }
    if (!content.is_array()) {
        // Neither a string nor an array, e.g. null or an object, gives empty text and no
        // attachments.
        return {"", attachments};
    }
    std::string text;
    bool first = true;
    for (const auto& element : content) {
        if (!element.is_object()) {
            continue;
        }
        const auto type = element.find("type");
        // Types are compared in lower case; a non-string type is first written as JSON text, so 5
        // becomes "5" and matches nothing.
        const std::string kind = lower_ascii(type == element.end() ? "" : kind_text(*type));
        const auto body = element.find("text");
        if ((kind == "text" || kind == "input_text" || kind == "output_text") && body != element.end() &&
            body->is_string()) {
            // Text parts are joined with one newline between them; non-object elements and unknown
            // types are skipped.
            if (!first) {
                text += '\n';
            }
            text += body->get_ref<const std::string&>();
            first = false;
        } else if (kind.find("image") != std::string::npos || kind == "file" || kind == "audio" ||
                   kind == "input_file" || kind == "input_audio") {
            // Any type containing image, such as input_image, counts; only the type is recorded.
            attachments.push_back(Json{{"type", kind}, {"status", "not_collected"}});
        }
    }
    return {text, attachments};
}

bool injected_context(std::string_view text) {
    static constexpr std::array<std::string_view, 6> tags = {
        "environment_context", "permissions instructions",
        "collaboration_mode",  "external_codex_apps_open_page",
        "turn_aborted",        "system_reminder"};
    const std::string_view stripped = strip_unicode_space(text);
    if (stripped.starts_with("# AGENTS.md instructions for ")) {
        return true;
    }
    for (const auto tag : tags) {
        const std::string open = "<" + std::string(tag) + ">";
        const std::string close = "</" + std::string(tag) + ">";
        // The whole trimmed text must be one block that opens with the tag and closes with its
        // closing tag.
        if (stripped.size() >= open.size() + close.size() && stripped.starts_with(open) &&
            stripped.ends_with(close)) {
            return true;
        }
    }
    return false;
}

}  // namespace tarnwick
