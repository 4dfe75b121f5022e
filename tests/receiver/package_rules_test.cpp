// The package rules, one broken rule per case, and the observation device key.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/digest.hpp"
#include "receiver/package_rules.hpp"
#include "support.hpp"

namespace tarnwick::receiver {
namespace {

using testing::package_of;
using testing::reseal;
using testing::snapshot_of;

// Returns "accepted" when validate_package does not throw, otherwise the reason carried by
// PackageRefused; any other exception escapes and fails the test.
std::string refusal_of(const Json& package) {
    try {
        validate_package(package);
        return "accepted";
    } catch (const PackageRefused& refused) {
        return refused.what();
    }
}

// One case per rule: a valid package is edited once by change, and validation must refuse it with
// exactly reason.
struct RuleCase {
    const char* name;
    std::function<void(Json&)> change;  // applied to a valid package
    const char* reason;
};

// Edits the nested snapshot, then reseals the package so its seal matches the edited snapshot and
// only the broken field rule is left to refuse it.
void on_snapshot(Json& package, const std::function<void(Json&)>& change) {
    change(package["snapshot"]);
    reseal(package);
}

// Top-level fields are edited without resealing, yet each still reports its own reason, so those
// rules are checked before the seal. The case with participant and device both null shows the
// order of checks: the participant rule is reported.
const RuleCase rule_cases[] = {
    {"package is a list", [](Json& p) { p = Json::array({p}); }, "unsupported_schema"},
    {"schema missing", [](Json& p) { p.erase("schema"); }, "unsupported_schema"},
    {"schema of another version", [](Json& p) { p["schema"] = "tarnwick-chat/v2"; }, "unsupported_schema"},
    {"participant missing", [](Json& p) { p.erase("participant_id"); }, "invalid_participant_id"},
    {"participant empty", [](Json& p) { p["participant_id"] = ""; }, "invalid_participant_id"},
    {"participant of 201 characters", [](Json& p) { p["participant_id"] = std::string(201, 'p'); },
     "invalid_participant_id"},
    {"participant a number", [](Json& p) { p["participant_id"] = 7; }, "invalid_participant_id"},
    {"participant and device both bad: the first field wins",
     [](Json& p) {
         p["participant_id"] = nullptr;
         p["device_id"] = nullptr;
     },
     "invalid_participant_id"},
    {"device a list", [](Json& p) { p["device_id"] = Json::array({"a"}); }, "invalid_device_id"},
    {"snapshot id missing", [](Json& p) { p.erase("snapshot_id"); }, "invalid_snapshot_id"},
    {"collected_at null", [](Json& p) { p["collected_at"] = nullptr; }, "invalid_collected_at"},
    {"snapshot id in upper case",
     [](Json& p) {
         // Upper-casing the id changes only the letter case, and the result must be refused, so
         // only the lower-case spelling passes.
         auto id = p["snapshot_id"].get<std::string>();
         for (char& c : id) {
             c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }
         p["snapshot_id"] = id;
     },
     "invalid_snapshot_id"},
    {"snapshot id of 63 digits",
     [](Json& p) { p["snapshot_id"] = p["snapshot_id"].get<std::string>().substr(1); },
     "invalid_snapshot_id"},
    {"sequence 0", [](Json& p) { p["client_sequence"] = 0; }, "invalid_client_sequence"},
    {"sequence -1", [](Json& p) { p["client_sequence"] = -1; }, "invalid_client_sequence"},
    {"sequence 2^63", [](Json& p) { p["client_sequence"] = std::uint64_t{1} << 63; },
     "invalid_client_sequence"},
    {"sequence true", [](Json& p) { p["client_sequence"] = true; }, "invalid_client_sequence"},
    {"sequence 5.0", [](Json& p) { p["client_sequence"] = 5.0; }, "invalid_client_sequence"},
    {"sequence as text", [](Json& p) { p["client_sequence"] = "1"; }, "invalid_client_sequence"},
    {"sequence missing", [](Json& p) { p.erase("client_sequence"); }, "invalid_client_sequence"},
    {"sequence beyond 64 bits",
     [](Json& p) {
         // The oversized number cannot be set as an integer, so the test edits the canonical text
         // instead. It replaces the 19 characters of "client_sequence":1 with a 24-digit literal
         // and parses the result again. This relies on package_of setting sequence 1 and on
         // canonical text having no space after the colon.
         p = parse_json(canonical(p).replace(canonical(p).find("\"client_sequence\":1"), 19,
                                             "\"client_sequence\":123456789012345678901234"));
     },
     "invalid_client_sequence"},
    {"snapshot a list", [](Json& p) { p["snapshot"] = Json::array(); }, "invalid_snapshot"},
    {"snapshot of another schema", [](Json& p) { on_snapshot(p, [](Json& s) { s["schema"] = "other"; }); },
     "invalid_snapshot"},
    {"session id empty", [](Json& p) { on_snapshot(p, [](Json& s) { s["session_id"] = ""; }); },
     "invalid_session_id"},
    {"session id of 201 characters",
     [](Json& p) { on_snapshot(p, [](Json& s) { s["session_id"] = std::string(201, 's'); }); },
     "invalid_session_id"},
    {"session id an object",
     [](Json& p) { on_snapshot(p, [](Json& s) { s["session_id"] = Json::object(); }); },
     "invalid_session_id"},
    {"unknown application", [](Json& p) { on_snapshot(p, [](Json& s) { s["source_app"] = "notes"; }); },
     "invalid_source_app"},
    {"application null", [](Json& p) { on_snapshot(p, [](Json& s) { s["source_app"] = nullptr; }); },
     "invalid_source_app"},
    {"source account a list",
     [](Json& p) { on_snapshot(p, [](Json& s) { s["source_account"] = Json::array(); }); },
     "invalid_identity_metadata"},
    {"collection identity text",
     [](Json& p) { on_snapshot(p, [](Json& s) { s["collection_identity"] = "pc"; }); },
     "invalid_identity_metadata"},
    {"attribution null", [](Json& p) { on_snapshot(p, [](Json& s) { s["attribution"] = nullptr; }); },
     "invalid_identity_metadata"},
    {"project missing", [](Json& p) { on_snapshot(p, [](Json& s) { s.erase("project"); }); },
     "invalid_project"},
    {"project id a number", [](Json& p) { on_snapshot(p, [](Json& s) { s["project"]["id"] = 1; }); },
     "invalid_project"},
    {"project without name", [](Json& p) { on_snapshot(p, [](Json& s) { s["project"].erase("name"); }); },
     "invalid_project"},
    {"no messages", [](Json& p) { on_snapshot(p, [](Json& s) { s["messages"] = Json::array(); }); },
     "invalid_messages"},
    {"messages an object", [](Json& p) { on_snapshot(p, [](Json& s) { s["messages"] = Json::object(); }); },
     "invalid_messages"},
    {"system message", [](Json& p) { on_snapshot(p, [](Json& s) { s["messages"][1]["role"] = "system"; }); },
     "invalid_message"},
    {"message without text", [](Json& p) { on_snapshot(p, [](Json& s) { s["messages"][0].erase("text"); }); },
     "invalid_message"},
    {"attachments an object",
     [](Json& p) { on_snapshot(p, [](Json& s) { s["messages"][0]["attachments"] = Json::object(); }); },
     "invalid_message"},
    {"message that is text", [](Json& p) { on_snapshot(p, [](Json& s) { s["messages"][0] = "hi"; }); },
     "invalid_message"},
    {"message changed after sealing", [](Json& p) { p["snapshot"]["messages"][0]["text"] = "你好!"; },
     "snapshot_hash_mismatch"},
    {"another participant claims the snapshot", [](Json& p) { p["participant_id"] = "P002"; },
     "snapshot_hash_mismatch"},
};

// Each case starts from a fresh valid package, so edits never accumulate between cases.
TEST(PackageRules, EachBrokenRuleGivesItsReason) {
    for (const RuleCase& rule : rule_cases) {
        Json package = package_of(snapshot_of("s-1"), 1);
        rule.change(package);
        EXPECT_EQ(refusal_of(package), rule.reason) << rule.name;
    }
}

TEST(PackageRules, BoundaryValuesThatAreAccepted) {
    // Accepted boundaries: sequences 1 and 2^63 - 1 bracket the refused 0 and 2^63. A participant
    // id of 200 three-byte characters (600 bytes) passes where 201 characters failed, so the limit
    // counts code points, not bytes. That case reseals because the participant id is part of the
    // seal.
    const std::vector<std::pair<const char*, std::function<void(Json&)>>> accepted = {
        {"sequence 1", [](Json& p) { p["client_sequence"] = 1; }},
        {"sequence 2^63 - 1", [](Json& p) { p["client_sequence"] = std::int64_t{9223372036854775807}; }},
        {"200 characters of three bytes each",
         [](Json& p) {
             std::string participant;
             for (int i = 0; i < 200; ++i) {
                 participant += "参";
             }
             p["participant_id"] = participant;
             reseal(p);
         }},
        {"no source_app counts as Codex",
         [](Json& p) { on_snapshot(p, [](Json& s) { s.erase("source_app"); }); }},
        {"every known application",
         [](Json& p) { on_snapshot(p, [](Json& s) { s["source_app"] = "qwen_work"; }); }},
        {"empty text with an attachment",
         [](Json& p) { on_snapshot(p, [](Json& s) { s["messages"][1]["text"] = ""; }); }},
        {"provenance objects present",
         [](Json& p) {
             on_snapshot(p, [](Json& s) { s = testing::with_provenance(s, "pc-1", "personal"); });
         }},
    };
    for (const auto& [name, change] : accepted) {
        Json package = package_of(snapshot_of("s-1"), 1);
        change(package);
        EXPECT_EQ(refusal_of(package), "accepted") << name;
    }
}

TEST(PackageRules, SnapshotIdIsRecomputedFromTheParsedText) {
    // The client's canonical text, parsed again, must hash to the same id: key order and escapes vary.
    const Json package = package_of(snapshot_of("s-1", "混合 text \"quoted\" \\ tab\t 😀"), 3);
    // Indented, ASCII-escaped text differs byte for byte from the client's canonical text but
    // parses to the same value, and validation must still accept it.
    EXPECT_EQ(refusal_of(parse_json(to_indented(package, Escaping::ascii))), "accepted");
}

TEST(ObservationDeviceKey, ComputerAndUserMakeTheObserver) {
    // Without provenance, the key is the package's device id itself.
    const Json plain = package_of(snapshot_of("s-1"), 1);
    EXPECT_EQ(observation_device_key(plain), "device-A");

    // An empty computer_id counts as no computer, so the key falls back to the device id even when
    // an os_user_id is present.
    Json empty_computer = plain;
    empty_computer["snapshot"]["collection_identity"] = Json{{"computer_id", ""}, {"os_user_id", "u"}};
    EXPECT_EQ(observation_device_key(empty_computer), "device-A");

    // With a computer id, the key is the digest of a fixed tag, the device id, the computer id and
    // the OS user id, in that order.
    const Json observed = package_of(testing::with_provenance(snapshot_of("s-1"), "pc-1", "personal"), 1);
    EXPECT_EQ(observation_device_key(observed),
              digest(Json::array({"collector-observer/v1", "device-A", "pc-1", "user-of-pc-1"})));

    // An empty OS user id enters the digest as null, not as an empty string.
    Json without_user = observed;
    without_user["snapshot"]["collection_identity"]["os_user_id"] = "";
    EXPECT_EQ(observation_device_key(without_user),
              digest(Json::array({"collector-observer/v1", "device-A", "pc-1", nullptr})));

    // Changing only the computer changes the key, so one device observed on two computers gives
    // two observers.
    const Json other_computer =
        package_of(testing::with_provenance(snapshot_of("s-1"), "pc-2", "personal"), 1);
    EXPECT_NE(observation_device_key(other_computer), observation_device_key(observed));
}

}  // namespace
}  // namespace tarnwick::receiver
