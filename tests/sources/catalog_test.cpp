// The catalog's answers: the logs to read, project membership, git roots, the cache key and choices.
#include <gtest/gtest.h>

#include "codex_home.hpp"
#include "core/digest.hpp"
#include "sources/containment.hpp"
#include "sources/discovery.hpp"

namespace tarnwick {
namespace {

using test_home::CodexHome;
using test_log::same_json;

// Copies the catalog's diagnostics into a Json array so a whole list can be compared with
// same_json and streamed into a failure message.
Json diagnostics(const Catalog& catalog) {
    Json list = Json::array();
    for (const auto& diagnostic : catalog.diagnostics()) {
        list.push_back(diagnostic);
    }
    return list;
}

// Converts paths with path_text so lists compare as plain strings and print readably when an
// expectation fails.
std::vector<std::string> texts(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> out;
    for (const auto& path : paths) {
        out.push_back(path_text(path));
    }
    return out;
}

// safe_source accepts a path only when it resolves inside the home with no symbolic link on the
// way down from the home. Missing trailing parts are allowed and ".." is resolved, but any link
// below the home fails, even one that points back inside. The home argument itself may be reached
// through a link.
TEST(SafeSource, ContainmentIsByRealPathWithoutLinksInsideTheHome) {
    const CodexHome home;
    const auto inside = home.file("sessions/a.jsonl", "{}\n");
    const auto outside = home.outside() / "outside.jsonl";
    test_log::write_bytes(outside, "{}\n");
    std::filesystem::create_symlink(outside, home.path() / "sessions/escape.jsonl");
    std::filesystem::create_symlink(inside, home.path() / "sessions/inner-link.jsonl");
    // A folder link inside the home: files reached through it fail even though they are real files
    // of the home.
    std::filesystem::create_directory_symlink(home.path() / "sessions", home.path() / "linked-sessions");
    // A link outside the home that points at the home, used below both as a prefix of tested paths
    // and as the home argument.
    std::filesystem::create_directory_symlink(home.path(), home.outside() / "home-link");

    const struct {
        std::filesystem::path path;
        bool safe;
    } cases[] = {
        {inside, true},
        {home.path() / "sessions", true},
        {home.path() / "sessions/missing/later.jsonl", true},
        {home.path() / "sessions/../sessions/a.jsonl", true},
        {home.outside() / "home-link/sessions/a.jsonl", true},  // a link to the home itself is outside it
        {outside, false},
        {home.path() / "../outside.jsonl", false},
        {home.path() / "sessions/escape.jsonl", false},
        {home.path() / "sessions/inner-link.jsonl", false},  // even a link that stays inside
        {home.path() / "linked-sessions/a.jsonl", false},
        {home.outside() / "home-link/sessions/escape.jsonl", false},
    };
    for (const auto& one : cases) {
        EXPECT_EQ(safe_source(one.path, home.path()), one.safe) << one.path;
    }
    EXPECT_TRUE(safe_source(inside, home.outside() / "home-link"));
    // A home that does not exist holds nothing, so even the real inside file is refused.
    EXPECT_FALSE(safe_source(inside, home.outside() / "no-such-home"));
}

// discover merges the log paths named by the state index, relative to the home or absolute, with
// .jsonl files found by walking sessions. It lists each path once in sorted order and records one
// indexed_source_unavailable diagnostic for each indexed path it cannot use.
TEST(Discover, ListsIndexedAndFoundLogsOnceSortedAndReportsUnusableIndexedPaths) {
    const CodexHome home;
    const auto relative = home.log("sessions/2025/b.jsonl", {{"id", "t-rel"}});
    const auto archived = home.log("archived_sessions/a.jsonl", {{"id", "t-abs"}});
    const auto found = home.log("sessions/2025/01/c.jsonl", {{"id", "t-found"}});
    // Shares the session id t-abs with the archived log, yet both are listed, so duplicates are
    // removed by path rather than by session id.
    const auto same_session = home.log("sessions/a.jsonl", {{"id", "t-abs"}});
    // Neither name ends in .jsonl, so neither is listed.
    home.file("sessions/notes.txt", "not a log");
    home.file("sessions/d.jsonl.bak", "not a log");
    const auto outside = home.outside() / "outside.jsonl";
    test_log::write_bytes(outside, test_log::lines({test_log::meta({{"id", "t-out"}})}));
    // A file link inside sessions that points outside: the walk skips it, and its indexed use
    // below becomes a diagnostic.
    std::filesystem::create_symlink(outside, home.path() / "sessions/escape.jsonl");
    std::filesystem::create_directories(home.outside() / "more");
    test_log::write_bytes(home.outside() / "more/e.jsonl", "{}\n");
    // A folder link inside sessions: the walk does not enter it, so more/e.jsonl never appears.
    std::filesystem::create_directory_symlink(home.outside() / "more", home.path() / "sessions/more");
    // Rows cover a usable relative path and a usable absolute one, then a missing file, a file
    // outside the home, a link, a folder and an empty path. The empty path yields no diagnostic,
    // as the four expected entries show.
    home.state("state_1.sqlite",
               {{{"id", "t-rel"}, {"rollout_path", "sessions/2025/b.jsonl"}},
                {{"id", "t-abs"}, {"rollout_path", path_text(archived)}, {"title", "Archived"}},
                {{"id", "t-gone"}, {"rollout_path", "sessions/gone.jsonl"}, {"title", "Gone"}},
                {{"id", "t-escape"}, {"rollout_path", path_text(outside)}},
                {{"id", "t-link"}, {"rollout_path", "sessions/escape.jsonl"}},
                {{"id", "t-folder"}, {"rollout_path", "sessions/2025"}},
                {{"id", "t-none"}, {"rollout_path", ""}}});
    // Checksums of the home taken before discovery are compared at the end, so discovery must
    // leave the home unchanged.
    const auto before = test_home::checksums(home.path());

    Catalog catalog(home.path());
    const auto listed = catalog.discover();
    // Sorting is by path text: archived_sessions comes before sessions, and
    // sessions/2025/01/c.jsonl comes before sessions/2025/b.jsonl because '0' sorts before 'b'.
    EXPECT_EQ(texts(listed), texts({archived, found, relative, same_session}));
    EXPECT_EQ(catalog.paths().size(), 4u);
    // Each diagnostic names the file resolved against the home, the thread id and its title, with
    // "" when the row has none; here they follow the order of the index rows.
    EXPECT_TRUE(
        same_json(diagnostics(catalog), Json::array({
                                            {{"file", path_text(home.path() / "sessions/gone.jsonl")},
                                             {"status", "indexed_source_unavailable"},
                                             {"session_id", "t-gone"},
                                             {"title", "Gone"}},
                                            {{"file", path_text(outside)},
                                             {"status", "indexed_source_unavailable"},
                                             {"session_id", "t-escape"},
                                             {"title", ""}},
                                            {{"file", path_text(home.path() / "sessions/escape.jsonl")},
                                             {"status", "indexed_source_unavailable"},
                                             {"session_id", "t-link"},
                                             {"title", ""}},
                                            {{"file", path_text(home.path() / "sessions/2025")},
                                             {"status", "indexed_source_unavailable"},
                                             {"session_id", "t-folder"},
                                             {"title", ""}},
                                        })));
    EXPECT_EQ(texts(catalog.discover()), texts(listed));  // listed once; no second set of diagnostics
    EXPECT_EQ(catalog.diagnostics().size(), 4u);
    test_home::expect_unchanged(before, test_home::checksums(home.path()));
}

// A sessions folder that is itself a link is not walked, so the .jsonl file it leads to outside
// the home is never listed.
TEST(Discover, ALinkedSessionsFolderIsNotWalked) {
    const CodexHome home;
    std::filesystem::create_directories(home.outside() / "real-sessions");
    test_log::write_bytes(home.outside() / "real-sessions/x.jsonl", "{}\n");
    std::filesystem::create_directory_symlink(home.outside() / "real-sessions", home.path() / "sessions");
    Catalog catalog(home.path());
    EXPECT_TRUE(catalog.discover().empty());
}

// The fixture index: t-native belongs to P1 with root /r/p1, t-free has no project, t-projectless
// is named in the global state's projectless list, and t-p3 belongs to P3, which has no roots.
class Resolve : public ::testing::Test {
protected:
    Resolve() {
        home.state("state_1.sqlite",
                   {{{"id", "t-native"}, {"rollout_path", "a.jsonl"}, {"project_id", "P1"}},
                    {{"id", "t-free"}, {"rollout_path", "b.jsonl"}},
                    {{"id", "t-projectless"}, {"rollout_path", "c.jsonl"}},
                    {{"id", "t-p3"}, {"rollout_path", "d.jsonl"}, {"project_id", "P3"}}},
                   "INSERT INTO projects VALUES ('P1', 'One'), ('P3', 'No roots');"
                   "INSERT INTO project_roots VALUES ('P1', '/r/p1', 0);");
        home.global_state({{"projectless-thread-ids", {"t-projectless"}}});
    }
    CodexHome home;
};

// resolve(meta, contexts, project) gives a status and evidence. project is either the unassigned
// scope with excluded roots or a selection with native_id, roots and include_subdirs, and contexts
// lists other folders the session's turns used. The meta may name the thread by id or by
// session_id, as the session_id cases show.
TEST_F(Resolve, EveryBasisOfTheDecisionTable) {
    const Json unassigned = {{"scope", "codex_unassigned"}, {"excluded_roots", {"/r/excluded"}}};
    // For the unassigned scope the cases show this order. A native project assignment excludes the
    // thread, and the projectless list beats a known project folder. A folder under any known
    // project root or an excluded root counts as another project. Everything else is collected
    // with a note that this is not proof of a chat mode.
    const struct {
        const char* name;
        Json meta;
        std::vector<std::string> contexts;
        Json project;
        const char* status;
        Json evidence;
    } cases[] = {
        {"native thread is not unassigned",
         {{"id", "t-native"}, {"cwd", "/r/free"}},
         {},
         unassigned,
         "other_project",
         {{"basis", "native_project_assigned"}}},
        {"projectless wins over a known folder",
         {{"id", "t-projectless"}, {"cwd", "/r/p1"}},
         {},
         unassigned,
         "collected",
         {{"basis", "explicit_projectless_thread"}}},
        {"folder of a known project",
         {{"id", "t-x"}, {"cwd", "/r/p1/sub"}},
         {},
         unassigned,
         "other_project",
         {{"basis", "known_project_directory"}}},
        {"excluded folder",
         {{"session_id", "t-x"}, {"cwd", "/r/excluded"}},
         {},
         unassigned,
         "other_project",
         {{"basis", "known_project_directory"}}},
        {"free folder",
         {{"id", "t-free"}, {"cwd", "/r/free"}},
         {"/r/p1"},
         unassigned,
         "collected",
         {{"basis", "unassigned_local_session"}, {"classification", "not_proof_of_product_chat_mode"}}},
        {"no folder",
         {{"id", "t-unknown"}},
         {},
         unassigned,
         "collected",
         {{"basis", "unassigned_local_session"}, {"classification", "not_proof_of_product_chat_mode"}}},
        {"other native project",
         {{"session_id", "t-native"}, {"cwd", "/r/p2"}},
         {},
         {{"native_id", "P2"}, {"roots", {"/r/p2"}}},
         "other_project",
         {{"basis", "native_project_conflict"}, {"native_id", "P1"}}},
        {"own native project outside its roots",
         {{"id", "t-native"}, {"cwd", "/elsewhere"}},
         {"/elsewhere/2"},
         {{"native_id", "P1"}, {"roots", {"/r/p1"}}},
         "collected",
         {{"basis", "codex_native_project"}, {"native_id", "P1"}}},
        {"native roots differ from the selected ones",
         {{"id", "t-native"}, {"cwd", "/r/p2"}},
         {},
         {{"roots", {"/r/p2"}}},
         "other_project",
         {{"basis", "native_project_conflict"}, {"native_id", "P1"}}},
        {"native roots equal after normalising",
         {{"id", "t-native"}, {"cwd", "/r/p1/x"}},
         {},
         {{"roots", {"/r/./p1/"}}},
         "collected",
         {{"basis", "selected_project_roots"}, {"matched_cwd", "/r/p1/x"}}},
        {"outside the selected roots",
         {{"id", "t-free"}, {"cwd", "/r/other"}},
         {},
         {{"roots", {"/r/p2"}}},
         "other_project",
         {{"basis", "outside_selected_roots"}}},
        {"sub-folders not included",
         {{"id", "t-free"}, {"cwd", "/r/p2/a"}},
         {},
         {{"roots", {"/r/p2"}}, {"include_subdirs", false}},
         "other_project",
         {{"basis", "outside_selected_roots"}}},
        {"a turn in another folder",
         {{"id", "t-free"}, {"cwd", "/r/p2/a"}},
         {"/r/p2/b", "/r/q"},
         {{"roots", {"/r/p2"}}},
         "mixed_project_review_required",
         {{"basis", "cwd_conflict"}}},
        {"inside the selected roots",
         {{"id", "t-free"}, {"cwd", "/r/p2"}},
         {"/r/p2/b"},
         {{"roots", {"/r/p2"}}},
         "collected",
         {{"basis", "selected_project_roots"}, {"matched_cwd", "/r/p2"}}},
        {"native project without roots",
         {{"id", "t-p3"}, {"cwd", "/r/p2"}},
         {},
         {{"roots", {"/r/p2"}}},
         "collected",
         {{"basis", "selected_project_roots"}, {"matched_cwd", "/r/p2"}}},
    };
    // For a selection, a thread's own native project id is collected even outside the roots, and a
    // different native_id or differing native roots is a conflict. Native roots equal after
    // normalising ("/r/./p1/" and "/r/p1") go on to the root check, and a native project without
    // roots does not conflict. include_subdirs false shuts out sub-folders, and a turn outside the
    // roots makes the session mixed.
    const Catalog catalog(home.path());
    for (const auto& one : cases) {
        const auto [status, evidence] = catalog.resolve(one.meta, one.contexts, one.project);
        EXPECT_EQ(status, one.status) << one.name;
        EXPECT_TRUE(same_json(evidence, one.evidence)) << one.name;
    }
}

// git_root walks up from the folder to the nearest ancestor whose .git is either a folder holding
// HEAD or a file holding a gitdir: line. It answers null for anything else, including relative,
// empty, missing or null input. Answers are cached under the folder's normalised text.
TEST(GitRoot, FindsTheNearestWorkingTreeAndCachesIt) {
    const CodexHome home;
    const auto base = home.outside() / "work";
    std::filesystem::create_directories(base / "repo/.git");
    test_log::write_bytes(base / "repo/.git/HEAD", "ref: refs/heads/main\n");
    std::filesystem::create_directories(base / "repo/src/deep");
    std::filesystem::create_directories(base / "worktree/src");
    test_log::write_bytes(base / "worktree/.git", "gitdir: /somewhere/.git/worktrees/x\n");
    // Because this .git folder has no HEAD, the search passes it over and continues up to the
    // worktree.
    std::filesystem::create_directories(base / "worktree/src/inner/.git");  // no HEAD: not a root
    std::filesystem::create_directories(base / "plain");
    // A .git file without a gitdir: line is not a root either.
    test_log::write_bytes(base / "plain/.git", "not a pointer\n");

    Catalog catalog(home.path());
    EXPECT_EQ(catalog.git_root(path_text(base / "repo/src/deep")), path_text(base / "repo"));
    EXPECT_EQ(catalog.git_root(path_text(base / "repo")), path_text(base / "repo"));
    EXPECT_EQ(catalog.git_root(path_text(base / "worktree/src/inner")), path_text(base / "worktree"));
    EXPECT_EQ(catalog.git_root(path_text(base / "plain")), nullptr);
    EXPECT_EQ(catalog.git_root("relative/folder"), nullptr);
    EXPECT_EQ(catalog.git_root(path_text(base / "missing")), nullptr);
    EXPECT_EQ(catalog.git_root(""), nullptr);
    EXPECT_EQ(catalog.git_root(nullptr), nullptr);

    // The cache key is normpath of the queried folder, and the value is the root text that was
    // returned.
    EXPECT_EQ(catalog.git_cache().at(normpath(path_text(base / "repo/src/deep"))), path_text(base / "repo"));
    std::filesystem::remove_all(base / "repo/.git");  // the cached answer stays for this catalog
    EXPECT_EQ(catalog.git_root(path_text(base / "repo/src/deep")), path_text(base / "repo"));
}

// cache_key is the digest of a three-item array: the loaded projects and the thread rows, each as
// an object keyed by id, and the projectless ids sorted, so "z", "b" in the global state becomes
// ["b", "z"]. A fresh catalog over the same index gives the same key.
TEST(CacheKey, IsTheDigestOfTheLoadedIndexAndFollowsItsChanges) {
    const CodexHome home;
    const auto state =
        home.state("state_1.sqlite",
                   {{{"id", "b"}, {"rollout_path", "b.jsonl"}}, {{"id", "a"}, {"rollout_path", "a.jsonl"}}},
                   "INSERT INTO projects VALUES ('P', 'Project');");
    home.global_state({{"projectless-thread-ids", {"z", "b"}}});

    const Catalog catalog(home.path());
    Json projects = Json::object();
    for (const auto& [id, project] : catalog.projects()) {
        projects[id] = project;
    }
    Json threads = Json::object();
    for (const auto& [id, row] : catalog.threads()) {
        threads[id] = row;
    }
    EXPECT_EQ(catalog.cache_key(), digest(Json::array({projects, threads, Json::array({"b", "z"})})));
    EXPECT_EQ(Catalog(home.path()).cache_key(), catalog.cache_key());

    // A second connection edits a thread title directly in the state database, outside any
    // catalog.
    auto writer = sqlite::Database::open_own(state, std::chrono::milliseconds(1000));
    writer.execute("UPDATE threads SET title = 'renamed' WHERE id = 'a'");
    // A title change alone is enough to change the key read by a new catalog.
    EXPECT_NE(Catalog(home.path()).cache_key(), catalog.cache_key());
}

// choice_named returns the first choice with that name, or null when none has it.
class Choices : public ::testing::Test {
protected:
    Json choice_named(const Json& choices, const std::string& name) const {
        for (const auto& choice : choices) {
            if (choice.at("name") == name) {
                return choice;
            }
        }
        return nullptr;
    }
    CodexHome home;
};

// choices starts with two fixed scopes, then native projects that have roots, ordered by name,
// then folder choices for sessions outside any project, each with a count of discovered sessions.
// Project "empty" has no roots and is not offered.
TEST_F(Choices, RankSortAndCountSessions) {
    const auto work = home.outside() / "work";
    std::filesystem::create_directories(work / "repo/.git");
    test_log::write_bytes(work / "repo/.git/HEAD", "ref: refs/heads/main\n");
    std::filesystem::create_directories(work / "repo/app");
    const std::string a = path_text(home.outside() / "a");
    const std::string ab = a + "/b";
    home.state(
        "state_1.sqlite",
        {{{"id", "t-alpha"}, {"rollout_path", "sessions/1.jsonl"}, {"project_id", "alpha"}},
         {{"id", "t-thread-only"}, {"rollout_path", ""}, {"cwd", ab + "/x"}},
         {{"id", "t-sub"}, {"rollout_path", ""}, {"project_id", "beta"}, {"thread_source", "SubAgent"}}},
        "INSERT INTO projects VALUES ('alpha', 'Alpha'), ('beta', 'beta'), ('empty', 'No roots');"
        "INSERT INTO project_roots VALUES ('alpha', '" +
            a + "', 0), ('beta', '" + ab + "', 0);");
    home.global_state({{"projectless-thread-ids", {"t-projectless"}}});
    home.log("sessions/1.jsonl", {{"id", "t-alpha"}, {"cwd", "/elsewhere"}});
    home.log("sessions/2.jsonl", {{"id", "t-deep"}, {"cwd", ab + "/deeper"}});
    home.log("sessions/3.jsonl", {{"id", "t-shallow"}, {"cwd", a + "/c"}});
    // This cwd and the next lie in the same git working tree, so they fold into one folder choice
    // named repo with a count of 2.
    home.log("sessions/4.jsonl", {{"id", "t-repo"}, {"cwd", path_text(work / "repo/app")}});
    home.log("sessions/5.jsonl", {{"id", "t-repo-2"}, {"cwd", path_text(work / "repo")}});
    // /no/git/here has no git root, so the folder itself becomes the root of the choice named
    // "here".
    home.log("sessions/6.jsonl", {{"id", "t-plain"}, {"cwd", "/no/git/here"}});
    home.log("sessions/7.jsonl", {{"id", "t-projectless"}, {"cwd", "/no/git/here"}});
    home.log("sessions/8.jsonl", {{"cwd", "/no/git/here"}});
    home.log("sessions/9.jsonl", {{"id", "t-agent"}, {"cwd", a}, {"source", {{"subagent", "review"}}}});
    // A file with no session meta produces no diagnostic here, as the empty diagnostics list below
    // shows.
    home.file("sessions/10.jsonl", "no header at all\n");
    const auto before = test_home::checksums(home.path());

    Catalog catalog(home.path());
    const Json choices = catalog.choices();
    std::vector<std::string> names;
    for (const auto& choice : choices) {
        names.push_back(choice.at("name").get<std::string>());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Codex 独立／未归组聊天", "ChatGPT 导入聊天", "Alpha", "beta",
                                               "here", "repo"}));
    EXPECT_TRUE(same_json(choices[0], {{"name", "Codex 独立／未归组聊天"},
                                       {"scope", "codex_unassigned"},
                                       {"roots", Json::array()},
                                       {"discovered_sessions", 6}}));
    EXPECT_TRUE(same_json(choices[1], {{"name", "ChatGPT 导入聊天"},
                                       {"scope", "chatgpt_imports"},
                                       {"roots", Json::array()},
                                       {"discovered_sessions", 0}}));
    EXPECT_TRUE(same_json(choices[2], {{"native_id", "alpha"},
                                       {"name", "Alpha"},
                                       {"roots", {a}},
                                       {"include_subdirs", true},
                                       {"discovered_sessions", 3}}));
    EXPECT_TRUE(same_json(choices[3], {{"native_id", "beta"},
                                       {"name", "beta"},
                                       {"roots", {ab}},
                                       {"include_subdirs", true},
                                       {"discovered_sessions", 2}}));
    EXPECT_TRUE(same_json(choices[4], {{"name", "here"},
                                       {"roots", {"/no/git/here"}},
                                       {"include_subdirs", true},
                                       {"discovered_sessions", 2}}));
    const std::string repo = path_text(work / "repo");
    EXPECT_TRUE(same_json(
        choices[5],
        {{"name", "repo"}, {"roots", {repo}}, {"include_subdirs", true}, {"discovered_sessions", 2}}));
    EXPECT_EQ(catalog.git_cache().size(), 2u);
    EXPECT_TRUE(catalog.diagnostics().empty()) << diagnostics(catalog);
    // Building choices, git lookups included, must also leave the home unchanged.
    test_home::expect_unchanged(before, test_home::checksums(home.path()));

    // A folder choice is keyed by its normalised root.
    const Json projects = discover_projects(home.path());
    // discover_projects returns the same choices as a fresh catalog, together with an empty
    // diagnostics list.
    EXPECT_EQ(projects.at("projects"), choices);
    EXPECT_TRUE(same_json(projects.at("diagnostics"), Json::array()));
    // The key is "folder-" plus the first 24 characters of the digest of the normalised root, so a
    // trailing slash gives the same key.
    EXPECT_EQ("folder-" + digest(Json(normpath(repo))).substr(0, 24),
              "folder-" + digest(Json(normpath(repo + "/"))).substr(0, 24));
}

// Native project names sort after case folding and keep insertion order on ties, so Alpha (k2)
// comes before alpha (k4). The expected list also puts both Ä-names after every ASCII name. Each
// project gets a root /r/<id>, so all seven are offered.
TEST_F(Choices, NamesSortCaseFoldedAndStable) {
    home.state(
        "state_1.sqlite", {},
        "INSERT INTO projects VALUES ('k1', 'beta'), ('k2', 'Alpha'), ('k3', 'ÄRGER'), ('k4', 'alpha'), "
        "('k5', 'ärger'), ('k6', 'STRASSE'), ('k7', 'straße');"
        "INSERT INTO project_roots SELECT id, '/r/' || id, 0 FROM projects;");
    Catalog catalog(home.path());
    std::vector<std::string> keys;
    for (const auto& choice : catalog.choices()) {
        keys.push_back(choice.contains("native_id") ? choice.at("native_id").get<std::string>() : "scope");
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"scope", "scope", "k2", "k4", "k1", "k6", "k7", "k3", "k5"}));
}

// A session goes to the project whose root holding its cwd is longest. /a/b/c goes to Long through
// /a/b rather than to Short through /a, and /a/c goes only to Short. Roots /t and /t/ are equal
// after normalising, so /t/x ties and goes to the greater key, p-b.
TEST_F(Choices, TheLongestHoldingRootWinsAndTiesGoToTheGreatestKey) {
    home.state(
        "state_1.sqlite", {},
        "INSERT INTO projects VALUES ('p-short', 'Short'), ('p-long', 'Long'), ('p-a', 'Twin A'), ('p-b', "
        "'Twin B');"
        "INSERT INTO project_roots VALUES ('p-short', '/a', 0), ('p-long', '/a/b', 0), ('p-long', '/z', 1),"
        "('p-a', '/t', 0), ('p-b', '/t/', 0);");
    home.log("sessions/1.jsonl", {{"id", "s1"}, {"cwd", "/a/b/c"}});
    home.log("sessions/2.jsonl", {{"id", "s2"}, {"cwd", "/a/c"}});
    home.log("sessions/3.jsonl", {{"id", "s3"}, {"cwd", "/t/x"}});
    Catalog catalog(home.path());
    const Json choices = catalog.choices();
    EXPECT_EQ(choice_named(choices, "Long").at("discovered_sessions"), 1);
    EXPECT_EQ(choice_named(choices, "Short").at("discovered_sessions"), 1);
    EXPECT_EQ(choice_named(choices, "Twin B").at("discovered_sessions"), 1);
    EXPECT_EQ(choice_named(choices, "Twin A").at("discovered_sessions"), 0);
}

// The file is removed after discover but before choices, and choices still reports it, so choices
// uses the earlier listing. The unreadable header becomes a header_unreadable diagnostic, and only
// the other session is counted.
TEST_F(Choices, AnUnreadableHeaderIsReportedAndPassedOver) {
    const auto vanishing = home.log("sessions/1.jsonl", {{"id", "s1"}, {"cwd", "/r"}});
    home.log("sessions/2.jsonl", {{"id", "s2"}, {"cwd", "/r"}});
    Catalog catalog(home.path());
    catalog.discover();
    std::filesystem::remove(vanishing);
    const Json choices = catalog.choices();
    EXPECT_EQ(choices[0].at("discovered_sessions"), 1);
    EXPECT_TRUE(same_json(diagnostics(catalog), Json::array({{{"file", path_text(vanishing)},
                                                              {"status", "header_unreadable"},
                                                              {"reason", "FileNotFoundError"}}})));
}

}  // namespace
}  // namespace tarnwick
