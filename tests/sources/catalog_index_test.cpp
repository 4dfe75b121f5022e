// Loading Codex's index: state databases, the global state file and continued threads.
#include <gtest/gtest.h>

#include "codex_home.hpp"
#include "sources/discovery.hpp"

namespace tarnwick {
namespace {

using test_home::CodexHome;
using test_log::same_json;

// Builds a threads row for CodexHome::state; members of extra are copied over id and rollout_path,
// so a test can also replace those two.
Json thread(const std::string& id, const std::string& rollout_path, Json extra = Json::object()) {
    Json row = {{"id", id}, {"rollout_path", rollout_path}};
    for (const auto& [key, value] : extra.items()) {
        row[key] = value;
    }
    return row;
}

// Returns the ids in the order catalog.threads() iterates them.
std::vector<std::string> thread_ids(const Catalog& catalog) {
    std::vector<std::string> ids;
    for (const auto& [id, row] : catalog.threads()) {
        ids.push_back(id);
    }
    return ids;
}

// Copies the diagnostics into a Json array, so they can be compared with same_json and streamed
// into a failure message.
Json diagnostics(const Catalog& catalog) {
    Json list = Json::array();
    for (const auto& diagnostic : catalog.diagnostics()) {
        list.push_back(diagnostic);
    }
    return list;
}

// state_12 wins over state_9 and state_5, so database numbers compare as integers, not as text,
// where "state_9" would sort after "state_12". state_old carries no number and is not read.
TEST(StateIndex, OnlyTheHighestNumberedUsableDatabaseIsRead) {
    const CodexHome home;
    home.state("state_5.sqlite", {thread("five", "a.jsonl")});
    home.state("state_12.sqlite", {thread("twelve", "b.jsonl")});
    home.state("state_9.sqlite", {thread("nine", "c.jsonl")});
    home.state("state_old.sqlite", {thread("old", "d.jsonl")});
    // Checksums are taken once all files exist; comparing them after the catalog loads shows that
    // loading left the home's files as they were.
    const auto before = test_home::checksums(home.path());

    const Catalog catalog(home.path());
    EXPECT_EQ(thread_ids(catalog), std::vector<std::string>{"twelve"});
    // The older databases are not reported, only left unread.
    EXPECT_TRUE(catalog.diagnostics().empty());
    test_home::expect_unchanged(before, test_home::checksums(home.path()));
}

TEST(StateIndex, UnusableDatabasesAreReportedAndTheNextOneIsRead) {
    const CodexHome home;
    // Databases 30 to 35 are each unusable in a different way. They are tried from the highest
    // number down, each one reported, until state_2 reads; state_1 below it is neither read nor
    // reported.
    home.state("state_1.sqlite", {thread("one", "a.jsonl")});
    home.state("state_2.sqlite", {thread("two", "b.jsonl", {{"title", "kept"}})});
    home.database("state_30.sqlite",
                  "CREATE TABLE threads (id TEXT, cwd TEXT); INSERT INTO threads VALUES ('x', '/');");
    // An empty file also ends as unsupported_index_schema, while a text file and a directory are
    // reported unavailable as DatabaseCorrupt and DatabaseError.
    home.file("state_31.sqlite", "");
    home.file("state_32.sqlite", "this is a text file, not a database\n");
    std::filesystem::create_directories(home.path() / "state_33.sqlite");
    // Damaged: a real database whose pages after the header were overwritten.
    const auto damaged = home.state("state_34.sqlite", {thread("broken", "c.jsonl")});
    {
        // Every byte from offset 100 on is overwritten with a fill byte, which keeps SQLite's
        // 100-byte file header, so the file still opens as a database.
        std::string bytes = read_file(damaged, 1 << 20);
        for (std::size_t i = 100; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>(0xA5);
        }
        test_log::write_bytes(damaged, bytes);
    }
    // A row whose text is not UTF-8 fails that database as a whole.
    home.state(
        "state_35.sqlite", {},
        "INSERT INTO threads (id, rollout_path, title) VALUES ('bad', 'x.jsonl', CAST(X'FF' AS TEXT));");
    const auto before = test_home::checksums(home.path());

    const Catalog catalog(home.path());
    EXPECT_EQ(thread_ids(catalog), std::vector<std::string>{"two"});
    // state_2's extra title column is carried into the row.
    EXPECT_EQ(catalog.threads().find("two")->at("title"), "kept");
    // Diagnostics come in the order the databases were tried, highest number first; schema
    // failures carry no reason member.
    EXPECT_TRUE(same_json(
        diagnostics(catalog),
        Json::array({
            {{"file", "state_35.sqlite"}, {"status", "index_unavailable"}, {"reason", "UnexpectedContent"}},
            {{"file", "state_34.sqlite"}, {"status", "index_unavailable"}, {"reason", "DatabaseCorrupt"}},
            {{"file", "state_33.sqlite"}, {"status", "index_unavailable"}, {"reason", "DatabaseError"}},
            {{"file", "state_32.sqlite"}, {"status", "index_unavailable"}, {"reason", "DatabaseCorrupt"}},
            {{"file", "state_31.sqlite"}, {"status", "unsupported_index_schema"}},
            {{"file", "state_30.sqlite"}, {"status", "unsupported_index_schema"}},
        })));
    test_home::expect_unchanged(before, test_home::checksums(home.path()));
}

TEST(StateIndex, ADatabaseLockedByAnotherConnectionIsSkipped) {
    const CodexHome home;
    home.state("state_1.sqlite", {thread("one", "a.jsonl")});
    const auto locked = home.state("state_2.sqlite", {thread("two", "b.jsonl")});
    // A second connection holds an exclusive lock on the newest database, so reading it fails as
    // DatabaseBusy and the catalog falls back to state_1.
    auto holder = sqlite::Database::open_own(locked, std::chrono::milliseconds(100));
    // Switches to rollback journaling, where a held exclusive lock keeps other connections from
    // reading.
    holder.execute("PRAGMA journal_mode = DELETE");
    // Checksums are taken after the journal-mode change and before the lock, so only the catalog's
    // own effect is compared.
    const auto before = test_home::checksums(home.path());
    holder.execute("BEGIN EXCLUSIVE");

    const Catalog catalog(home.path());
    EXPECT_EQ(thread_ids(catalog), std::vector<std::string>{"one"});
    EXPECT_TRUE(same_json(diagnostics(catalog), Json::array({{{"file", "state_2.sqlite"},
                                                              {"status", "index_unavailable"},
                                                              {"reason", "DatabaseBusy"}}})));
    // Releases the lock before the checksums are compared.
    holder.execute("ROLLBACK");
    test_home::expect_unchanged(before, test_home::checksums(home.path()));
}

TEST(StateIndex, ColumnsAreDetectedAndProjectsKeepTheirRootOrder) {
    const CodexHome home;
    // Columns are found by name, so their order and the unused extra column do not matter. Of the
    // two t1 rows the first (a.jsonl, 1700000000) is kept, and the row with a NULL id is dropped.
    home.database("state_1.sqlite", R"(
        CREATE TABLE threads (rollout_path TEXT, extra TEXT, id TEXT, created_at INTEGER);
        INSERT INTO threads VALUES ('a.jsonl', 'ignored', 't1', 1700000000);
        INSERT INTO threads VALUES ('b.jsonl', 'ignored', 't1', 5);
        INSERT INTO threads VALUES ('c.jsonl', NULL, NULL, NULL);
        CREATE TABLE projects (id TEXT, name TEXT);
        INSERT INTO projects VALUES ('p1', 'First'), ('p2', NULL), ('p1', 'Duplicate');
        CREATE TABLE project_roots (project_id TEXT, path TEXT, position INTEGER);
        INSERT INTO project_roots VALUES ('p1', '/r/second', 2), ('p1', '/r/first', 1), ('zz', '/r/z', 0);
    )");
    const Catalog catalog(home.path());
    EXPECT_EQ(thread_ids(catalog), std::vector<std::string>{"t1"});
    EXPECT_TRUE(same_json(*catalog.threads().find("t1"),
                          {{"id", "t1"}, {"rollout_path", "a.jsonl"}, {"created_at", 1700000000}}));
    // p1 keeps its first name, not Duplicate, and its roots are sorted by position (1, then 2)
    // rather than by insertion. The root of the unknown project zz is dropped, and p2's NULL name
    // stays null.
    EXPECT_TRUE(same_json(*catalog.projects().find("p1"),
                          {{"native_id", "p1"}, {"name", "First"}, {"roots", {"/r/first", "/r/second"}}}));
    EXPECT_TRUE(same_json(*catalog.projects().find("p2"),
                          {{"native_id", "p2"}, {"name", nullptr}, {"roots", Json::array()}}));
    // The duplicate p1 row still leaves only two projects.
    EXPECT_EQ(catalog.projects().size(), 2u);
}

class GlobalState : public ::testing::Test {
protected:
    GlobalState() {
        // One index with four threads, one for each assignment case: no project, project N from
        // the index, a projectless id, and an empty project_id.
        home.state("state_1.sqlite",
                   {thread("t-free", "a.jsonl"), thread("t-indexed", "b.jsonl", {{"project_id", "N"}}),
                    thread("t-projectless", "c.jsonl"), thread("t-empty", "d.jsonl", {{"project_id", ""}})});
    }
    // The host key under which the global state file describes this home.
    std::string here() const { return "local:" + path_text(home.path()); }
    // Returns the thread's project_id, or a null Json when the thread is absent or has no
    // project_id.
    Json assigned(const Catalog& catalog, const std::string& id) const {
        const Json* row = catalog.threads().find(id);
        return row != nullptr && row->contains("project_id") ? row->at("project_id") : Json();
    }

    CodexHome home;
};

TEST_F(GlobalState, AliasesProjectsAndAssignmentsFollowTheirPrecedence) {
    home.global_state({
        {"app-server-project-id-by-legacy-project-id-by-host",
         {{here() + "/", {{"legacy-1", "P1"}}},
          {"local:/some/other/home", {{"legacy-2", "P9"}}},
          {"remote:x", 5}}},
        {"local-projects",
         {{"legacy-1", {{"name", "Aliased"}, {"rootPaths", {"/r/p1"}}}},
          {"legacy-2", {{"rootPaths", nullptr}}},
          {"N", {{"name", "Not replacing the index"}}}}},
        {"app-server-projects-migration-by-host",
         {{"local:/some/other/home", {{"threadAssignmentsMigrated", true}}}}},
        {"projectless-thread-ids", {"t-projectless"}},
        {"thread-project-assignments",
         {{"t-free", {{"projectKind", "local"}, {"projectId", "legacy-1"}}},
          {"t-indexed", {{"projectKind", "local"}, {"projectId", "P1"}}},
          {"t-projectless", {{"projectKind", "local"}, {"projectId", "P1"}}},
          {"t-empty", {{"projectKind", "local"}, {"projectId", "legacy-2"}}},
          {"t-new", {{"projectKind", "local"}, {"projectId", "P7"}}},
          {"t-remote", {{"projectKind", "remote"}, {"projectId", "P1"}}},
          {"t-odd", "not an object"}}},
    });
    const auto before = test_home::checksums(home.path());
    const Catalog catalog(home.path());

    EXPECT_TRUE(catalog.diagnostics().empty()) << diagnostics(catalog);
    // legacy-1's project is listed under its alias P1 and keeps its name and roots.
    EXPECT_TRUE(same_json(*catalog.projects().find("P1"),
                          {{"native_id", "P1"}, {"name", "Aliased"}, {"roots", {"/r/p1"}}}));
    // legacy-2 has no alias for this home, so it keeps its id; the default name replaces its
    // missing name, and an empty list replaces its null rootPaths.
    EXPECT_TRUE(same_json(*catalog.projects().find("legacy-2"),
                          {{"native_id", "legacy-2"}, {"name", "未命名项目"}, {"roots", Json::array()}}));
    EXPECT_TRUE(
        same_json(*catalog.projects().find("N"),
                  {{"native_id", "N"}, {"name", "Not replacing the index"}, {"roots", Json::array()}}));
    // t-free has no project in the index, so its assignment applies after legacy-1 is aliased to
    // P1. The migration flag of the other home does not block it.
    EXPECT_EQ(assigned(catalog, "t-free"), "P1");
    // A project_id from the index wins over the assignment to P1.
    EXPECT_EQ(assigned(catalog, "t-indexed"), "N");
    // Being listed as projectless overrides the thread's assignment.
    EXPECT_EQ(assigned(catalog, "t-projectless"), nullptr);
    // An empty project_id counts as none, so the assignment applies; legacy-2 has no alias here
    // and stays as it is.
    EXPECT_EQ(assigned(catalog, "t-empty"), "legacy-2");
    // An assignment for a thread the index lacks creates a row holding only id and project_id.
    EXPECT_TRUE(same_json(*catalog.threads().find("t-new"), {{"id", "t-new"}, {"project_id", "P7"}}));
    // Remote assignments and non-object entries are skipped without a diagnostic.
    EXPECT_EQ(catalog.threads().find("t-remote"), nullptr);
    EXPECT_EQ(catalog.threads().find("t-odd"), nullptr);
    EXPECT_TRUE(catalog.projectless().contains("t-projectless"));
    test_home::expect_unchanged(before, test_home::checksums(home.path()));
}

TEST_F(GlobalState, MigratedAssignmentsOfThisHomeAreNotApplied) {
    // Once this home's migration flag is set, no assignment applies. A thread named only in the
    // assignments still gets a row of its own, without a project_id.
    home.global_state({
        {"app-server-projects-migration-by-host", {{here(), {{"threadAssignmentsMigrated", true}}}}},
        {"thread-project-assignments",
         {{"t-free", {{"projectKind", "local"}, {"projectId", "P1"}}},
          {"t-new", {{"projectKind", "local"}, {"projectId", "P1"}}}}},
    });
    const Catalog catalog(home.path());
    EXPECT_EQ(assigned(catalog, "t-free"), nullptr);
    EXPECT_TRUE(same_json(*catalog.threads().find("t-new"), {{"id", "t-new"}}));
}

TEST_F(GlobalState, FailuresKeepWhatWasAppliedBefore) {
    struct Case {
        const char* name;
        std::string text;
        const char* reason;
        bool project_kept;
        bool projectless_kept;
    };
    // A valid local-projects section reused by several cases to show whether P1 survives a later
    // failure.
    const std::string projects = R"("local-projects": {"P1": {"name": "One", "rootPaths": ["/r/p1"]}})";
    // Each case fails at a different point. Sections are read as aliases, local projects,
    // projectless ids, then assignments, and what the entries before the failure applied is kept.
    const std::vector<Case> cases = {
        {"not JSON", "{\"local-projects\": ", "InvalidJson", false, false},
        {"not an object", "[1, 2]", "UnexpectedShape", false, false},
        {"aliases of the home not an object",
         R"({"app-server-project-id-by-legacy-project-id-by-host": {")" + here() + R"(": [1]}, )" + projects +
             "}",
         "UnexpectedShape", false, false},
        {"a local project not an object", R"({"local-projects": {"P1": {"rootPaths": ["/r/p1"]}, "P2": 7}})",
         "UnexpectedShape", true, false},
        {"roots not a list",
         R"({"local-projects": {"P1": {"rootPaths": ["/r/p1"]}, "P2": {"rootPaths": "/r"}}})",
         "UnexpectedShape", true, false},
        {"projectless ids not a list", "{" + projects + R"(, "projectless-thread-ids": "t-free",
           "thread-project-assignments": {"t-free": {"projectKind": "local", "projectId": "P1"}}})",
         "UnexpectedShape", true, false},
        {"assignments not an object", "{" + projects + R"(, "projectless-thread-ids": ["t-projectless"],
           "thread-project-assignments": ["t-free"]})",
         "UnexpectedShape", true, true},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        home.file(".codex-global-state.json", one.text);
        const Catalog catalog(home.path());
        EXPECT_TRUE(same_json(diagnostics(catalog), Json::array({{{"file", ".codex-global-state.json"},
                                                                  {"status", "project_index_unavailable"},
                                                                  {"reason", one.reason}}})));
        // In the case of the local project that is not an object, P1 is applied before P2 fails,
        // so the half-read section keeps P1.
        EXPECT_EQ(catalog.projects().contains("P1"), one.project_kept);
        EXPECT_EQ(catalog.projectless().contains("t-projectless"), one.projectless_kept);
        // t-free is never assigned: the assignments either come after the failure or are the
        // failure. The thread count stays at the index's four.
        EXPECT_EQ(assigned(catalog, "t-free"), nullptr);
        EXPECT_EQ(catalog.threads().size(), 4u);
    }
}

TEST_F(GlobalState, AStateFileReachedThroughALinkOutsideTheHomeIsNotRead) {
    const auto outside = home.outside() / "elsewhere.json";
    test_log::write_bytes(outside, R"({"projectless-thread-ids": ["t-free"]})");
    // The state file is a symlink to a file outside the home; it is reported as unsafe_state_path,
    // and its projectless list is not applied.
    std::filesystem::create_symlink(outside, home.path() / ".codex-global-state.json");
    const Catalog catalog(home.path());
    EXPECT_TRUE(same_json(diagnostics(catalog), Json::array({{{"file", ".codex-global-state.json"},
                                                              {"status", "project_index_unavailable"},
                                                              {"reason", "unsafe_state_path"}}})));
    EXPECT_TRUE(catalog.projectless().empty());
}

// A session continued by Codex under a new thread id: its log still names the old id in its header.
class ContinuedThreads : public ::testing::Test {
protected:
    ContinuedThreads() {
        // The index and the parent's own log both name the thread parent with cwd /r/p.
        home.state("state_1.sqlite",
                   {thread("parent", "sessions/parent.jsonl", {{"title", "Parent"}, {"cwd", "/r/p"}})});
        home.log("sessions/parent.jsonl", {{"id", "parent"}, {"cwd", "/r/p"}});
    }
    std::vector<Json> stored(const std::string& thread_id) const {
        // History rows for a thread: two items of turn u1 and one of turn u2, with the ids and
        // texts that continued_log repeats.
        return {test_home::history_row(thread_id, "u1", "i1", "userMessage", "first question", 1),
                test_home::history_row(thread_id, "u1", "i2", "agentMessage", "first answer", 2),
                test_home::history_row(thread_id, "u2", "i3", "userMessage", "second question", 3)};
    }
    std::filesystem::path continued_log(const std::string& name, int items_shown) const {
        std::vector<Json> records;
        const char* texts[] = {"first question", "first answer"};
        const char* roles[] = {"user", "assistant"};
        const char* ids[] = {"i1", "i2"};
        // The first items_shown records repeat the stored items i1 and i2 with the same ids and
        // texts, under a header that still names parent.
        for (int i = 0; i < items_shown; ++i) {
            records.push_back(test_log::item(roles[i], texts[i], {{"id", ids[i]}}));
        }
        return home.log("sessions/2025/" + name, {{"id", "parent"}, {"cwd", "/r/p"}}, records);
    }

    CodexHome home;
};

TEST_F(ContinuedThreads, TwoMatchingItemsMakeTheLogAThreadOfItsOwn) {
    home.history("thread_history_1.sqlite", stored("new-id"));
    const auto log = continued_log("rollout-2025_new-id.jsonl", 2);
    const auto before = test_home::checksums(home.path());
    const Catalog catalog(home.path());

    // Two items of the log match the history of new-id, so the log becomes thread new-id; its row
    // copies parent's, with id, rollout_path and title changed.
    const Json* row = catalog.threads().find("new-id");
    ASSERT_NE(row, nullptr);
    Json expected = *catalog.threads().find("parent");
    expected["id"] = "new-id";
    expected["rollout_path"] = path_text(log);
    // The title is the parent's with a suffix appended.
    expected["title"] = "Parent · 延续记录";
    EXPECT_TRUE(same_json(*row, expected));
    // The log's metadata gives the new id as both id and session_id and keeps the header's id as
    // source_header_session_id; the parent log's metadata is unchanged.
    EXPECT_TRUE(same_json(catalog.metadata(log), {{"id", "new-id"},
                                                  {"cwd", "/r/p"},
                                                  {"session_id", "new-id"},
                                                  {"source_header_session_id", "parent"}}));
    EXPECT_TRUE(same_json(catalog.metadata(home.path() / "sessions/parent.jsonl"),
                          {{"id", "parent"}, {"cwd", "/r/p"}}));
    test_home::expect_unchanged(before, test_home::checksums(home.path()));
}

TEST_F(ContinuedThreads, OneMatchingItemOrADifferentTextIsNotEnough) {
    auto rows = stored("new-id");
    // Log one shows only i1. Log differing shows i1 and i2, but i2's text no longer matches the
    // edited history, so each log has one match and neither becomes a thread or an alias.
    rows[1]["item_json"] = to_line(Json{{"type", "agentMessage"}, {"text", "edited answer"}});
    home.history("thread_history_1.sqlite", rows);
    const auto one = continued_log("a_new-id.jsonl", 1);
    const auto differing = continued_log("b_new-id.jsonl", 2);
    const Catalog catalog(home.path());
    EXPECT_EQ(catalog.threads().find("new-id"), nullptr);
    EXPECT_TRUE(catalog.history_aliases().empty());
    EXPECT_EQ(catalog.metadata(one).at("id"), "parent");
}

TEST_F(ContinuedThreads, TheSameItemTwiceCountsOnce) {
    home.history("thread_history_1.sqlite", stored("new-id"));
    // The item i1 appears twice but counts as one distinct match, so no thread is made.
    home.log("sessions/x_new-id.jsonl", {{"id", "parent"}},
             {test_log::item("user", "first question", {{"id", "i1"}}),
              test_log::item("user", "first question", {{"id", "i1"}})});
    const Catalog catalog(home.path());
    EXPECT_EQ(catalog.threads().find("new-id"), nullptr);
}

TEST_F(ContinuedThreads, AFailingNewerDatabaseLeavesTheOlderOneToRead) {
    home.history("thread_history_1.sqlite", stored("new-id"));
    auto broken = stored("other-id");
    // The newer history database holds an unparsable item for another thread. The older database
    // still yields new-id, and the failure adds no diagnostic.
    broken[0]["item_json"] = "{not json";
    home.history("thread_history_2.sqlite", broken);
    continued_log("rollout_new-id.jsonl", 2);
    const Catalog catalog(home.path());
    EXPECT_NE(catalog.threads().find("new-id"), nullptr);
    EXPECT_TRUE(catalog.diagnostics().empty());
}

TEST_F(ContinuedThreads, ThreadsTheIndexKnowsAreNotOrphans) {
    auto rows = stored("parent");
    // The history of parent matches the log, but parent is already in the index, so no alias is
    // recorded and only that one thread exists.
    home.history("thread_history_1.sqlite", rows);
    continued_log("rollout_parent.jsonl", 2);
    const Catalog catalog(home.path());
    EXPECT_TRUE(catalog.history_aliases().empty());
    EXPECT_EQ(catalog.threads().size(), 1u);
}

}  // namespace
}  // namespace tarnwick
