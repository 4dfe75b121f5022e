#include "sources/session_title.hpp"

#include <array>
#include <string_view>

#include "core/text.hpp"

namespace tarnwick {
namespace {

bool usable_title(const Json& title) {
    if (!title.is_string()) {
        return false;
    }
    const std::string_view text = title.get_ref<const std::string&>();
    // The openings hold no white space, so trimming the end too does not change what they match.
    const std::string_view trimmed = strip_unicode_space(text);
    if (trimmed.empty() || injected_context(text)) {
        return false;
    }
    static constexpr std::array<std::string_view, 3> openings = {
        "<environment_context>", "<external_codex_apps_open_page>", "<system_reminder>"};
    for (const auto opening : openings) {
        if (trimmed.starts_with(opening)) {
            return false;
        }
    }
    return true;
}

// Bytes of the line break starting at text[i] (the Unicode line boundaries), or 0.
std::size_t line_break_at(std::string_view text, std::size_t i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n' || byte == '\r' || byte == 0x0B || byte == 0x0C || (byte >= 0x1C && byte <= 0x1E)) {
        return 1;
    }
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("\xC2\x85")) {
        return 2;
    }
    if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
        return 3;
    }
    return 0;
}

std::string first_line_limited(std::string_view text) {
    std::size_t characters = 0;
    std::size_t i = 0;
    while (i < text.size() && characters < max_title_characters && line_break_at(text, i) == 0) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
            ++i;
        }
        ++characters;
    }
    return std::string(text.substr(0, i));
}

}  // namespace

std::string session_title(const Json& index_meta, const std::vector<Message>& messages) {
    static const Json none;
    const Json& title = index_meta.is_object() && index_meta.contains("title") ? index_meta["title"] : none;
    std::string chosen = "未命名会话";
    if (usable_title(title)) {
        chosen = title.get<std::string>();
    } else {
        for (const auto& message : messages) {
            if (message.role == "user" && !strip_unicode_space(message.text).empty()) {
                chosen = message.text;
                break;
            }
        }
    }
    return first_line_limited(strip_unicode_space(chosen));
}

}  // namespace tarnwick
