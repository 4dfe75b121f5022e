#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "sources/candidate.hpp"

namespace tarnwick {

// Invalid-line warnings kept per file; the rest are summed up in one final warning, so that a file of
// garbage cannot grow the result with its size.
inline constexpr std::size_t max_invalid_line_warnings = 1000;

// The full pass over a session log: fed one complete line at a time, it keeps the session metadata, the
// working folders, the message candidates, the warnings and the counts of ignored records, and nothing
// else of the file.
class SessionPass {
public:
    // source names the file in failure messages; override (an object, or null for none) is laid over
    // every session_meta payload.
    SessionPass(std::string source, Json override);

    // One complete line without its line feed, numbered from 1. A line that is not a JSON object becomes
    // a warning. Throws Failure "UnexpectedContent" for a recognised record whose members have types
    // that no log writes (an item that is not an object, images that are not a list, ...).
    void line(std::int64_t number, std::string_view text);
    // A complete line longer than the line bound.
    void too_long_line(std::int64_t number, std::uint64_t bytes);

    const Json& metadata() const { return metadata_; }
    const std::vector<std::string>& working_folders() const { return working_folders_; }
    std::vector<Candidate> take_candidates() { return std::move(candidates_); }
    // The warnings in the order met, with the summary of omitted invalid-line warnings last.
    Json warnings() const;
    Json ignored_event_counts() const;

private:
    std::optional<Candidate> classify(const Json& record, const Json& payload, std::int64_t number);
    bool visible_response(const Json& payload, Candidate& candidate);
    void place_in_turn(Candidate& candidate, const Json& payload, std::int64_t number);
    void invalid_line(Json warning);
    void count(const std::string& reason);
    [[noreturn]] void unexpected(std::int64_t number, const std::string& what) const;
    // A member that is absent or null (nullopt), or text; any other type fails the file.
    std::optional<std::string> text_member(const Json& object, const char* key, std::int64_t number) const;
    Json integer_member(const Json& object, const char* key, std::int64_t number) const;

    std::string source_;
    Json override_;
    Json metadata_ = Json::object();
    std::vector<std::string> working_folders_;
    std::set<std::string> known_folders_;
    std::vector<Candidate> candidates_;
    std::optional<std::string> current_turn_;
    std::int64_t implicit_turn_ = 0;

    // The last user message without a turn: its identity and the families that already showed it.
    struct ImplicitUser {
        std::string text;
        std::string attachments;
        std::set<std::string> families;
    };
    std::optional<ImplicitUser> last_implicit_user_;

    Json warnings_ = Json::array();
    std::size_t invalid_line_warnings_ = 0;
    std::size_t omitted_invalid_lines_ = 0;
    std::vector<std::pair<std::string, std::int64_t>> ignored_;
    std::unordered_map<std::string, std::size_t> ignored_index_;
};

}  // namespace tarnwick
