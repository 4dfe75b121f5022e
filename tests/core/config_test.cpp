#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/secrets.hpp"
#include "core/url.hpp"
#include "temporary_folder.hpp"

namespace tarnwick {
namespace {

// Points HOME, XDG_DATA_HOME and LOCALAPPDATA into a temporary folder for the test's duration.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", path_text(folder.path()).c_str(), 1);
        setenv("XDG_DATA_HOME", path_text(folder.path() / "xdg").c_str(), 1);
        unsetenv("LOCALAPPDATA");
        unsetenv("CODEX_HOME");
    }

    std::string message_of(const Json& config) {
        try {
            validate_config(config);
            return "";
        } catch (const CheckError& error) {
            return error.what();
        }
    }

    Json valid_config() {
        std::filesystem::create_directories(folder.path() / ".codex" / "sessions");
        Json config = new_config();
        config["project"]["roots"] = Json::array({"/work/app"});
        return config;
    }

    TemporaryFolder folder;
};

TEST_F(ConfigTest, NewConfigHasTheDocumentedDefaults) {
    const Json config = new_config();
    EXPECT_EQ(default_config_path(), folder.path() / ".local/share/Tarnwick/config.json");
    EXPECT_EQ(config["data_dir"], path_text(folder.path() / ".local/share/Tarnwick/data"));
    EXPECT_EQ(config["codex_home"], path_text(folder.path() / ".codex"));
    EXPECT_EQ(config["device_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(config["device_id"].get<std::string>()[14], '4');
    EXPECT_NE(config["project"]["id"], config["device_id"]);
    EXPECT_EQ(config["project"]["name"], "我的项目");
    EXPECT_EQ(config["enabled"], true);

    setenv("LOCALAPPDATA", "/appdata", 1);
    setenv("CODEX_HOME", "/codex", 1);
    EXPECT_EQ(default_config_path(), std::filesystem::path("/appdata/Tarnwick/config.json"));
    EXPECT_EQ(new_config()["codex_home"], "/codex");
}

TEST_F(ConfigTest, SaveKeepsTheTokenOutOfTheFileAndLoadBringsItBack) {
    const auto path = folder.path() / "cfg" / "config.json";
    Json config = new_config();
    config["upload_token"] = "tok-secret-123";
    config["unknown_key"] = Json{{"kept", "值"}};
    save_config(path, config);

    EXPECT_EQ(config["upload_token"], "tok-secret-123");  // caller's object unchanged
    const std::string saved = read_file(path, max_config_bytes);
    EXPECT_EQ(saved.find("tok-secret-123"), std::string::npos);
    EXPECT_EQ(saved, canonical(parse_json(saved)));
    EXPECT_NE(saved.find("值"), std::string::npos);
    EXPECT_NE(saved.back(), '\n');

    const Json loaded = load_config(path);
    EXPECT_EQ(loaded["upload_token"], "tok-secret-123");
    EXPECT_EQ(loaded["unknown_key"]["kept"], "值");

    const std::string reference = parse_json(saved)["upload_token"];
    struct stat info {};
    ASSERT_EQ(stat((folder.path() / "xdg/Tarnwick/secrets").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((folder.path() / "xdg/Tarnwick/secrets" / reference.substr(7)).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ConfigTest, TokenFormsThatCannotBeResolvedYieldNothing) {
    EXPECT_EQ(unprotect("plain-token"), "plain-token");
    EXPECT_EQ(unprotect("dpapi:AQAAANCMnd8BFdERjHoAwE"), "");
    EXPECT_EQ(unprotect("secret:../../../../etc/passwd"), "");
    EXPECT_EQ(unprotect("secret:0123456789abcdef0123456789abcdef"), "");
    EXPECT_EQ(protect("dpapi:abc"), "dpapi:abc");
    const std::string reference = protect("t");
    EXPECT_EQ(protect(reference), reference);
    EXPECT_EQ(protect("t"), reference);
}

TEST_F(ConfigTest, LoadRefusesDamagedFilesClearly) {
    const auto path = folder.path() / "config.json";
    EXPECT_THROW(load_config(path), Failure);
    const std::pair<std::string, const char*> cases[] = {
        {"", "empty"},
        {"{\"version\": 1", "truncated"},
        {"[1, 2]", "not an object"},
        {R"({"upload_token": 5})", "token not text"},
    };
    for (const auto& [text, what] : cases) {
        atomic_write(path, text);
        EXPECT_THROW(load_config(path), CheckError) << what;
    }
    atomic_write(path, "\xEF\xBB\xBF{\"participant_id\": \"P9\"}");
    const Json loaded = load_config(path);
    EXPECT_EQ(loaded["participant_id"], "P9");
    EXPECT_EQ(loaded["upload_token"], "");
}

TEST_F(ConfigTest, ValidationReportsTheFirstFailingCheck) {
    const Json good = valid_config();
    EXPECT_EQ(message_of(good), "");

    const auto with = [&](const char* pointer, const Json& value) {
        Json changed = good;
        changed[Json::json_pointer(pointer)] = value;
        return message_of(changed);
    };
    EXPECT_EQ(with("/participant_id", ""), "参与者编号限 1–80 位英文、数字、下划线、点或短横线");
    EXPECT_EQ(with("/participant_id", std::string(81, 'a')),
              "参与者编号限 1–80 位英文、数字、下划线、点或短横线");
    EXPECT_EQ(with("/participant_id", "P 1"), "参与者编号限 1–80 位英文、数字、下划线、点或短横线");
    EXPECT_EQ(with("/participant_id", 7), "参与者编号限 1–80 位英文、数字、下划线、点或短横线");
    EXPECT_EQ(with("/project/roots", Json::array()), "请先选择项目目录");
    EXPECT_EQ(with("/project", "not an object"), "请先选择项目目录");
    EXPECT_EQ(with("/project/id", ""), "请先选择项目目录");
    EXPECT_EQ(with("/project/roots", Json::array({"relative/path"})), "项目目录必须是绝对路径");
    EXPECT_EQ(with("/project/roots", Json::array({"C:\\Work\\App"})), "");
    EXPECT_EQ(with("/codex_home", path_text(folder.path() / "absent")), "Codex 记录目录不存在，请检查路径");
    EXPECT_EQ(with("/codex_home", path_text(folder.path())),
              "记录目录中未发现 sessions 或 archived_sessions");
    EXPECT_EQ(with("/device_id", ""), "缺少设备编号或本地数据目录");
    EXPECT_EQ(with("/data_dir", ""), "缺少设备编号或本地数据目录");
    EXPECT_EQ(with("/server_url", "https://collector.example/"), "已填写服务器地址，请同时填写上传令牌");
    EXPECT_EQ(with("/server_url", "ftp://x"), "公网服务器请使用 HTTPS；本机演示允许 HTTP");

    Json unassigned = good;
    unassigned["project"] = Json{{"id", "u"}, {"scope", "codex_unassigned"}};
    EXPECT_EQ(message_of(unassigned), "");
    Json imports = good;
    imports["project"] = Json{{"id", "c"}, {"scope", "chatgpt_imports"}};
    imports["codex_home"] = "/nowhere";
    EXPECT_EQ(message_of(imports), "");

    std::filesystem::remove_all(folder.path() / ".codex" / "sessions");
    std::ofstream(folder.path() / ".codex" / "state_5.sqlite").put('x');
    EXPECT_EQ(message_of(good), "");
}

TEST(ValidateUrl, AcceptsOnlySafeReceiverAddresses) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://collector.example/base/", ""},
        {"http://localhost:8767", ""},
        {"http://[::1]:8767/", ""},
        {"HTTP://127.0.0.1", ""},
        {"https://collector.example/?", ""},
        {"http://192.168.1.5:8767", "公网服务器请使用 HTTPS；本机演示允许 HTTP"},
        {"http://localhost.evil.example", "公网服务器请使用 HTTPS；本机演示允许 HTTP"},
        {"collector.example", "公网服务器请使用 HTTPS；本机演示允许 HTTP"},
        {"https://user@collector.example", "服务器地址不能包含密码、查询参数或锚点"},
        {"https://user:pw@collector.example", "服务器地址不能包含密码、查询参数或锚点"},
        {"https://collector.example/?a=1", "服务器地址不能包含密码、查询参数或锚点"},
        {"https://collector.example/#top", "服务器地址不能包含密码、查询参数或锚点"},
        {"https://", "服务器地址无效"},
        {"https:///path", "服务器地址无效"},
        {"https://[::1", "服务器地址无效：IPv6 地址缺少 \"]\""},
        {"https://host:99999", "服务器地址无效：端口必须是 0 到 65535 之间的数字"},
        {"https://host:abc", "服务器地址无效：端口必须是 0 到 65535 之间的数字"},
    };
    for (const auto& [url, expected] : cases) {
        std::string message;
        try {
            validate_url(url);
        } catch (const CheckError& error) {
            message = error.what();
        }
        EXPECT_EQ(message, expected) << url;
    }
}

TEST(AtomicWrite, CreatesFoldersReplacesWholeAndLeavesNoTemporaryFiles) {
    const TemporaryFolder folder;
    const auto path = folder.path() / "a" / "b" / "state.json";
    atomic_write(path, "first");
    atomic_write(path, "second\n");
    EXPECT_EQ(read_file(path, 100), "second\n");
    EXPECT_THROW(read_file(path, 3), CheckError);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                            std::filesystem::directory_iterator()),
              1);

    // A failed write keeps the previous file and cleans up after itself.
    std::filesystem::create_directory(folder.path() / "target-is-a-folder");
    std::ofstream(folder.path() / "target-is-a-folder" / "inside").put('x');
    EXPECT_ANY_THROW(atomic_write(folder.path() / "target-is-a-folder", "text"));
    EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "target-is-a-folder"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                            std::filesystem::directory_iterator()),
              2);
}

}  // namespace
}  // namespace tarnwick
