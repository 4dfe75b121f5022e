/*
 * Checks that error_label turns each kind of failure into the text shown to a person. HTTP and
 * connection errors get fixed wording, and a CheckError passes its own message through. Named
 * failures and unrecognised exceptions get a kind followed by a shared hint, and library
 * exceptions get a kind taken from their cause.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"

namespace tarnwick {
namespace {

TEST(ErrorLabel, MapsEachKindOfFailureToItsText) {
    EXPECT_EQ(error_label(HttpError(401)), "服务器返回 HTTP 401");
    EXPECT_EQ(error_label(ConnectionError("refused")), "无法连接服务器，数据已留在本地，下一次运行重试");
    EXPECT_EQ(error_label(CheckError("另一次采集正在运行，请稍后再试")), "另一次采集正在运行，请稍后再试");
    EXPECT_EQ(error_label(Failure("DatabaseError", "locked")),
              "DatabaseError：请检查目录权限、网络或磁盘空间");
    // A plain std::runtime_error carries no kind of its own, so it is labelled UnexpectedContent.
    EXPECT_EQ(error_label(std::runtime_error("?")), "UnexpectedContent：请检查目录权限、网络或磁盘空间");

    try {
        read_file("/nonexistent/file", 10);
        ADD_FAILURE();
    } catch (const std::exception& error) {
        EXPECT_EQ(error_label(error), "FileNotFoundError：请检查目录权限、网络或磁盘空间");
    }
    try {
        parse_json("{oops");
        ADD_FAILURE();
    } catch (...) {
        // Passing std::current_exception shows that error_label also accepts an exception pointer;
        // the label only has to mention the parse error.
        const std::string label = error_label(std::current_exception());
        EXPECT_NE(label.find("parse error"), std::string::npos) << label;
    }
    const auto filesystem_failure =
        std::filesystem::filesystem_error("x", std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(error_label(filesystem_failure), "PermissionError：请检查目录权限、网络或磁盘空间");
}

}  // namespace
}  // namespace tarnwick
