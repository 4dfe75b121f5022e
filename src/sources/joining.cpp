/*
 * Turns the candidate representations of log messages into one message each. Candidates are
 * grouped by message id when that id occurs more than once, or else by scope, role, text and
 * attachments; within a group they are split into families by rank. Each group yields messages one
 * at a time, each taking one candidate from its best remaining family and one phase-compatible
 * candidate from each other family. The joined messages are then sorted by their earliest line,
 * numbered and keyed.
 */
#include "sources/joining.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/digest.hpp"
#include "core/timestamps.hpp"

namespace tarnwick {
namespace {

// source_message_id must be set on every message passed in, as it is dereferenced unchecked. Gives
// null for an id that is not text or is empty.
const std::string* nonempty_id(const Message& message) {
    const Json& id = *message.source_message_id;
    return id.is_string() && !id.get_ref<const std::string&>().empty() ? &id.get_ref<const std::string&>()
                                                                       : nullptr;
}

bool empty_phase(const Json& phase) {
    return phase.is_null() || (phase.is_string() && phase.get_ref<const std::string&>().empty());
}

// The candidates of one group per family, highest rank first.
struct Group {
    std::array<std::deque<Candidate>, 3> families;
};

// Rank 3 goes to slot 0 and rank 1 to slot 2, so families are scanned best first. Ranks outside 1
// to 3 fall outside the array.
std::size_t family_slot(const Candidate& candidate) {
    return static_cast<std::size_t>(3 - candidate.rank);
}

// An id shared by several candidates joins them whatever their text: two candidates with id "m1"
// and different texts form one group. A unique or missing id leaves grouping to text and
// attachments, so an id-less copy with the same text can join it.
std::string group_key(const Candidate& candidate,
                      const std::unordered_map<std::string, std::size_t>& id_counts) {
    const Message& message = candidate.message;
    if (const std::string* id = nonempty_id(message); id != nullptr && id_counts.at(*id) > 1) {
        return canonical(Json::array({"message_id", candidate.scope, message.role, *id}));
    }
    return canonical(
        Json::array({candidate.scope, message.role, message.text, canonical(message.attachments)}));
}

std::vector<Group> group_candidates(std::vector<Candidate> candidates) {
    // The model-facing copy of a user message that the log also shows as an item or event.
    std::unordered_set<std::string> explicit_user_turns;
    for (const auto& candidate : candidates) {
        if (candidate.message.role == "user" && candidate.rank >= 2) {
            explicit_user_turns.insert(candidate.scope);
        }
    }
    // A rank-1 user copy is dropped in any scope that has a user candidate of rank 2 or more, so
    // it never forms a second user message there.
    std::erase_if(candidates, [&](const Candidate& candidate) {
        return candidate.message.role == "user" && candidate.rank == 1 &&
               explicit_user_turns.contains(candidate.scope);
    });

    // Ids are counted after that removal, so a dropped copy cannot make an id look shared.
    std::unordered_map<std::string, std::size_t> id_counts;
    for (const auto& candidate : candidates) {
        if (const std::string* id = nonempty_id(candidate.message)) {
            ++id_counts[*id];
        }
    }
    std::vector<Group> groups;
    std::unordered_map<std::string, std::size_t> group_index;
    for (auto& candidate : candidates) {
        const auto [slot, inserted] = group_index.try_emplace(group_key(candidate, id_counts), groups.size());
        if (inserted) {
            groups.emplace_back();
        }
        auto& family = groups[slot->second].families[family_slot(candidate)];
        // A second candidate with the same id in the same family of a group is dropped, keeping
        // the first in file order.
        if (const std::string* id = nonempty_id(candidate.message);
            id != nullptr && std::any_of(family.begin(), family.end(), [id](const Candidate& other) {
                const std::string* other_id = nonempty_id(other.message);
                return other_id != nullptr && *other_id == *id;
            })) {
            continue;
        }
        family.push_back(std::move(candidate));
    }
    return groups;
}

// family, source_line and source_timestamp must be set on the message.
Representation representation_of(const Message& message) {
    return {*message.family, *message.source_line, *message.source_timestamp};
}

// The next message of a group: the first remaining candidate of the highest family, with the first
// phase-compatible candidate of every other family as further representations.
Message take_message(Group& group) {
    // At least one family must be non-empty; join_candidates checks this before each call.
    auto first_family = std::find_if(group.families.begin(), group.families.end(),
                                     [](const auto& family) { return !family.empty(); });
    Message message = std::move(first_family->front().message);
    first_family->pop_front();
    const Json first_phase = *message.phase;
    std::vector<Representation> representations = {representation_of(message)};
    std::int64_t order_line = *message.source_line;
    for (auto family = group.families.begin(); family != group.families.end(); ++family) {
        if (family == first_family) {
            continue;
        }
        // An empty phase on either side matches anything; otherwise the phases must be equal. At
        // most one candidate per other family joins, and it is erased so it cannot join the next
        // message.
        const auto match = std::find_if(family->begin(), family->end(), [&](const Candidate& other) {
            const Json& phase = *other.message.phase;
            return empty_phase(first_phase) || empty_phase(phase) || phase == first_phase;
        });
        if (match == family->end()) {
            continue;
        }
        representations.push_back(representation_of(match->message));
        // order_line becomes the earliest line among the joined representations.
        order_line = std::min(order_line, *match->message.source_line);
        // A message without a phase takes the phase of the first matching representation that has
        // one.
        if (empty_phase(*message.phase) && !empty_phase(*match->message.phase)) {
            message.phase = *match->message.phase;
        }
        family->erase(match);
    }
    message.representations = std::move(representations);
    message.order_line = order_line;
    return message;
}

}  // namespace

JoinedMessages join_candidates(std::vector<Candidate> candidates) {
    JoinedMessages joined;
    for (auto& group : group_candidates(std::move(candidates))) {
        while (std::any_of(group.families.begin(), group.families.end(),
                           [](const auto& family) { return !family.empty(); })) {
            Message message = take_message(group);
            message.time_basis = "codex_event_timestamp_not_keystroke_time";
            // The timestamp is taken from the candidate chosen from the best family.
            message.timestamp_utc = normalize_timestamp(*message.source_timestamp);
            if (message.timestamp_utc->is_null()) {
                joined.warnings.push_back(
                    {{"line", *message.source_line}, {"reason", "missing_or_ambiguous_timestamp"}});
            }
            joined.messages.push_back(std::move(message));
        }
    }
    // The stable sort keeps group order among messages with equal earliest lines.
    std::stable_sort(joined.messages.begin(), joined.messages.end(),
                     [](const Message& a, const Message& b) { return *a.order_line < *b.order_line; });
    std::int64_t sequence = 0;
    for (auto& message : joined.messages) {
        message.sequence = ++sequence;
        message.message_key = nonempty_id(message) != nullptr
                                  ? digest(Json::array({*message.turn_id, *message.source_message_id}))
                                  : "line-" + std::to_string(*message.source_line);
    }
    return joined;
}

}  // namespace tarnwick
