// The portal's data folders: private to the user, existing contents included, links left alone.
#include "common/fs.hpp"
#include "common/private_folder.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tessary {
namespace {

using testing::TempFolder;

// Uses lstat so that a link would be judged by itself and not by its target. The mask 07777 drops
// the file type and keeps the permission, set-id and sticky bits, so results compare directly with
// values like 0600. When lstat fails, the zeroed struct gives mode 0.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(PrivateFolder, IsCreatedPrivate) {
    TempFolder temp;
    // Neither "share" nor the folder inside it is there yet, so the call has to create the parent
    // as well.
    const fs::path folder = temp / "share/tessary-desktop";
    ASSERT_TRUE(make_folder_private(folder.string()));
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_TRUE(make_folder_private(folder.string())); // and again, with nothing to change
}

TEST(PrivateFolder, ExistingContentsBecomePrivate) {
    TempFolder temp;
    const fs::path folder = temp / "tessary-desktop";
    testing::write_text(folder / "cookies.sqlite", "cookies");
    testing::write_text(folder / "storage/deep/local.db", "site data");
    testing::write_text(folder / "owner-only.txt", "");
    testing::write_text(temp / "outside.txt", "not ours to change");
    ::chmod(temp.path().c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
    ::chmod((folder / "cookies.sqlite").c_str(), 0644);
    ::chmod((folder / "storage").c_str(), 0775);
    ::chmod((folder / "storage/deep").c_str(), 0755);
    ::chmod((folder / "storage/deep/local.db").c_str(), 0666);
    ::chmod((folder / "owner-only.txt").c_str(), 0400);
    ::chmod((temp / "outside.txt").c_str(), 0644);
    ::symlink((temp / "outside.txt").c_str(), (folder / "link").c_str());
    ::symlink(temp.path().c_str(), (folder / "storage/folder-link").c_str());

    ASSERT_TRUE(make_folder_private(folder.string()));
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "cookies.sqlite"), 0600u);
    EXPECT_EQ(mode_of(folder / "storage"), 0700u);
    EXPECT_EQ(mode_of(folder / "storage/deep"), 0700u);
    EXPECT_EQ(mode_of(folder / "storage/deep/local.db"), 0600u);
    // Access is only taken away, not granted: 0644 and 0666 end as 0600, but 0400 has no owner
    // write bit and must not gain one.
    EXPECT_EQ(mode_of(folder / "owner-only.txt"), 0400u);
    // Links are not followed: what they point at keeps its mode.
    EXPECT_EQ(mode_of(temp / "outside.txt"), 0644u);
    // The nested folder-link points back at the temporary folder itself, so following it would
    // have turned its 0755 into 0700.
    EXPECT_NE(mode_of(temp.path()), 0700u);
    EXPECT_EQ(testing::read_text(folder / "cookies.sqlite"), "cookies");
}

TEST(PrivateFolder, ReportsWhatCannotBeMade) {
    TempFolder temp;
    testing::write_text(temp / "file", "");
    // A regular file stands where the folder should be. rfind with position 0 makes the check
    // below a prefix test.
    auto made = make_folder_private((temp / "file").string());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().rfind("Could not open ", 0), 0u) << made.error();
}

} // namespace
} // namespace tessary
