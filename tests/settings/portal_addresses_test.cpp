// The other addresses of the saved portal, as the page meets them: through the command runner,
// with a real configuration folder.
#include "common/fs.hpp"
#include "support/runner.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tessary {
namespace {

using testing::error_answer;
using testing::read_text;
using testing::request;
using testing::run_commands;
using testing::TempFolder;
using testing::write_text;

Json ok(Json value) {
    return Json{{"ok", std::move(value)}};
}

Json save_others(Json urls) {
    return request("save_portal_addresses", Json{{"urls", std::move(urls)}});
}

const Json list_addresses = request("portal_addresses", Json::object());

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

class OtherAddresses : public ::testing::Test {
  protected:
    fs::path env_file() const { return temp / "config/tessary/desktop.env"; }
    fs::path others_file() const { return temp / "config/tessary/desktop-addresses.env"; }

    std::vector<Json> run(const std::vector<Json>& requests, std::vector<std::string> extra = {}) {
        std::vector<std::string> env = {"-u",
                                        "TESSARY_SITE_URL",
                                        "-u",
                                        "TESSARY_HOME",
                                        "HOME=" + (temp / "home").string(),
                                        "XDG_CONFIG_HOME=" + (temp / "config").string()};
        env.insert(env.end(), extra.begin(), extra.end());
        return run_commands(requests, env);
    }

    TempFolder temp;
};

TEST_F(OtherAddresses, SavedAddressComesFirstThenTheOthersAsStored) {
    const auto answers = run({
        list_addresses,
        request("save_target_url", Json{{"url", "http://192.168.1.20"}}),
        // Normalized; the saved address and repeats (also in another spelling) are dropped.
        save_others({" HTTPS://Away.Example:443/ ", "http://192.168.1.20/", "http://10.8.0.1:8080",
                     "https://away.example", "http://h/a'"}),
        list_addresses,
        // An empty list clears them.
        save_others(Json::array()),
        list_addresses,
    });
    const std::vector<Json> expected = {
        ok(Json::array()),
        ok("http://192.168.1.20/"),
        ok({"https://away.example/", "http://10.8.0.1:8080/", "http://h/a%27"}),
        ok({"http://192.168.1.20/", "https://away.example/", "http://10.8.0.1:8080/",
            "http://h/a%27"}),
        ok(Json::array()),
        ok({"http://192.168.1.20/"}),
    };
    EXPECT_EQ(answers, expected);
    EXPECT_FALSE(fs::exists(others_file()));
    // desktop.env keeps its one line whatever happens to the others.
    EXPECT_EQ(read_text(env_file()), "SITE_URL=http://192.168.1.20/\n");
}

TEST_F(OtherAddresses, RefusalsNameTheFirstBadAddressAndSaveNothing) {
    const Json five = {"http://a.example", "http://b.example", "http://c.example",
                       "http://d.example", "http://e.example"};
    const auto answers = run({
        request("save_target_url", Json{{"url", "http://home.example"}}),
        save_others({"http://away.example"}),
        save_others({"http://ok.example", " 10.8.0.1 ", "ftp://x.example/"}),
        save_others({"http://ok.example", "http://"}),
        save_others(five),
        // Four others plus repeats and the saved address are within the limit.
        save_others({"http://a.example", "http://b.example", "http://A.example/",
                     "http://home.example", "http://c.example", "http://d.example"}),
        save_others({"http://a.example", 7}),
        list_addresses,
    });
    const std::vector<Json> expected = {
        ok("http://home.example/"),
        ok({"http://away.example/"}),
        error_answer("10.8.0.1: Enter a complete http:// or https:// address."),
        error_answer("http://: Enter a complete http:// or https:// address."),
        error_answer("Add at most four other addresses."),
        ok({"http://a.example/", "http://b.example/", "http://c.example/", "http://d.example/"}),
        error_answer("invalid args `urls` for command `save_portal_addresses`: invalid type: "
                     "integer `7`, expected a string"),
        ok({"http://home.example/", "http://a.example/", "http://b.example/", "http://c.example/",
            "http://d.example/"}),
    };
    ASSERT_EQ(answers.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(answers[i], expected[i]) << i;
}

TEST_F(OtherAddresses, EnvironmentAddressLeadsAndIsLeftOutOfTheOthers) {
    const auto answers = run(
        {
            request("save_target_url", Json{{"url", "http://home.example"}}),
            save_others({"http://env.example/", "http://away.example"}),
            list_addresses,
        },
        {"TESSARY_SITE_URL= http://ENV.example "});
    const std::vector<Json> expected = {
        ok("http://home.example/"),
        ok({"http://away.example/"}),
        ok({"http://env.example/", "http://away.example/"}),
    };
    EXPECT_EQ(answers, expected);
}

TEST_F(OtherAddresses, FileIsPrivateWrittenThroughLinksAndReadForgivingly) {
    const mode_t old_mask = ::umask(022);
    run({save_others({"http://a.example"})});
    EXPECT_EQ(read_text(others_file()), "PORTAL_URL=http://a.example/\n");
    EXPECT_EQ(mode_of(others_file()), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(others_file().parent_path()), {}), 1);

    // A file the user widened is made private again on the next save; one kept elsewhere
    // through a link is written where the link leads, and the link stays.
    const fs::path dotfiles = temp / "dotfiles/addresses.env";
    write_text(dotfiles, "");
    ASSERT_EQ(::chmod(dotfiles.c_str(), 0644), 0);
    fs::remove(others_file());
    fs::create_symlink(dotfiles, others_file());
    run({save_others({"http://b.example"})});
    EXPECT_TRUE(fs::is_symlink(others_file()));
    EXPECT_EQ(read_text(dotfiles), "PORTAL_URL=http://b.example/\n");
    EXPECT_EQ(mode_of(dotfiles), 0600u);
    ::umask(old_mask);

    // Edited by hand: invalid lines, other keys, quotes, repeats and more than four others.
    write_text(env_file(), "SITE_URL=http://home.example/\n");
    write_text(dotfiles, "# away\nPORTAL_URL=nope\nSITE_URL=http://x.example/\r\n"
                         "  PORTAL_URL=\"http://a.example\"\nPORTAL_URL=http://home.example/\n"
                         "PORTAL_URL=http://a.example/\nPORTAL_URL=http://b.example\n"
                         "PORTAL_URL=http://c.example\nPORTAL_URL=http://d.example\n"
                         "PORTAL_URL=http://e.example\n");
    EXPECT_EQ(run({list_addresses}).front(),
              ok({"http://home.example/", "http://a.example/", "http://b.example/",
                  "http://c.example/", "http://d.example/"}));
}

TEST_F(OtherAddresses, ForgetClearsTheOthersToo) {
    const auto answers = run({
        request("save_target_url", Json{{"url", "http://home.example"}}),
        save_others({"http://away.example"}),
        request("forget_instance", Json::object()),
        list_addresses,
        request("forget_instance", Json::object()),
    });
    EXPECT_EQ(answers[2], ok(nullptr));
    EXPECT_EQ(answers[3], ok(Json::array()));
    EXPECT_EQ(answers[4], ok(nullptr));
    EXPECT_FALSE(fs::exists(others_file()));
    EXPECT_FALSE(fs::exists(env_file()));
}

TEST_F(OtherAddresses, FailuresToWriteSayWhy) {
    write_text(temp / "config", "not a folder");
    EXPECT_EQ(run({save_others({"http://a.example"})}).front(),
              error_answer("Could not save the addresses: Not a directory"));
    fs::remove(temp / "config");
    fs::create_directories(others_file());
    EXPECT_EQ(
        run({save_others(Json::array()), request("forget_instance", Json::object())}),
        (std::vector<Json>{error_answer("Could not save the addresses: Is a directory"),
                           error_answer("Could not forget this installation: Is a directory")}));
}

} // namespace
} // namespace tessary
