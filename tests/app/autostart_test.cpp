// Starting at login as the runner's commands meet it: off by default, the entry written as a
// valid, private desktop entry that runs the background service, read back the way the session
// reads it (an entry switched off or hidden by the session's settings does not start), removed
// again, and one sentence when its place cannot be written.
#include "app/autostart.hpp"
#include "support/runner.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace tessary {
namespace {

using testing::request;
using testing::run_commands;
using testing::TempFolder;

const Json ask_enabled = request("start_at_login", Json::object());
Json ok(Json value) {
    return Json{{"ok", std::move(value)}};
}
Json set_enabled(bool enabled) {
    return request("set_start_at_login", {{"enabled", enabled}});
}

void write_text(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

TEST(StartAtLogin, WrittenReadBackAndRemoved) {
    TempFolder temp;
    const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (temp / "config").string()};
    const fs::path entry = temp / "config/autostart/org.tessary.Desktop.desktop";

    EXPECT_EQ(run_commands({ask_enabled, set_enabled(true), ask_enabled}, env),
              (std::vector<Json>{ok(false), ok(nullptr), ok(true)}));
    std::ifstream written(entry);
    const std::string text{std::istreambuf_iterator<char>(written), {}};
    EXPECT_EQ(text, autostart_entry_text());
    for (const char* line : {"\nType=Application\n", "\nExec=tessary-desktop --background\n",
                             "\nIcon=org.tessary.Desktop\n", "\nX-GNOME-Autostart-enabled=true\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    struct stat info {};
    ASSERT_EQ(::stat(entry.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
    if (fs::exists("/usr/bin/desktop-file-validate")) {
        auto valid = run_process({"/usr/bin/desktop-file-validate", {entry.string()}});
        ASSERT_TRUE(valid) << valid.error();
        EXPECT_EQ(valid->exit_code, 0) << valid->out << valid->err;
        EXPECT_EQ(valid->out + valid->err, "");
    }

    // Turning it on again over an entry the session switched off makes it start again; turning
    // it off twice is no error.
    write_text(entry, autostart_entry_text() + "Hidden=true\n");
    EXPECT_EQ(
        run_commands({ask_enabled, set_enabled(true), ask_enabled, set_enabled(false), ask_enabled,
                      set_enabled(false)},
                     env),
        (std::vector<Json>{ok(false), ok(nullptr), ok(true), ok(nullptr), ok(false), ok(nullptr)}));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(fs::is_directory(entry.parent_path())); // the session's folder stays
}

TEST(StartAtLogin, ReadAsTheSessionReadsIt) {
    struct Case {
        std::string text;
        bool starts;
    };
    const std::string entry = autostart_entry_text();
    const std::vector<Case> cases = {
        {entry, true},
        {entry + "Hidden=true\n", false},
        {entry + "Hidden=false\n", true},
        {"[Desktop Entry]\nType=Application\nExec=tessary-desktop --background\n"
         "X-GNOME-Autostart-enabled=false\n",
         false},
        {"[Desktop Entry]\nType=Application\nExec=tessary-desktop --background\n", true},
        {"not a desktop entry at all\n", false},
        {"[Something Else]\nExec=tessary-desktop --background\n", false},
        {"", false},
    };
    for (const Case& c : cases) {
        TempFolder temp;
        write_text(temp / "config/autostart/org.tessary.Desktop.desktop", c.text);
        const auto answers =
            run_commands({ask_enabled}, {"XDG_CONFIG_HOME=" + (temp / "config").string()});
        EXPECT_EQ(answers, std::vector<Json>{ok(c.starts)}) << c.text;
    }
}

TEST(StartAtLogin, UnwritablePlacesAnswerOneSentence) {
    TempFolder temp;
    // The tests may run as root, whom permissions do not stop: a file where the autostart folder
    // belongs, and a folder where the entry belongs, stop anyone.
    write_text(temp / "blocked/autostart", "a file, not a folder\n");
    fs::create_directories(temp / "occupied/autostart/org.tessary.Desktop.desktop/inside");
    const auto blocked = run_commands({set_enabled(true), set_enabled(false)},
                                      {"XDG_CONFIG_HOME=" + (temp / "blocked").string()});
    ASSERT_EQ(blocked.size(), 2u);
    EXPECT_EQ(blocked[0].value("error", ""),
              "Could not make Tessary start at login: Not a directory");
    EXPECT_EQ(blocked[1].value("error", ""),
              "Could not stop Tessary from starting at login: Not a directory");

    const auto occupied = run_commands({set_enabled(true), set_enabled(false)},
                                       {"XDG_CONFIG_HOME=" + (temp / "occupied").string()});
    ASSERT_EQ(occupied.size(), 2u);
    EXPECT_TRUE(
        occupied[0].value("error", "").starts_with("Could not make Tessary start at login: "))
        << occupied[0];
    EXPECT_TRUE(occupied[1]
                    .value("error", "")
                    .starts_with("Could not stop Tessary from starting at login: "))
        << occupied[1];
    EXPECT_TRUE(fs::is_directory(temp / "occupied/autostart/org.tessary.Desktop.desktop/inside"));
}

} // namespace
} // namespace tessary
