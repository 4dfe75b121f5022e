/*
 * Builds a synthetic ChatGPT export and saves it as a ZIP archive with stored members. node and
 * message assemble entries of a conversation mapping, a tree keyed by node id in which every node
 * names its parent and its children. write_chatgpt_export chains root, user and assistant nodes
 * and packs the conversation list and a user record into the archive.
 */
#include "demo/chatgpt_demo.hpp"

#include "core/json.hpp"
#include "core/zip.hpp"

namespace tarnwick::demo {
namespace {

Json node(const char* id, const Json& parent, const Json& children, const Json& message) {
    return Json{{"id", id}, {"message", message}, {"parent", parent}, {"children", children}};
}

Json message(const char* id, const char* role, double create_time, const char* text) {
    return Json{{"id", id},
                {"author", Json{{"role", role}}},
                {"create_time", create_time},
                {"content", Json{{"content_type", "text"}, {"parts", Json::array({text})}}}};
}

}  // namespace

void write_chatgpt_export(const std::filesystem::path& path) {
    // The chain runs root, u, a: each parent lists its child, and only root has a null parent and
    // message.
    const Json mapping{
        {"root", node("root", nullptr, Json::array({"u"}), nullptr)},
        {"u", node("u", "root", Json::array({"a"}),
                   message("u", "user", 1793494802.123456, "【虚拟演示数据】请帮我安排今天的阅读计划。"))},
        {"a", node("a", "u", Json::array(),
                   message("a", "assistant", 1793494810.654321,
                           "【虚拟演示数据】先阅读二十分钟，再用五分钟写下你的理解。"))},
    };
    // current_node names the last node; both message times lie between create_time 1793494800 and
    // update_time 1793494811.
    const Json conversation{
        {"id", "synthetic-chatgpt-chat"}, {"title", "虚拟演示 · 日常阅读"}, {"current_node", "a"},
        {"create_time", 1793494800},      {"update_time", 1793494811},      {"mapping", mapping}};
    zip::archive_to_file(path,
                         {{"conversations.json", to_line(Json::array({conversation}))},
                          {"user.json", to_line(Json{{"id", "synthetic-chatgpt-user"}})}},
                         zip::Compression::store);
}

}  // namespace tarnwick::demo
