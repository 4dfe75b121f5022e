/*
 * Reads a ChatGPT export file, either a ZIP or a bare conversations.json, into one batch Json and
 * can stage that batch on disk. read_export chooses the reader by the file's bytes, parses the
 * conversations array and builds an owner record from user.json when there is one. It passes each
 * conversation to parse_conversation, turning per-conversation failures into diagnostics. The
 * batch is identified by a SHA-256 over the bytes read, and stage_export uses that hash as the
 * staged file name.
 */
#include "sources/chatgpt_export.hpp"

#include <fstream>
#include <optional>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/identity.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "core/zip.hpp"
#include "sources/chatgpt_conversation.hpp"

namespace tarnwick {
namespace {

// What was taken from the export file: conversations.json and, when usable, user.json.
struct ExportBytes {
    // Undecoded bytes of conversations.json. user holds the user.json bytes only when that entry
    // was found once and read within its limit.
    std::string conversations;
    std::optional<std::string> user;
};

// A ZIP archive ends with an end-of-central-directory record within its last 65557 bytes.
bool looks_like_zip(const std::filesystem::path& path) {
    // Opened at its end so that tellg gives the file size; an unopenable file is treated as not a
    // ZIP.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        return false;
    }
    const auto size = static_cast<std::uint64_t>(file.tellg());
    constexpr std::uint64_t record_size = 22;
    constexpr std::uint64_t longest_comment = 65535;
    if (size < record_size) {
        return false;
    }
    // Reads at most 22 + 65535 bytes from the end, since a record can start no earlier.
    const std::uint64_t tail_size = std::min(size, record_size + longest_comment);
    std::string tail(tail_size, '\0');
    file.seekg(static_cast<std::streamoff>(size - tail_size));
    file.read(tail.data(), static_cast<std::streamsize>(tail_size));
    // Searches backwards for the record's signature, so the candidate nearest the end is tried
    // first. The increment stops at position 0 instead of underflowing.
    for (std::size_t at = tail.rfind("PK\x05\x06"); at != std::string::npos;
         at = at == 0 ? std::string::npos : tail.rfind("PK\x05\x06", at - 1)) {
        // A signature too close to the end to hold a whole record cannot be one; continue still
        // runs the increment.
        if (at + record_size > tail.size()) {
            continue;
        }
        // The record's comment must reach exactly to the end of the file.
        const auto comment_length = static_cast<std::uint64_t>(static_cast<unsigned char>(tail[at + 20])) |
                                    static_cast<std::uint64_t>(static_cast<unsigned char>(tail[at + 21]))
                                        << 8;
        if (at + record_size + comment_length == tail.size()) {
            return true;
        }
    }
    return false;
}

std::string base_name(const std::string& entry_name) {
    const auto slash = entry_name.rfind('/');
    return slash == std::string::npos ? entry_name : entry_name.substr(slash + 1);
}

ExportBytes read_zip(const std::filesystem::path& path) {
    const auto archive = zip::Reader::from_file(path);
    std::vector<zip::Entry> conversations;
    std::vector<zip::Entry> users;
    // Entries are matched by their name after the last "/", so a conversations.json in any folder
    // counts.
    for (auto& entry : archive.entries()) {
        const std::string name = base_name(entry.name);
        if (name == "conversations.json") {
            conversations.push_back(entry);
        } else if (name == "user.json") {
            users.push_back(entry);
        }
    }
    // Zero or several matches reject the archive instead of guessing which one is meant.
    if (conversations.size() != 1) {
        throw CheckError("ZIP 需要包含唯一的 conversations.json；未扫描其他文件");
    }
    const std::string too_large = "conversations.json 超过 256 MiB，未截断导入；需拆分后导入";
    ExportBytes bytes{archive.read(conversations.front(), max_conversations_bytes, too_large), std::nullopt};
    // user.json is read only when it is unique and its declared size is within the limit.
    // Otherwise the owner simply stays unknown.
    if (users.size() == 1 && users.front().size <= max_user_json_bytes) {
        try {
            bytes.user = archive.read(users.front(), max_user_json_bytes, "user.json too large");
        } catch (const CheckError&) {
            // Its declared size lied: the owner stays unknown, as for a user.json over the limit.
        }
    }
    return bytes;
}

ExportBytes read_plain(const std::filesystem::path& path) {
    // The size is checked before reading, so an oversized plain file is refused without being
    // loaded.
    if (std::filesystem::file_size(path) > max_conversations_bytes) {
        throw CheckError("JSON 超过 256 MiB，未截断导入；需拆分后导入");
    }
    return {read_file(path, max_conversations_bytes), std::nullopt};
}

Json conversations_of(const std::string& bytes) {
    // Accepts either a top-level array or an object whose "conversations" member is an array.
    Json parsed = parse_json(json_bytes_to_utf8(bytes));
    if (parsed.is_object() && parsed.contains("conversations") && parsed["conversations"].is_array()) {
        parsed = std::move(parsed["conversations"]);
    }
    if (!parsed.is_array()) {
        throw CheckError("需要 ChatGPT 导出的 conversations.json 数组或包含该文件的 ZIP");
    }
    return parsed;
}

// The owner named by user.json, which tells who exported, not who wrote each message.
Json export_owner(const std::optional<std::string>& user_bytes) {
    // A missing or unparsable user.json leaves an empty object, so every owner field becomes null
    // rather than failing the import.
    Json user = Json::object();
    if (user_bytes) {
        try {
            user = parse_json(json_bytes_to_utf8(*user_bytes));
        } catch (const CheckError&) {
            user = Json::object();
        }
    }
    const auto text_or_null = [&](const char* key) -> Json {
        if (!user.is_object() || !user.contains(key)) {
            return nullptr;
        }
        return user[key];
    };
    // The account comes from source_account; its evidence entries are then rewritten to keep only
    // their field and to name user.json as the source.
    Json account = source_account(
        Json{{"creator_user_id", text_or_null("id")}, {"creator_account_id", text_or_null("account_id")}},
        nullptr);
    Json evidence = Json::array();
    for (const auto& entry : account["evidence"]) {
        evidence.push_back(Json{{"source", "chatgpt_export_user_json"}, {"field", entry["field"]}});
    }
    account["evidence"] = std::move(evidence);
    account["meaning"] = "Export owner identity, not verified author of every message.";
    return account;
}

std::string source_sha256(const ExportBytes& bytes) {
    // Hashes the conversations bytes and then the user.json bytes, so a different or missing
    // user.json changes the batch identity.
    Sha256 hash;
    hash.update(bytes.conversations);
    if (bytes.user) {
        hash.update(*bytes.user);
    }
    return hash.hex();
}

}  // namespace

Json read_export(const std::filesystem::path& path) {
    // The format is chosen by content, not by extension, so a ZIP with any name is still read as
    // an archive.
    const ExportBytes bytes = looks_like_zip(path) ? read_zip(path) : read_plain(path);
    const Json conversations = conversations_of(bytes.conversations);
    const Json owner = export_owner(bytes.user);

    Json snapshots = Json::array();
    Json diagnostics = Json::array();
    // The index in each diagnostic is the conversation's position in the source array, counting
    // skipped ones.
    for (std::size_t index = 0; index < conversations.size(); ++index) {
        const Json& conversation = conversations[index];
        const auto diagnose = [&](const std::string& reason) {
            diagnostics.push_back(Json{
                {"conversation_index", index}, {"status", "conversation_not_imported"}, {"reason", reason}});
        };
        if (!conversation.is_object()) {
            diagnose("会话不是对象");
            continue;
        }
        try {
            snapshots.push_back(parse_conversation(conversation, owner));
        } catch (const CheckError& failure) {
            diagnose(failure.what());
        }
    }
    // Thrown only when every conversation failed; partial success returns the batch with its
    // diagnostics.
    if (snapshots.empty()) {
        throw CheckError("没有成功读取的会话；导出格式可能不受支持");
    }
    return Json{
        {"format", chatgpt_batch_format},
        {"source_sha256", source_sha256(bytes)},
        {"source_conversation_count", conversations.size()},
        {"snapshots", std::move(snapshots)},
        {"diagnostics", std::move(diagnostics)},
    };
}

Json stage_export(const std::filesystem::path& path, const std::filesystem::path& data_directory) {
    const Json batch = read_export(path);
    // The staged name is the batch hash, so staging the same export bytes again writes to the same
    // file.
    const auto staged =
        data_directory / "chatgpt-imports" / (batch["source_sha256"].get<std::string>() + ".json");
    atomic_write(staged, canonical(batch));
    return Json{
        {"imported", batch["snapshots"].size()},
        {"diagnostics", batch["diagnostics"]},
        {"path", path_text(staged)},
    };
}

}  // namespace tarnwick
