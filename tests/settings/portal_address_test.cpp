#include "settings/portal_address.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tessary {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::write_text;

const std::string incomplete(incomplete_address_text);

TEST(NormalizePortalUrl, AcceptsHttpAndHttpsInCanonicalForm) {
    struct Case {
        std::string input, expected;
    };
    const Case cases[] = {
        {"  HTTP://192.0.2.7:80  ", "http://192.0.2.7/"},
        {"https://192.0.2.7", "https://192.0.2.7/"},
        {"https://192.0.2.7:443/x", "https://192.0.2.7/x"},
        {"http://Example.COM:8080/a/../b?q#f", "http://example.com:8080/b?q#f"},
        {"\u3000https://b\u00fccher.example/\u00a0", "https://xn--bcher-kva.example/"},
        {"http://user:pass@host/", "http://user:pass@host/"},
        {"http://[::1]:3000", "http://[::1]:3000/"},
    };
    for (const auto& c : cases) {
        auto result = normalize_portal_url(c.input);
        ASSERT_TRUE(result) << c.input;
        EXPECT_EQ(*result, c.expected) << c.input;
    }
}

TEST(NormalizePortalUrl, RefusesAnythingElseWithOneText) {
    for (std::string input :
         {"192.0.2.7", "ftp://192.0.2.7/", "http://", "", "   ", "mailto:a@b.example",
          "file:///etc/passwd", "https://exa mple.com", "\xff\xfehttp://a/", "http://a\xc0/"}) {
        auto result = normalize_portal_url(input);
        ASSERT_FALSE(result) << input;
        EXPECT_EQ(result.error(), incomplete);
    }
}

TEST(SiteUrlFromEnvText, ReadsTheFirstValidSiteUrlLine) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"space before equals", "SITE_URL = http://192.0.2.7\n", std::nullopt},
        {"indented and double quoted", "   SITE_URL=\"http://192.0.2.7\"\n", "http://192.0.2.7/"},
        {"first invalid, second valid", "SITE_URL=nope\nSITE_URL=https://192.0.2.7/x\n",
         "https://192.0.2.7/x"},
        {"byte-order mark before the key", "\xEF\xBB\xBFSITE_URL=http://a/\n", std::nullopt},
        {"CRLF line ends", "OTHER=1\r\nSITE_URL=http://a.example\r\n", "http://a.example/"},
        {"no trailing line feed", "SITE_URL=http://a.example", "http://a.example/"},
        {"two pairs of double quotes", "SITE_URL=\"\"http://a.example\"\"", "http://a.example/"},
        {"single inside double quotes", "SITE_URL=\"'http://a.example'\"", "http://a.example/"},
        {"double inside single quotes", "SITE_URL='\"http://a.example\"'", std::nullopt},
        {"lower-case key", "site_url=http://a.example", std::nullopt},
        {"comment-like line is just another line", "#SITE_URL=http://a.example", std::nullopt},
        {"not UTF-8 anywhere", "SITE_URL=http://a.example\n\xff\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(site_url_from_env_text(c.text), c.expected) << c.name;
}

class SavedAddress : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("XDG_CONFIG_HOME", (temp / "config").string());
        env.set("HOME", (temp / "home").string());
        env.set("TESSARY_SITE_URL", std::nullopt);
    }
    fs::path file() const { return temp / "config/tessary/desktop.env"; }

    TempFolder temp;
    ScopedEnv env;
};

TEST_F(SavedAddress, ConfigFolderFollowsXdgThenHome) {
    EXPECT_EQ(desktop_env_path(), file());
    env.set("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(desktop_env_path(), temp / "home/.config/tessary/desktop.env");
    env.set("XDG_CONFIG_HOME", std::nullopt);
    env.set("HOME", "");
    // With no usable HOME the configuration folder is unknown; nothing can be saved.
    EXPECT_EQ(desktop_env_path(), std::nullopt);
    EXPECT_EQ(save_target_url("https://a.example").error(),
              "Could not find this user's configuration folder.");
    EXPECT_EQ(forget_instance().error(), "Could not find this user's configuration folder.");
    EXPECT_EQ(target_url(), std::nullopt);
}

TEST_F(SavedAddress, SaveReplacesTheWholeFileWithOneLine) {
    write_text(file(), "# old\nOTHER=1\nSITE_URL=http://old.example/\n");
    auto saved = save_target_url("https://192.0.2.7");
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, "https://192.0.2.7/");
    EXPECT_EQ(read_text(file()), "SITE_URL=https://192.0.2.7/\n");
    EXPECT_EQ(target_url(), "https://192.0.2.7/");
    // Nothing but the address file is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), {}), 1);
}

TEST_F(SavedAddress, AnAddressWithUserNameOrPasswordIsNeverSaved) {
    write_text(file(), "SITE_URL=http://old.example/\n");
    for (const char* with_credentials : {"http://ana:secret@home.example/",
                                         " HTTPS://ana@home.example ", "http://:secret@10.8.0.1"}) {
        SCOPED_TRACE(with_credentials);
        // The refusal never repeats the text, which would show the password.
        EXPECT_EQ(save_target_url(with_credentials).error(),
                  "Leave the user name and password out of the address; the portal asks for them "
                  "itself.");
        EXPECT_EQ(read_text(file()), "SITE_URL=http://old.example/\n");
    }
    // An empty user name and password are no credentials at all.
    EXPECT_EQ(save_target_url("http://@home.example").value_or(""), "http://home.example/");
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST_F(SavedAddress, SaveWritesThroughLinksAndKeepsTheFileMode) {
    // The user keeps the file in a dotfiles folder, reached through two links (the second
    // relative), and made it private; the save runs under a umask that would widen nothing.
    const mode_t old_mask = ::umask(027);
    const fs::path dotfiles = temp / "dotfiles";
    write_text(dotfiles / "tessary.env", "SITE_URL=http://old.example/\n");
    ASSERT_EQ(::chmod((dotfiles / "tessary.env").c_str(), 0604), 0);
    fs::create_directories(file().parent_path());
    fs::create_symlink(temp / "middle", file());
    fs::create_symlink("dotfiles/tessary.env", temp / "middle");
    ASSERT_TRUE(save_target_url("https://a.example"));
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_TRUE(fs::is_symlink(temp / "middle"));
    EXPECT_EQ(read_text(dotfiles / "tessary.env"), "SITE_URL=https://a.example/\n");
    EXPECT_EQ(mode_of(dotfiles / "tessary.env"), 0604u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dotfiles), {}), 1); // no temporary file left

    // A link to a file that does not exist yet creates it there, as a new file under the umask.
    fs::remove(temp / "middle");
    fs::create_symlink("dotfiles/new.env", temp / "middle");
    ASSERT_TRUE(save_target_url("https://b.example"));
    EXPECT_EQ(read_text(dotfiles / "new.env"), "SITE_URL=https://b.example/\n");
    EXPECT_EQ(mode_of(dotfiles / "new.env"), 0640u);
    EXPECT_TRUE(fs::is_symlink(file()));
    // The process-wide umask is never touched.
    EXPECT_EQ(::umask(old_mask), 027u);

    // A link that never ends in a file is refused, and left as it was.
    fs::remove(file());
    fs::create_symlink(file(), file());
    EXPECT_EQ(save_target_url("https://c.example").error(),
              "Could not save the address: Too many levels of symbolic links");
    EXPECT_TRUE(fs::is_symlink(file()));
}

TEST_F(SavedAddress, AddressEndingInSingleQuotesReadsBackUnchanged) {
    // The reader strips quotes around values, so trailing quotes are saved percent-encoded.
    for (auto [typed, saved] : {std::pair{"http://h/a'", "http://h/a%27"},
                                std::pair{"http://h/#x''", "http://h/#x%27%27"},
                                std::pair{"http://h/a'b", "http://h/a'b"}}) {
        EXPECT_EQ(save_target_url(typed), saved);
        EXPECT_EQ(target_url(), saved);
    }
}

TEST_F(SavedAddress, InvalidAddressLeavesTheFileAlone) {
    write_text(file(), "SITE_URL=http://old.example/\n");
    EXPECT_EQ(save_target_url("192.0.2.7").error(), incomplete);
    EXPECT_EQ(read_text(file()), "SITE_URL=http://old.example/\n");
}

TEST_F(SavedAddress, FailedSaveReportsTheSystemError) {
    // The configuration folder is a file: the tessary folder cannot be created.
    write_text(temp / "config", "not a folder");
    auto saved = save_target_url("https://a.example");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Could not save the address: Not a directory");
}

TEST_F(SavedAddress, UnwritableFolderKeepsTheOldFile) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root ignores folder permissions";
    write_text(file(), "SITE_URL=http://old.example/\n");
    fs::permissions(file().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    auto saved = save_target_url("https://a.example");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Could not save the address: Permission denied");
    EXPECT_EQ(read_text(file()), "SITE_URL=http://old.example/\n");
}

TEST_F(SavedAddress, TargetUrlPrefersAValidEnvironmentVariable) {
    write_text(file(), "SITE_URL=http://file.example/\n");
    env.set("TESSARY_SITE_URL", "  HTTP://192.0.2.7:80  ");
    EXPECT_EQ(target_url(), "http://192.0.2.7/");
    for (std::string ignored : {"", "192.0.2.7", "ftp://a.example/"}) {
        env.set("TESSARY_SITE_URL", ignored);
        EXPECT_EQ(target_url(), "http://file.example/") << ignored;
    }
    fs::remove(file());
    EXPECT_EQ(target_url(), std::nullopt);
}

TEST_F(SavedAddress, UnreadableOrOddFilesReadAsNothing) {
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"missing", [] {}},
        {"not UTF-8", [&] { write_text(file(), "SITE_URL=http://a.example/\n\xc3\x28\n"); }},
        {"a folder", [&] { fs::create_directories(file()); }},
        {"a link to itself",
         [&] {
             fs::create_directories(file().parent_path());
             fs::create_symlink(file(), file());
         }},
        {"over-long garbage", [&] { write_text(file(), std::string(4 << 20, 'x')); }},
    };
    for (const auto& c : cases) {
        std::error_code ignored;
        fs::remove_all(temp / "config", ignored);
        c.make();
        EXPECT_EQ(target_url(), std::nullopt) << c.name;
    }
}

TEST_F(SavedAddress, ForgetDeletesTheFileAndIsIdempotent) {
    ASSERT_TRUE(save_target_url("https://a.example"));
    EXPECT_TRUE(forget_instance());
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(fs::exists(file().parent_path()));
    EXPECT_TRUE(forget_instance());
    EXPECT_EQ(target_url(), std::nullopt);

    env.set("TESSARY_SITE_URL", "https://env.example");
    EXPECT_EQ(target_url(), "https://env.example/");
}

TEST_F(SavedAddress, ForgetRefusesAFolderInTheFilesPlace) {
    fs::create_directories(file());
    auto forgotten = forget_instance();
    ASSERT_FALSE(forgotten);
    EXPECT_EQ(forgotten.error(), "Could not forget this installation: Is a directory");
    EXPECT_TRUE(fs::is_directory(file()));
}

} // namespace
} // namespace tessary
