/*
 * Builds identity records for the collecting computer, its user and the source account, and stamps
 * them onto a conversation snapshot. Identifiers are digests of JSON arrays that start with a tag,
 * so equal inputs give equal identifiers on every run. computer_identity gathers platform facts,
 * falling back to an identifier kept in a file in the given folder, and computer_identity_record
 * turns them into a record. attach_provenance copies that record, the configuration and
 * source_account into the snapshot, then derives conversation_key and content_fingerprint from it.
 */
#include "core/identity.hpp"

#include <array>
#include <stdexcept>
#include <thread>

#include "core/crypto.hpp"
#include "core/digest.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/identity_platform.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace tarnwick {
namespace {

// The identity file holds a 36-character UUID; anything far larger is not ours.
constexpr std::size_t max_identity_file_bytes = 64 * 1024;

// A SID lookup that cannot run or finds nothing leaves the login name as the user key; only a lookup that
// hangs past its limit is the caller's problem.
std::optional<std::string> user_sid() {
    // Failure is caught before runtime_error, which it derives from; otherwise its kind would
    // never be checked.
    try {
        return current_sid();
    } catch (const Failure& failure) {
        if (failure.kind() == "TimeoutError") {
            throw;
        }
    } catch (const std::runtime_error&) {
    }
    return std::nullopt;
}


bool nonempty_text(const Json& value) {
    // Only a non-empty string counts; numbers, null and empty strings do not.
    return value.is_string() && !value.get_ref<const std::string&>().empty();
}

// A label part: a non-empty text, else the fallback.
std::string label_part(const Json& value, std::string_view fallback) {
    return nonempty_text(value) ? value.get<std::string>() : std::string(fallback);
}

void require(const Json& object, const char* key, const char* what) {
    if (!object.is_object() || !object.contains(key)) {
        // This throws std::invalid_argument, which error_kind reports as "UnexpectedContent".
        throw std::invalid_argument(std::string(what) + " has no " + key);
    }
}

}  // namespace

Json computer_identity_record(const ComputerFacts& facts) {
    // A SID, when one was found, is preferred over the login name as the user key.
    const std::string& user_key = facts.sid ? *facts.sid : facts.os_user_name;
    // The distinct tags keep the computer and user digests apart. The user id also mixes in the
    // installation id, so the same login on two computers gives two different ids.
    return {
        {"computer_id", digest(Json::array({"collector-computer/v1", facts.installation_id}))},
        {"computer_id_basis",
         facts.from_windows_installation ? "windows_installation_id" : "collector_generated_id"},
        {"computer_name", facts.computer_name},
        {"os_user_id", digest(Json::array({"collector-os-user/v1", facts.installation_id, user_key}))},
        {"os_user_name", facts.os_user_name},
        {"os_user_id_basis", facts.sid ? "windows_sid" : "os_username"},
        {"limitations", identity_limitations},
    };
}

std::string generated_installation_id(const std::filesystem::path& directory) {
    // create_directories throws filesystem_error when the folder cannot be made.
    std::filesystem::create_directories(directory);
    const std::filesystem::path file = directory / path_from_text(computer_id_file_name);
    if (!std::filesystem::exists(file)) {
        // This returns false when another process created the file first. That result is ignored,
        // since the loop below reads whichever file won.
        create_file_exclusively(file, uuid4());
    }
    // Our own writer publishes the file complete; another writer may create it empty and fill it later.
    const auto deadline = std::chrono::steady_clock::now() + identity_file_wait;
    for (;;) {
        // Each pass rereads and trims the whole file. A blank file is retried every 20 ms until
        // identity_file_wait has passed, then reported as UnexpectedContent.
        const std::string text = read_file(file, max_identity_file_bytes);
        const std::string_view identifier = strip_unicode_space(text);
        if (!identifier.empty()) {
            return std::string(identifier);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw Failure("UnexpectedContent", path_text(file) + " holds no identifier");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Json computer_identity(const std::filesystem::path& directory) {
    ComputerFacts facts;
    // An empty platform id counts as absent, so the generated file is used instead.
    if (auto installation = identity_platform::installation_id(); installation && !installation->empty()) {
        facts.installation_id = std::move(*installation);
        facts.from_windows_installation = true;
    } else {
        facts.installation_id = generated_installation_id(directory);
    }
    // The SID lookup runs only where user SIDs exist. Elsewhere sid stays empty and the login name
    // becomes the user key.
    if (identity_platform::has_user_sids()) {
        facts.sid = user_sid();
    }
    facts.os_user_name = identity_platform::login_name();
    facts.computer_name = identity_platform::node_name();
    return computer_identity_record(facts);
}

Json source_account(const Json& meta, const Json& index) {
    Json record = {{"creator_user_id", nullptr}, {"creator_account_id", nullptr}};
    Json evidence = Json::array();
    Json conflicts = Json::array();
    // Each field is judged on its own. Two differing non-empty values are a conflict and leave the
    // field null; otherwise the session meta value wins over the index, and its source is recorded
    // as evidence.
    for (const char* field : {"creator_user_id", "creator_account_id"}) {
        const Json& from_meta = member_or_null(meta, field);
        const Json& from_index = member_or_null(index, field);
        const bool meta_counts = nonempty_text(from_meta);
        const bool index_counts = nonempty_text(from_index);
        // If meta holds "u1" and the index holds "u2", a conflict entry is added and
        // creator_user_id stays null, so account_key is null too. If meta holds "" and the index
        // holds "u2", then "u2" is taken from state_index.
        if (meta_counts && index_counts && from_meta != from_index) {
            conflicts.push_back({{"field", field}, {"session_meta", from_meta}, {"state_index", from_index}});
            continue;
        }
        if (meta_counts || index_counts) {
            record[field] = meta_counts ? from_meta : from_index;
            evidence.push_back({{"field", field}, {"source", meta_counts ? "session_meta" : "state_index"}});
        }
    }
    record["evidence"] = std::move(evidence);
    record["conflicts"] = std::move(conflicts);
    // The key exists only when there is a user id. The account id goes in even when null, so it
    // still changes the key.
    record["account_key"] =
        record["creator_user_id"].is_null()
            ? Json(nullptr)
            : Json(digest(Json::array(
                  {"openai-source-account/v1", record["creator_user_id"], record["creator_account_id"]})));
    record["meaning"] = source_account_meaning;
    return record;
}

Json& attach_provenance(Json& snapshot, const Json& config, const Json& computer) {
    require(snapshot, "source_app", "the snapshot");
    require(snapshot, "session_id", "the snapshot");
    require(snapshot, "messages", "the snapshot");
    require(config, "device_id", "the configuration");
    require(config, "participant_id", "the configuration");

    // An existing source_account is kept as it is.
    if (!snapshot.contains("source_account")) {
        snapshot["source_account"] = source_account();
    }
    Json identity = Json::object();
    // Each of these seven fields is copied, and becomes null when the computer record lacks it.
    for (const char* field : {"computer_id", "computer_id_basis", "computer_name", "os_user_id",
                              "os_user_name", "os_user_id_basis", "limitations"}) {
        identity[field] = member_or_null(computer, field);
    }
    // The require calls above make sure these keys exist before const indexing reads them.
    identity["collector_installation_id"] = config["device_id"];
    identity["submitted_by_participant_id"] = config["participant_id"];
    snapshot["collection_identity"] = std::move(identity);

    const Json& usage = member_or_null(config, "account_usage");
    // Any value other than the two accepted strings, including a non-string, becomes "unknown",
    // and the status below follows from it.
    const std::string account_usage =
        usage == "personal" || usage == "shared" ? usage.get<std::string>() : std::string("unknown");
    const Json& label = member_or_null(config, "account_label");
    snapshot["attribution"] = {
        {"account_usage", account_usage},
        {"account_usage_basis", "participant_declaration"},
        {"declared_account_label", label.is_string() ? label : Json("")},
        {"status", account_usage == "personal" ? "self_reported_personal_account"
                   : account_usage == "shared" ? "unresolved_shared_account"
                                               : "unresolved"},
        {"verified_person_id", nullptr},
        {"origin_device_id", nullptr},
        {"origin_device_status", "not_established_by_local_file_or_export"},
        {"note", attribution_note},
    };
    // These come last because conversation_key reads the account_key of the source_account set
    // above.
    snapshot["conversation_key"] = conversation_key(snapshot);
    snapshot["content_fingerprint"] = content_fingerprint(snapshot);
    return snapshot;
}

std::string identity_label(const Json& snapshot) {
    const Json& identity = member_or_null(snapshot, "collection_identity");
    const Json& account = member_or_null(snapshot, "source_account");
    const Json& usage = member_or_null(member_or_null(snapshot, "attribution"), "account_usage");
    // The declaration follows the same three-way split of account_usage as the status in
    // attach_provenance.
    const std::string_view declaration = usage == "personal" ? "自报独用，未核验作者"
                                         : usage == "shared" ? "共享账号，作者待确认"
                                                             : "作者待确认";
    // Each part falls back to fixed text when its field is missing, null, empty or not a string.
    return "提交被试：" + label_part(member_or_null(identity, "submitted_by_participant_id"), "旧版未记录") +
           " · 采集电脑：" + label_part(member_or_null(identity, "computer_name"), "未知") + " · 账号：" +
           label_part(member_or_null(account, "creator_user_id"), "未识别") + " · " +
           std::string(declaration);
}

std::string conversation_key(const Json& snapshot) {
    const Json& app = member_or_null(snapshot, "source_app");
    // A missing app counts as "codex". Because account_key is part of the digest, the same session
    // id under two accounts gives two keys.
    return digest(Json::array({app.is_null() ? Json("codex") : app,
                               member_or_null(member_or_null(snapshot, "source_account"), "account_key"),
                               member_or_null(snapshot, "session_id")}));
}

std::string content_fingerprint(const Json& snapshot) {
    // Only these eight message fields count, so other fields can change without changing the
    // fingerprint, though message order does change it.
    static constexpr std::array<const char*, 8> visible = {
        "source_message_id", "role",  "text",           "attachments",
        "source_timestamp",  "phase", "parent_node_id", "on_current_branch"};
    Json reduced = Json::array();
    const Json& messages = member_or_null(snapshot, "messages");
    // Missing or non-array messages hash as an empty list.
    if (messages.is_array()) {
        for (const auto& message : messages) {
            Json fields = Json::object();
            for (const char* field : visible) {
                fields[field] = member_or_null(message, field);
            }
            reduced.push_back(std::move(fields));
        }
    }
    const Json& app = member_or_null(snapshot, "source_app");
    return digest(
        Json::array({app.is_null() ? Json("codex") : app, member_or_null(snapshot, "session_id"), reduced}));
}

std::string current_sid() {
    // whoami prints the user row as CSV without a header, and the SID is searched for in that
    // text.
    const RunResult result = hidden_run({"whoami", "/user", "/fo", "csv", "/nh"});
    if (auto sid = sid_in_output(result.output)) {
        return *sid;
    }
    throw CheckError("无法取得当前 Windows 用户标识");
}

std::optional<std::string> sid_in_output(std::string_view output) {
    const auto sid_character = [](char c) { return (c >= '0' && c <= '9') || c == '-'; };
    // Each occurrence of the prefix is tried in turn, and one followed by no digit or dash is
    // skipped. So "S-1- x S-1-5-21" yields "S-1-5-21".
    for (std::size_t at = output.find("S-1-"); at != std::string_view::npos;
         at = output.find("S-1-", at + 1)) {
        std::size_t end = at + 4;
        while (end < output.size() && sid_character(output[end])) {
            ++end;
        }
        if (end > at + 4) {
            return std::string(output.substr(at, end - at));
        }
    }
    return std::nullopt;
}

}  // namespace tarnwick
