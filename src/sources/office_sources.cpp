/*
 * Gathers conversations from two desktop assistants' local stores and supplies the record shapes
 * that both application readers share. catalog resolves store locations, either configured or
 * per-platform defaults, and runs each application's catalog function on one OfficeCatalog. An
 * exception from one application becomes an error entry for that application. read_entry later
 * sends each entry to its application's reader. office_message and office_snapshot give both
 * readers one layout, with times converted by timestamp.
 */
#include "sources/office_sources.hpp"

#include <cmath>
#include <cstdlib>

#include "core/crypto.hpp"
#include "core/digest.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/timestamps.hpp"
#include "core/version.hpp"
#include "sources/office_readers.hpp"

namespace tarnwick {

namespace office {

void add_project(OfficeCatalog& catalog, const Json& record) {
    for (auto& existing : catalog.projects) {
        // The first record with an id keeps its position, so a repeated id is overwritten in place
        // and the order follows first appearance.
        if (existing["id"] == record["id"]) {
            existing = record;
            return;
        }
    }
    catalog.projects.push_back(record);
}

std::string text_of(const Json& value) {
    return value.is_string() ? value.get<std::string>() : "";
}

Json office_message(const Json& role, std::string text, const Json& message_id, const Json& parent_id,
                    const Json& time, Json locator) {
    // source_timestamp keeps the value exactly as given, while timestamp_utc holds its normalized
    // form; attachments is always an empty list here.
    return Json{
        {"role", role},
        {"text", std::move(text)},
        {"attachments", Json::array()},
        {"source_message_id", message_id},
        {"parent_node_id", parent_id},
        {"source_timestamp", time},
        {"timestamp_utc", normalize_timestamp(time)},
        {"source_locator", std::move(locator)},
    };
}

Json office_snapshot(const OfficeEntry& entry, Json source_records, Json messages) {
    Json account{{"creator_user_id", nullptr}, {"account_key", nullptr}, {"evidence", Json::array()}};
    // An account counts only when it is neither null nor an empty string. account_key digests the
    // pair [app, account], so the same user id under the two applications gets different keys.
    if (!entry.account.is_null() &&
        !(entry.account.is_string() && entry.account.get<std::string>().empty())) {
        account["creator_user_id"] = entry.account;
        account["account_key"] = digest(Json::array({entry.app, entry.account}));
        account["evidence"] = Json::array({Json{{"source", "sessions.user_id"}}});
    }
    // Creation and update times pass through timestamp, so millisecond numbers become UTC text and
    // any other value is kept unchanged.
    return Json{
        {"schema", SCHEMA},
        {"source_app", entry.app},
        {"session_id", entry.conversation_id},
        {"title", entry.title},
        {"project", entry.project},
        {"session_created_at", timestamp(entry.created_at)},
        {"source_updated_at", timestamp(entry.updated_at)},
        {"source_records", std::move(source_records)},
        {"messages", std::move(messages)},
        {"source_account", std::move(account)},
        {"coverage", Json{{"adapter", entry.app + "/1"},
                          {"scope", "local_main_chat_text"},
                          {"parent_links", "source_only_no_inference"}}},
    };
}

}  // namespace office

Json locations(const Json& config) {
    // A configured office_sources is returned as it is. If it is not an object, catalog finds
    // nothing.
    if (config.is_object() && config.contains("office_sources")) {
        return config["office_sources"];
    }
    const std::filesystem::path home = home_folder();
#if defined(__APPLE__)
    const std::filesystem::path support = home / "Library" / "Application Support";
    std::filesystem::path qwen = support / "QwenWorkCN/data/agents.db";
    // The first candidate that exists wins. When none exists, the first path is kept, and an error
    // from exists counts as not found.
    for (const char* candidate :
         {"QwenWorkCN/data/agents.db", "QwenWork/data/agents.db", "qwenwork/data/agents.db"}) {
        std::error_code error;
        if (std::filesystem::exists(support / candidate, error)) {
            qwen = support / candidate;
            break;
        }
    }
#else
    // An unset or empty APPDATA falls back to AppData/Roaming under the home folder.
    const char* app_data = std::getenv("APPDATA");
    const std::filesystem::path roaming =
        app_data != nullptr && *app_data != '\0' ? path_from_text(app_data) : home / "AppData" / "Roaming";
    const std::filesystem::path qwen = roaming / "QwenWorkCN" / "data" / "agents.db";
#endif
    return Json{{workbuddy, path_text(home / ".workbuddy")}, {qwen_work, path_text(qwen)}};
}

Json project(const std::string& app, const std::string& key, const std::string& name, const Json& roots) {
    // The id depends only on app and key, so the same project key always yields the same id. An
    // empty name is replaced by a fixed label.
    return Json{
        {"id", uuid5_url("collector:" + app + ":" + key)},
        {"name", name.empty() ? "未归组聊天" : name},
        {"roots", roots},
        {"scope", app},
        {"source_app", app},
        {"source_project_key", key},
    };
}

OfficeCatalog catalog(const Json& config) {
    OfficeCatalog result;
    const Json places = locations(config);
    if (!places.is_object()) {
        return result;
    }
    for (const char* app : {workbuddy, qwen_work}) {
        const auto location = places.find(app);
        // A missing, non-text or empty location skips that application without an error.
        if (location == places.end() || !location->is_string() || location->get<std::string>().empty()) {
            continue;
        }
        const std::filesystem::path path = path_from_text(location->get<std::string>());
        try {
            // Compared as text, since app is a character pointer.
            if (std::string(app) == workbuddy) {
                office::catalog_workbuddy(path, result);
            } else {
                office::catalog_qwen_work(path, result);
            }
        } catch (const std::exception& failure) {
            result.errors.push_back(
                Json{{"source_app", app}, {"error", "来源格式无法读取：" + error_kind(failure)}});
        }
    }
    return result;
}

std::string text_parts(const Json& content) {
    if (content.is_string()) {
        return content.get<std::string>();
    }
    std::string text;
    if (!content.is_array()) {
        return text;
    }
    for (const auto& part : content) {
        if (!part.is_object()) {
            continue;
        }
        const Json type = part.value("type", Json());
        const auto body = part.find("text");
        // Only these four part types contribute, concatenated with no separator; non-object parts
        // and parts without string text are skipped.
        if ((type == "text" || type == "input_text" || type == "output_text" || type == "link") &&
            body != part.end() && body->is_string()) {
            text += body->get_ref<const std::string&>();
        }
    }
    return text;
}

Json timestamp(const Json& value) {
    // Milliseconds of the years 1 to 9999; anything else is passed on as the source wrote it.
    constexpr double earliest = -62135596800000.0;
    constexpr double latest = 253402300799999.0;
    if (!value.is_number()) {
        return value;
    }
    std::int64_t micros = 0;
    // Float milliseconds are rounded to whole microseconds: 1.5 gives 1500.
    if (value.is_number_float()) {
        const double millis = value.get<double>();
        if (!std::isfinite(millis) || millis < earliest || millis > latest) {
            return value;
        }
        micros = std::llround(millis * 1000.0);
    } else {
        // An unsigned value above the range is refused before the signed read, which could not
        // represent very large values.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(latest)) {
            return value;
        }
        const std::int64_t millis = value.get<std::int64_t>();
        if (millis < static_cast<std::int64_t>(earliest) || millis > static_cast<std::int64_t>(latest)) {
            return value;
        }
        // Within the range, millis * 1000 stays far inside int64.
        micros = millis * 1000;
    }
    // Seconds are floored rather than truncated, so the remainder stays between 0 and 999999:
    // -1500 microseconds gives seconds -1 and remainder 998500.
    const std::int64_t seconds = micros >= 0 ? micros / 1000000 : -((-micros + 999999) / 1000000);
    return format_utc_micros(seconds, micros - seconds * 1000000);
}

std::optional<Json> read_entry(const OfficeEntry& entry) {
    // Any application other than workbuddy goes to the Qwen Work reader.
    return entry.app == workbuddy ? office::read_workbuddy(entry) : office::read_qwen_work(entry);
}

}  // namespace tarnwick
