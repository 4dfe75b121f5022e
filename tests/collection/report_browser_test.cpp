// The HTML report opened in a real headless Chromium: hostile data stays text, the page loads nothing and
// runs nothing, the style sheet applies, and a screenshot of each report is kept under artifacts/.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iostream>

#include "../core/temporary_folder.hpp"
#include "collection/export.hpp"
#include "collection/report.hpp"
#include "collection/run.hpp"
#include "connection_recorder.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "demo/demo.hpp"
#include "headless_chromium.hpp"
#include "png_image.hpp"

namespace tarnwick {
namespace {

// A text node as a serialised DOM writes it: only &, < and > are escaped.
std::string dom_text(std::string_view text) {
    std::string out;
    for (const char c : text) {
        out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
    }
    return out;
}

// Start tags in document order, each as its name followed by its attribute names ("a href"). In the
// report and in a serialised DOM a '<' in text is always escaped and attribute values are quoted, so
// only real tags open here.
std::vector<std::string> start_tags(std::string_view markup) {
    std::vector<std::string> tags;
    const auto is_name_end = [](char c) { return c == ' ' || c == '=' || c == '>' || c == '/'; };
    std::size_t at = 0;
    while ((at = markup.find('<', at)) != std::string_view::npos) {
        ++at;
        if (at >= markup.size() || !std::isalpha(static_cast<unsigned char>(markup[at]))) {
            at = markup.find('>', at);
            continue;
        }
        std::string tag;
        while (at < markup.size() && !is_name_end(markup[at])) {
            tag += static_cast<char>(std::tolower(static_cast<unsigned char>(markup[at++])));
        }
        while (at < markup.size() && markup[at] != '>') {
            if (markup[at] == ' ' || markup[at] == '/') {
                ++at;
                continue;
            }
            std::string attribute;
            while (at < markup.size() && !is_name_end(markup[at])) {
                attribute += markup[at++];
            }
            tag += " " + attribute;
            if (at < markup.size() && markup[at] == '=') {
                ++at;
                const char quote = markup[at];
                at = quote == '"' || quote == '\'' ? markup.find(quote, at + 1) + 1
                                                   : markup.find_first_of(" >", at);
            }
        }
        tags.push_back(std::move(tag));
    }
    return tags;
}

// The browser's elements are exactly the report's, plus the head and body the parser adds without any
// attribute: no script, handler or injected markup made or changed an element.
void expect_same_elements(const std::string& dom, const std::string& report) {
    std::vector<std::string> rendered = start_tags(dom);
    for (const char* implied : {"head", "body"}) {
        const auto found = std::find(rendered.begin(), rendered.end(), implied);
        ASSERT_NE(found, rendered.end()) << implied;
        rendered.erase(found);
    }
    EXPECT_EQ(rendered, start_tags(report));
}

// The style sheet applied: page background, white cards, the user message's tint and its border, text.
void expect_styled_screenshot(const std::filesystem::path& screenshot) {
    const PngImage image = read_png(screenshot);
    EXPECT_EQ(image.width, 1280u);
    EXPECT_EQ(image.height, 2000u);
    EXPECT_GT(image.count(0xf3f5f8), 200000u) << "page background";
    EXPECT_GT(image.count(0xffffff), 200000u) << "cards";
    EXPECT_GT(image.count(0xeff6ff), 5000u) << "user message";
    EXPECT_GT(image.count(0x2563eb), 100u) << "user message border";
    EXPECT_GT(image.count(0x192a3c), 100u) << "body text";
}

std::filesystem::path artifact(std::string_view name) {
    const std::filesystem::path folder = TARNWICK_ARTIFACT_DIR;
    std::filesystem::create_directories(folder);
    const std::filesystem::path path = folder / name;
    std::filesystem::remove(path);
    std::cout << "screenshot: " << path_text(path) << std::endl;
    ::testing::Test::RecordProperty("screenshot", path_text(path));
    return path;
}

Json message(std::string role, std::string text, std::int64_t sequence) {
    return Json{{"role", std::move(role)},
                {"text", std::move(text)},
                {"sequence", sequence},
                {"source_timestamp", "2026-11-01T01:00:02.123Z"},
                {"attachments", Json::array()}};
}

class ReportBrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto found = find_chromium();
        ASSERT_TRUE(found.has_value())
            << "chromium is not installed: scripts/bootstrap installs Debian's chromium package";
        chromium = *found;
    }

    // Writes the report into the test folder and renders it; a failed run throws with the browser's log.
    RenderedPage render(const std::string& report,
                        const std::optional<std::filesystem::path>& screenshot = {}) {
        const auto page = folder.path() / ("page-" + std::to_string(++pages) + ".html");
        atomic_write(page, report);
        return render_page(chromium, page, screenshot);
    }

    TemporaryFolder folder;
    std::filesystem::path chromium;
    int pages = 0;
};

TEST_F(ReportBrowserTest, HostileTextsStayTextAndThePageLoadsNothing) {
    ConnectionRecorder recorder;
    const std::string name = "研究报告 <script>document.title='pwned'</script> & 'Q' \"A\"";
    const std::string script =
        "<script>document.body.insertAdjacentHTML('beforeend', '<div id=from-script></div>')</script>";
    const std::string image_handler =
        "<img src=x onerror=\"document.body.insertAdjacentHTML('beforeend', '<div "
        "id=from-onerror></div>')\">";
    const std::string loads = "<link rel=stylesheet href=" + recorder.url("/from-link.css") +
                              "> <img src=" + recorder.url("/from-img.png") + ">";
    const std::string handlers = "<body onload=\"document.title='pwned'\"><b onmouseover=alert(1)>hover</b>";

    const Json snapshot = {
        {"session_id", "s-1\"><svg onload=alert(1)>"},
        {"title", image_handler},
        {"cwd", "/work/" + loads},
        {"messages", Json::array({message("user", script + "\n" + loads, 1),
                                  message("assistant", handlers + "\n" + image_handler, 2),
                                  message("assistant\" onmouseover=\"document.title='pwned'", "角色", 3)})},
        {"warnings", Json::array({Json{{"reason", script}}})},
    };
    const Json packages = Json::array({Json{{"snapshot", snapshot}, {"collected_at", "<i>2026</i>"}}});
    const std::string report = html_report(packages, name);
    const auto screenshot = artifact("report-hostile.png");

    const RenderedPage page = render(report, screenshot);

    EXPECT_NE(page.dom.find("<title>" + dom_text(name) + "</title>"), std::string::npos) << page.dom;
    EXPECT_NE(page.dom.find("<h1>" + dom_text(name) + "</h1>"), std::string::npos);
    EXPECT_NE(page.dom.find("<h2>" + dom_text(image_handler) + "</h2>"), std::string::npos);
    EXPECT_NE(page.dom.find("<pre>" + dom_text(script + "\n" + loads) + "</pre>"), std::string::npos);
    EXPECT_NE(page.dom.find("<pre>" + dom_text(handlers + "\n" + image_handler) + "</pre>"),
              std::string::npos);
    EXPECT_EQ(page.dom.find("id=\"from-"), std::string::npos) << page.dom;
    expect_same_elements(page.dom, report);
    EXPECT_EQ(recorder.finish(), std::vector<std::string>());
    expect_styled_screenshot(screenshot);
}

TEST_F(ReportBrowserTest, ContentSecurityPolicyAloneStopsScriptsAndLoads) {
    const std::string name = "策略检查";
    const Json snapshot = {
        {"session_id", "s-1"}, {"title", "对话"}, {"messages", Json::array({message("user", "你好", 1)})}};
    const std::string report =
        html_report(Json::array({Json{{"snapshot", snapshot}, {"collected_at", "t"}}}), name);
    const std::string preamble_end = "</style>";
    const std::string policy = "<meta http-equiv=\"Content-Security-Policy\"";
    ASSERT_NE(report.find(preamble_end), std::string::npos);
    ASSERT_NE(report.find(policy), std::string::npos);

    // As if escaping had failed: raw markup that runs a script and fetches twice.
    const auto with_raw_markup = [&](std::string html, const ConnectionRecorder& recorder) {
        const std::string raw = "<script>document.title='ran'</script><img src=\"" +
                                recorder.url("/raw.png") + "\"><link rel=\"stylesheet\" href=\"" +
                                recorder.url("/raw.css") + "\">";
        return html.insert(html.find(preamble_end) + preamble_end.size(), raw);
    };

    // Without the policy the same page runs the script and fetches: the browser run can see both.
    ConnectionRecorder control_recorder;
    std::string unprotected = with_raw_markup(report, control_recorder);
    const std::size_t policy_at = unprotected.find(policy);
    unprotected.erase(policy_at, unprotected.find('>', policy_at) + 1 - policy_at);
    const RenderedPage control = render(unprotected);
    EXPECT_NE(control.dom.find("<title>ran</title>"), std::string::npos) << control.dom;
    const auto control_connections = control_recorder.finish();
    EXPECT_NE(std::find(control_connections.begin(), control_connections.end(), "GET /raw.png HTTP/1.1"),
              control_connections.end())
        << ::testing::PrintToString(control_connections);

    ConnectionRecorder recorder;
    const RenderedPage protected_page = render(with_raw_markup(report, recorder));
    EXPECT_NE(protected_page.dom.find("<title>" + name + "</title>"), std::string::npos)
        << protected_page.dom;
    EXPECT_EQ(recorder.finish(), std::vector<std::string>());
}

TEST_F(ReportBrowserTest, DemoProjectReportShowsEveryConversation) {
    const auto prepared = demo::prepare(folder.path() / "demo", true);
    const Json& config = prepared.config;
    const Json result = run_once(config);
    ASSERT_GE(result["new_snapshots"].get<std::int64_t>(), 2) << to_line(result);
    const Json packages = latest_packages(config);
    ASSERT_GE(packages.size(), 2u);
    const auto [archive, report_path] = export_project(config);
    const std::string report = read_file(report_path, 16 * 1024 * 1024);
    const auto screenshot = artifact("report-demo.png");

    const RenderedPage page = render_page(chromium, report_path, screenshot);

    const std::string project = config["project"]["name"];
    EXPECT_NE(page.dom.find("<h1>" + dom_text(project) + "</h1>"), std::string::npos) << page.dom;
    EXPECT_NE(page.dom.find("聊天记录 · " + std::to_string(packages.size()) + " 段会话"), std::string::npos);
    for (const auto& package : packages) {
        const Json& shown = package["snapshot"];
        EXPECT_NE(page.dom.find(dom_text(shown["session_id"].get<std::string>())), std::string::npos);
        for (const auto& each : shown["messages"]) {
            EXPECT_NE(page.dom.find("<pre>" + dom_text(each["text"].get<std::string>()) + "</pre>"),
                      std::string::npos)
                << to_line(each);
        }
    }
    expect_same_elements(page.dom, report);
    expect_styled_screenshot(screenshot);
}

}  // namespace
}  // namespace tarnwick
