// The administrator's record list, notes, versions and downloads on a real data directory.
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "admin_support.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/package.hpp"
#include "receiver/package_rules.hpp"
#include "support.hpp"

namespace tarnwick::receiver {
namespace {

using testing::AdminViewsTest;
using testing::package_of;
using testing::snapshot_of;
using testing::with_provenance;

// Uses operator[] on a const Json, so the package must already carry snapshot_id.
std::string id_of(const Json& package) {
    return package["snapshot_id"].get<std::string>();
}

// Keys in the object's iteration order. The tests compare them with lists that are not
// alphabetical, so those checks depend on Json keeping the order in which members were added.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& member : object.items()) {
        keys.push_back(member.key());
    }
    return keys;
}

// names maps snapshot id to short name and stored maps short name to package, so listed can turn
// API answers back into the names the test chose.
class RecordsTest : public AdminViewsTest {
protected:
    // Stores the package and remembers it under a short name.
    const Json& keep(const std::string& name, const Json& package) {
        store(package);
        names[id_of(package)] = name;
        // Returns a reference into stored; std::map keeps references valid across later
        // insertions, so callers may hold it while keeping more packages.
        return stored[name] = package;
    }

    // The names of the listed items, in list order.
    std::vector<std::string> listed(const std::string& query) {
        std::vector<std::string> found;
        const Json page = get("/api/v2/records", query);
        for (const Json& item : page["items"]) {
            // An id that was never kept maps to an empty name, so an unexpected item shows up as
            // "" in the comparison.
            found.push_back(names[item["snapshot_id"].get<std::string>()]);
        }
        return found;
    }

    std::string path_of(const std::string& name, const std::string& suffix = "") {
        return "/api/v2/records/" + id_of(stored[name]) + suffix;
    }

    std::map<std::string, std::string> names;
    std::map<std::string, Json> stored;
};

Json titled(const std::string& session_id, const std::string& title) {
    Json snapshot = snapshot_of(session_id);
    snapshot["title"] = title;
    return snapshot;
}

// Checks the full item layout for a record with an account and coverage, and the fallbacks for a
// record without them.
TEST_F(RecordsTest, ItemsCarryTheRowTheNoteTheSnapshotAndTheFile) {
    const Json carol = accounts.create("carol", "carol password");
    const std::string carol_participant = carol["participant_id"];
    Json snapshot = with_provenance(snapshot_of("s-1", "你好，世界"), "pc-1", "personal");
    snapshot["coverage"] = Json{{"complete", true}};
    // Carol's participant id and device tie this record to her account; the legacy record uses the
    // default participant, which has no account.
    const Json& own = keep("own", package_of(snapshot, 1, carol_participant, "device-C"));
    const Json& legacy = keep("legacy", package_of(snapshot_of("s-2"), 1));

    const Json page = get("/api/v2/records");
    // The page object has exactly these four keys, with defaults page 1 and limit 30.
    EXPECT_EQ(keys_of(page), (std::vector<std::string>{"items", "total", "page", "limit"}));
    EXPECT_EQ(page["total"], 2);
    EXPECT_EQ(page["page"], 1);
    EXPECT_EQ(page["limit"], 30);
    ASSERT_EQ(page["items"].size(), 2U);

    // The list is newest first, so the record kept first appears at index 1.
    const Json& item = page["items"][1];
    EXPECT_EQ(keys_of(item),
              (std::vector<std::string>{
                  "snapshot_id", "participant_id",  "device_id",   "project_id",     "project_name",
                  "session_id",  "client_sequence", "received_at", "message_count",  "note",
                  "archived",    "title",           "source_app",  "source_account", "collection_identity",
                  "coverage",    "bytes",           "file_sha256", "file_name",      "username"}));
    const std::string text = canonical(own);
    EXPECT_EQ(item["snapshot_id"], id_of(own));
    EXPECT_EQ(item["participant_id"], carol_participant);
    // device_id is the observation key derived from the package, not the raw "device-C".
    EXPECT_EQ(item["device_id"], observation_device_key(own));
    EXPECT_EQ(item["project_id"], "project-1");
    EXPECT_EQ(item["project_name"], "研究项目");
    EXPECT_EQ(item["session_id"], "s-1");
    EXPECT_EQ(item["client_sequence"], 1);
    EXPECT_EQ(item["message_count"], 2);
    EXPECT_TRUE(item["note"].is_null());
    EXPECT_EQ(item["archived"], 0);
    EXPECT_EQ(item["title"], "会话 s-1");
    EXPECT_EQ(item["source_app"], "codex");
    EXPECT_EQ(canonical(item["source_account"]), canonical(snapshot["source_account"]));
    EXPECT_EQ(canonical(item["collection_identity"]), canonical(snapshot["collection_identity"]));
    EXPECT_EQ(item["coverage"], (Json{{"complete", true}}));
    // bytes is the length of the canonical text, and file_sha256 is the hash of the file actually
    // written for the record.
    EXPECT_EQ(item["bytes"], text.size());
    EXPECT_EQ(item["file_sha256"], sha256_hex(read_file(record_path(id_of(own)), 1 << 20)));
    EXPECT_EQ(item["file_name"], id_of(own) + ".json");
    EXPECT_EQ(item["username"], "carol");

    const Json& other = page["items"][0];
    EXPECT_EQ(other["snapshot_id"], id_of(legacy));
    // Without an account, username falls back to the participant id.
    EXPECT_EQ(other["username"], "P001");
    EXPECT_TRUE(other["coverage"].is_null());
    EXPECT_TRUE(other["collection_identity"].is_null());
}

TEST_F(RecordsTest, PagingIsHeldWithinItsBounds) {
    keep("first", package_of(snapshot_of("s-1"), 1));
    keep("second", package_of(snapshot_of("s-2"), 2));
    keep("third", package_of(snapshot_of("s-3"), 3));
    // Cases: empty values take the defaults; limit is clamped to 1…100 and page to at least 1,
    // even for values beyond 64 bits; "%2B2" decodes to "+2". The offset is (page−1)×limit: page
    // 307445734561825861 with limit 30 gives 9223372036854775800, which still fits in int64.
    const struct {
        std::string query;
        std::int64_t page;
        std::int64_t limit;
        std::vector<std::string> items;
    } cases[] = {
        {"", 1, 30, {"third", "second", "first"}},
        {"limit=&page=", 1, 30, {"third", "second", "first"}},
        {"limit=0", 1, 1, {"third"}},
        {"limit=-5", 1, 1, {"third"}},
        {"limit=500", 1, 100, {"third", "second", "first"}},
        {"limit=99999999999999999999", 1, 100, {"third", "second", "first"}},
        {"limit=-99999999999999999999", 1, 1, {"third"}},
        {"page=-3", 1, 30, {"third", "second", "first"}},
        {"page=-99999999999999999999", 1, 30, {"third", "second", "first"}},
        {"page=2&limit=2", 2, 2, {"first"}},
        {"page=%2B2&limit=2", 2, 2, {"first"}},
        {"page=4&limit=1", 4, 1, {}},
        // The largest page whose offset still fits 64 bits.
        {"page=307445734561825861&limit=30", 307445734561825861, 30, {}},
        {"page=9223372036854775807&limit=1", 9223372036854775807, 1, {}},
    };
    for (const auto& [query, page, limit, items] : cases) {
        const Json answer = get("/api/v2/records", query);
        EXPECT_EQ(answer["page"], page) << query;
        EXPECT_EQ(answer["limit"], limit) << query;
        EXPECT_EQ(answer["total"], 3) << query;
        EXPECT_EQ(listed(query), items) << query;
    }
}

// Page values whose offset would pass the int64 maximum are refused, e.g. page 307445734561825862
// × limit 30 gives an offset of 9223372036854775830. A page of 9223372036854775807 with the
// default limit 30 is refused the same way.
TEST_F(RecordsTest, PagingParametersThatAreNotNumbersOrOverflowAreRefused) {
    keep("only", package_of(snapshot_of("s-1"), 1));
    const std::string not_a_number = "分页参数需为整数";
    const std::string too_large = "页码过大";
    const struct {
        std::string query;
        std::string message;
    } cases[] = {
        {"page=abc", not_a_number},
        {"limit=1.5", not_a_number},
        {"page=1e3", not_a_number},
        {"page=0x10", not_a_number},
        {"page=+", not_a_number},
        {"limit=12abc", not_a_number},
        {"page=%202", not_a_number},
        {"page=--1", not_a_number},
        {"page=%EF%BC%92", not_a_number},
        {"page=307445734561825862&limit=30", too_large},
        {"page=9223372036854775807", too_large},
        {"page=9223372036854775808&limit=1", too_large},
        {"page=99999999999999999999999", too_large},
    };
    for (const auto& [query, message] : cases) {
        // check_error returns the refusal's message, so each case shows which of the two errors it
        // got.
        EXPECT_EQ(check_error("GET", "/api/v2/records", query), message) << query;
    }
}

TEST_F(RecordsTest, FiltersMatchTheirFieldsAndSearchTextLiterally) {
    // Titles containing %, _ and a backslash test that search matches these characters literally
    // and not as LIKE wildcards.
    keep("percent", package_of(titled("a", "Budget 100% done"), 1));
    Json chat = with_provenance(titled("b", "snake_case notes"), "pc-9", "personal");
    chat["source_app"] = "chatgpt";
    chat["project"] = Json{{"id", "p2"}, {"name", "Alpha"}};
    keep("underscore", package_of(chat, 1, "P002", "device-B"));
    Json unnamed = titled("c", R"(path C:\temp)");
    unnamed.erase("source_app");
    keep("backslash", package_of(unnamed, 2));
    Json office = titled("d", "Ünïcode ÉTÉ");
    office["source_app"] = "workbuddy";
    office["project"] = Json{{"id", "p3"}, {"name", "Case Study"}};
    keep("accented", package_of(office, 3));
    // This title would match "%", "0%", "_" and "C:\t" if they were treated as wildcards, so it
    // must never appear in those cases.
    keep("wildcards", package_of(titled("e", "1000 items, one cat, C:temp"), 4));
    Json odd_title = titled("f", "x");
    // A title that is an object, not a string, is not searched, so "100% one cat" is not found by
    // q=%25.
    odd_title["title"] = Json{{"text", "100% one cat"}};
    keep("object title", package_of(odd_title, 5));

    // The device filter matches the device id given in the package; the derived observation key
    // finds nothing.
    const std::string chat_observer = observation_device_key(stored["underscore"]);
    const struct {
        std::string query;
        std::set<std::string> items;
    } cases[] = {
        {"participant=P002", {"underscore"}},
        {"device=device-B", {"underscore"}},
        {"device=" + chat_observer, {}},
        {"project=project-1", {"percent", "backslash", "wildcards", "object title"}},
        {"source=codex", {"percent", "backslash", "wildcards", "object title"}},
        {"source=chatgpt", {"underscore"}},
        {"source=workbuddy", {"accented"}},
        {"q=%25", {"percent"}},
        {"q=0%25", {"percent"}},
        {"q=_", {"underscore"}},
        {"q=e_c", {"underscore"}},
        {"q=%5C", {"backslash"}},
        {"q=C%3A%5Ct", {"backslash"}},
        {"q=BUDGET", {"percent"}},
        {"q=case+study", {"accented"}},
        {"q=alpha", {"underscore"}},
        {"q=%C3%A9t%C3%A9", {}},
        {"q=%C3%89T%C3%89", {"accented"}},
        {"q=%E7%A0%94%E7%A9%B6", {"percent", "backslash", "wildcards", "object title"}},
        {"participant=P001&q=path", {"backslash"}},
        {"participant=P001&source=chatgpt", {}},
        {"archived=0", {"percent", "underscore", "backslash", "accented", "wildcards", "object title"}},
    };
    // Compared as sets because the filter cases check membership, not order; the reported total
    // must match the same count.
    for (const auto& [query, items] : cases) {
        const auto found = listed(query);
        EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), items) << query;
        EXPECT_EQ(get("/api/v2/records", query)["total"], items.size()) << query;
    }
}

// A 60000-character search is refused with the too-long message, not a generic error.
TEST_F(RecordsTest, OverlongSearchTextIsRefusedClearly) {
    keep("only", package_of(snapshot_of("s-1"), 1));
    EXPECT_EQ(check_error("GET", "/api/v2/records", "q=" + std::string(60000, 'a')), "搜索内容过长");
}

// Only the latest version of each conversation is listed, and the archive filter looks at that
// latest version.
TEST_F(RecordsTest, ListShowsLatestVersionsAndArchiveFlagsFollowThem) {
    keep("a1", package_of(snapshot_of("a", "一"), 1));
    keep("a2", package_of(snapshot_of("a", "二"), 2));
    keep("b1", package_of(snapshot_of("b", "一"), 3));
    // The older export is stored later (sequence 5) but has the earlier source_updated_at, and
    // "chat new" is still the one listed.
    Json newer_export = snapshot_of("chat", "newer");
    newer_export["source_app"] = "chatgpt";
    newer_export["source_updated_at"] = "2025-02-01T00:00:00+00:00";
    Json older_export = newer_export;
    older_export["messages"][0]["text"] = "older";
    older_export["source_updated_at"] = "2025-01-01T00:00:00+00:00";
    keep("chat new", package_of(newer_export, 4));
    keep("chat old", package_of(older_export, 5));
    EXPECT_EQ(listed(""), (std::vector<std::string>{"chat new", "b1", "a2"}));

    // An archived older version hides nothing.
    answer("PATCH", path_of("a1"), "", Json{{"archived", true}});
    EXPECT_EQ(listed(""), (std::vector<std::string>{"chat new", "b1", "a2"}));
    EXPECT_EQ(listed("archived=1"), std::vector<std::string>{});

    // An archived latest version leaves the list in use for the archived one...
    answer("PATCH", path_of("b1"), "", Json{{"note", "done"}, {"archived", true}});
    EXPECT_EQ(listed(""), (std::vector<std::string>{"chat new", "a2"}));
    EXPECT_EQ(listed("archived=1"), std::vector<std::string>{"b1"});
    // Any archived value other than "1" gives the unarchived list.
    EXPECT_EQ(listed("archived=yes"), (std::vector<std::string>{"chat new", "a2"}));
    const Json archived_item = get("/api/v2/records", "archived=1")["items"][0];
    EXPECT_EQ(archived_item["note"], "done");
    EXPECT_EQ(archived_item["archived"], 1);

    // ...until a new version of that conversation arrives.
    keep("b2", package_of(snapshot_of("b", "二"), 6));
    EXPECT_EQ(listed(""), (std::vector<std::string>{"b2", "chat new", "a2"}));
    EXPECT_EQ(listed("archived=1"), std::vector<std::string>{});
}

// A PATCH replaces both note and archived at once: omitted fields reset to "" and 0. Each accepted
// change is audited.
TEST_F(RecordsTest, NotesReplaceTheWholeRowAndAreAudited) {
    keep("one", package_of(snapshot_of("s-1"), 1));
    const auto note_row = [&] {
        const Json item = get("/api/v2/records", "")["items"][0];
        return std::pair(item["note"], item["archived"]);
    };

    EXPECT_EQ(answer("PATCH", path_of("one"), "", Json{{"note", "复核"}, {"archived", true}}),
              (Json{{"ok", true}}));
    EXPECT_EQ(get("/api/v2/records", "archived=1")["items"][0]["note"], "复核");
    // Sending only a note clears the archived flag set above.
    answer("PATCH", path_of("one"), "", Json{{"note", "x"}});
    EXPECT_EQ(note_row(), std::pair(Json("x"), Json(0)));
    answer("PATCH", path_of("one"), "", Json::object());
    EXPECT_EQ(note_row(), std::pair(Json(""), Json(0)));
    EXPECT_EQ(audit_trail().back(),
              (std::vector<std::string>{admin.id, "annotate_record", id_of(stored["one"])}));

    // 4000 characters are taken however many bytes they need; one more is refused.
    std::string longest;
    // Each "字" takes 3 bytes in UTF-8, so 4000 of them are 12000 bytes; the limit counts
    // characters, not bytes.
    for (int i = 0; i < 4000; ++i) {
        longest += "字";
    }
    answer("PATCH", path_of("one"), "", Json{{"note", longest}, {"archived", false}});
    EXPECT_EQ(note_row().first, longest);

    const auto events = count("SELECT count(*) AS n FROM audit_events");
    // Cases: 4001 characters, a numeric note, a null note, archived as a string, archived as an
    // integer, and a null archived.
    const Json invalid[] = {
        Json{{"note", longest + "a"}}, Json{{"note", 5}},     Json{{"note", nullptr}},
        Json{{"archived", "true"}},    Json{{"archived", 1}}, Json{{"note", "ok"}, {"archived", nullptr}},
    };
    for (const Json& body : invalid) {
        EXPECT_EQ(check_error("PATCH", path_of("one"), "", body), "备注或状态无效") << canonical(body);
    }
    // The refusals left the note and the audit count unchanged.
    EXPECT_EQ(note_row().first, longest);
    EXPECT_EQ(count("SELECT count(*) AS n FROM audit_events"), events);
}

TEST_F(RecordsTest, UnknownRecordsAndOtherCombinationsAreNotFound) {
    keep("one", package_of(snapshot_of("s-1"), 1));
    // An id of the stored length that matches no record.
    const std::string unknown = "/api/v2/records/" + std::string(64, '0');
    const Json missing{{"error", "记录不存在"}};
    for (const auto& [method, suffix] :
         {std::pair("GET", ""), std::pair("PATCH", ""), std::pair("GET", "/file"),
          std::pair("GET", "/versions"), std::pair("GET", "/bundle"), std::pair("PATCH", "/bundle")}) {
        // For an unknown id every route gives the record-missing error, including PATCH on
        // sub-routes.
        EXPECT_EQ(refusal(method, unknown + suffix, Json{{"note", "x"}}),
                  std::pair(Status::not_found, missing))
            << method << suffix;
    }
    // On a known record, PATCH on these sub-routes gives the generic not_found. The unknown-id
    // case above got the record-missing error instead, so the record is looked up before the
    // method is checked.
    for (const char* suffix : {"/file", "/versions", "/bundle"}) {
        EXPECT_EQ(refusal("PATCH", path_of("one", suffix)),
                  std::pair(Status::not_found, Json{{"error", "not_found"}}))
            << suffix;
    }
    // The note is still null: none of the refused PATCH requests wrote anything.
    EXPECT_EQ(get("/api/v2/records", "")["items"][0]["note"], nullptr);
}

TEST_F(RecordsTest, RecordAndFileAnswerTheStoredPackageAndRewriteAMissingOrChangedFile) {
    const Json& package = keep("one", package_of(snapshot_of("s-1", "😀 \"quoted\""), 1));
    const auto file = record_path(id_of(package));
    EXPECT_EQ(canonical(get(path_of("one"))), canonical(package));
    // Reading the record itself is not audited as a download.
    EXPECT_TRUE(audit_trail().back()[1] != "download_record");

    // Two damage cases: the file removed, and the file with an extra trailing space. /file answers
    // the stored package either way and rewrites the file to its exact canonical bytes.
    for (const bool remove : {true, false}) {
        if (remove) {
            std::filesystem::remove(file);
        } else {
            atomic_write(file, canonical(package) + " ");
        }
        EXPECT_EQ(canonical(get(path_of("one", "/file"))), canonical(package));
        EXPECT_EQ(read_file(file, 1 << 20), canonical(package)) << remove;
        EXPECT_EQ(audit_trail().back(),
                  (std::vector<std::string>{admin.id, "download_record", id_of(package)}));
    }
}

// Versions of one participant's conversation are listed by client_sequence, highest first (7, 3,
// 1), whatever their storage order. The same session id under another participant is excluded.
TEST_F(RecordsTest, VersionsListTheConversationByDescendingSequence) {
    keep("v1", package_of(snapshot_of("s-1", "一"), 1));
    keep("other", package_of(snapshot_of("s-2"), 2));
    keep("v3", package_of(snapshot_of("s-1", "三"), 7));
    keep("v2", package_of(snapshot_of("s-1", "二"), 3));
    keep("other participant", package_of(snapshot_of("s-1", "一"), 1, "P002"));

    const Json versions = get(path_of("v1", "/versions"));
    ASSERT_EQ(versions.size(), 3U);
    EXPECT_EQ(keys_of(versions[0]),
              (std::vector<std::string>{"snapshot_id", "received_at", "message_count", "client_sequence"}));
    std::vector<std::string> order;
    for (const Json& version : versions) {
        order.push_back(names[version["snapshot_id"].get<std::string>()]);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"v3", "v2", "v1"}));
    EXPECT_EQ(versions[0]["client_sequence"], 7);
    EXPECT_EQ(versions[0]["message_count"], 2);
}

// zip_discard closes the archive without writing anything back.
struct ArchiveCloser {
    void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
struct FileCloser {
    void operator()(zip_file_t* file) const noexcept { zip_fclose(file); }
};

TEST_F(RecordsTest, BundleIsADeflatedArchiveOfTheStoredText) {
    const Json& package =
        keep("one", package_of(snapshot_of("s-1", "压缩的内容 " + std::string(500, 'z')), 1));
    const auto response = call("GET", path_of("one", "/bundle"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, Status::ok);
    EXPECT_EQ(response->header("Content-Type"), "application/zip");
    EXPECT_EQ(response->header("Content-Length"), std::to_string(response->body.size()));
    EXPECT_EQ(audit_trail().back(), (std::vector<std::string>{admin.id, "download_bundle", id_of(package)}));

    zip_error_t error;
    zip_error_init(&error);
    // The buffer source does not free the response body, so the response must outlive the archive.
    zip_source_t* source = zip_source_buffer_create(response->body.data(), response->body.size(), 0, &error);
    ASSERT_NE(source, nullptr);
    const std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
    // If opening fails, no archive has taken the source, so it is freed here; on success the
    // archive owns it and zip_discard releases it.
    if (!archive) {
        zip_source_free(source);
    }
    ASSERT_TRUE(archive) << zip_error_strerror(&error);
    zip_error_fini(&error);
    // Exactly one entry, snapshot.json, stored with deflate and holding the canonical package
    // text.
    ASSERT_EQ(zip_get_num_entries(archive.get(), 0), 1);
    zip_stat_t stat;
    ASSERT_EQ(zip_stat_index(archive.get(), 0, 0, &stat), 0);
    EXPECT_STREQ(stat.name, "snapshot.json");
    EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE);
    EXPECT_LT(stat.comp_size, stat.size);

    const std::string text = canonical(package);
    ASSERT_EQ(stat.size, text.size());
    std::string content(text.size(), '\0');
    const std::unique_ptr<zip_file_t, FileCloser> member(zip_fopen_index(archive.get(), 0, 0));
    ASSERT_TRUE(member);
    // The full uncompressed size must be read in one call and must equal the canonical text byte
    // for byte.
    ASSERT_EQ(zip_fread(member.get(), content.data(), content.size()), static_cast<zip_int64_t>(text.size()));
    EXPECT_EQ(content, text);
}

}  // namespace
}  // namespace tarnwick::receiver
