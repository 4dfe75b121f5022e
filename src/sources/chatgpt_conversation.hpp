#pragma once

#include "core/json.hpp"

namespace tarnwick {

// One conversation of a ChatGPT export as a snapshot without project: every visible branch, in
// breadth-first order over the parent links, each message flagged with on_current_branch. account is the
// export owner's source_account record. Throws CheckError with the reason the conversation cannot be read.
Json parse_conversation(const Json& conversation, const Json& account);

}  // namespace tarnwick
