#include "collection/run.hpp"

#include <algorithm>
#include <set>

#include "collection/run_steps.hpp"
#include "collection/scan_key.hpp"
#include "collection/source_imports.hpp"
#include "collection/store.hpp"
#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/identity.hpp"
#include "core/paths.hpp"
#include "core/run_lock.hpp"
#include "core/timestamps.hpp"

namespace tarnwick {
namespace {

bool enabled(const Json& config) {
    return config.value("enabled", Json(true)) != false;
}

Json paused() {
    return Json{{"status", "paused"}, {"finished_at", now()}};
}

std::filesystem::path data_directory(const Json& config) {
    return path_from_text(config.value("data_dir", ""));
}

std::string scope_of(const Json& project) {
    const Json scope = project.is_object() ? project.value("scope", Json("")) : Json("");
    return scope.is_string() ? scope.get<std::string>() : "";
}

void write_result(const Json& config, const Json& result) {
    atomic_write(data_directory(config) / "last-run.json", to_indented(result));
}

bool partial(const Json& result) {
    return !result["errors"].empty() || result["deferred_files"] > 0 || result["review_required"] > 0 ||
           result["read_warnings"] > 0 || !result["discovery_diagnostics"].empty() ||
           result.value("source_missing_sessions", 0) > 0;
}

std::int64_t count_of(const Json& collection, const char* key) {
    const Json value = collection.value(key, Json(0));
    return value.is_number_integer() ? value.get<std::int64_t>() : 0;
}

}  // namespace

Json run_once(const Json& config) {
    if (!enabled(config)) {
        return paused();
    }
    validate_config(config);
    const std::filesystem::path data = data_directory(config);
    const RunLock lock = run_lock(data);
    auto db = database(data);

    Json result{{"started_at", now()},  {"new_snapshots", 0}, {"uploaded", 0},
                {"unchanged_files", 0}, {"scanned_files", 0}, {"errors", Json::array()}};
    run_steps::RunState state{config, db, owner_key(config), scan_key(config), computer_identity(data),
                              result};

    const std::string scope = scope_of(config.value("project", Json::object()));
    if (scope == "chatgpt_imports" || scope == "workbuddy" || scope == "qwen_work") {
        result["discovered_files"] = 0;
        result["deferred_files"] = 0;
        result["discovery_diagnostics"] = Json::array();
        if (scope == "chatgpt_imports") {
            collect_chatgpt(config, db, result, state.computer, state.scan_key);
        } else {
            collect_office(config, db, result, state.computer);
        }
        result["history_sessions"] = 0;
    } else {
        run_steps::collect_codex(state);
    }
    run_steps::upload_pending(state);
    run_steps::count_store(state);
    run_steps::count_diagnostics(state);
    result["status"] = partial(result) ? "partial" : "ok";
    result["finished_at"] = now();

    sqlite::Transaction transaction(db);
    db.prepare("INSERT INTO runs (started_at, finished_at, result) VALUES (?, ?, ?)")
        .bind_all(result["started_at"].get<std::string>(), result["finished_at"].get<std::string>(),
                  canonical(result))
        .run();
    transaction.commit();
    write_result(config, result);
    return result;
}

Json run_scheduled(const Json& config) {
    const RunLock batch_lock = run_lock(data_directory(config) / "batch");
    if (!enabled(config)) {
        return paused();
    }

    // Targets by id, in order; the configuration's project replaces its namesake or comes last.
    std::vector<Json> targets;
    const auto place = [&](const Json& target) {
        for (auto& existing : targets) {
            if (existing.value("id", Json()) == target.value("id", Json())) {
                existing = target;
                return;
            }
        }
        targets.push_back(target);
    };
    for (const auto& target : config.value("collection_targets", Json::array())) {
        if (target.is_object()) {
            place(target);
        }
    }
    place(config.value("project", Json::object()));

    std::set<std::string> known_roots;
    for (const auto& root : config.value("known_project_roots", Json::array())) {
        if (root.is_string()) {
            known_roots.insert(root.get<std::string>());
        }
    }
    for (const auto& target : targets) {
        if (!target.contains("source_app")) {
            for (const auto& root : target.value("roots", Json::array())) {
                if (root.is_string()) {
                    known_roots.insert(root.get<std::string>());
                }
            }
        }
    }

    std::vector<std::pair<std::string, std::string>> scoped;
    std::error_code missing;
    if (std::filesystem::is_directory(path_from_text(config.value("codex_home", "")), missing)) {
        scoped.emplace_back("codex_unassigned", "Codex 独立／未归组聊天");
    }
    scoped.emplace_back("chatgpt_imports", "ChatGPT 导入聊天");
    for (const auto& [scope, name] : scoped) {
        const bool present = std::any_of(targets.begin(), targets.end(),
                                         [&](const Json& target) { return scope_of(target) == scope; });
        if (!present) {
            targets.push_back(Json{{"id", uuid5_url(config.value("device_id", "") + ":scope:" + scope)},
                                   {"name", name},
                                   {"scope", scope},
                                   {"roots", Json::array()}});
        }
    }

    Json collections = Json::array();
    bool all_ok = true;
    for (const auto& target : targets) {
        Json target_config = config;
        target_config["project"] = target;
        if (scope_of(target) == "codex_unassigned") {
            target_config["project"]["excluded_roots"] = Json(known_roots);
        }
        const Json name = target.value("name", Json(""));
        Json collection;
        try {
            collection = run_once(target_config);
            collection["collection_name"] = name;
        } catch (const std::exception& failure) {
            collection = Json{{"status", "partial"},
                              {"collection_name", name},
                              {"errors", Json::array({Json{{"error", error_label(failure)}}})}};
        }
        all_ok = all_ok && collection.value("status", Json()) == "ok";
        collections.push_back(std::move(collection));
    }

    const Json source_errors = config.value("source_errors", Json::array());
    const bool has_source_errors =
        source_errors.is_array() ? !source_errors.empty() : !source_errors.is_null();
    Json result{{"status", all_ok && !has_source_errors ? "ok" : "partial"},
                {"collections", collections},
                {"finished_at", now()}};
    for (const char* key : {"new_snapshots", "uploaded", "pending", "sessions", "unchanged_files",
                            "scanned_files", "deferred_files"}) {
        std::int64_t sum = 0;
        for (const auto& collection : collections) {
            sum += count_of(collection, key);
        }
        result[key] = sum;
    }
    Json errors = Json::array();
    for (const auto& collection : collections) {
        for (const auto& error : collection.value("errors", Json::array())) {
            errors.push_back(error);
        }
    }
    if (source_errors.is_array()) {
        for (const auto& error : source_errors) {
            errors.push_back(error);
        }
    }
    result["errors"] = std::move(errors);
    write_result(config, result);
    return result;
}

}  // namespace tarnwick
