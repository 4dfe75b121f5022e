#pragma once

#include <string>

#include "core/snapshot.hpp"

namespace tarnwick {

// One log record that shows a visible message, before the representations of one message are joined.
// message holds role, text, attachments, phase, turn_id, source_message_id, source_timestamp,
// started_at_ms, completed_at_ms, source_line, source_ordinal and family.
struct Candidate {
    Message message;
    std::string scope;  // the turn id, or "local-segment-" and the implicit turn number
    int rank = 0;       // 3 "ui_item", 2 "chat_event", 1 "response_item"
};

}  // namespace tarnwick
