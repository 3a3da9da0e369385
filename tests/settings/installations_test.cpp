#include "settings/installations.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace tessary {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;
using testing::write_text;

// Lays out a folder that carries the installation marker, optionally ready.
void make_installation(const fs::path& folder, bool ready = true, std::string_view site_env = "") {
    write_text(folder / "bin/tessary", "#!/bin/sh\n");
    fs::create_directories(folder / "scripts");
    if (ready)
        write_text(folder / "local/db/tessary.sqlite", "");
    if (!site_env.empty())
        write_text(folder / "config/site.env", site_env);
}

TEST(ValidateField, TrimsAndRefusesEmptyOrUnsupportedText) {
    struct Case {
        std::string value;
        Result<std::string> expected;
    };
    const Case cases[] = {
        {"  host.example \t", "host.example"},
        {"\u00a0\u2003", fail("Label is required.")},
        {"", fail("Label is required.")},
        {"a=b", fail("Label contains an unsupported character.")},
        {"a\nb", fail("Label contains an unsupported character.")},
        {"a\rb", fail("Label contains an unsupported character.")},
        {std::string("a\0b", 3), fail("Label contains an unsupported character.")},
        {"trailing line feed\n", "trailing line feed"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validate_field(c.value, "Label"), c.expected) << c.value;
}

TEST(ExpandInstallationPath, ExpandsOnlyTildeSlash) {
    ScopedEnv env;
    env.set("HOME", "/home/someone");
    struct Case {
        std::string text;
        Result<fs::path> expected;
    };
    const Case cases[] = {
        {" ~/tessary ", fs::path("/home/someone/tessary")},
        {"~/", fs::path("/home/someone/")},
        {"~", fs::path("~")},
        {"~\\tessary", fs::path("~\\tessary")},
        {"relative/folder", fs::path("relative/folder")},
        {"   ", fail("Installation folder is required.")},
        {"/a=b", fail("Installation folder contains an unsupported character.")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(expand_installation_path(c.text), c.expected) << c.text;
}

TEST(ReadEnvFlag, AcceptsTrueYesOrOneOnAnyLine) {
    TempFolder temp;
    struct Case {
        std::string text;
        bool expected;
    };
    const Case cases[] = {
        {"LOCAL_MODE=true", true},        {"LOCAL_MODE=yes", true},
        {"LOCAL_MODE=1", true},           {"LOCAL_MODE=TRUE", false},
        {"LOCAL_MODE=on", false},         {"LOCAL_MODE=no\nLOCAL_MODE=1\n", true},
        {"LOCAL_MODE=\"yes\"", true},     {"  LOCAL_MODE= 'true' \r\n", true},
        {"LOCAL_MODE =true", false},      {"XLOCAL_MODE=true", false},
        {"LOCAL_MODE=true\n\xff", false},
    };
    for (const auto& c : cases) {
        write_text(temp / "site.env", c.text);
        EXPECT_EQ(read_env_flag(temp / "site.env", "LOCAL_MODE"), c.expected) << c.text;
    }
    EXPECT_FALSE(read_env_flag(temp / "missing.env", "LOCAL_MODE"));
}

TEST(IsInstallation, NeedsToolFileAndScriptsFolder) {
    TempFolder temp;
    make_installation(temp / "good", false);
    EXPECT_TRUE(is_installation(temp / "good"));

    fs::create_directories(temp / "tool-is-folder/bin/tessary");
    fs::create_directories(temp / "tool-is-folder/scripts");
    EXPECT_FALSE(is_installation(temp / "tool-is-folder"));

    write_text(temp / "scripts-is-file/bin/tessary", "");
    write_text(temp / "scripts-is-file/scripts", "");
    EXPECT_FALSE(is_installation(temp / "scripts-is-file"));

    // Links are followed.
    fs::create_directories(temp / "linked/bin");
    fs::create_symlink(temp / "good/bin/tessary", temp / "linked/bin/tessary");
    fs::create_directory_symlink(temp / "good/scripts", temp / "linked/scripts");
    EXPECT_TRUE(is_installation(temp / "linked"));
}

class Discovery : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(home());
        env.set("HOME", home().string());
        env.set("TESSARY_HOME", std::nullopt);
    }
    fs::path home() const { return temp / "home"; }

    TempFolder temp;
    ScopedEnv env;
};

TEST_F(Discovery, CandidatesInOrder) {
    env.set("TESSARY_HOME", "/elsewhere/t");
    auto candidates = installation_candidates();
    const std::vector<fs::path> expected = {"/elsewhere/t",
                                            "/elsewhere/t",
                                            home() / "tessary",
                                            home() / "Tessary",
                                            home() / "tessary-core",
                                            home() / "Documents/Tessary",
                                            home() / "Documents/TessaryMe",
                                            home() / "Documents/tessary-core"};
    EXPECT_EQ(candidates, expected);
}

TEST_F(Discovery, DefaultFolderComesFromThePointerFileThenHome) {
    write_text(home() / ".config/tessary/home", "  /from/pointer \n");
    EXPECT_EQ(installation_candidates().front(), "/from/pointer");

    env.set("TESSARY_HOME", "");
    auto candidates = installation_candidates();
    EXPECT_EQ(candidates[0], "");
    EXPECT_EQ(candidates[1], "/from/pointer");

    write_text(home() / ".config/tessary/home", " \n");
    EXPECT_EQ(installation_candidates()[1], home() / "tessary");
    write_text(home() / ".config/tessary/home", "/not/utf8/\xff");
    EXPECT_EQ(installation_candidates()[1], home() / "tessary");
}

TEST_F(Discovery, ListsEachInstallationOnceInCandidateOrder) {
    make_installation(home() / "Tessary", true, "LOCAL_MODE=yes\nSITE_URL=not an address\n");
    make_installation(home() / "Documents/TessaryMe", false,
                      "SITE_URL=https://home.example\nLOCAL_MODE=true\n");
    make_installation(home() / "tessary-core", false);
    fs::create_directories(home() / "tessary"); // not an installation
    env.set("TESSARY_HOME", (home() / "Documents/../Tessary").string());

    auto found = discover_local_instances();
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(to_json(found[0]).dump(),
              R"({"path":")" + (home() / "Tessary").string() +
                  R"(","name":"Tessary","siteUrl":null,"configured":true,"localOnly":true})");
    EXPECT_EQ(found[1].name, "tessary-core");
    EXPECT_FALSE(found[1].configured);
    EXPECT_FALSE(found[1].local_only);
    EXPECT_EQ(found[2].site_url, "https://home.example/");
    EXPECT_TRUE(found[2].configured);
    EXPECT_FALSE(found[2].local_only);
}

TEST_F(Discovery, PointerWithTildeIsTakenLiterallyAndLinksCollapse) {
    make_installation(home() / "real");
    fs::create_directory_symlink(home() / "real", home() / "tessary");
    fs::create_directory_symlink(home() / "real", home() / "Tessary");
    write_text(home() / ".config/tessary/home", "~/real");
    auto found = discover_local_instances();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, (home() / "real").string());
    EXPECT_EQ(found[0].name, "real");
}

TEST_F(Discovery, SymlinkLoopsAndUnreadableCandidatesAreSkipped) {
    fs::create_directory_symlink(home() / "tessary", home() / "tessary");
    write_text(home() / "Tessary", "a file");
    EXPECT_TRUE(discover_local_instances().empty());
    env.set("HOME", "");
    env.set("TESSARY_HOME", std::nullopt);
    EXPECT_TRUE(discover_local_instances().empty());
}

TEST_F(Discovery, ResolveInstallation) {
    make_installation(home() / "ready");
    make_installation(home() / "not-ready", false);
    make_installation(home() / "with=sign");
    write_text(home() / "a-file", "");
    struct Case {
        std::string instance_path;
        Result<fs::path> expected;
    };
    const Case cases[] = {
        {(home() / "ready").string(), home() / "ready"},
        {"~/ready/", home() / "ready"},
        {" " + (home() / "not-ready/../ready").string() + " ", home() / "ready"},
        {(home() / "not-ready").string(), fail("This Tessary installation is not ready yet.")},
        {(home() / "a-file").string(), fail("This Tessary installation is not ready yet.")},
        {(home() / "missing").string(), fail("Could not find this Tessary installation.")},
        {"~\\ready", fail("Could not find this Tessary installation.")},
        {"  ", fail("Installation folder is required.")},
        {(home() / "with=sign").string(),
         fail("Installation folder contains an unsupported character.")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_installation(c.instance_path), c.expected) << c.instance_path;

    // A listed installation resolves to the same canonical folder.
    env.set("TESSARY_HOME", (home() / "ready").string());
    auto found = discover_local_instances();
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(resolve_installation(found[0].path), home() / "ready");
}

} // namespace
} // namespace tessary
