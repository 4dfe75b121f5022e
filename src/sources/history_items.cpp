/*
 * Maps history item type names to chat roles and extracts an item's text. item_role drops
 * underscores and lower-cases ASCII, so user_message, UserMessage and usermessage all give user,
 * and agent_message gives assistant. item_text_content prefers content over text and gives empty
 * text when neither exists.
 */
#include "sources/history_items.hpp"

#include "core/text.hpp"

namespace tarnwick {

std::optional<std::string> item_role(const Json& type) {
    if (!type.is_string()) {
        return std::nullopt;
    }
    std::string kind;
    for (const char c : type.get_ref<const std::string&>()) {
        if (c != '_') {
            kind += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
    }
    if (kind == "usermessage") {
        return "user";
    }
    if (kind == "agentmessage") {
        return "assistant";
    }
    return std::nullopt;
}

std::pair<std::string, Json> item_text_content(const Json& item) {
    if (const auto content = item.find("content"); content != item.end()) {
        return text_content(*content);
    }
    if (const auto text = item.find("text"); text != item.end()) {
        return text_content(*text);
    }
    return {"", Json::array()};
}

}  // namespace tarnwick
