/*
 * Turns a session log into message candidates and reports, with state that builds up as the caller
 * feeds it every line in order: the session metadata, the current turn, the working folders and
 * the candidates. Visible messages come from three record families, UI items, chat events and
 * response items, ranked 3, 2 and 1, and each candidate gets a scope: its turn id, or a numbered
 * local segment when no turn is known. Records that are not visible chat are tallied by reason,
 * and malformed lines become warnings up to a cap, after which they are only counted. A member of
 * a type no log writes throws Failure UnexpectedContent naming the source and line, ending the
 * pass. Order matters: turn_context and task_started records set the turn used by the messages
 * after them.
 */
#include "sources/session_pass.hpp"

#include <algorithm>
#include <tuple>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "sources/session_metadata.hpp"

namespace tarnwick {
namespace {

// Null only when the key is missing; a member present as null gives a pointer to that null.
const Json* member(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool is_text(const Json* value, std::string_view text) {
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

bool is_one_of(const Json* value, std::initializer_list<std::string_view> texts) {
    return std::any_of(texts.begin(), texts.end(),
                       [value](std::string_view text) { return is_text(value, text); });
}

// A record or payload type as it appears in the reasons of ignored records.
std::string type_text(const Json* value) {
    // A missing or null type gives "", so such a record is tallied as "/"; a type that is not text
    // is written as one-line JSON.
    if (value == nullptr || value->is_null()) {
        return "";
    }
    return value->is_string() ? value->get<std::string>() : to_line(*value);
}

// Drops underscores and lowers ASCII letters, so "user_message", "UserMessage" and "USERMESSAGE"
// all give "usermessage".
std::string ui_kind(const Json* type) {
    if (type == nullptr || !type->is_string()) {
        return "";
    }
    std::string kind;
    for (const char c : type->get_ref<const std::string&>()) {
        if (c != '_') {
            kind += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
    }
    return kind;
}

// "FinalAnswer" and "final" both become "final_answer"; phases not listed pass through unchanged.
Json normalize_phase(const std::string& phase) {
    if (phase == "FinalAnswer" || phase == "final") {
        return "final_answer";
    }
    if (phase == "Commentary") {
        return "commentary";
    }
    return phase;
}

}  // namespace

SessionPass::SessionPass(std::string source, Json override)
    : source_(std::move(source)), override_(std::move(override)) {}

void SessionPass::line(std::int64_t number, std::string_view text) {
    Json record;
    try {
        // Bad JSON and lines that are not objects both give invalid_json warnings, subject to the
        // warning cap.
        record = parse_json(text);
    } catch (const CheckError&) {
        invalid_line({{"line", number}, {"reason", "invalid_json"}});
        return;
    }
    if (!record.is_object()) {
        invalid_line({{"line", number}, {"reason", "invalid_json"}});
        return;
    }
    const Json* payload = member(record, "payload");
    // A record without an object payload is counted, not warned about, and cannot set metadata or
    // turns.
    if (payload == nullptr || !payload->is_object()) {
        count("non_object_payload");
        return;
    }
    const Json* type = member(record, "type");
    if (is_text(type, "session_meta")) {
        // Each session_meta replaces the metadata whole and the override is laid over again, so
        // the last one in the file wins.
        metadata_ = *payload;
        lay_over(metadata_, override_);
        return;
    }
    if (is_text(type, "turn_context")) {
        // An empty or missing turn id leaves the current turn unchanged; one that is not text
        // throws.
        if (auto turn = text_member(*payload, "turn_id", number); turn && !turn->empty()) {
            current_turn_ = std::move(turn);
        }
        if (auto cwd = text_member(*payload, "cwd", number); cwd && !cwd->empty()) {
            // Every turn repeats its folder; keeping each once bounds the list by the folders used.
            if (known_folders_.insert(*cwd).second) {
                working_folders_.push_back(std::move(*cwd));
            }
        }
        return;
    }
    if (is_text(type, "compacted")) {
        // compacted and task_started records also go on to classify, which counts them as ignored.
        warnings_.push_back({{"line", number}, {"reason", "context_compacted"}});
    } else if (is_text(type, "event_msg") && is_text(member(*payload, "type"), "task_started")) {
        if (auto turn = text_member(*payload, "turn_id", number); turn && !turn->empty()) {
            current_turn_ = std::move(turn);
        }
    }

    std::optional<Candidate> candidate = classify(record, *payload, number);
    if (!candidate) {
        return;
    }
    Message& message = candidate->message;
    // A message with neither text nor attachments is dropped without being counted.
    if (message.text.empty() && message.attachments.empty()) {
        return;
    }
    // Placement comes after the empty check, so dropped messages never advance the implicit
    // segment.
    place_in_turn(*candidate, *payload, number);
    const Json* timestamp = member(record, "timestamp");
    // Timestamp and ordinal are copied as found, null when missing, without a type check.
    message.source_timestamp = timestamp != nullptr ? *timestamp : Json(nullptr);
    const Json* ordinal = member(record, "ordinal");
    message.source_ordinal = ordinal != nullptr ? *ordinal : Json(nullptr);
    message.source_line = number;
    candidates_.push_back(std::move(*candidate));
}

void SessionPass::too_long_line(std::int64_t number, std::uint64_t bytes) {
    invalid_line({{"line", number}, {"reason", "line_too_long"}, {"bytes", bytes}});
}

// Role, family, text, attachments, phase and ids of a record that shows a visible message; nullopt (with
// the record counted where it is not visible) otherwise.
std::optional<Candidate> SessionPass::classify(const Json& record, const Json& payload, std::int64_t number) {
    const Json* type = member(record, "type");
    const Json* payload_type = member(payload, "type");
    Candidate candidate;
    Message& message = candidate.message;
    const Json* phase = member(payload, "phase");
    const Json* id_holder = &payload;

    if (is_text(type, "event_msg") && is_text(payload_type, "item_completed")) {
        static const Json no_item = Json::object();
        const Json* item = member(payload, "item");
        // A missing or null item uses an empty object, which has no type and so ends up counted;
        // an item of any other type throws.
        if (item == nullptr || item->is_null()) {
            item = &no_item;
        } else if (!item->is_object()) {
            unexpected(number, "item is not an object");
        }
        const std::string kind = ui_kind(member(*item, "type"));
        // For UI items, phase and id come from the item rather than the payload.
        if (kind == "usermessage" || kind == "agentmessage") {
            message.role = kind == "usermessage" ? "user" : "assistant";
            message.family = "ui_item";
            candidate.rank = 3;
            const Json* content = member(*item, "content");
            const Json* text = member(*item, "text");
            // content wins over text; with neither, the text comes from an empty string.
            std::tie(message.text, message.attachments) = text_content(content != nullptr ? *content
                                                                       : text != nullptr  ? *text
                                                                                          : Json(""));
            phase = member(*item, "phase");
            id_holder = item;
            message.started_at_ms = integer_member(payload, "started_at_ms", number);
            message.completed_at_ms = integer_member(payload, "completed_at_ms", number);
        }
    } else if (is_text(type, "event_msg") && is_one_of(payload_type, {"user_message", "agent_message"})) {
        message.role = is_text(payload_type, "user_message") ? "user" : "assistant";
        message.family = "chat_event";
        candidate.rank = 2;
        const Json* body = member(payload, "message");
        std::tie(message.text, message.attachments) = text_content(body != nullptr ? *body : Json(""));
        // Each entry of images adds one not_collected placeholder, whatever it holds; the images
        // themselves are not read.
        if (const Json* images = member(payload, "images"); images != nullptr && !images->is_null()) {
            if (!images->is_array()) {
                unexpected(number, "images is not a list");
            }
            for (std::size_t i = 0; i < images->size(); ++i) {
                message.attachments.push_back({{"type", "image"}, {"status", "not_collected"}});
            }
        }
    } else if (is_text(type, "response_item") && is_text(payload_type, "message") &&
               is_one_of(member(payload, "role"), {"user", "assistant"})) {
        // visible_response fills the candidate itself and has already counted the reason when it
        // returns false.
        if (!visible_response(payload, candidate)) {
            return std::nullopt;
        }
    }

    // No family matched, including response messages whose role is neither user nor assistant:
    // counted under "type/payload type".
    if (message.role.empty()) {
        count(type_text(type) + "/" + type_text(payload_type));
        return std::nullopt;
    }
    if (message.role == "assistant") {
        // Phase is checked and kept for assistant messages only; user messages always get null.
        if (phase != nullptr && !phase->is_null() && !phase->is_string()) {
            unexpected(number, "phase is not text");
        }
        message.phase = phase != nullptr && phase->is_string() ? normalize_phase(phase->get<std::string>())
                                                               : Json(nullptr);
    } else {
        message.phase = nullptr;
    }
    // The id is read from the item for UI items, else from the payload.
    const std::optional<std::string> id = text_member(*id_holder, "id", number);
    message.source_message_id = id ? Json(*id) : Json(nullptr);
    // Only UI items keep their timing fields.
    if (*message.family != "ui_item") {
        message.started_at_ms = nullptr;
        message.completed_at_ms = nullptr;
    }
    return candidate;
}

// Fills a response message in, or counts why it is not visible main chat and returns false.
bool SessionPass::visible_response(const Json& payload, Candidate& candidate) {
    // Checked in order: hidden channels or phases, messages addressed to a recipient other than
    // "all", tool content, then injected context in user text; the first match is the reason
    // counted.
    if (is_one_of(member(payload, "channel"), {"justify", "summary", "analysis", "confidence"}) ||
        is_one_of(member(payload, "phase"), {"summary", "analysis"})) {
        count("non_visible_assistant");
        return false;
    }
    // A null recipient counts as addressed to all.
    if (const Json* recipient = member(payload, "recipient");
        recipient != nullptr && !recipient->is_null() && !is_text(recipient, "all")) {
        count("directed_message");
        return false;
    }
    const Json* content = member(payload, "content");
    if (content != nullptr && content->is_array() &&
        std::any_of(content->begin(), content->end(), [](const Json& element) {
            return element.is_object() &&
                   is_one_of(member(element, "type"), {"tool_use", "tool_result", "function_call_output"});
        })) {
        count("tool_message");
        return false;
    }
    Message& message = candidate.message;
    // classify calls this only after checking that role is "user" or "assistant", so
    // get<std::string> does not throw here.
    message.role = member(payload, "role")->get<std::string>();
    message.family = "response_item";
    candidate.rank = 1;
    // With no content, the text comes from null.
    std::tie(message.text, message.attachments) = text_content(content != nullptr ? *content : Json(nullptr));
    if (message.role == "user" && injected_context(message.text)) {
        count("injected_context");
        return false;
    }
    return true;
}

// The turn, and for messages without one the implicit segment: one typed message that the log shows
// once per family stays in one segment, the same text shown again in a family opens a new one.
void SessionPass::place_in_turn(Candidate& candidate, const Json& payload, std::int64_t number) {
    Message& message = candidate.message;
    // The record's own turn id wins; an empty or missing one falls back to the turn last set by
    // turn_context or task_started.
    std::optional<std::string> turn = text_member(payload, "turn_id", number);
    if (!turn || turn->empty()) {
        turn = current_turn_;
    }
    if (turn) {
        message.turn_id = *turn;
        candidate.scope = *turn;
        return;
    }
    message.turn_id = nullptr;
    // With no turns: a chat_event user "hi" opens segment n+1, the same "hi" as a response_item
    // stays there, and a second chat_event "hi" opens n+2 because that family is already in the
    // set; any assistant message resets, so the next user message always opens a new segment.
    if (message.role == "user") {
        // Attachments are compared as canonical text.
        std::string attachments = canonical(message.attachments);
        if (!last_implicit_user_ || last_implicit_user_->text != message.text ||
            last_implicit_user_->attachments != attachments ||
            last_implicit_user_->families.contains(*message.family)) {
            ++implicit_turn_;
            last_implicit_user_ = ImplicitUser{message.text, std::move(attachments), {}};
        }
        last_implicit_user_->families.insert(*message.family);
    } else {
        last_implicit_user_.reset();
    }
    // An assistant message takes the segment of the user message before it.
    candidate.scope = "local-segment-" + std::to_string(implicit_turn_);
}

void SessionPass::invalid_line(Json warning) {
    // Past the cap, invalid lines are only counted; warnings() reports the total as one
    // invalid_lines_omitted entry.
    if (invalid_line_warnings_ >= max_invalid_line_warnings) {
        ++omitted_invalid_lines_;
        return;
    }
    ++invalid_line_warnings_;
    warnings_.push_back(std::move(warning));
}

void SessionPass::count(const std::string& reason) {
    // ignored_ keeps the reasons in first-seen order with their counts; ignored_index_ maps a
    // reason to its slot so repeats are found without a scan.
    const auto [slot, inserted] = ignored_index_.try_emplace(reason, ignored_.size());
    if (inserted) {
        ignored_.emplace_back(reason, 0);
    }
    ++ignored_[slot->second].second;
}

Json SessionPass::warnings() const {
    Json list = warnings_;
    if (omitted_invalid_lines_ > 0) {
        list.push_back({{"reason", "invalid_lines_omitted"}, {"count", omitted_invalid_lines_}});
    }
    return list;
}

Json SessionPass::ignored_event_counts() const {
    Json counts = Json::object();
    for (const auto& [reason, number] : ignored_) {
        counts[reason] = number;
    }
    return counts;
}

void SessionPass::unexpected(std::int64_t number, const std::string& what) const {
    // Always throws, so callers such as text_member do not go on after a value of the wrong type.
    throw Failure("UnexpectedContent", source_ + " line " + std::to_string(number) + ": " + what);
}

Json SessionPass::integer_member(const Json& object, const char* key, std::int64_t number) const {
    const Json* value = member(object, key);
    // Missing or null gives null; a value that is not an integer throws, e.g. 12.5 for
    // started_at_ms.
    if (value == nullptr || value->is_null()) {
        return nullptr;
    }
    if (!value->is_number_integer()) {
        unexpected(number, std::string(key) + " is not an integer");
    }
    return *value;
}

std::optional<std::string> SessionPass::text_member(const Json& object, const char* key,
                                                    std::int64_t number) const {
    // Missing or null gives nullopt, which callers treat like an empty id; any value that is not
    // text throws.
    const Json* value = member(object, key);
    if (value == nullptr || value->is_null()) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        unexpected(number, std::string(key) + " is not text");
    }
    return value->get<std::string>();
}

}  // namespace tarnwick
