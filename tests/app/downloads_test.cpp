// Where portal downloads go and under which name: never the home folder itself, never a hidden
// file, never a file that already exists.
#include "app/desktop/downloads.hpp"
#include "common/fs.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace tessary {
namespace {

using testing::TempFolder;

TEST(Downloads, GoToTheDownloadFolderNeverTheHomeFolder) {
    TempFolder temp;
    const std::string home = temp.path().string();
    struct Case {
        std::string configured, expected;
    };
    const Case cases[] = {
        {"", home + "/Downloads"},
        {home, home + "/Downloads"},
        {home + "/", home + "/Downloads"},
        {home + "/./", home + "/Downloads"}, // the same folder written differently
        {home + "/Fetched", home + "/Fetched"},
        {"/srv/downloads", "/srv/downloads"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(download_folder(c.configured, home), c.expected) << c.configured;
    EXPECT_EQ(download_folder("", home + "/"), home + "/Downloads");
}

TEST(Downloads, NamesArePlainVisibleFileNames) {
    struct Case {
        std::string suggested, expected;
    };
    const Case cases[] = {
        {"report.csv", "report.csv"},
        {".bashrc", "bashrc"},
        {"..hidden.txt", "hidden.txt"},
        {"../report.csv", "report.csv"},
        {"/etc/.profile", "profile"},
        {"a/b/", "download"},
        {"..", "download"},
        {".", "download"},
        {"", "download"},
        {"f\xC3\xBCr mich.pdf", "f\xC3\xBCr mich.pdf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(download_file_name(c.suggested), c.expected) << c.suggested;
}

TEST(Downloads, TakeTheFirstFreeNameAndCreateTheFolder) {
    TempFolder temp;
    const std::string folder = (temp / "new/Downloads").string();
    std::vector<std::string> made;
    for (const char* name : {"report.csv", "report.csv", "report.csv", "notes", "notes",
                             "archive.tar.gz", "archive.tar.gz"}) {
        auto path = create_download_file(folder, name);
        ASSERT_TRUE(path) << path.error();
        made.push_back(path->substr(folder.size() + 1));
    }
    EXPECT_EQ(made,
              (std::vector<std::string>{"report.csv", "report (1).csv", "report (2).csv", "notes",
                                        "notes (1)", "archive.tar.gz", "archive.tar (1).gz"}));
}

TEST(Downloads, NeverReplaceWhatIsThere) {
    TempFolder temp;
    const std::string folder = temp.path().string();
    testing::write_text(temp / "kept.txt", "mine");
    ::symlink((temp / "elsewhere").c_str(), (temp / "dangling.txt").c_str());
    auto kept = create_download_file(folder, "kept.txt");
    auto dangling = create_download_file(folder, "dangling.txt");
    ASSERT_TRUE(kept && dangling);
    EXPECT_EQ(*kept, folder + "/kept (1).txt");
    EXPECT_EQ(*dangling, folder + "/dangling (1).txt");
    EXPECT_EQ(testing::read_text(temp / "kept.txt"), "mine");
    EXPECT_FALSE(fs::exists(temp / "elsewhere")); // a link is not followed to create its target
}

TEST(Downloads, DownloadsStartedTogetherGetDistinctFiles) {
    TempFolder temp;
    const std::string folder = temp.path().string();
    std::vector<std::string> paths(8);
    std::vector<std::thread> threads;
    for (auto& path : paths)
        threads.emplace_back([&] { path = create_download_file(folder, "same.bin").value_or(""); });
    for (auto& thread : threads)
        thread.join();
    std::ranges::sort(paths);
    EXPECT_EQ(std::ranges::unique(paths).begin(), paths.end());
    EXPECT_EQ(std::ranges::count(paths, ""), 0);
}

TEST(Downloads, ReportAFolderThatCannotBeMade) {
    TempFolder temp;
    testing::write_text(temp / "file", "");
    auto path = create_download_file((temp / "file/Downloads").string(), "a.txt");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().rfind("Could not create ", 0), 0u) << path.error();
}

} // namespace
} // namespace tessary
