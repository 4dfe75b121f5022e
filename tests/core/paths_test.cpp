/*
 * Tests normpath and in_project, which compare working directories with project roots.
 * Windows-style paths follow Windows rules on any platform: they are lowercased, use backslashes,
 * lose long-path prefixes and have dot segments folded. Native paths are resolved through symbolic
 * links. in_project then matches a directory against roots, either exactly or including
 * subfolders.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/paths.hpp"
#include "temporary_folder.hpp"

namespace tarnwick {
namespace {

TEST(Normpath, WindowsPathsFollowWindowsRulesOnEveryPlatform) {
    // A drive-relative path such as c:..\..\a keeps its leading .. segments, while .. at a drive
    // or share root is dropped.
    const std::pair<const char*, const char*> cases[] = {
        {"C:/Users/Ann/../Bob/", "c:\\users\\bob"},
        {"\\\\?\\UNC\\srv\\share\\x", "\\\\srv\\share\\x"},
        {"\\\\?\\D:\\A", "d:\\a"},
        {"C:\\..\\x\\.\\y\\\\z", "c:\\x\\y\\z"},
        {"c:..\\..\\a", "c:..\\..\\a"},
        {"\\\\Server\\Share\\..\\..", "\\\\server\\share\\"},
        {"C:", "c:"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(normpath(std::string_view(input)), expected) << input;
    }
    EXPECT_EQ(normpath(Json(nullptr)), "");
    EXPECT_EQ(normpath(std::string_view("")), "");
}

TEST(Normpath, NativePathsResolveLinksAndKeepMissingTails) {
    const TemporaryFolder folder;
    const auto real = folder.path() / "real";
    std::filesystem::create_directories(real / "sub");
    std::filesystem::create_directory_symlink(real, folder.path() / "link");
    const std::string resolved = path_text(std::filesystem::canonical(real));

    EXPECT_EQ(normpath(path_text(folder.path() / "link" / "sub")), resolved + "/sub");
    // Dot-dot after a missing folder is folded as text, and the trailing separator is dropped.
    EXPECT_EQ(normpath(path_text(folder.path() / "link" / "missing" / ".." / "sub" / "")), resolved + "/sub");
    // Missing tail segments are kept after the resolved existing prefix.
    EXPECT_EQ(normpath(path_text(folder.path() / "link" / "new" / "file.txt")), resolved + "/new/file.txt");
    EXPECT_EQ(normpath(std::string_view("/")), "/");
}

TEST(InProject, MatchesRootsAndTheirSubfolders) {
    struct Case {
        const char* cwd;
        std::vector<std::string> roots;
        bool include_subdirs;
        bool expected;
    };
    // A root matches only on whole segments, so application is not inside app; a drive root or /
    // covers every path beneath it.
    const Case cases[] = {
        {"C:\\Work\\App\\src", {"c:/work/app"}, true, true},
        {"C:\\Work\\App\\src", {"c:/work/app"}, false, false},
        {"C:\\Work\\App", {"C:\\Work\\App"}, false, true},
        {"c:\\work\\application", {"C:\\Work\\App"}, true, false},
        {"D:\\anything\\deep", {"d:\\"}, true, true},
        {"/work/application", {"/work/app"}, true, false},
        {"/work/app/x", {"/nowhere", "/work/app/"}, true, true},
        {"/work/app/x", {"/"}, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(in_project(Json(c.cwd), c.roots, c.include_subdirs), c.expected) << c.cwd;
    }
    EXPECT_FALSE(in_project(Json(nullptr), {"/work/app"}));
}

}  // namespace
}  // namespace tarnwick
