/*
 * Sends one upload package to the receiver and accepts the reply only when it acknowledges that
 * exact package. upload reads server_url, upload_token and managed from the configuration and
 * serialises the package canonically. It can wrap that text in an in-memory ZIP, posts it, then
 * checks the status code, the JSON shape and the acknowledgement, in that order. receiver_endpoint
 * gives the base address that the upload queue also uses as the receipts key.
 */
#include "collection/upload.hpp"

#include "core/errors.hpp"
#include "core/package.hpp"
#include "core/url.hpp"
#include "core/zip.hpp"

namespace tarnwick {
namespace {

// Cap handed to http::post for the reply body; a longer reply is cut at this size and then fails
// to parse.
constexpr std::size_t max_reply_bytes = 16384;

// find on a value that is not an object finds nothing, so a damaged configuration reads as empty.
std::string text_member(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

// Status and snapshot_id must both be present and match; JSON values are compared, so a numeric
// snapshot_id never equals a text one.
bool acknowledges(const Json& reply, const Json& package) {
    const auto status = reply.find("status");
    const auto id = reply.find("snapshot_id");
    return status != reply.end() && (*status == "stored" || *status == "duplicate") && id != reply.end() &&
           *id == package.at("snapshot_id");
}

}  // namespace

std::string receiver_endpoint(std::string_view server_url) {
    while (server_url.ends_with('/')) {
        server_url.remove_suffix(1);
    }
    return std::string(server_url);
}

Json upload(const Json& config, const Json& package, const http::Timeouts& timeouts) {
    const std::string server_url = text_member(config, "server_url");
    validate_url(server_url);

    const std::string text = canonical(package);
    // The limit applies to the JSON text before any zipping, so a managed package is bounded by
    // its uncompressed size.
    if (text.size() > MAX_BODY) {
        throw CheckError("单会话快照超过 64 MiB，已保留本地，未上传");
    }
    const auto managed_member = config.find("managed");
    // Only a JSON true counts; the text "true" or the number 1 still sends plain JSON.
    const bool managed = managed_member != config.end() && *managed_member == true;
    const std::string archive = managed ? zip::archive_in_memory({{"snapshot.json", text}}) : std::string();

    const http::Reply reply = http::post({
        .url = receiver_endpoint(server_url) + "/api/v1/snapshots",
        .headers = {managed ? "Content-Type: application/zip"
                            : "Content-Type: application/json; charset=utf-8",
                    "Authorization: Bearer " + text_member(config, "upload_token")},
        .body = managed ? std::string_view(archive) : std::string_view(text),
        .max_reply_bytes = max_reply_bytes,
        .timeouts = timeouts,
    });
    // Redirect statuses fall outside this range too and are reported as HttpError.
    if (reply.status < 200 || reply.status > 299) {
        throw HttpError(static_cast<int>(reply.status));
    }

    const Json answer = parse_json(reply.body);
    if (!answer.is_object()) {
        throw Failure("UnexpectedContent", "the receiver's reply is not a JSON object");
    }
    if (!acknowledges(answer, package)) {
        throw CheckError("服务器未返回匹配的存储回执，保留待上传状态");
    }
    return answer;
}

}  // namespace tarnwick
