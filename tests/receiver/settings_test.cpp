// The data directory's settings file: initialising, issuing upload tokens, storing hashes only.
#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "receiver/settings.hpp"
#include "support.hpp"

namespace tarnwick::receiver {
namespace {

std::string settings_text(const std::filesystem::path& directory) {
    // Reads at most 1 << 20 bytes, which is 1 MiB.
    return read_file(directory / "server-settings.json", 1 << 20);
}

TEST(Settings, InitializeWritesHashesOnlyInCanonicalForm) {
    const TemporaryFolder folder;
    // Neither "new" nor "receiver" exists yet, so initialize has to create the missing parent
    // directories.
    const auto directory = folder.path() / "new" / "receiver";
    const Json result = initialize(directory, "P007");

    // Exactly three keys. admin_token comes first in iteration order, ahead of participant_id and
    // upload_token.
    ASSERT_EQ(result.size(), 3U);
    EXPECT_EQ(result.begin().key(), "admin_token");
    EXPECT_EQ(result["participant_id"], "P007");
    const auto admin_token = result["admin_token"].get<std::string>();
    const auto upload_token = result["upload_token"].get<std::string>();
    for (const std::string& token : {admin_token, upload_token}) {
        // Each token is 43 characters, drawn only from letters, digits, '-' and '_', with no '='
        // padding.
        EXPECT_EQ(token.size(), 43U);
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
    }
    EXPECT_NE(admin_token, upload_token);

    const std::string text = settings_text(directory);
    // The file holds exactly two keys in canonical form: the admin token's hash, and a map from
    // each upload token's hash to its participant.
    EXPECT_EQ(text, canonical(Json{{"admin_token_hash", sha256_hex(admin_token)},
                                   {"clients", Json{{sha256_hex(upload_token), "P007"}}}}));
    EXPECT_EQ(text.find(admin_token), std::string::npos);
    EXPECT_EQ(text.find(upload_token), std::string::npos);
    // token_hash gives the same hex SHA-256 that the file stores, so a token presented later is
    // looked up by that digest.
    EXPECT_EQ(token_hash(admin_token), sha256_hex(admin_token));
}

TEST(Settings, SecondInitializeFailsAndLeavesTheFile) {
    const TemporaryFolder folder;
    initialize(folder.path(), std::string(default_participant));
    const std::string before = settings_text(folder.path());
    try {
        initialize(folder.path(), "P002");
        ADD_FAILURE() << "initialised twice";
    } catch (const CheckError& error) {
        // initialize must refuse an already initialised directory with this message.
        EXPECT_STREQ(error.what(), "接收端已初始化；请使用 add-client 添加参与者");
    }
    // The file must be byte-for-byte what the first initialize wrote.
    EXPECT_EQ(settings_text(folder.path()), before);
}

TEST(Settings, AddClientKeepsEarlierTokensAndChecksTheParticipantId) {
    const TemporaryFolder folder;
    const Json first = initialize(folder.path(), "P001");
    const Json second = add_client(folder.path(), "P001");
    const Json third = add_client(folder.path(), "group_2.b-9");
    EXPECT_EQ(second.begin().key(), "participant_id");
    EXPECT_EQ(second["participant_id"], "P001");

    const Settings settings = read_settings(folder.path());
    EXPECT_EQ(settings.admin_token_hash, token_hash(first["admin_token"].get<std::string>()));
    // The one token from initialize plus the two added ones. A participant such as P001 can hold
    // several tokens at once.
    EXPECT_EQ(settings.clients.size(), 3U);
    EXPECT_EQ(settings.clients.at(token_hash(first["upload_token"].get<std::string>())), "P001");
    EXPECT_EQ(settings.clients.at(token_hash(second["upload_token"].get<std::string>())), "P001");
    EXPECT_EQ(settings.clients.at(token_hash(third["upload_token"].get<std::string>())), "group_2.b-9");
    // Each rewrite keeps the file in its canonical form.
    EXPECT_EQ(settings_text(folder.path()), canonical(parse_json(settings_text(folder.path()))));

    const std::string before = settings_text(folder.path());
    for (const std::string& bad :
         std::vector<std::string>{"P 001", "", std::string(81, 'p'), "P001/..", "参与者", "P001\n"}) {
        try {
            add_client(folder.path(), bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const CheckError& error) {
            EXPECT_STREQ(error.what(), "参与者编号格式无效");
        }
    }
    // 80 characters is accepted and 81 is not, so 80 is the largest length allowed.
    EXPECT_NO_THROW(add_client(folder.path(), std::string(80, 'p')));
    EXPECT_NE(settings_text(folder.path()), before);
}

TEST(Settings, UninitialisedDirectoryIsRefused) {
    const TemporaryFolder folder;
    EXPECT_FALSE(is_initialised(folder.path()));
    try {
        add_client(folder.path(), "P001");
        ADD_FAILURE() << "added a client to nothing";
    } catch (const CheckError& error) {
        EXPECT_STREQ(error.what(), "请先初始化接收端");
    }
    // A failed add_client must not create a settings file.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "server-settings.json"));
}

TEST(Settings, DamagedSettingsFileIsAFailureNotACredential) {
    const TemporaryFolder folder;
    // Each text is damaged in a different way. The first is not an object. The second has a
    // non-string admin hash. The third maps a client to a number. The fourth is not JSON at all.
    for (const char* text : {"[]", "{\"admin_token_hash\": 1, \"clients\": {}}",
                             "{\"clients\": {\"h\": 5}, "
                             "\"admin_token_hash\": \"x\"}",
                             "{not json"}) {
        // Replaces the whole file on each pass, so every case is read on its own.
        atomic_write(folder.path() / "server-settings.json", text);
        EXPECT_ANY_THROW(read_settings(folder.path())) << text;
    }
}

}  // namespace
}  // namespace tarnwick::receiver
