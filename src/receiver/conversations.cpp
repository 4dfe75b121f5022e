/*
 * Reads the latest stored version of each conversation and shapes it two ways: as a flat session
 * list, and as groups that join observations of one conversation from different participants or
 * computers. latest_versions runs the ranking SQL and feeds both shapes. group_observations keys
 * each snapshot by conversation_key or by a digest of app, account and session. It builds each
 * group from its first snapshot and appends one observation per package. Only then does
 * complete_group derive each group's counts and attribution status. Nothing is cached, so each
 * call queries the database anew.
 */
#include "receiver/conversations.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "core/digest.hpp"
#include "receiver/package_rules.hpp"

namespace tarnwick::receiver {
namespace {

// Returns a copy. The fallback covers a non-object or a missing key, but a key present with null
// yields null, so an explicit null attribution is not replaced by legacy_unknown.
Json member_or(const Json& object, const char* key, Json fallback = nullptr) {
    if (!object.is_object()) {
        return fallback;
    }
    const auto found = object.find(key);
    return found == object.end() ? fallback : *found;
}

// Set members for values that are not always text.
std::string text_key(const Json& value) {
    return value.is_string() ? value.get<std::string>() : canonical(value);
}

Json observation_of(const Json& package) {
    const Json& snapshot = package["snapshot"];
    const Json identity = member_or(snapshot, "collection_identity");
    return Json{
        {"snapshot_id", package["snapshot_id"]},
        {"participant_id", package["participant_id"]},
        {"device_id", package["device_id"]},
        {"computer_id", member_or(identity, "computer_id")},
        {"computer_name", member_or(identity, "computer_name")},
        {"content_fingerprint", member_or(snapshot, "content_fingerprint")},
        {"attribution", member_or(snapshot, "attribution", Json{{"status", "legacy_unknown"}})},
    };
}

// Without a truthy conversation_key, two snapshots join when app (absent as "codex"),
// source_account.account_key and session_id agree. Missing parts enter the digested array as null,
// so snapshots from one app that lack both account and session share a key.
std::string group_key(const Json& snapshot) {
    const Json conversation_key = member_or(snapshot, "conversation_key");
    if (truthy(conversation_key)) {
        return text_key(conversation_key);
    }
    const Json source_app = member_or(snapshot, "source_app");
    return digest(Json::array({truthy(source_app) ? source_app : Json("codex"),
                               member_or(member_or(snapshot, "source_account"), "account_key"),
                               member_or(snapshot, "session_id")}));
}

// Title, app, session and account come from the first snapshot met for the key, and later
// observations never change them.
Json new_group(const std::string& key, const Json& snapshot) {
    const Json source_app = member_or(snapshot, "source_app");
    const Json title = member_or(snapshot, "title");
    const Json source_account = member_or(snapshot, "source_account");
    return Json{
        {"conversation_key", key},
        {"source_app", truthy(source_app) ? source_app : Json("codex")},
        {"session_id", member_or(snapshot, "session_id")},
        {"title", truthy(title) ? title : Json("未命名会话")},
        {"source_account", truthy(source_account) ? source_account : Json::object()},
        {"observations", Json::array()},
    };
}

// The first check that holds wins: more than one participant, then any observation marked shared,
// then all marked personal. One participant with usages "personal" and absent gives
// unknown_review_required. An attribution that is not an object counts as neither usage.
std::string attribution_status(const Json& observations, std::size_t participant_count) {
    if (participant_count > 1) {
        return "multiple_submitters_review_required";
    }
    const auto usage_is = [](const char* usage) {
        return [usage](const Json& observation) {
            return member_or(observation["attribution"], "account_usage") == usage;
        };
    };
    if (std::ranges::any_of(observations, usage_is("shared"))) {
        return "shared_account_review_required";
    }
    if (std::ranges::all_of(observations, usage_is("personal"))) {
        return "self_reported_not_verified";
    }
    return "unknown_review_required";
}

void complete_group(Json& group) {
    const Json& observations = group["observations"];
    std::set<std::string> participants;
    std::set<std::string> computers;
    std::set<std::string> fingerprints;
    std::size_t fingerprinted = 0;
    for (const Json& observation : observations) {
        participants.insert(text_key(observation["participant_id"]));
        const Json& computer_id = observation["computer_id"];
        // Observations without a truthy computer_id are counted by device_id under a "legacy:"
        // prefix.
        computers.insert(truthy(computer_id) ? text_key(computer_id)
                                             : "legacy:" + text_key(observation["device_id"]));
        if (const Json& fingerprint = observation["content_fingerprint"]; truthy(fingerprint)) {
            fingerprints.insert(text_key(fingerprint));
            ++fingerprinted;
        }
    }
    // Members are added only after the last use of `observations`: adding one moves the group's storage.
    const std::string status = attribution_status(observations, participants.size());
    const Json account_key = member_or(group["source_account"], "account_key");
    // std::set of UTF-8 text orders by byte, which is code point order.
    group["participant_ids"] = Json(std::vector<std::string>(participants.begin(), participants.end()));
    group["computer_count"] = computers.size();
    group["content_variant_count"] = fingerprints.size();
    // Counts fingerprinted observations beyond the first of each fingerprint: A, A, B gives 3 - 2
    // = 1. Observations without a fingerprint count in neither figure, and the set never outgrows
    // the count, so this cannot wrap.
    group["duplicate_observation_count"] = fingerprinted - fingerprints.size();
    group["attribution_status"] = status;
    group["original_sender_device"] = nullptr;
    // Depends on account_key alone, even for groups keyed by conversation_key.
    group["matching_basis"] =
        truthy(account_key) ? "source_account_and_session_id" : "source_session_id_only_account_unknown";
}

}  // namespace

std::string_view latest_versions_select() {
    // Within a partition, a ChatGPT version whose source_updated_at is non-empty text sorts ahead
    // of versions that compare as ''. Rows that tie on both keys are ranked in no fixed order.
    return R"sql(
        SELECT * FROM (
            SELECT snapshots.*, rowid AS position, ROW_NUMBER() OVER (
                PARTITION BY participant_id, device_id, project_id, session_id
                ORDER BY CASE WHEN json_extract(package, '$.snapshot.source_app') = 'chatgpt'
                              THEN coalesce(json_extract(package, '$.snapshot.source_updated_at'), '')
                              ELSE '' END DESC,
                         client_sequence DESC
            ) AS rank
            FROM snapshots
        )
        WHERE rank = 1
    )sql";
}

std::vector<StoredSnapshot> latest_versions(sqlite::Database& database) {
    auto statement = database.prepare("SELECT * FROM (" + std::string(latest_versions_select()) +
                                      ") ORDER BY received_at DESC, position DESC");
    std::vector<StoredSnapshot> rows;
    while (statement.step()) {
        rows.push_back(read_snapshot(statement));
    }
    return rows;
}

Json session_list(sqlite::Database& database) {
    Json list = Json::array();
    for (const StoredSnapshot& row : latest_versions(database)) {
        const Json package = parse_json(row.package);
        const Json& snapshot = package["snapshot"];
        list.push_back(Json{
            {"snapshot_id", row.snapshot_id},
            {"participant_id", row.participant_id},
            {"device_id", row.device_id},
            {"project_id", row.project_id},
            {"project_name", row.project_name},
            {"session_id", member_or(snapshot, "session_id")},
            {"client_sequence", row.client_sequence},
            {"received_at", row.received_at},
            {"message_count", row.message_count},
            {"title", member_or(snapshot, "title")},
            {"source_app", member_or(snapshot, "source_app")},
            {"source_account", member_or(snapshot, "source_account")},
            {"collection_identity", member_or(snapshot, "collection_identity")},
            {"attribution", member_or(snapshot, "attribution")},
            {"conversation_key", member_or(snapshot, "conversation_key")},
        });
    }
    return list;
}

Json group_observations(const std::vector<Json>& packages) {
    Json groups = Json::array();
    std::unordered_map<std::string, std::size_t> index;
    for (const Json& package : packages) {
        const Json& snapshot = package["snapshot"];
        const std::string key = group_key(snapshot);
        // The position is recorded as groups.size() before the push_back that puts the group
        // there, so index always points at the group for its key.
        const auto [slot, added] = index.try_emplace(key, groups.size());
        if (added) {
            groups.push_back(new_group(key, snapshot));
        }
        groups[slot->second]["observations"].push_back(observation_of(package));
    }
    // Counts and statuses are derived only after every package is placed, because each depends on
    // the whole group.
    for (Json& group : groups) {
        complete_group(group);
    }
    return groups;
}

Json conversation_groups(sqlite::Database& database) {
    std::vector<Json> packages;
    for (const StoredSnapshot& row : latest_versions(database)) {
        // Packages keep latest_versions order, newest received first, and this order fixes both
        // group order and observation order.
        packages.push_back(parse_json(row.package));
    }
    return group_observations(packages);
}

std::optional<Json> stored_package(sqlite::Database& database, const std::string& snapshot_id) {
    const auto row = find_snapshot(database, snapshot_id);
    if (!row) {
        return std::nullopt;
    }
    return parse_json(row->package);
}

}  // namespace tarnwick::receiver
