#include "receiver/intake.hpp"

#include <cstdint>

#include "core/errors.hpp"
#include "core/package.hpp"
#include "core/timestamps.hpp"
#include "core/zip.hpp"
#include "receiver/package_rules.hpp"
#include "receiver/records.hpp"
#include "receiver/store.hpp"
#include "receiver/unicode.hpp"

namespace tarnwick::receiver {
namespace {

constexpr std::size_t max_reason_characters = 100;
constexpr std::string_view archive_member = "snapshot.json";

[[noreturn]] void refuse_package(const std::string& reason) {
    throw Refusal(Status::bad_request, Json{{"error", "invalid_package"}, {"reason", reason}});
}

std::string unpack_archive(const std::string& body) {
    try {
        const auto archive = zip::Reader::from_memory(body);
        const auto entries = archive.entries();
        if (entries.size() != 1 || entries.front().name != archive_member) {
            refuse_package("invalid_archive_members");
        }
        return archive.read(entries.front(), MAX_BODY, "expanded_body_limit");
    } catch (const CheckError& too_large) {
        refuse_package(too_large.what());
    } catch (const Failure&) {
        refuse_package("invalid_zip");
    }
}

Json read_package(const Request& request, std::size_t length, bool zipped) {
    std::string body;
    try {
        if (!request.read_body) {
            throw IncompleteBody("the request carries no body");
        }
        body = request.read_body(length);
    } catch (const IncompleteBody&) {
        refuse_package("body does not match Content-Length");
    }
    if (zipped) {
        body = unpack_archive(body);
    }
    Json package;
    try {
        package = parse_json(body);
    } catch (const CheckError& unreadable) {
        refuse_package(readable_prefix(unreadable.what(), max_reason_characters));
    }
    try {
        validate_package(package);
    } catch (const PackageRefused& refused) {
        refuse_package(refused.what());
    }
    return package;
}

StoredSnapshot row_of(const Json& package, const std::string& text) {
    const Json& snapshot = package["snapshot"];
    return StoredSnapshot{
        package["snapshot_id"].get<std::string>(),
        package["participant_id"].get<std::string>(),
        observation_device_key(package),
        snapshot["project"]["id"].get<std::string>(),
        snapshot["project"]["name"].get<std::string>(),
        storage_session_id(snapshot),
        package["client_sequence"].get<std::int64_t>(),
        now(),
        static_cast<std::int64_t>(snapshot["messages"].size()),
        text,
    };
}

Response receipt(Status status, const std::string& snapshot_id) {
    return reply(status, Json{{"status", status == Status::created ? "stored" : "duplicate"},
                              {"snapshot_id", snapshot_id}});
}

}  // namespace

Response intake(const std::filesystem::path& directory, const Request& request, const Uploader& uploader) {
    const std::int64_t length = declared_length(request);
    if (length <= 0 || static_cast<std::uint64_t>(length) > MAX_BODY) {
        throw Refusal(Status::payload_too_large, "body_limit_64_mib");
    }
    const std::string type = request.header("Content-Type").value_or("");
    const bool zipped = type.starts_with("application/zip");
    if (!zipped && !type.starts_with("application/json")) {
        throw Refusal(Status::unsupported_media_type, "json_required");
    }
    const Json package = read_package(request, static_cast<std::size_t>(length), zipped);
    if (package["participant_id"] != uploader.participant_id) {
        throw Refusal(Status::forbidden, "participant_token_mismatch");
    }
    if (uploader.session_device_id && package["device_id"] != *uploader.session_device_id) {
        throw Refusal(Status::forbidden, "device_token_mismatch");
    }

    const std::string text = canonical(package);
    const std::string& snapshot_id = package["snapshot_id"].get_ref<const std::string&>();
    auto database = open_store(directory);
    if (const auto stored = find_snapshot(database, snapshot_id)) {
        if (stored->package != text) {
            throw Refusal(Status::conflict, "conflicting_duplicate");
        }
        record_file(directory, package);
        return receipt(Status::ok, snapshot_id);
    }
    if (!insert_snapshot(database, row_of(package, text))) {
        // Another upload won the race: answer as if this one had come second.
        const auto winner = find_snapshot(database, snapshot_id);
        if (!winner) {
            throw Refusal(Status::conflict, "client_sequence_conflict");
        }
        if (winner->package != text) {
            throw Refusal(Status::conflict, "conflicting_duplicate");
        }
        record_file(directory, package);
        return receipt(Status::ok, snapshot_id);
    }
    record_file(directory, package);
    return receipt(Status::created, snapshot_id);
}

}  // namespace tarnwick::receiver
