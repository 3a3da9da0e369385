#include "common/fs.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tessary {
namespace {

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

TEST(WriteFileAtomically, GivesTheAskedModeLessTheUmask) {
    testing::TempFolder temp;
    mode_t old_mask = ::umask(027);
    auto shared = write_file_atomically(temp / "shared", "a");
    auto own = write_file_atomically(temp / "own", "b", 0600);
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
    ASSERT_EQ(::chmod((temp / "kept").c_str(), 0604), 0);
    ASSERT_TRUE(write_file_atomically(temp / "kept", "b"));
    EXPECT_EQ(mode_of(temp / "kept"), 0604u);
    // A file that must be private becomes private, whatever it was before.
    ASSERT_TRUE(write_file_atomically(temp / "kept", "c", 0600));
    EXPECT_EQ(mode_of(temp / "kept"), 0600u);
    EXPECT_EQ(testing::read_text(temp / "kept"), "c");
}

} // namespace
} // namespace tessary
