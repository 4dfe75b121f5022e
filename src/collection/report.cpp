#include "collection/report.hpp"

#include "core/identity.hpp"

namespace tarnwick {

const std::string_view report_style_sheet =
    "body{font:15px/1.7 'Segoe UI','Microsoft YaHei',sans-serif;background:#f3f5f8;color:#192a3c;margin:0}"
    "main{max-width:1000px;margin:36px auto;padding:0 24px}"
    "header,article{background:#fff;border:1px solid "
    "#dce3eb;border-radius:14px;padding:24px;margin-bottom:20px}"
    "h1{font-size:26px;margin:0 0 8px}"
    "h2{font-size:19px}"
    "small,.meta,#status{color:#607087}"
    "pre{white-space:pre-wrap;overflow-wrap:anywhere;font:inherit;margin:9px 0}"
    ".message{border-left:3px solid #94a3b8;padding:12px 18px;margin:16px 0;background:#f8fafc}"
    ".user{border-color:#2563eb;background:#eff6ff}"
    ".assistant{border-color:#10a78a}"
    ".badge{font-size:12px;padding:2px 8px;background:#e4eaf2;border-radius:10px}"
    "a{color:#2455a4}"
    "button,input{font:inherit;padding:9px 14px;border:1px solid #b7c5d7;border-radius:7px}"
    "button{background:#163d72;color:#fff;cursor:pointer}"
    "input{min-width:280px}"
    ".row{display:flex;flex-wrap:wrap;gap:12px}"
    "nav{margin:16px 0}"
    "details{margin:8px 0}";

namespace {

// A member as text for display: texts as they are, other values in their JSON form, null as "".
std::string display(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return value.is_null() ? "" : canonical(value);
}

std::string message_label(const Json& message) {
    std::string label;
    if (member_or_null(message, "role") == "user") {
        label = "人类输入";
    } else {
        const Json& phase = member_or_null(message, "phase");
        label = phase == "commentary" ? "AI 过程回复" : phase == "final_answer" ? "AI 最终回复" : "AI 回复";
    }
    if (member_or_null(message, "on_current_branch") == false) {
        label += "（其他分支）";
    }
    return label;
}

void append_message(std::string& out, const Json& message, std::size_t position) {
    const Json& sequence = member_or_null(message, "sequence");
    const std::string role = display(member_or_null(message, "role"));
    out += "<section class=\"message " + escape_html(role) + "\"><b>" + message_label(message) +
           "</b> <span class=\"badge\">#" +
           escape_html(sequence.is_null() ? std::to_string(position) : display(sequence)) +
           "</span><br><small>";
    const Json& time = member_or_null(message, "source_timestamp");
    out += time.is_null() ? std::string("源时间未知") : escape_html(display(time));
    // A browser drops one line feed right after <pre>; doubling it keeps a text's own leading line feed.
    const std::string text = escape_html(display(member_or_null(message, "text")));
    out += "</small><pre>" + std::string(text.starts_with('\n') ? "\n" : "") + text + "</pre>";
    const Json& attachments = member_or_null(message, "attachments");
    if (attachments.is_array() && !attachments.empty()) {
        out += "<small>包含 " + std::to_string(attachments.size()) + " 个附件提示，附件文件未收集。</small>";
    }
    out += "</section>";
}

void append_article(std::string& out, const Json& package, std::size_t index) {
    const Json& snapshot = member_or_null(package, "snapshot");
    const std::string title = display(member_or_null(snapshot, "title"));
    const std::string session_id = display(member_or_null(snapshot, "session_id"));
    const Json& cwd = member_or_null(snapshot, "cwd");
    out += "<p class=\"meta\">" + escape_html(identity_label(snapshot)) + "</p>";
    out += "<article id=\"session-" + std::to_string(index) + "\"><h2>" +
           escape_html(title.empty() ? "会话 " + session_id : title) + "</h2><small>会话编号：" +
           escape_html(session_id) + "<br>项目目录：" +
           (cwd.is_null() ? std::string("未知") : escape_html(display(cwd))) + "<br>首次采集此快照：" +
           escape_html(display(member_or_null(package, "collected_at"))) + "</small>";
    const Json& messages = member_or_null(snapshot, "messages");
    if (messages.is_array()) {
        for (std::size_t i = 0; i < messages.size(); ++i) {
            append_message(out, messages[i], i + 1);
        }
    }
    const Json& warnings = member_or_null(snapshot, "warnings");
    if (warnings.is_array() && !warnings.empty()) {
        out += "<details><summary>读取说明（" + std::to_string(warnings.size()) + "）</summary><pre>" +
               escape_html(to_indented(warnings)) + "</pre></details>";
    }
    out += "</article>";
}

}  // namespace

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#x27;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string html_report(const Json& packages, std::string_view name) {
    const std::string title = escape_html(name);
    std::string out =
        "<!doctype html><html lang=\"zh-CN\"><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width\">"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
        "'unsafe-inline'\">"
        "<title>" +
        title + "</title><style>" + std::string(report_style_sheet) + "</style>";
    out += "<main><header><h1>" + title + "</h1><div class=\"meta\">聊天记录 · " +
           std::to_string(packages.size()) +
           " 段会话 · "
           "原文未脱敏</"
           "div><p>时间来自源日志或导出的消息时间。采集电脑不代表发送电脑。工具输出、子代理与附件文件未收集；"
           "其他分支单独标记。</p></header><nav>";
    for (std::size_t i = 0; i < packages.size(); ++i) {
        const std::string link_title =
            display(member_or_null(member_or_null(packages[i], "snapshot"), "title"));
        out += "<a href=\"#session-" + std::to_string(i) + "\">" +
               escape_html(link_title.empty() ? "会话 " + std::to_string(i + 1) : link_title) + "</a><br>";
    }
    out += "</nav>";
    for (std::size_t i = 0; i < packages.size(); ++i) {
        append_article(out, packages[i], i);
    }
    out += "</main></html>";
    return out;
}

}  // namespace tarnwick
