/*
 * Turns one session log into a snapshot, or into a diagnostic that says why no snapshot was made.
 * parse_session first checks the leading lines for a header that places the session in another
 * project or marks it as a subagent. If the header does not refuse it, the same LineReader is
 * rewound and every line is fed to SessionPass while the complete lines are hashed. The resulting
 * metadata, working folders and candidates are checked against the project or the resolver, joined
 * into messages and packed by build_snapshot. Each return path sets the diagnostic's status.
 */
#include "sources/parser.hpp"

#include <algorithm>

#include "core/crypto.hpp"
#include "core/digest.hpp"
#include "core/errors.hpp"
#include "core/identity.hpp"
#include "core/paths.hpp"
#include "core/version.hpp"
#include "sources/joining.hpp"
#include "sources/line_reader.hpp"
#include "sources/session_metadata.hpp"
#include "sources/session_pass.hpp"
#include "sources/session_title.hpp"

namespace tarnwick {
namespace {


std::vector<std::string> project_roots(const Json& project) {
    std::vector<std::string> roots;
    // Non-text entries are dropped; a missing or non-array roots gives no roots.
    const Json& listed = member_or_null(project, "roots");
    if (listed.is_array()) {
        for (const auto& root : listed) {
            if (root.is_string()) {
                roots.push_back(root.get<std::string>());
            }
        }
    }
    return roots;
}

bool include_subdirs(const Json& project) {
    const Json& flag = member_or_null(project, "include_subdirs");
    // Subfolders count unless include_subdirs is explicitly false; a missing or non-boolean flag
    // means true.
    return flag.is_boolean() ? flag.get<bool>() : true;
}

bool in_selected_project(const Json& cwd, const Json& project) {
    return in_project(cwd, project_roots(project), include_subdirs(project));
}

Json header_metadata(const Json& record, const Json& override) {
    const Json& payload = member_or_null(record, "payload");
    // A payload that is not an object starts from an empty object before the override is laid over
    // it.
    Json metadata = payload.is_object() ? payload : Json::object();
    lay_over(metadata, override);
    return metadata;
}

// "other_project" or "subagent_excluded" when the header already refuses the session; nullopt when it
// passes or no header is among the first lines.
std::optional<std::string> header_refusal(LineReader& reader, const Json& project, const Resolver& resolver,
                                          const Json& override) {
    // Only header_check_lines reads are made. Too-long lines and lines that are not JSON each use
    // one read without ending the search, while an unfinished line or the end gives no refusal.
    for (int i = 0; i < header_check_lines; ++i) {
        const LineReader::Line line = reader.next();
        if (line.kind == LineReader::Kind::too_long) {
            continue;
        }
        if (line.kind != LineReader::Kind::line) {
            return std::nullopt;
        }
        Json record;
        try {
            record = parse_json(line.text);
        } catch (const CheckError&) {
            continue;
        }
        if (!record.is_object() || member_or_null(record, "type") != "session_meta") {
            continue;
        }
        const Json metadata = header_metadata(record, override);
        // With a resolver, its verdict on the header alone, with no working folders, decides;
        // otherwise the cwd must lie within the project roots.
        const bool belongs = resolver ? resolver(metadata, {}).first == "collected"
                                      : in_selected_project(member_or_null(metadata, "cwd"), project);
        if (!belongs) {
            return "other_project";
        }
        if (mentions_subagent(Json::array(
                {member_or_null(metadata, "source"), member_or_null(metadata, "thread_source")}))) {
            return "subagent_excluded";
        }
        // The first session_meta line decides; any later header lines are left to the full pass.
        return std::nullopt;
    }
    return std::nullopt;
}

struct FullPass {
    Json metadata;
    std::vector<std::string> working_folders;
    std::vector<Candidate> candidates;
    Json warnings;
    Json ignored_event_counts;
    std::string complete_prefix_sha256;
    bool incomplete_tail = false;
};

FullPass read_all_lines(LineReader& reader, const std::string& file, const Json& override) {
    // The header check has already consumed lines, so the reader is rewound; the full pass and its
    // hash then start at the first byte.
    reader.rewind();
    SessionPass pass(file, override);
    Sha256 hash;
    FullPass result;
    for (std::int64_t number = 1;; ++number) {
        // With the hash given, every complete line is hashed, too-long ones included, and the
        // unfinished tail is not.
        const LineReader::Line line = reader.next(&hash);
        if (line.kind == LineReader::Kind::end) {
            break;
        }
        if (line.kind == LineReader::Kind::unfinished) {
            // The tail is neither parsed nor hashed, so complete_prefix_sha256 covers exactly the
            // complete lines before it.
            result.incomplete_tail = true;
            break;
        }
        if (line.kind == LineReader::Kind::too_long) {
            // Numbers start at 1 and count too-long lines too, so they match the file's line
            // numbers.
            pass.too_long_line(number, line.size);
        } else {
            pass.line(number, line.text);
        }
    }
    result.metadata = pass.metadata();
    result.working_folders = pass.working_folders();
    result.candidates = pass.take_candidates();
    result.warnings = pass.warnings();
    result.ignored_event_counts = pass.ignored_event_counts();
    result.complete_prefix_sha256 = hash.hex();
    return result;
}

Snapshot build_snapshot(const FullPass& pass, JoinedMessages joined, std::string session_id,
                        const Json& project, Json evidence, const Json& index_meta, const std::string& file) {
    const Json& metadata = pass.metadata;
    Snapshot snapshot;
    snapshot.parser_version = std::string(VERSION);
    snapshot.source_app = "codex";
    snapshot.source_version = member_or_null(metadata, "cli_version");
    snapshot.session_id = std::move(session_id);
    snapshot.source_header_session_id = member_or_null(metadata, "source_header_session_id");
    snapshot.title = session_title(index_meta, joined.messages);
    snapshot.project = project;
    snapshot.project_evidence = std::move(evidence);
    snapshot.session_created_at = member_or_null(metadata, "timestamp");
    snapshot.cwd = member_or_null(metadata, "cwd");
    // main_chat_sha256 is taken over the joined messages before they are moved into the snapshot.
    snapshot.source_records = Json::array(
        {{{"kind", "jsonl"}, {"path", file}, {"main_chat_sha256", digest(messages_json(joined.messages))}}});
    snapshot.messages = std::move(joined.messages);
    snapshot.coverage.scope = "main_chat_text";
    snapshot.coverage.subagents = "excluded";
    snapshot.coverage.tools = "excluded";
    snapshot.coverage.attachments = "metadata_only";
    snapshot.coverage.incomplete_tail = pass.incomplete_tail;

    Json account = source_account(metadata, index_meta);
    Json warnings = pass.warnings;
    for (auto& warning : joined.warnings) {
        warnings.push_back(std::move(warning));
    }
    // A non-empty conflicts list adds one warning after those from the pass and the join.
    if (!account["conflicts"].empty()) {
        warnings.push_back({{"reason", "source_account_metadata_conflict"},
                            {"note", "Conflicting creator identifiers were left unknown."}});
    }
    snapshot.warnings = std::move(warnings);
    snapshot.source_account = std::move(account);
    return snapshot;
}

}  // namespace

SessionResult parse_session(const std::filesystem::path& path, const Json& project, const Resolver& resolver,
                            const Json& index_meta, const Json& session_meta_override) {
    const std::string file = path_text(path);
    LineReader reader(path);
    // A refusal from the header alone skips the full read of the file.
    if (auto refusal = header_refusal(reader, project, resolver, session_meta_override)) {
        return {std::nullopt, {{"file", file}, {"status", std::move(*refusal)}}};
    }

    FullPass pass = read_all_lines(reader, file, session_meta_override);
    SessionResult result{
        std::nullopt,
        {{"file", file}, {"warnings", pass.warnings}, {"incomplete_tail", pass.incomplete_tail}}};
    Json& diagnostic = result.diagnostic;
    const Json& metadata = pass.metadata;
    // With empty metadata, no project check or join is attempted.
    if (metadata.empty()) {
        diagnostic["status"] = "missing_session_metadata";
        return result;
    }
    // The full metadata is checked for a subagent again, because the header check gives no refusal
    // when no header lies among its lines.
    if (sub_agent_session(metadata)) {
        diagnostic["status"] = "subagent_excluded";
        return result;
    }
    check_metadata(metadata, file);

    Json evidence = {{"basis", "selected_project_roots"}, {"matched_cwd", member_or_null(metadata, "cwd")}};
    // The resolver's evidence replaces the default evidence. Any status other than collected is
    // copied to the diagnostic together with that evidence.
    if (resolver) {
        auto [status, resolved] = resolver(metadata, pass.working_folders);
        evidence = std::move(resolved);
        if (status != "collected") {
            diagnostic["status"] = std::move(status);
            diagnostic["project_evidence"] = std::move(evidence);
            return result;
        }
    } else if (!in_selected_project(member_or_null(metadata, "cwd"), project)) {
        diagnostic["status"] = "other_project";
        return result;
    } else if (std::any_of(
                   pass.working_folders.begin(), pass.working_folders.end(),
                   [&](const std::string& folder) { return !in_selected_project(Json(folder), project); })) {
        diagnostic["status"] = "mixed_project_review_required";
        return result;
    }

    JoinedMessages joined = join_candidates(std::move(pass.candidates));
    // session_id_of receives the hash of the complete lines along with the metadata.
    std::string session_id = session_id_of(metadata, pass.complete_prefix_sha256);
    if (joined.messages.empty()) {
        diagnostic["status"] = "no_visible_messages";
        return result;
    }
    Snapshot snapshot = build_snapshot(pass, std::move(joined), std::move(session_id), project,
                                       std::move(evidence), index_meta, file);
    // The diagnostic's warnings are replaced by the snapshot's, which add the join and account
    // warnings to those of the pass.
    diagnostic["warnings"] = *snapshot.warnings;
    diagnostic["status"] = "collected";
    diagnostic["complete_prefix_sha256"] = pass.complete_prefix_sha256;
    diagnostic["ignored_event_counts"] = pass.ignored_event_counts;
    result.snapshot = std::move(snapshot);
    return result;
}

}  // namespace tarnwick
