// The desktop-store fixture read back by the WorkBuddy and Qwen Work readers.
#include <gtest/gtest.h>

#include <map>

#include "../core/temporary_folder.hpp"
#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/sqlite.hpp"
#include "demo/office_demo.hpp"
#include "hidden_text.hpp"
#include "sources/office_sources.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// Each test gets its own temporary folder. SetUp runs office_demo::prepare once into folder/office
// and keeps both the untouched base configuration and the returned one, so the tests can read the
// stores back and compare the two configurations.
class OfficeDemoTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = new_config();
        // Setting a key before prepare gives the later comparison something to carry through: the
        // returned config must hold it unchanged beside the added office_sources.
        base["participant_id"] = "DEMO001";
        config = office_demo::prepare(base, office());
    }

    std::filesystem::path office() const { return folder.path() / "office"; }
    // The configuration points the workbuddy reader at this database's folder, while the qwen_work
    // reader gets the database file itself (see the expected office_sources in the first test).
    std::filesystem::path workbuddy_database() const { return office() / "workbuddy" / "workbuddy.db"; }
    std::filesystem::path qwen_database() const { return office() / "qwen" / "agents.db"; }

    // The snapshot of every conversation the readers list, by conversation id.
    std::map<std::string, Json> conversations() const {
        // Any error the catalog reports is recorded as a test failure, but reading continues so
        // the remaining checks still run.
        const OfficeCatalog found = catalog(config);
        EXPECT_EQ(found.errors, Json::array());
        std::map<std::string, Json> snapshots;
        for (const auto& entry : found.entries) {
            // An entry that cannot be read is recorded as a failure and left out of the map, so
            // later size checks fail instead of dereferencing an empty optional.
            const auto snapshot = read_entry(entry);
            EXPECT_TRUE(snapshot.has_value()) << entry.conversation_id;
            if (snapshot) {
                snapshots[entry.conversation_id] = *snapshot;
            }
        }
        return snapshots;
    }

    // Flattens each message to "role:text" so a whole conversation can be compared in one
    // EXPECT_EQ; at() throws if a message lacks either field.
    static std::vector<std::string> texts(const Json& snapshot) {
        std::vector<std::string> out;
        for (const auto& message : snapshot.at("messages")) {
            out.push_back(message.at("role").get<std::string>() + ":" +
                          message.at("text").get<std::string>());
        }
        return out;
    }

    TemporaryFolder folder;
    Json base;
    Json config;
};

using Strings = std::vector<std::string>;

// The returned configuration differs from the base only by office_sources, the base itself is not
// modified, and the fixture files land where the readers expect them.
TEST_F(OfficeDemoTest, PointsTheConfigurationAtTheStoresAndKeepsTheRest) {
    EXPECT_EQ(config["office_sources"], (Json{{"workbuddy", path_text(office() / "workbuddy")},
                                              {"qwen_work", path_text(qwen_database())}}));
    // Erasing the one added key and comparing with base shows prepare changed no other key and
    // added no other key.
    Json rest = config;
    rest.erase("office_sources");
    EXPECT_EQ(rest, base);
    EXPECT_FALSE(base.contains("office_sources"));

    // The first project's folder is created, while the second project's root path is listed by the
    // catalog (see the next test) but never created on disk.
    EXPECT_TRUE(std::filesystem::is_directory(office() / "活动策划"));
    EXPECT_FALSE(std::filesystem::exists(office() / "workspace"));
    EXPECT_TRUE(
        std::filesystem::is_regular_file(office() / "workbuddy" / "projects" / "demo" / "wb-chat.jsonl"));
    // Rollback journals: nothing but the store files stays beside them.
    for (const auto& store : {workbuddy_database(), qwen_database()}) {
        // Only the store file itself or subdirectories may sit beside it, so any leftover side
        // file next to either database fails here; directories are allowed because the workbuddy
        // folder also holds projects/.
        for (const auto& entry : std::filesystem::directory_iterator(store.parent_path())) {
            EXPECT_TRUE(entry.path() == store || entry.is_directory()) << path_text(entry.path());
        }
    }
}

// Checks each table against the column list the readers rely on, and that every column was
// declared without a type.
TEST_F(OfficeDemoTest, StoresHaveTheColumnsOfTheApplicationsWithoutDeclaredTypes) {
    const std::vector<std::tuple<std::filesystem::path, std::string, Strings>> tables = {
        {workbuddy_database(),
         "sessions",
         {"id", "cwd", "user_id", "title", "custom_title", "created_at", "updated_at", "project_id",
          "deleted_at"}},
        {qwen_database(), "projects", {"id", "name", "path"}},
        {qwen_database(), "local_projects", {"id", "name", "root_paths"}},
        {qwen_database(),
         "chats",
         {"id", "name", "created_at", "updated_at", "project_id", "local_project_id", "deleted_at"}},
        {qwen_database(), "sub_chats", {"id", "chat_id", "session_id", "created_at"}},
        {qwen_database(),
         "messages",
         {"id", "message_id", "chat_id", "sub_chat_id", "sequence", "role", "parts", "metadata",
          "created_at"}},
    };
    for (const auto& [database, table, expected] : tables) {
        sqlite::ReadOnlyView view(database, 1s);
        auto columns = view.prepare("SELECT name, type FROM pragma_table_info(?)");
        columns.bind_all(table);
        Strings names;
        while (columns.step()) {
            names.push_back(columns.text("name"));
            // An empty type means the column was declared with no type at all; each violating
            // column is named in the failure message.
            EXPECT_EQ(columns.text("type"), "") << table << "." << names.back();
        }
        EXPECT_EQ(names, expected) << table;
    }
}

// The catalog lists exactly two projects, workbuddy's first, and three conversations: each qwen
// sub-chat appears as a conversation of its own.
TEST_F(OfficeDemoTest, ReadersListOneProjectPerApplication) {
    const OfficeCatalog found = catalog(config);
    ASSERT_EQ(found.projects.size(), 2u);
    const std::string event_folder = path_text(office() / "活动策划");
    EXPECT_EQ(found.projects[0], project(workbuddy, "wb-project", "活动策划", Json::array({event_folder})));
    EXPECT_EQ(found.projects[1],
              project(qwen_work, "qlp", "学习与办公", Json::array({path_text(office() / "workspace")})));

    // Joining app, conversation id and title into one string lets the test check the entries,
    // their order and their titles in a single comparison.
    Strings listed;
    for (const auto& entry : found.entries) {
        listed.push_back(entry.app + "/" + entry.conversation_id + "/" + entry.title.get<std::string>());
    }
    EXPECT_EQ(listed, (Strings{"workbuddy/wb-chat/周末活动方案", "qwen_work/q-sub-0/整理每周工作计划",
                               "qwen_work/q-sub-1/阅读笔记归纳"}));
}

// Every conversation yields only the two visible messages, with timestamps, parent link, model and
// account taken from the stores.
TEST_F(OfficeDemoTest, ConversationsGiveOnlyTheVisibleMarkedTexts) {
    const auto snapshots = conversations();
    ASSERT_EQ(snapshots.size(), 3u);

    const Json& workbuddy_chat = snapshots.at("wb-chat");
    EXPECT_EQ(texts(workbuddy_chat), (Strings{"user:【虚拟演示】帮我准备周末活动。",
                                              "assistant:【虚拟演示】可以安排阅读、交流与总结。"}));
    EXPECT_EQ(workbuddy_chat["messages"][0]["timestamp_utc"], "2026-11-02T08:00:00+00:00");
    EXPECT_EQ(workbuddy_chat["messages"][1]["timestamp_utc"], "2026-11-02T08:00:01+00:00");
    // The assistant reply's parent_node_id names the user message's node, "u", so the reader keeps
    // the transcript's message links.
    EXPECT_EQ(workbuddy_chat["messages"][1]["parent_node_id"], "u");
    EXPECT_EQ(workbuddy_chat["session_created_at"], "2026-11-02T08:00:00+00:00");
    EXPECT_EQ(workbuddy_chat["source_updated_at"], "2026-11-02T08:00:01+00:00");
    EXPECT_EQ(workbuddy_chat["source_account"]["creator_user_id"], "synthetic-user");

    // Both sub-chats are built from one template, so the expected user text is derived from the
    // title, e.g. "【虚拟演示】请帮我" + "阅读笔记归纳".
    const std::map<std::string, std::string> titles = {{"q-sub-0", "整理每周工作计划"},
                                                       {"q-sub-1", "阅读笔记归纳"}};
    for (const auto& [id, title] : titles) {
        const Json& chat = snapshots.at(id);
        EXPECT_EQ(chat["title"], title);
        EXPECT_EQ(texts(chat), (Strings{"user:【虚拟演示】请帮我" + title,
                                        "assistant:【虚拟演示】我们可以先列出重点，再按顺序安排。"}));
        // Message ids are derived from the conversation id, e.g. "q-sub-0" gives "q-sub-0-0" for
        // the first message.
        EXPECT_EQ(chat["messages"][0]["source_message_id"], id + "-0");
        EXPECT_EQ(chat["messages"][0]["timestamp_utc"], "2026-11-02T08:00:00+00:00");
        EXPECT_EQ(chat["messages"][1]["timestamp_utc"], "2026-11-02T08:00:01+00:00");
        EXPECT_EQ(chat["messages"][1]["model"], "synthetic-model");
    }

    // Every snapshot must be free of the hidden texts and every message must begin with the
    // marker, so any text picked up from a tool call or reasoning part fails one check or the
    // other.
    for (const auto& [id, snapshot] : snapshots) {
        expect_no_hidden_text(snapshot);
        for (const auto& message : snapshot["messages"]) {
            EXPECT_TRUE(message["text"].get<std::string>().starts_with(office_demo::marker)) << id;
        }
    }
}

// The hidden strings really are present in the raw stores, so the absence checked above comes from
// the readers' filtering and not from an empty fixture.
TEST_F(OfficeDemoTest, HiddenContentIsInTheStoresForItsAbsenceToMean) {
    const std::string transcript =
        read_file(office() / "workbuddy" / "projects" / "demo" / "wb-chat.jsonl", 1 << 20);
    EXPECT_NE(transcript.find("hidden-reasoning-must-not-collect"), std::string::npos);
    EXPECT_NE(transcript.find("tool-internals-must-not-collect"), std::string::npos);

    sqlite::ReadOnlyView view(qwen_database(), 1s);
    // LIKE with % on both sides finds the string anywhere inside the JSON held in parts; exactly
    // two message rows must carry it.
    auto thinking =
        view.prepare("SELECT count(*) AS n FROM messages WHERE parts LIKE '%hidden-must-not-collect%'");
    ASSERT_TRUE(thinking.step());
    EXPECT_EQ(thinking.integer("n"), 2);
}

// A second prepare on the same folder must throw FileExistsError and leave the first stores byte
// for byte as they were, still readable as three conversations.
TEST_F(OfficeDemoTest, RefusesToOverwriteExistingStores) {
    const std::string before = sha256_hex(read_file(workbuddy_database(), 1 << 20));
    // If prepare returns, ADD_FAILURE records it; a Failure of another kind fails the kind check;
    // any other exception escapes and gtest reports it as a failure.
    try {
        office_demo::prepare(base, office());
        ADD_FAILURE() << "prepared twice";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.kind(), "FileExistsError");
    }
    // The hash taken before the second prepare must match afterwards, which shows the database
    // file was not rewritten, even with identical content.
    EXPECT_EQ(sha256_hex(read_file(workbuddy_database(), 1 << 20)), before);
    EXPECT_EQ(conversations().size(), 3u);
}

}  // namespace
}  // namespace tarnwick
