#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"

namespace tarnwick {

// What the history databases and interface-item log records share about one visible item.

// "user" for the kinds usermessage, "assistant" for agentmessage (the type as text, lower-cased, "_"
// removed); nullopt for every other kind and for a type that is not text.
std::optional<std::string> item_role(const Json& type);

// Text and attachments of an item: text_content of its content, or of its text when it has no content.
std::pair<std::string, Json> item_text_content(const Json& item);

}  // namespace tarnwick
