/*
 * Checks Snapshot::to_json: optional members appear only when a reader set them. Members such as
 * schema, project, session_created_at and coverage.complete_history_guaranteed are written even
 * though the test never sets them.
 */
#include <gtest/gtest.h>

#include "core/snapshot.hpp"

namespace tarnwick {
namespace {

TEST(Snapshot, WritesOnlyTheMembersAReaderSet) {
    Message message;
    message.role = "user";
    message.text = "";
    message.attachments = Json::array({{{"type", "file"}, {"status", "not_collected"}}});
    message.phase = nullptr;
    message.sequence = 1;
    // representations is optional; once set, it appears in the message with family, line and
    // timestamp.
    message.representations = std::vector<Representation>{{"chat_event", 3, nullptr}};

    Snapshot snapshot;
    snapshot.source_app = "workbuddy";
    snapshot.session_id = "s";
    snapshot.title = "未命名聊天";
    snapshot.messages = {message};
    snapshot.coverage.scope = "local_main_chat_text";
    snapshot.coverage.sources = std::vector<std::string>{"jsonl", "desktop_history_database"};

    // Both sides go through canonical, so member order does not matter, only names and values.
    EXPECT_EQ(canonical(snapshot.to_json()), canonical(Json::parse(R"({
        "schema": "tarnwick-chat/v1", "source_app": "workbuddy", "session_id": "s", "title": "未命名聊天",
        "project": {}, "session_created_at": null,
        "messages": [{"role": "user", "text": "", "attachments": [{"type": "file", "status": "not_collected"}],
                      "phase": null, "sequence": 1,
                      "representations": [{"family": "chat_event", "line": 3, "timestamp": null}]}],
        "coverage": {"scope": "local_main_chat_text", "complete_history_guaranteed": false,
                     "sources": ["jsonl", "desktop_history_database"]}})")));
}

}  // namespace
}  // namespace tarnwick
