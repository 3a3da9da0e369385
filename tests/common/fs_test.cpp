/*
 * Checks how files are written and read back on a real file system: the permissions a written file
 * ends up with, what happens to links, and what a settings file may be. Each test works in its own
 * temporary folder and looks at the result through stat and a plain read. The program also
 * supplies its own fsync, which passes calls on to the kernel unless a flag is set and the
 * descriptor is a folder. That flag is shared by the whole program, so a test that sets it has to
 * clear it again.
 */
#include "common/fs.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tessary {
namespace {

// While set, syncing a folder fails the way it does on a failing disk.
std::atomic<bool> folder_sync_fails{false};

} // namespace
} // namespace tessary

// Takes the place of the C library's fsync for this test program, to inject that failure.
extern "C" int fsync(int fd) {
    struct stat info {};
    // Only folders fail. The content of the file itself still syncs, so the write gets as far as
    // the rename before it meets the error.
    if (tessary::folder_sync_fails && ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        errno = EIO;
        return -1;
    }
    // Goes straight to the kernel, since a call to fsync here would end up in this same function.
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace tessary {
namespace {

// Keeps only the permission bits, without the file type. stat follows links, so for a link this is
// the mode of the file it leads to.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

TEST(WriteFileAtomically, GivesTheAskedModeLessTheUmask) {
    testing::TempFolder temp;
    // With the mask 027 the shared file loses write for the group and everything for others: 0666
    // becomes 0640. The private 0600 has no bits that the mask would take.
    mode_t old_mask = ::umask(027);
    auto shared = write_file_atomically(temp / "shared", "a");
    auto own = write_file_atomically(temp / "own", "b", 0600);
    // Setting the old mask back also returns the one in force until now, which shows below whether
    // writing changed it. This comes before the ASSERT lines, because they leave the test early
    // and would leave the mask behind.
    mode_t mask_after = ::umask(old_mask);
    ASSERT_TRUE(shared) << shared.error();
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(mode_of(temp / "shared"), 0640u);
    EXPECT_EQ(mode_of(temp / "own"), 0600u);
    EXPECT_EQ(mask_after, 027u);
    EXPECT_EQ(testing::read_text(temp / "own"), "b");
}

TEST(WriteFileAtomically, AnExistingFileKeepsItsModeWithinTheAskedOne) {
    testing::TempFolder temp;
    ASSERT_TRUE(write_file_atomically(temp / "kept", "a"));
    // 0604 is a mode that a new file would not get by itself, so finding it again after the second
    // write shows that it was carried over.
    ASSERT_EQ(::chmod((temp / "kept").c_str(), 0604), 0);
    ASSERT_TRUE(write_file_atomically(temp / "kept", "b"));
    EXPECT_EQ(mode_of(temp / "kept"), 0604u);
    // A file that must be private becomes private, whatever it was before.
    ASSERT_TRUE(write_file_atomically(temp / "kept", "c", 0600));
    EXPECT_EQ(mode_of(temp / "kept"), 0600u);
    EXPECT_EQ(testing::read_text(temp / "kept"), "c");
}

TEST(WriteFileAtomically, TheOwnerCanAlwaysReadAndWriteTheFileAgain) {
    testing::TempFolder temp;
    struct Case {
        mode_t before, allowed, after;
    };
    // The old mode is cut to what is allowed, then the owner's read and write are added as far as
    // they are allowed. So 0444 within 0666 becomes 0644 and 0040 becomes 0640, while 0000 within
    // 0400 gets read alone.
    for (auto [before, allowed, after] :
         {Case{0000, 0600, 0600}, Case{0200, 0600, 0600}, Case{0400, 0600, 0600},
          Case{0444, 0666, 0644}, Case{0040, 0666, 0640}, Case{0000, 0400, 0400}}) {
        const fs::path file = temp / "locked";
        testing::write_text(file, "old");
        ASSERT_EQ(::chmod(file.c_str(), before), 0);
        ASSERT_TRUE(write_file_atomically(file, "new", allowed)) << std::oct << before;
        EXPECT_EQ(mode_of(file), after) << std::oct << before << " within " << allowed;
        EXPECT_EQ(testing::read_text(file), "new");
        // Each case starts without the file, since the next one could not simply write over a file
        // left at 0400.
        fs::remove(file);
    }
}

TEST(WriteFileAtomically, AFolderThatCannotBeSyncedAfterTheRenameStillCountsAsWritten) {
    testing::TempFolder temp;
    ASSERT_TRUE(write_file_atomically(temp / "file", "old"));
    // Set for this one write only and cleared before the checks. By the time the folder is synced
    // the new content already has the file's name, so reporting a failure would wrongly tell the
    // caller that the old content is still there.
    folder_sync_fails = true;
    auto written = write_file_atomically(temp / "file", "new");
    folder_sync_fails = false;
    EXPECT_TRUE(written) << written.error();
    EXPECT_EQ(testing::read_text(temp / "file"), "new");
}

TEST(ReadSettingsFile, ReadsUpToTheLimitAndNothingButARegularFile) {
    testing::TempFolder temp;
    // Exactly the limit is still read in full, and a single byte more is refused instead of being
    // cut off.
    const std::string full(max_settings_file_size, 'a');
    testing::write_text(temp / "full", full);
    testing::write_text(temp / "over", full + "a");
    testing::write_text(temp / "empty", "");
    using Read = Result<std::optional<std::string>>;
    EXPECT_EQ(read_settings_file(temp / "full"), Read(full));
    EXPECT_EQ(read_settings_file(temp / "empty"), Read(std::string()));
    // A missing file is a success without a value, which keeps it apart from an empty file, read
    // as an empty string, and from the errors below.
    EXPECT_EQ(read_settings_file(temp / "missing"), Read(std::nullopt));
    EXPECT_EQ(read_settings_file(temp / "over"), fail("it is larger than 64 KiB"));
    // A link is refused whatever it leads to, also to a file that would do.
    fs::create_symlink(temp / "full", temp / "link");
    EXPECT_EQ(read_settings_file(temp / "link"), fail("it is a link, not a file"));
    // Opening a pipe for reading normally waits for a writer, and there is none here, so a reader
    // that simply opened it would hang the test.
    ASSERT_EQ(::mkfifo((temp / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(read_settings_file(temp / "pipe"), fail("it is not a regular file"));
    EXPECT_EQ(read_settings_file("/dev/null"), fail("it is not a regular file"));
    // A path that goes through a regular file is an error and does not count as a missing file.
    EXPECT_EQ(read_settings_file(temp / "full/below"), fail("Not a directory"));
}

TEST(WriteFileAtomically, ReplacingALinkLeavesTheFileItLedTo) {
    testing::TempFolder temp;
    testing::write_text(temp / "target", "old");
    fs::create_symlink(temp / "target", temp / "link");
    // With LinkWrite::replace the new file takes the place of the link itself. The file it led to
    // keeps its old content, and the new one gets the mode asked for here.
    ASSERT_TRUE(write_file_atomically(temp / "link", "new", 0600, LinkWrite::replace));
    EXPECT_FALSE(fs::is_symlink(temp / "link"));
    EXPECT_EQ(testing::read_text(temp / "link"), "new");
    EXPECT_EQ(mode_of(temp / "link"), 0600u);
    EXPECT_EQ(testing::read_text(temp / "target"), "old");
}

} // namespace
} // namespace tessary
