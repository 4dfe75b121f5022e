// The project export against a real local store, read back with libzip.
#include <gtest/gtest.h>

#include <zip.h>

#include "../core/temporary_folder.hpp"
#include "collection/export.hpp"
#include "collection/report.hpp"
#include "collection/scan_key.hpp"
#include "collection/store.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/zip.hpp"

namespace tarnwick {
namespace {

Json message(const char* role, const char* text, Json extra = Json::object()) {
    Json m{{"role", role}, {"text", text}, {"attachments", Json::array()}};
    m.update(extra);
    return m;
}

class ExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The data folder lies inside the fixture's temporary folder, so each test starts from an
        // empty store. The project has no roots.
        config = Json{{"participant_id", "P001"},
                      {"device_id", "dev"},
                      {"data_dir", path_text(folder.path() / "data")},
                      {"project", {{"id", "proj"}, {"name", "项目 <b>'A'</b>"}, {"roots", Json::array()}}}};
    }

    // Inserts a version straight into the store, as a run would have left it.
    void insert(const Json& snapshot, const std::string& storage_id) {
        // snapshot_id is the SHA-256 of the canonical text, so two identical snapshots would share
        // an id; every snapshot these tests insert differs. collected_at is the same fixed time
        // for every row, so it cannot order versions.
        auto db = database(folder.path() / "data");
        const std::string text = canonical(snapshot);
        db.prepare(
              "INSERT INTO snapshots (snapshot_id, owner, session_id, collected_at, snapshot) VALUES (?, ?, "
              "?, ?, ?)")
            .bind_all(sha256_hex(text), owner_key(config), storage_id,
                      std::string("2026-11-01T00:00:00.000+00:00"), text)
            .run();
    }

    // INSERT OR REPLACE leaves one membership row per owner and session, however often this is
    // called.
    void exclude(const std::string& session_id) {
        auto db = database(folder.path() / "data");
        db.prepare("INSERT OR REPLACE INTO membership (owner, session_id, excluded) VALUES (?, ?, 1)")
            .bind_all(owner_key(config), session_id)
            .run();
    }

    // Title of each package's snapshot in package order, or "" when the snapshot has none.
    static std::vector<std::string> titles(const Json& packages) {
        std::vector<std::string> out;
        for (const auto& package : packages) {
            out.push_back(package["snapshot"].value("title", ""));
        }
        return out;
    }

    TemporaryFolder folder;
    Json config;
};

TEST_F(ExportTest, LatestPackagesRankChatgptByExportRevisionAndDropExcluded) {
    const Json newer = {{"source_app", "chatgpt"},
                        {"session_id", "c"},
                        {"title", "newer revision"},
                        {"source_updated_at", "2026-11-02T00:00:00+00:00"},
                        {"session_created_at", "2026-01-01T00:00:00Z"},
                        {"messages", Json::array({message("user", "x")})}};
    Json older = newer;
    older["title"] = "older revision";
    older["source_updated_at"] = "2026-11-01T00:00:00+00:00";
    // Both ChatGPT rows share the storage id "chatgpt:c". The older export is inserted second, so
    // storage order alone would pick it.
    insert(newer, "chatgpt:c");
    insert(older, "chatgpt:c");  // stored later, but an older export
    // Two versions of Codex session b; v2 is inserted later and is the one expected to remain.
    insert({{"session_id", "b"}, {"title", "codex v1"}, {"session_created_at", "2026-02-01T00:00:00+00:00"}},
           "b");
    insert({{"session_id", "b"}, {"title", "codex v2"}, {"session_created_at", "2026-02-01T00:00:00+00:00"}},
           "b");
    // A creation time without a UTC offset.
    insert({{"session_id", "z"}, {"title", "no offset"}, {"session_created_at", "2026-03-01T00:00:00"}}, "z");
    insert({{"session_id", "a"}, {"title", "no time"}}, "a");
    // Stored, then marked excluded, so the latest view must leave it out.
    insert({{"session_id", "gone"}, {"title", "excluded"}}, "gone");
    exclude("gone");

    // One package per session, with "gone" dropped: 5 sessions minus 1 gives 4. Those without a
    // time come first, then the one without an offset, then the dated ones in ascending order: c
    // (January) before b (February).
    EXPECT_EQ(titles(latest_packages(config)),
              (std::vector<std::string>{"no time", "no offset", "newer revision", "codex v2"}));

    // Returns the archive path and the report path.
    const auto [archive, report] = export_project(config);
    const auto reader = zip::Reader::from_file(archive);
    const auto entries = reader.entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, "聊天记录.html");
    EXPECT_EQ(entries[1].name, "聊天数据.jsonl");
    EXPECT_EQ(entries[2].name, "快照历史.jsonl");
    EXPECT_EQ(entries[3].name, "采集说明.json");
    // The archive's report member must be byte-identical to the report file written beside it.
    EXPECT_EQ(reader.read(entries[0], 1 << 20, "big"), read_file(report, 1 << 20));
    const std::string data = reader.read(entries[1], 1 << 20, "big");
    // Four lines, one per latest package, with the excluded session's title nowhere in them.
    EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), 4);
    EXPECT_EQ(data.find("excluded"), std::string::npos);
    const std::string history = reader.read(entries[2], 1 << 20, "big");
    // Seven lines, one per inserted row: the superseded versions and the excluded session's row
    // stay in the history.
    EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), 7);
    const Json manifest = parse_json(reader.read(entries[3], 1 << 20, "big"));
    EXPECT_EQ(manifest["sessions"], 4);
    EXPECT_EQ(manifest["coverage"], nullptr);
    // A coverage member is present, so "schema" coming first shows that members keep their written
    // order rather than being sorted.
    EXPECT_EQ(manifest.begin().key(), "schema");

    // Names flagged as UTF-8 and every member deflated.
    int error = 0;
    ::zip* raw = zip_open(path_text(archive).c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(raw, nullptr);
    for (zip_uint64_t i = 0; i < 4; ++i) {
        zip_stat_t stat;
        zip_stat_index(raw, i, ZIP_FL_ENC_RAW, &stat);
        EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE);
        // With ZIP_FL_ENC_STRICT, libzip decodes a name as UTF-8 only when its UTF-8 flag is set.
        // A match with the UTF-8 name therefore shows the flag is set.
        EXPECT_STREQ(zip_get_name(raw, i, ZIP_FL_ENC_STRICT), entries[i].name.c_str());
    }
    // zip_discard closes the archive without writing anything back.
    zip_discard(raw);
}

TEST_F(ExportTest, EmptyStoreGivesAnEmptyReportAndTwoExportsNeverCollide) {
    // Two exports of the same project in quick succession must get different archive paths.
    const auto first = export_project(config);
    const auto second = export_project(config);
    EXPECT_NE(first.first, second.first);
    const auto reader = zip::Reader::from_file(first.first);
    const auto entries = reader.entries();
    // The data member is empty: a 10-byte cap is enough because nothing is stored.
    EXPECT_EQ(reader.read(entries[1], 10, "big"), "");
    EXPECT_NE(read_file(first.second, 1 << 20).find("聊天记录 · 0 段会话"), std::string::npos);
}

TEST_F(ExportTest, AFailedWriteLeavesNoPartialArchive) {
    // The archive is complete when the final rename fails: a folder holds its name.
    const auto target = folder.path() / "out" / "project.zip";
    // A non-empty folder now sits at the archive's own path, so the final rename onto it fails.
    std::filesystem::create_directories(target / "occupied");
    EXPECT_ANY_THROW(export_project(config, target));
    // Only that folder remains in "out", so no temporary or partial archive was left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()),
                            std::filesystem::directory_iterator()),
              1);
    // A destination below a regular file cannot even be created.
    atomic_write(folder.path() / "plain", "x");
    EXPECT_ANY_THROW(export_project(config, folder.path() / "plain" / "project.zip"));
}

TEST(HtmlReport, EscapesDataAndLabelsMessages) {
    // Markup, quotes and ampersands placed in the title, working folder, message text, timestamp
    // and warning, each of which must come out escaped.
    const Json snapshot = {
        {"session_id", "s<1>"},
        {"title", "<b>Tom's</b> \"chat\""},
        {"cwd", "/work/a&b"},
        {"messages",
         Json::array(
             {message("user", "<script>alert(1)</script>", {{"sequence", 1}, {"source_timestamp", "t'1"}}),
              message("assistant", "\nc", {{"phase", "commentary"}, {"sequence", 2}}),
              message("assistant", "f", {{"phase", "final_answer"}, {"on_current_branch", false}}),
              message("assistant", "n", {{"on_current_branch", nullptr}})})},
        {"warnings", Json::array({Json{{"reason", "x<y"}, {"note", "中文"}}})},
    };
    // An empty title makes the report fall back to the session id for the heading and to the
    // position for the index link.
    const Json untitled = {
        {"session_id", "u1"}, {"title", ""}, {"messages", Json::array({message("user", "x")})}};
    // The untitled package comes first and gets anchor session-0; the other gets session-1.
    const Json packages = Json::array({Json{{"snapshot", untitled}, {"collected_at", "t"}},
                                       Json{{"snapshot", snapshot}, {"collected_at", "t2"}}});
    const std::string html = html_report(packages, "Report <&>");

    EXPECT_TRUE(html.starts_with("<!doctype html><html lang=\"zh-CN\">"));
    // The page's content policy allows only inline styles, so even a script that got through could
    // not run.
    EXPECT_NE(html.find("content=\"default-src 'none'; style-src 'unsafe-inline'\""), std::string::npos);
    EXPECT_NE(html.find("<title>Report &lt;&amp;&gt;</title>"), std::string::npos);
    // Neither the message text nor the title may leave a raw tag in the output.
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_EQ(html.find("<b>Tom"), std::string::npos);
    const std::string escaped_title = "&lt;b&gt;Tom&#x27;s&lt;/b&gt; &quot;chat&quot;";
    EXPECT_NE(html.find("<a href=\"#session-1\">" + escaped_title + "</a>"), std::string::npos);
    EXPECT_NE(html.find("<h2>" + escaped_title + "</h2>"), std::string::npos);
    EXPECT_NE(html.find("<a href=\"#session-0\">会话 1</a>"), std::string::npos);
    EXPECT_NE(html.find("<h2>会话 u1</h2>"), std::string::npos);
    EXPECT_NE(html.find("<b>人类输入</b>"), std::string::npos);
    EXPECT_NE(html.find("<b>AI 过程回复</b>"), std::string::npos);
    EXPECT_NE(html.find("<b>AI 最终回复（其他分支）</b>"), std::string::npos);
    // The fourth message has neither a phase nor a known branch and gets the plain label. Its
    // badge #4 matches its place as the fourth message.
    EXPECT_NE(html.find("<b>AI 回复</b> <span class=\"badge\">#4</span>"), std::string::npos);
    EXPECT_NE(html.find("项目目录：/work/a&amp;b"), std::string::npos);
    // The apostrophe in the source timestamp becomes &#x27;, the same as in the title.
    EXPECT_NE(html.find("<small>t&#x27;1</small>"), std::string::npos);
    EXPECT_NE(html.find("<pre>\n\nc</pre>"), std::string::npos) << "a leading line feed survives parsing";
    // One warning, counted in the summary; its JSON is shown with quotes and angle brackets
    // escaped.
    EXPECT_NE(html.find("<summary>读取说明（1）</summary>"), std::string::npos);
    EXPECT_NE(html.find("&quot;reason&quot;: &quot;x&lt;y&quot;"), std::string::npos);
    EXPECT_NE(html.find("中文"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick
