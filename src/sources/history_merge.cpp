/*
 * Merges the history-database snapshot of a session into the snapshot read from its log, when
 * there is one. Each history message is matched to at most one log message, first by id key and
 * then by text key, and a unique match is joined into that log message. Unmatched or ambiguous
 * history messages are appended instead. The result is then reordered and renumbered, and it
 * carries both snapshots' source records and warnings. It takes the history account only when its
 * own has no account key.
 */
#include <algorithm>
#include <unordered_map>

#include "sources/history.hpp"

namespace tarnwick {
namespace {

Json or_null(const std::optional<Json>& value) {
    return value ? *value : Json();
}

// Log messages by a matching key, in list order; used positions are skipped when candidates are read.
using Candidates = std::unordered_map<std::string, std::vector<std::size_t>>;

// Key of message id, turn id and role. An unset id or turn becomes null, so messages lacking both
// share one key with every other message of the same role.
std::string id_key(const Message& message) {
    return canonical(
        Json::array({or_null(message.source_message_id), or_null(message.turn_id), message.role}));
}

// Fallback key; attachments take part, so the same text with different attachments does not match.
std::string text_key(const Message& message) {
    return canonical(
        Json::array({or_null(message.turn_id), message.role, message.text, message.attachments}));
}

// Returns the listed positions not yet joined, in list order; empty when the key is unknown.
std::vector<std::size_t> unused(const Candidates& candidates, const std::string& key,
                                const std::vector<bool>& used) {
    std::vector<std::size_t> found;
    if (const auto listed = candidates.find(key); listed != candidates.end()) {
        for (const std::size_t position : listed->second) {
            if (!used[position]) {
                found.push_back(position);
            }
        }
    }
    return found;
}

bool is_integer(const std::optional<Json>& value) {
    return value && value->is_number_integer();
}

// The history ordinal: its update ordinal when set and not zero, else its rollout ordinal.
std::optional<Json> history_ordinal(const Message& history) {
    if (history.updated_at_ordinal && !history.updated_at_ordinal->is_null() &&
        *history.updated_at_ordinal != 0) {
        return history.updated_at_ordinal;
    }
    return history.source_ordinal;
}

bool later_or_equal(const Json& a, const Json& b) {
    // Both integers; compared as JSON numbers so signed and unsigned values order correctly.
    return !(a < b);
}

// The history row's locator and times are recorded on the log message in every case; only
// differing texts change anything more. When both ordinals are integers and the history one is not
// earlier, the history text wins: log ordinal 5, update ordinal 0 and rollout ordinal 7 give 7 >=
// 5, so the history text becomes the text and the log text the alternate. Otherwise the log text
// stays and the history text is the alternate. Either way a warning names the item.
void join(Message& log, const Message& history, Json& warnings) {
    log.history_evidence = Json{{"source_locator", or_null(history.source_locator)},
                                {"created_at_ms", or_null(history.created_at_ms)},
                                {"started_at_ms", or_null(history.started_at_ms)},
                                {"completed_at_ms", or_null(history.completed_at_ms)},
                                {"updated_at_ordinal", or_null(history.updated_at_ordinal)}};
    if (log.text == history.text) {
        return;
    }
    const std::optional<Json> log_ordinal = log.source_ordinal;
    const std::optional<Json> newer = history_ordinal(history);
    if (is_integer(log_ordinal) && is_integer(newer) && later_or_equal(*newer, *log_ordinal)) {
        log.alternate_representation = Json{{"text", log.text}, {"source", "jsonl"}};
        log.text = history.text;
    } else {
        log.alternate_representation = Json{{"text", history.text}, {"source", "history_database"}};
    }
    warnings.push_back(
        Json{{"reason", "source_text_versions_differ"}, {"item_id", or_null(history.source_message_id)}});
}

// Returns the first non-empty string of timestamp_utc, then source_timestamp. An empty key sorts
// before every timestamp.
std::string time_key(const Message& message) {
    for (const auto* value : {&message.timestamp_utc, &message.source_timestamp}) {
        if (*value && (*value)->is_string() && !(*value)->get_ref<const std::string&>().empty()) {
            return (*value)->get<std::string>();
        }
    }
    return "";
}

// Sorts by ordinal only when every message has an integer ordinal; a single missing one switches
// the whole list to time keys compared as text. Stable sorts keep input order among ties, and
// sequences then restart at 1.
void order(std::vector<Message>& messages) {
    const bool by_ordinal = std::all_of(messages.begin(), messages.end(), [](const Message& message) {
        return is_integer(message.source_ordinal);
    });
    if (by_ordinal) {
        std::stable_sort(messages.begin(), messages.end(), [](const Message& a, const Message& b) {
            return *a.source_ordinal < *b.source_ordinal;
        });
    } else {
        std::stable_sort(messages.begin(), messages.end(),
                         [](const Message& a, const Message& b) { return time_key(a) < time_key(b); });
    }
    for (std::size_t i = 0; i < messages.size(); ++i) {
        messages[i].sequence = static_cast<std::int64_t>(i + 1);
    }
}

Json list_or_empty(const std::optional<Json>& list) {
    return list && list->is_array() ? *list : Json::array();
}

}  // namespace

Snapshot merge_history(const Snapshot& history, const Snapshot* rollout) {
    if (rollout == nullptr) {
        return history;
    }
    Snapshot merged = *rollout;
    std::vector<Message>& messages = merged.messages;
    Json warnings = list_or_empty(merged.warnings);

    Candidates by_id;
    Candidates by_text;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        by_id[id_key(messages[i])].push_back(i);
        by_text[text_key(messages[i])].push_back(i);
    }
    std::vector<bool> used(messages.size(), false);

    for (const Message& added : history.messages) {
        // The text key is tried only when the id key finds no unused candidate; several id matches
        // count as ambiguous and do not fall through to text.
        std::vector<std::size_t> candidates = unused(by_id, id_key(added), used);
        if (candidates.empty()) {
            candidates = unused(by_text, text_key(added), used);
        }
        if (candidates.size() == 1) {
            used[candidates.front()] = true;
            join(messages[candidates.front()], added, warnings);
        } else {
            // No match, or an ambiguous one: never join two messages on a guess.
            messages.push_back(added);
            // Grows used together with messages so indexes stay aligned; appended messages are
            // never in the candidate lists, so later history messages cannot join them.
            used.push_back(true);
        }
    }

    order(messages);
    // Both sources are listed whether or not any message was joined.
    merged.coverage.sources = std::vector<std::string>{"jsonl", "desktop_history_database"};
    Json records = list_or_empty(merged.source_records);
    for (const auto& record : list_or_empty(history.source_records)) {
        records.push_back(record);
    }
    merged.source_records = std::move(records);
    for (const auto& warning : list_or_empty(history.warnings)) {
        warnings.push_back(warning);
    }
    merged.warnings = std::move(warnings);
    const auto account_key = [](const std::optional<Json>& account) {
        return account && account->is_object() && account->contains("account_key") ? (*account)["account_key"]
                                                                                   : Json();
    };
    // The history account replaces the merged one only when the merged one has no non-null
    // account_key and the history one has.
    if (account_key(merged.source_account).is_null() && !account_key(history.source_account).is_null()) {
        merged.source_account = history.source_account;
    }
    return merged;
}

}  // namespace tarnwick
