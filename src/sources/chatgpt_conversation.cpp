/*
 * Turns one conversation object of a ChatGPT export into a snapshot Json. parse_conversation
 * indexes the mapping's nodes by id, orders them breadth-first from the roots over each node's own
 * parent field, and collects the current_node's ancestor chain. It then keeps only visible user
 * and assistant messages whose content it can read, numbering them in that order. Problems limited
 * to one node or to conversation metadata are appended by every helper to one shared warnings
 * array. Problems that leave nothing reliable throw CheckError: no mapping or id, a non-object
 * node, a parent cycle, or no readable message.
 */
#include "sources/chatgpt_conversation.hpp"

#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/errors.hpp"
#include "core/unicode.hpp"
#include "core/version.hpp"
#include "sources/chatgpt_time.hpp"

namespace tarnwick {
namespace {


// True only for a JSON string with at least one byte; numbers, null and "" all give false.
bool non_empty_text(const Json& value) {
    return value.is_string() && !value.get_ref<const std::string&>().empty();
}

// Text titles are taken as they are, and numeric titles (big integers included) as their canonical
// text. Null, objects and empty text fall back to the fixed default title; anything else is passed
// through utf8_prefix with 200.
std::string title_of(const Json& title) {
    std::string text;
    if (title.is_string()) {
        text = title.get<std::string>();
    } else if (title.is_number() || is_big_integer(title)) {
        text = canonical(title);
    }
    return text.empty() ? "未命名聊天" : utf8_prefix(text, 200);
}

// Node id to node, so that lookups stay constant-time however large the mapping is.
using Nodes = std::unordered_map<std::string, const Json*>;

// One non-object node rejects the whole conversation rather than being skipped, because later
// steps dereference every entry as an object.
Nodes index_nodes(const Json& mapping) {
    Nodes nodes;
    for (const auto& [id, node] : mapping.items()) {
        if (!node.is_object()) {
            throw CheckError("消息节点格式不支持");
        }
        nodes.emplace(id, &node);
    }
    return nodes;
}

bool is_node(const Nodes& nodes, const Json& id) {
    return id.is_string() && nodes.contains(id.get<std::string>());
}

// The order of the nodes: breadth-first from the roots over the recorded parent links.
std::vector<std::string> traversal_order(const Json& mapping, const Nodes& nodes, Json& warnings) {
    // Each node gets in-degree 1 only when its parent names a known node. A null or unknown parent
    // makes it a root; an unknown parent also adds a warning. Children come from the parent
    // fields, not from the nodes' own "children" lists.
    std::unordered_map<std::string, std::vector<std::string>> children;
    std::unordered_map<std::string, int> in_degree;
    for (const auto& [id, node] : mapping.items()) {
        const Json& parent = member_or_null(node, "parent");
        in_degree[id] = 0;
        if (parent.is_null()) {
            continue;
        }
        if (!is_node(nodes, parent)) {
            warnings.push_back(Json{{"node", id}, {"reason", "missing_parent_node"}});
            continue;
        }
        children[parent.get<std::string>()].push_back(id);
        in_degree[id] = 1;
    }
    // Roots are queued in the mapping's iteration order. For A (no parent), B (parent A), C
    // (parent B), the order is A, B, C.
    std::deque<std::string> queue;
    for (const auto& [id, node] : mapping.items()) {
        if (in_degree[id] == 0) {
            queue.push_back(id);
        }
    }
    std::vector<std::string> order;
    while (!queue.empty()) {
        std::string id = std::move(queue.front());
        queue.pop_front();
        for (const auto& child : children[id]) {
            if (--in_degree[child] == 0) {
                queue.push_back(child);
            }
        }
        order.push_back(std::move(id));
    }
    // Nodes on a parent cycle never reach in-degree 0, so they never enter the order. For example,
    // X with parent Y and Y with parent X both stay at 1, order ends up empty, and 0 differs from
    // 2.
    if (order.size() != nodes.size()) {
        throw CheckError("会话父子关系存在循环，未猜测对话顺序");
    }
    return order;
}

// The current node and its ancestors; nullopt when the export does not tell.
std::optional<std::unordered_set<std::string>> current_branch(const Nodes& nodes, const Json& current_node) {
    // A current_node that is missing, not a string or not a known id gives nullopt. The caller
    // then warns and leaves on_current_branch null on every message.
    if (!is_node(nodes, current_node)) {
        return std::nullopt;
    }
    // Collects ids upward from current_node until a parent is null or unknown. The insert check
    // also stops at an id already seen.
    std::unordered_set<std::string> branch;
    const Json* id = &current_node;
    // The links are acyclic here (checked by the traversal), so this walk ends.
    while (is_node(nodes, *id) && branch.insert(id->get<std::string>()).second) {
        // Moves to the parent of the node just added; a null parent ends the loop on the next
        // test.
        id = &member_or_null(*nodes.at(id->get<std::string>()), "parent");
    }
    return branch;
}

// Only user and assistant authors pass, and the recipient must be null or "all". The hidden flag
// excludes a message only when it is literally true, so a missing or non-boolean flag counts as
// visible. Summary and analysis channels are excluded.
bool visible_main_chat(const Json& message) {
    const Json& role = member_or_null(member_or_null(message, "author"), "role");
    if (role != "user" && role != "assistant") {
        return false;
    }
    const Json& recipient = member_or_null(message, "recipient");
    if (!recipient.is_null() && recipient != "all") {
        return false;
    }
    const Json& channel = member_or_null(message, "channel");
    return member_or_null(member_or_null(message, "metadata"), "is_visually_hidden_from_conversation") != true &&
           channel != "summary" && channel != "analysis";
}

struct Parts {
    std::string text;
    Json attachments = Json::array();
};

Parts read_parts(const Json& content, const std::string& node_id, Json& warnings) {
    // Copied, not referenced, because a content without a parts array is replaced by a one-element
    // array holding its "text" member, or "" when that is null.
    Json parts = member_or_null(content, "parts");
    if (!parts.is_array()) {
        const Json& text = member_or_null(content, "text");
        parts = Json::array({text.is_null() ? Json("") : text});
    }
    Parts result;
    std::vector<std::string> texts;
    // Plain string parts are text. Object parts are classified by content_type, or by type when
    // content_type is absent. Non-object, non-string parts are dropped without a warning.
    for (const auto& part : parts) {
        if (part.is_string()) {
            texts.push_back(part.get<std::string>());
            continue;
        }
        if (!part.is_object()) {
            continue;
        }
        Json kind = member_or_null(part, "content_type");
        if (kind.is_null()) {
            kind = member_or_null(part, "type");
        }
        const std::string kind_text = kind.is_string() ? kind.get<std::string>()
                                      : kind.is_null() ? "unknown"
                                                       : canonical(kind);
        const Json& text = member_or_null(part, "text");
        // A text-like kind whose "text" is not a string falls through to the checks below. Since
        // none of those three words appear in "text", it ends as a warning.
        if ((kind_text == "text" || kind_text == "input_text" || kind_text == "output_text") &&
            text.is_string()) {
            texts.push_back(text.get<std::string>());
        } else if (kind_text.find("image") != std::string::npos ||
                   kind_text.find("audio") != std::string::npos ||
                   kind_text.find("file") != std::string::npos) {
            result.attachments.push_back(Json{{"type", kind_text}, {"status", "not_collected"}});
        } else {
            warnings.push_back(
                Json{{"node", node_id}, {"reason", "unsupported_message_part"}, {"content_type", kind_text}});
        }
    }
    // Texts are joined with single newlines, empty ones included: ["", "x"] gives "\nx" and ["a",
    // "b"] gives "a\nb".
    for (std::size_t i = 0; i < texts.size(); ++i) {
        result.text += (i > 0 ? "\n" : "") + texts[i];
    }
    return result;
}

}  // namespace

Json parse_conversation(const Json& conversation, const Json& account) {
    const Json& mapping = member_or_null(conversation, "mapping");
    // The id comes from conversation_id when that is non-empty text, otherwise from id. Both are
    // checked only for being non-empty strings.
    Json session_id = member_or_null(conversation, "conversation_id");
    if (!non_empty_text(session_id)) {
        session_id = member_or_null(conversation, "id");
    }
    if (!mapping.is_object() || !non_empty_text(session_id)) {
        throw CheckError("会话缺少 mapping 或原始编号；不能可靠还原");
    }

    Json warnings = Json::array();
    // index_nodes has to run first, because traversal_order and current_branch look ids up in its
    // result and traversal_order compares its count against it.
    const Nodes nodes = index_nodes(mapping);
    const std::vector<std::string> order = traversal_order(mapping, nodes, warnings);
    const Json& current_node = member_or_null(conversation, "current_node");
    const auto branch = current_branch(nodes, current_node);
    if (!branch) {
        warnings.push_back(Json{{"reason", "current_branch_unknown"}});
    }

    Json messages = Json::array();
    // Messages come out in traversal order, covering every branch, not just the current one.
    for (const auto& node_id : order) {
        const Json& node = *nodes.at(node_id);
        const Json& message = member_or_null(node, "message");
        if (!message.is_object() || !visible_main_chat(message)) {
            continue;
        }
        const Json& content = member_or_null(message, "content");
        const Json& content_type = member_or_null(content, "content_type");
        // A readable but hidden message is skipped silently. A visible message of another content
        // type is skipped with a warning naming that type.
        if (content_type != "text" && content_type != "code" && content_type != "multimodal_text") {
            warnings.push_back(Json{
                {"node", node_id}, {"reason", "unsupported_content_type"}, {"content_type", content_type}});
            continue;
        }
        Parts parts = read_parts(content, node_id, warnings);
        // A message left with neither text nor attachments is dropped. For example, one whose only
        // parts were unsupported kinds is dropped, with only their warnings kept.
        if (parts.text.empty() && parts.attachments.empty()) {
            continue;
        }
        const Json& raw_time = member_or_null(message, "create_time");
        // An unreadable create_time keeps the message, with null timestamps and a warning; the raw
        // value is still stored.
        const Json time = export_time(raw_time);
        if (time.is_null()) {
            warnings.push_back(Json{{"node", node_id}, {"reason", "missing_or_invalid_timestamp"}});
        }
        const Json& role = member_or_null(member_or_null(message, "author"), "role");
        const Json& message_id = member_or_null(message, "id");
        // The export's message id is the key when it is non-empty text; otherwise the node id
        // stands in for it.
        const Json key = non_empty_text(message_id) ? message_id : Json(node_id);
        const Json& children = member_or_null(node, "children");
        // sequence is the 1-based position among kept messages, because size() is read before the
        // push. Assistant messages get phase final_answer and user messages null.
        messages.push_back(Json{
            {"role", role},
            {"text", std::move(parts.text)},
            {"attachments", std::move(parts.attachments)},
            {"phase", role == "assistant" ? Json("final_answer") : Json(nullptr)},
            {"source_message_id", key},
            {"message_key", key},
            {"source_node_id", node_id},
            {"parent_node_id", member_or_null(node, "parent")},
            {"source_children_ids", children.is_null() ? Json::array() : children},
            {"on_current_branch", branch ? Json(branch->contains(node_id)) : Json(nullptr)},
            {"source_timestamp", time},
            {"timestamp_utc", time},
            {"source_timestamp_raw", raw_time},
            {"time_basis", "chatgpt_export_message_create_time"},
            {"turn_id", nullptr},
            {"family", "chatgpt_export"},
            {"sequence", messages.size() + 1},
        });
    }
    // Thrown after the loop, so a conversation whose every node was skipped is rejected as a
    // whole.
    if (messages.empty()) {
        throw CheckError("会话没有可识别的主聊天文字");
    }
    const Json& update_time = member_or_null(conversation, "update_time");
    const Json& create_time = member_or_null(conversation, "create_time");
    // Without a readable update_time, competing export revisions cannot be ordered, hence the
    // warning. The raw value is still kept beside it.
    const Json updated_at = export_time(update_time);
    if (updated_at.is_null()) {
        warnings.push_back(Json{{"reason", "source_update_time_unknown"},
                                {"note", "Cannot prove which export revision is newest."}});
    }
    return Json{
        {"schema", SCHEMA},
        {"parser_version", VERSION},
        {"source_app", "chatgpt"},
        {"source_version", "export-mapping"},
        {"source_account", account},
        {"session_id", session_id},
        {"session_created_at", export_time(create_time)},
        {"source_updated_at", updated_at},
        {"source_updated_at_raw", update_time},
        {"source_created_at_raw", create_time},
        {"title", title_of(member_or_null(conversation, "title"))},
        {"cwd", nullptr},
        {"current_node", current_node},
        {"source_project_id", member_or_null(conversation, "project_id")},
        {"messages", std::move(messages)},
        {"warnings", std::move(warnings)},
        {"coverage",
         Json{{"scope", "all_visible_export_branches"},
              {"tools", "excluded"},
              {"attachments", "metadata_only"},
              {"complete_history_guaranteed", false},
              {"note",
               "Export contents only. Display sequence is traversal order, not a fabricated linear "
               "conversation."}}},
    };
}

}  // namespace tarnwick
