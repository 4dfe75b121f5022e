#pragma once

// The two applications' own readers, used by office_sources.cpp.

#include <chrono>
#include <filesystem>
#include <optional>

#include "sources/office_sources.hpp"

namespace tarnwick::office {

inline constexpr std::chrono::milliseconds busy_timeout{5000};

// Adds the application's projects and entries to the catalog; throws on the first error.
void catalog_workbuddy(const std::filesystem::path& folder, OfficeCatalog& catalog);
void catalog_qwen_work(const std::filesystem::path& database, OfficeCatalog& catalog);

std::optional<Json> read_workbuddy(const OfficeEntry& entry);
std::optional<Json> read_qwen_work(const OfficeEntry& entry);

// Appends the project, replacing an earlier record with the same id in place.
void add_project(OfficeCatalog& catalog, const Json& record);

// The parts that both applications' snapshots share.
Json office_message(const Json& role, std::string text, const Json& message_id, const Json& parent_id,
                    const Json& time, Json locator);
Json office_snapshot(const OfficeEntry& entry, Json source_records, Json messages);

// A text column or JSON value as text; null and non-text give "".
std::string text_of(const Json& value);

}  // namespace tarnwick::office
