/*
 * Tests the reading of a chat export. export_time turns raw timestamps into UTC text.
 * parse_conversation rebuilds one conversation's node mapping into ordered messages with warnings,
 * or refuses it with a CheckError. read_export and stage_export take a conversations.json file or
 * an archive holding one. The helpers node, message and regenerated_conversation build the mapping
 * entries the tests then alter, and the ExportFileTest fixture writes each input into a temporary
 * folder before reading or staging it.
 */
#include <gtest/gtest.h>

#include "../core/archives.hpp"
#include "../core/temporary_folder.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/zip.hpp"
#include "sources/chatgpt_conversation.hpp"
#include "sources/chatgpt_export.hpp"
#include "sources/chatgpt_time.hpp"

namespace tarnwick {
namespace {

// Numbers and numeric text, padded or with an exponent, are accepted, and fractions are cut toward
// zero to microseconds. So .6543219 keeps .654321, and -0.0000015 seconds becomes one microsecond
// before the epoch, .999999. 253402300799 is the last second accepted and one more is refused, as
// is one second before the earliest accepted. Overflowing, non-finite, malformed, empty, boolean,
// null and array values give null.
TEST(ExportTime, UsesExactDecimalArithmetic) {
    const std::pair<Json, Json> cases[] = {
        {parse_json("1793494802.123456"), "2026-11-01T01:00:02.123456+00:00"},
        {1793494800, "2026-11-01T01:00:00+00:00"},
        {parse_json("1793494810.654321"), "2026-11-01T01:00:10.654321+00:00"},
        {"1793494810.6543219", "2026-11-01T01:00:10.654321+00:00"},
        {" 1793494800e0 ", "2026-11-01T01:00:00+00:00"},
        {"-0.0000015", "1969-12-31T23:59:59.999999+00:00"},
        {parse_json("0.1"), "1970-01-01T00:00:00.100000+00:00"},
        {253402300799, "9999-12-31T23:59:59+00:00"},
        {253402300800, nullptr},
        {-62135596801, nullptr},
        {"1e400", nullptr},
        {"NaN", nullptr},
        {"Infinity", nullptr},
        {"12abc", nullptr},
        {"", nullptr},
        {true, nullptr},
        {nullptr, nullptr},
        {Json::array({1}), nullptr},
    };
    for (const auto& [raw, expected] : cases) {
        EXPECT_EQ(export_time(raw), expected) << raw.dump();
    }
}

// Builds one mapping entry from the node's id, its parent id or null, its child ids and its
// message.
Json node(const char* id, Json parent, Json message, Json children = Json::array()) {
    return Json{{"id", id},
                {"parent", std::move(parent)},
                {"children", std::move(children)},
                {"message", std::move(message)}};
}

// Builds a text message; create_time defaults to the same whole second as the fixture
// conversation's create_time.
Json message(const char* id, const char* role, Json parts, Json create_time = 1793494800) {
    return Json{{"id", id},
                {"author", {{"role", role}}},
                {"content", {{"content_type", "text"}, {"parts", std::move(parts)}}},
                {"create_time", std::move(create_time)}};
}

// A user message with two assistant replies; the second reply is on the current branch.
Json regenerated_conversation() {
    Json mapping = Json::object();
    mapping["root"] = node("root", nullptr, nullptr, {"u"});
    mapping["u"] = node("u", "root", message("m-u", "user", {"question"}), {"a1", "a2"});
    mapping["a1"] = node("a1", "u", message("m-a1", "assistant", {"first"}));
    mapping["a2"] = node("a2", "u", message("m-a2", "assistant", {"second"}));
    // current_node a2 makes root, u and a2 the current branch, leaving a1 as the other reply.
    return Json{{"conversation_id", "conv-1"}, {"title", "Chat"},           {"mapping", mapping},
                {"current_node", "a2"},        {"create_time", 1793494800}, {"update_time", 1793494900}};
}

// Collects each warning's reason in the order the snapshot lists them.
std::vector<std::string> reasons(const Json& snapshot) {
    std::vector<std::string> out;
    for (const auto& warning : snapshot["warnings"]) {
        out.push_back(warning["reason"]);
    }
    return out;
}

// Messages come breadth first from the root in child order, so both replies follow the question.
// Those on the path to current_node are marked, and a2 gets phase final_answer while the user
// message has none. An empty second argument leaves out the project key.
TEST(ParseConversation, KeepsEveryBranchInBreadthFirstOrder) {
    const Json snapshot = parse_conversation(regenerated_conversation(), Json::object());
    const Json& messages = snapshot["messages"];
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0]["text"], "question");
    EXPECT_EQ(messages[1]["text"], "first");
    EXPECT_EQ(messages[2]["text"], "second");
    EXPECT_EQ(messages[0]["on_current_branch"], true);
    EXPECT_EQ(messages[1]["on_current_branch"], false);
    EXPECT_EQ(messages[2]["on_current_branch"], true);
    EXPECT_EQ(messages[0]["phase"], nullptr);
    EXPECT_EQ(messages[2]["phase"], "final_answer");
    EXPECT_EQ(messages[2]["sequence"], 3);
    EXPECT_EQ(messages[1]["source_children_ids"], Json::array());
    EXPECT_EQ(messages[0]["source_children_ids"], Json::array({"a1", "a2"}));
    EXPECT_EQ(snapshot["session_id"], "conv-1");
    EXPECT_EQ(snapshot["source_updated_at"], "2026-11-01T01:01:40+00:00");
    EXPECT_TRUE(snapshot["warnings"].empty());
    EXPECT_FALSE(snapshot.contains("project"));
}

// An unknown current_node leaves on_current_branch null for every message. Hidden messages (system
// and tool authors, a recipient, the visually hidden flag, the analysis channel, an empty user
// text) and the browsing display are left out. An image-only reply stays with empty text and a
// not_collected attachment, and only the string part of the mixed message is kept.
TEST(ParseConversation, WarnsAboutWhatItCannotShow) {
    Json conversation = regenerated_conversation();
    conversation["current_node"] = "gone";
    conversation.erase("update_time");
    auto& mapping = conversation["mapping"];
    // Its parent is absent from the mapping and its create_time is not a number, which gives the
    // missing_parent_node and missing_or_invalid_timestamp warnings.
    mapping["orphan"] = node("orphan", "missing", message("m-o", "user", {"orphan text"}, "soon"));
    mapping["img"] =
        node("img", "u", message("m-i", "assistant", {Json{{"content_type", "image_asset_pointer"}}}));
    mapping["mixed"] = node("mixed", "u", message("m-x", "assistant", {"t", Json{{"type", "weird"}}, 5}));
    Json code = message("m-c", "assistant", nullptr);
    code["content"] = Json{{"content_type", "code"}, {"text", "print(1)"}};
    mapping["code"] = node("code", "u", code);
    Json hidden[] = {message("h1", "system", {"sys"}),          message("h2", "tool", {"tool"}),
                     message("h3", "assistant", {"to python"}), message("h4", "assistant", {"hidden"}),
                     message("h5", "assistant", {"thinking"}),  message("h6", "user", {""})};
    hidden[2]["recipient"] = "python";
    hidden[3]["metadata"] = {{"is_visually_hidden_from_conversation", true}};
    hidden[4]["channel"] = "analysis";
    for (int i = 0; i < 6; ++i) {
        const std::string id = "hidden" + std::to_string(i);
        mapping[id] = node(id.c_str(), "u", hidden[i]);
    }
    Json browsing = message("m-b", "assistant", {"x"});
    browsing["content"]["content_type"] = "tether_browsing_display";
    mapping["browse"] = node("browse", "u", browsing);

    const Json snapshot = parse_conversation(conversation, Json::object());
    std::vector<std::string> texts;
    for (const auto& m : snapshot["messages"]) {
        texts.push_back(m["text"]);
        EXPECT_EQ(m["on_current_branch"], nullptr);
    }
    EXPECT_EQ(texts,
              (std::vector<std::string>{"orphan text", "question", "first", "second", "", "t", "print(1)"}));
    EXPECT_EQ(snapshot["messages"][4]["attachments"],
              Json::parse(R"([{"type": "image_asset_pointer", "status": "not_collected"}])"));
    EXPECT_EQ(snapshot["messages"][0]["timestamp_utc"], nullptr);
    EXPECT_EQ(reasons(snapshot),
              (std::vector<std::string>{"missing_parent_node", "current_branch_unknown",
                                        "missing_or_invalid_timestamp", "unsupported_message_part",
                                        "unsupported_content_type", "source_update_time_unknown"}));
}

// Each input must throw CheckError with exactly the given message: no id or no object mapping, a
// parent cycle made by pointing root at a1, a node that is not an object, or no node with a
// message.
TEST(ParseConversation, RefusesWhatCannotBeRebuilt) {
    Json cycle = regenerated_conversation();
    cycle["mapping"]["root"]["parent"] = "a1";
    Json bad_node = regenerated_conversation();
    bad_node["mapping"]["x"] = 5;
    Json silent = regenerated_conversation();
    for (auto& [id, n] : silent["mapping"].items()) {
        n["message"] = nullptr;
    }
    const std::pair<Json, const char*> cases[] = {
        {Json{{"mapping", Json::object()}}, "会话缺少 mapping 或原始编号；不能可靠还原"},
        {Json{{"id", "x"}, {"mapping", Json::array()}}, "会话缺少 mapping 或原始编号；不能可靠还原"},
        {cycle, "会话父子关系存在循环，未猜测对话顺序"},
        {bad_node, "消息节点格式不支持"},
        {silent, "会话没有可识别的主聊天文字"},
    };
    for (const auto& [conversation, expected] : cases) {
        try {
            parse_conversation(conversation, Json::object());
            // Reached only when nothing was thrown; the expected message names the case.
            ADD_FAILURE() << expected;
        } catch (const CheckError& error) {
            EXPECT_STREQ(error.what(), expected);
        }
    }
}

// Titles are cut by characters, not bytes: 300 three-byte UTF-8 characters become 200, which is
// 600 bytes. An empty title gets a fixed placeholder.
TEST(ParseConversation, CutsLongTitlesByCharacters) {
    Json conversation = regenerated_conversation();
    std::string title;
    for (int i = 0; i < 300; ++i) {
        title += "题";
    }
    conversation["title"] = title;
    EXPECT_EQ(parse_conversation(conversation, Json::object())["title"].get<std::string>().size(), 200u * 3);
    conversation["title"] = "";
    EXPECT_EQ(parse_conversation(conversation, Json::object())["title"], "未命名聊天");
}

class ExportFileTest : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        const auto path = folder.path() / name;
        atomic_write(path, bytes);
        return path;
    }
    // Only CheckError is caught, so any other failure propagates and fails the test.
    std::string message_of(const std::filesystem::path& path) {
        try {
            read_export(path);
            return "";
        } catch (const CheckError& error) {
            return error.what();
        }
    }
    // The text a participant sees when staging the export fails ("" when it is staged); a refused export
    // leaves nothing behind.
    std::string refusal_of(const std::filesystem::path& path) {
        // Staging goes into a data folder that is removed on success, so each call starts with
        // none.
        const auto data = folder.path() / "data";
        try {
            stage_export(path, data);
            std::filesystem::remove_all(data);
            return "";
        } catch (const std::exception& failure) {
            EXPECT_FALSE(std::filesystem::exists(data / "chatgpt-imports")) << failure.what();
            return error_label(failure);
        }
    }
    // Holds one usable conversation and the number 7, so a read gives two source conversations,
    // one snapshot and a diagnostic for index 1.
    std::string conversations_text() { return canonical(Json::array({regenerated_conversation(), 7})); }

    TemporaryFolder folder;
};

// The archive is recognised by its content despite the .bin name, and its conversations.json is
// found in a nested folder. source_sha256 covers the conversations bytes followed by user.json,
// leaving chat.html out, and the id in user.json becomes the export owner.
TEST_F(ExportFileTest, ReadsZipArchivesWhateverTheirName) {
    const std::string user = R"({"id": "user-1", "account_id": "acct-1"})";
    const auto path =
        write("export.bin", zip::archive_in_memory({{"deep/dir/conversations.json", conversations_text()},
                                                    {"user.json", user},
                                                    {"chat.html", "<html>"}}));
    const Json batch = read_export(path);
    EXPECT_EQ(batch["format"], "collector-chatgpt-import/v1");
    EXPECT_EQ(batch["source_conversation_count"], 2);
    EXPECT_EQ(batch["snapshots"].size(), 1u);
    EXPECT_EQ(
        batch["diagnostics"],
        Json::parse(
            R"([{"conversation_index": 1, "status": "conversation_not_imported", "reason": "会话不是对象"}])"));
    EXPECT_EQ(batch["source_sha256"], sha256_hex(conversations_text() + user));
    const Json& owner = batch["snapshots"][0]["source_account"];
    EXPECT_EQ(owner["creator_user_id"], "user-1");
    EXPECT_EQ(owner["evidence"][0],
              Json({{"source", "chatgpt_export_user_json"}, {"field", "creator_user_id"}}));
    EXPECT_EQ(owner["meaning"], "Export owner identity, not verified author of every message.");
}

// A user.json of over a million bytes is left out: the hash covers the conversations alone and no
// account key is set.
TEST_F(ExportFileTest, AnOversizedUserJsonLeavesTheOwnerUnknown) {
    const std::string user = R"({"id": ")" + std::string(1100000, 'x') + R"("})";
    const auto path = write(
        "e.zip", zip::archive_in_memory({{"conversations.json", conversations_text()}, {"user.json", user}}));
    const Json batch = read_export(path);
    EXPECT_EQ(batch["source_sha256"], sha256_hex(conversations_text()));
    EXPECT_EQ(batch["snapshots"][0]["source_account"]["account_key"], nullptr);
}

// Plain UTF-8, UTF-8 with a byte order mark, UTF-16 little endian with and without one, and UTF-32
// big endian without one must all decode. The object form with a conversations array is read like
// the bare array.
TEST_F(ExportFileTest, AcceptsEveryJsonEncodingAndTheWrappedForm) {
    const std::string wrapped = canonical(Json{{"conversations", Json::array({regenerated_conversation()})}});
    std::u16string utf16;
    for (const char c : wrapped) {
        utf16 += static_cast<char16_t>(c);  // the fixture is ASCII
    }
    std::string utf16_le_bytes;
    std::string utf32_be_bytes;
    for (const char16_t unit : utf16) {
        // Each UTF-16 unit is written low byte first; the UTF-32 form puts three zero bytes before
        // each ASCII byte.
        utf16_le_bytes += static_cast<char>(unit & 0xFF);
        utf16_le_bytes += static_cast<char>(unit >> 8);
        utf32_be_bytes += std::string(3, '\0') + static_cast<char>(unit);
    }
    for (const std::string& bytes :
         {wrapped, "\xEF\xBB\xBF" + wrapped, "\xFF\xFE" + utf16_le_bytes, utf16_le_bytes, utf32_be_bytes}) {
        EXPECT_EQ(read_export(write("conversations.json", bytes))["snapshots"].size(), 1u);
    }
}

// Content, not the .zip name, decides the format, so plain JSON text in x.zip is read as JSON. An
// archive needs exactly one conversations.json, an object needs a conversations array, and an
// array with no object conversation is refused.
TEST_F(ExportFileTest, RefusesExportsThatCannotBeUsed) {
    const std::string two =
        zip::archive_in_memory({{"a/conversations.json", "[]"}, {"b/conversations.json", "[]"}});
    const std::string none = zip::archive_in_memory({{"other.json", "[]"}});
    const std::pair<std::string, const char*> cases[] = {
        {two, "ZIP 需要包含唯一的 conversations.json；未扫描其他文件"},
        {none, "ZIP 需要包含唯一的 conversations.json；未扫描其他文件"},
        {R"({"items": []})", "需要 ChatGPT 导出的 conversations.json 数组或包含该文件的 ZIP"},
        {"[1, 2]", "没有成功读取的会话；导出格式可能不受支持"},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(message_of(write("x.zip", bytes)), expected);
    }
    EXPECT_THROW(read_export(write("broken.json", "[{")), CheckError);
    const std::string archive = zip::archive_in_memory({{"conversations.json", conversations_text()}});
    // Cutting the last 30 bytes damages the archive, and any exception is accepted.
    EXPECT_ANY_THROW(read_export(write("truncated.zip", archive.substr(0, archive.size() - 30))));
}

TEST_F(ExportFileTest, RefusesAZipBombWithoutExpandingIt) {
    // 300 MiB of zeros compress to a few hundred KiB.
    const std::string bomb = zip::archive_in_memory({{"conversations.json", std::string(300u << 20, '0')}});
    // The archive is small, so the refusal below must come from inflating the member, not from the
    // archive's own size.
    EXPECT_LT(bomb.size(), 2u << 20);
    // Honest about its size, or claiming 100 bytes: either way reading stops at the limit.
    for (const std::string& archive :
         {bomb, test_zip::patch_member(bomb, test_zip::ZipField::uncompressed_size, 100)}) {
        EXPECT_EQ(refusal_of(write("bomb.zip", archive)),
                  "conversations.json 超过 256 MiB，未截断导入；需拆分后导入");
    }
}

// A padded archive that stages cleanly shows that the patch alone causes each refusal. A declared
// size that differs from the inflated bytes, whether by one either way or by far less or far more,
// gives the BadZipFile label.
TEST_F(ExportFileTest, RefusesAnArchiveWhoseDeclaredSizeLies) {
    // Spaces are valid JSON padding and deflate to almost nothing.
    const std::string text = conversations_text() + std::string(1 << 16, ' ');
    const std::string archive = zip::archive_in_memory({{"conversations.json", text}});
    ASSERT_EQ(refusal_of(write("honest.zip", archive)), "");
    const auto lie = [&](std::size_t size) {
        return test_zip::patch_member(archive, test_zip::ZipField::uncompressed_size,
                                      static_cast<std::uint32_t>(size));
    };
    for (const std::string& damaged : {lie(100), lie(text.size() - 1), lie(text.size() + 1), lie(4u << 20)}) {
        EXPECT_EQ(refusal_of(write("lie.zip", damaged)), "BadZipFile：请检查目录权限、网络或磁盘空间");
    }
}

TEST_F(ExportFileTest, RefusesAnEncryptedConversationsMember) {
    // Traditional and AES-256 encryption are both refused with the same label. The assertion
    // confirms libzip supports that method, so the member really is encrypted.
    for (const zip_uint16_t method : {ZIP_EM_TRAD_PKWARE, ZIP_EM_AES_256}) {
        ASSERT_EQ(zip_encryption_method_supported(method, 1), 1) << method;
        const auto path = write(
            "locked.zip", test_zip::encrypted_archive("conversations.json", conversations_text(), method));
        EXPECT_EQ(refusal_of(path), "BadZipFile：请检查目录权限、网络或磁盘空间") << method;
    }
}

// Staging the same export twice returns identical results and leaves one file in chatgpt-imports,
// whose text is the canonical form of what read_export returns. A missing export throws.
TEST_F(ExportFileTest, StagingTheSameExportTwiceLeavesOneBatch) {
    const auto path = write("conversations.json", conversations_text());
    const auto data = folder.path() / "data";
    const Json first = stage_export(path, data);
    const Json second = stage_export(path, data);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first["imported"], 1);
    const auto staged = std::filesystem::directory_iterator(data / "chatgpt-imports");
    EXPECT_EQ(std::distance(staged, std::filesystem::directory_iterator()), 1);
    const std::string text = read_file(first["path"].get<std::string>(), 1 << 20);
    EXPECT_EQ(text, canonical(read_export(path)));
    EXPECT_ANY_THROW(stage_export(folder.path() / "absent.json", data));
}

}  // namespace
}  // namespace tarnwick
