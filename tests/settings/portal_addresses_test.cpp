// The other addresses of the saved portal, as the page meets them: through the command runner,
// with a real configuration folder.
#include "common/fs.hpp"
#include "support/runner.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <thread>

namespace tessary {
namespace {

using testing::error_answer;
using testing::read_text;
using testing::request;
using testing::run_commands;
using testing::RunnerSession;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::write_text;

Json ok(Json value) {
    return Json{{"ok", std::move(value)}};
}

Json save_others(Json urls) {
    return request("save_portal_addresses", Json{{"urls", std::move(urls)}});
}

const Json list_addresses = request("portal_addresses", Json::object());
const Json list_with_warnings = request("portal_addresses", Json{{"withWarnings", true}});

Json ok_with_warnings(Json addresses, Json warnings) {
    return ok(Json{{"addresses", std::move(addresses)}, {"warnings", std::move(warnings)}});
}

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

TEST_F(OtherAddresses, FileIsPrivateReplacesALinkAndIsReadForgivingly) {
    const mode_t old_mask = ::umask(022);
    run({save_others({"http://a.example"})});
    EXPECT_EQ(read_text(others_file()), "PORTAL_URL=http://a.example/\n");
    EXPECT_EQ(mode_of(others_file()), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(others_file().parent_path()), {}), 1);

    // A file the user widened is made private again on the next save.
    ASSERT_EQ(::chmod(others_file().c_str(), 0644), 0);
    run({save_others({"http://b.example"})});
    EXPECT_EQ(mode_of(others_file()), 0600u);

    // The file is read without following links, so a link in its place is replaced by a private
    // file holding what was saved, and the file it led to stays as it was.
    const fs::path dotfiles = temp / "dotfiles/addresses.env";
    write_text(dotfiles, "PORTAL_URL=http://old.example/\n");
    ASSERT_EQ(::chmod(dotfiles.c_str(), 0644), 0);
    fs::remove(others_file());
    fs::create_symlink(dotfiles, others_file());
    EXPECT_EQ(run({save_others({"http://c.example"}), list_addresses}),
              (std::vector<Json>{ok({"http://c.example/"}), ok({"http://c.example/"})}));
    EXPECT_FALSE(fs::is_symlink(others_file()));
    EXPECT_EQ(read_text(others_file()), "PORTAL_URL=http://c.example/\n");
    EXPECT_EQ(mode_of(others_file()), 0600u);
    EXPECT_EQ(read_text(dotfiles), "PORTAL_URL=http://old.example/\n");
    EXPECT_EQ(mode_of(dotfiles), 0644u);
    ::umask(old_mask);

    // Edited by hand: invalid lines, other keys, quotes, repeats and more than four others.
    write_text(env_file(), "SITE_URL=http://home.example/\n");
    write_text(others_file(), "# away\nPORTAL_URL=nope\nSITE_URL=http://x.example/\r\n"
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

TEST_F(OtherAddresses, AnAddressWithUserNameOrPasswordIsRefusedAndNeverShown) {
    const std::string refusal =
        "Leave the user name and password out of the address; the portal asks for them itself.";
    // The refusal never repeats the text, which would show the password.
    for (const char* with_credentials : {"http://ana:secret@away.example/",
                                         " HTTPS://ana@away.example ", "http://:secret@10.8.0.1"}) {
        SCOPED_TRACE(with_credentials);
        EXPECT_EQ(run({request("save_target_url", Json{{"url", "http://home.example"}}),
                       save_others({"http://vpn.example", with_credentials}), list_addresses}),
                  (std::vector<Json>{ok("http://home.example/"), error_answer(refusal),
                                     ok({"http://home.example/"})}));
        EXPECT_FALSE(fs::exists(others_file()));
    }
    // An empty user name and password are no credentials at all.
    EXPECT_EQ(run({save_others({"http://@away.example/"})}).front(), ok({"http://away.example/"}));

    // One stored by an older version is left out with a warning that names its host but not its
    // user name or password, and does not count among the four.
    write_text(others_file(),
               "PORTAL_URL=http://a.example\nPORTAL_URL=http://ana:secret@b.example/x\n"
               "PORTAL_URL=http://c.example\nPORTAL_URL=http://d.example\n"
               "PORTAL_URL=http://e.example\n");
    const Json kept = {"http://home.example/", "http://a.example/", "http://c.example/",
                       "http://d.example/", "http://e.example/"};
    EXPECT_EQ(run({list_addresses, list_with_warnings}),
              (std::vector<Json>{
                  ok(kept),
                  ok_with_warnings(kept, {"http://b.example/x was left out because it holds a user "
                                          "name and password; the portal asks for them itself."}),
              }));
}

// Asks one request of a running runner and answers how long the answer took; a runner that has
// not answered after ten seconds is killed, so a hang fails the test instead of holding it.
std::pair<Json, std::chrono::duration<double>> timed_ask(RunnerSession& runner, const Json& one) {
    std::atomic<bool> answered{false};
    std::jthread watchdog([&] {
        for (int waited = 0; waited < 100 && !answered; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!answered)
            ::kill(runner.pid(), SIGKILL);
    });
    const auto start = std::chrono::steady_clock::now();
    Json answer = runner.ask(one);
    const auto took = std::chrono::steady_clock::now() - start;
    answered = true;
    return {std::move(answer), took};
}

TEST_F(OtherAddresses, AFileThatIsNoSmallRegularFileAnswersAtOnceWithTheSavedAddressAlone) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string reason;
    };
    const std::vector<Case> cases = {
        // Opening a pipe for reading would wait for a writer.
        {"pipe", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         "it is not a regular file"},
        // Reading would never end.
        {"link to /dev/zero", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); },
         "it is a link, not a file"},
        {"10 MB file",
         [](const fs::path& file) {
             std::string lines;
             while (lines.size() < 10'000'000)
                 lines += "PORTAL_URL=http://away.example/\n";
             write_text(file, lines);
         },
         "it is larger than 64 KiB"},
        {"folder", [](const fs::path& file) { fs::create_directories(file); },
         "it is not a regular file"},
        {"link to a file",
         [this](const fs::path& file) {
             write_text(temp / "elsewhere.env", "PORTAL_URL=http://away.example/\n");
             fs::create_symlink(temp / "elsewhere.env", file);
         },
         "it is a link, not a file"},
        {"text that is not UTF-8",
         [](const fs::path& file) { write_text(file, "PORTAL_URL=http://away.example/\xff\n"); },
         "it is not UTF-8 text"},
    };
    ScopedEnv env;
    env.set("TESSARY_SITE_URL", std::nullopt);
    env.set("TESSARY_HOME", std::nullopt);
    env.set("HOME", (temp / "home").string());
    env.set("XDG_CONFIG_HOME", (temp / "config").string());
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        fs::remove_all(temp / "config");
        fs::remove(temp / "elsewhere.env");
        write_text(env_file(), "SITE_URL=http://home.example/\n");
        one.make(others_file());
        RunnerSession runner;
        ASSERT_EQ(runner.ask(request("host_os", Json::object())), ok("linux"));
        const Json warning = "Could not read the other addresses in " + others_file().string() +
                             ": " + one.reason + ".";
        const std::vector<std::pair<Json, Json>> asked = {
            {list_addresses, ok({"http://home.example/"})},
            {list_with_warnings, ok_with_warnings({"http://home.example/"}, {warning})},
        };
        for (const auto& [question, expected] : asked) {
            const auto [answer, took] = timed_ask(runner, question);
            EXPECT_EQ(answer, expected);
            EXPECT_LT(took, std::chrono::seconds(1));
            if (answer.is_null())
                break; // the runner was stopped: asking more would only end this test program
        }
    }
}

} // namespace
} // namespace tessary
