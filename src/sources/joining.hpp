#pragma once

#include <vector>

#include "core/json.hpp"
#include "core/snapshot.hpp"
#include "sources/candidate.hpp"

namespace tarnwick {

struct JoinedMessages {
    std::vector<Message> messages;  // display order, numbered, keyed
    Json warnings = Json::array();  // "missing_or_ambiguous_timestamp" warnings, in order of creation
};

// Joins the representations of each message: one message per real message, its text from the highest
// ranked family that showed it, every representation listed, ordered by its earliest line.
// Candidates are in file order.
JoinedMessages join_candidates(std::vector<Candidate> candidates);

}  // namespace tarnwick
