// complete_setup through the headless runner: decoding the request, handing it to the
// installation's tool (a recording fake, or the sample installation's real tool), checking its
// answer and saving the portal address.
#include "support/sample_installation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessary {
namespace {

using namespace tessary::testing;
using ::testing::HasSubstr;
using ::testing::Not;

// The request the wizard sends for a local-only setup, with `changes` applied ("<absent>"
// removes a key).
Json setup_request(const std::string& instance_path, Json changes = Json::object()) {
    // wgEnabled is false and localOnly is true here, the opposite of what the program fills in
    // when they are absent, so a test that removes them can tell a default from a value passed
    // through.
    Json request = Json::parse(R"({
        "instancePath": "", "serverHost": "", "serverUser": "", "siteUrl": "",
        "archiveRoot": "~/Archive", "recommendedApps": ["whatsapp", "takeout"],
        "adminUser": "", "adminEmail": "", "adminPassword": "", "domain": "",
        "acmeMode": "dns", "dnsProvider": "", "dnsEnv": "", "wgEnabled": false,
        "wgPort": "51820", "wgEndpoint": "", "localOnly": true})");
    request["instancePath"] = instance_path;
    // Only the marker text removes a key. A null is stored as a JSON null, which the decoding
    // cases need, and an unknown key is added at the end.
    for (const auto& [key, value] : changes.items()) {
        if (value == "<absent>")
            request.erase(key);
        else
            request[key] = value;
    }
    return request;
}

// A ready installation whose tool records its arguments, environment and standard input, then
// answers what answer.json (or answer.sh) says.
struct FakeTool {
    // Must stay the first member: installation and home are initialised from it, and members are
    // initialised in the order of their declaration.
    TempFolder temp;
    fs::path installation = temp / "tessary";
    fs::path home = temp / "home";

    // Leaves a fake that succeeds at once, so a test needs to change only the part of the answer
    // it is about.
    FakeTool() {
        // The script moves to the installation folder first, so every record lands there. It reads
        // its input to the end before answering. answer.sh is sourced rather than run, so an exit
        // in it ends the whole script before answer.json is printed; without that file the script
        // simply goes on.
        make_executable(installation / "bin/tessary", "#!/bin/sh\n"
                                                      "cd \"$(dirname \"$0\")/..\"\n"
                                                      "printf '%s\\n' \"$@\" > call.args\n"
                                                      "pwd > call.cwd\n"
                                                      "cat /proc/$$/environ > call.env\n"
                                                      "cat > call.stdin\n"
                                                      "[ -f answer.sh ] && . ./answer.sh\n"
                                                      "cat answer.json\n");
        fs::create_directories(installation / "scripts");
        // An empty file is enough for the folder to count as ready here, so the fake needs no real
        // database.
        write_text(installation / "local/db/tessary.sqlite", "");
        fs::create_directories(home);
        // The answer of a successful local-only setup: an empty address, no warnings and no
        // credentials.
        answer(Json{{"url", ""},
                    {"instancePath", installation.string()},
                    {"warnings", Json::array()},
                    {"adminCredentials", nullptr}});
    }
    void answer(const Json& result) { write_text(installation / "answer.json", result.dump()); }
    // For answers that are not valid JSON, which a Json value could not express.
    void answer_raw(std::string_view text) { write_text(installation / "answer.json", text); }
    // Both variables point into the temporary folder, so "~" and the saved address never reach the
    // settings of whoever runs the tests.
    std::vector<std::string> env() const {
        return {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string()};
    }
    // The helper needs its full name because the parameter called request hides it in this scope.
    Json run(const Json& request) {
        return run_command(::tessary::testing::request("complete_setup", {{"request", request}}),
                           env());
    }
    // Lies below the XDG_CONFIG_HOME that env passes on; the two must change together.
    fs::path saved_address_file() const { return home / ".config/tessary/desktop.env"; }
};

// Decoding comes before everything else, so a request of the wrong shape must be answered without
// starting the tool.
TEST(CompleteSetup, DecodesTheRequestExactly) {
    FakeTool tool;
    // Every decoding error begins with this text; the table holds only what follows it.
    const std::string prefix = "invalid args `request` for command `complete_setup`: ";
    // The password, the domain and the two switches may be left out, but the e-mail address and
    // the folder may not. Absent and null are different things: localOnly can be missing, yet a
    // null there is a type error. The port is text, so the number 51820 is refused, and an unknown
    // key is ignored.
    struct Case {
        Json request;
        std::string error; // empty: decodes and reaches the tool
    } cases[] = {
        {setup_request(tool.installation.string()), ""},
        {setup_request(tool.installation.string(), {{"adminPassword", "<absent>"},
                                                    {"wgEnabled", "<absent>"},
                                                    {"localOnly", "<absent>"},
                                                    {"domain", "<absent>"}}),
         ""},
        {setup_request(tool.installation.string(), {{"recommendedApps", Json::array()}}), ""},
        {setup_request(tool.installation.string(), {{"repeatPassword", "secret"}}), ""},
        {setup_request(tool.installation.string(), {{"adminEmail", "<absent>"}}),
         "missing field `adminEmail`"},
        {setup_request(tool.installation.string(), {{"instancePath", "<absent>"}}),
         "missing field `instancePath`"},
        {setup_request(tool.installation.string(), {{"wgPort", 51820}}),
         "invalid type: integer `51820`, expected a string"},
        {setup_request(tool.installation.string(), {{"serverHost", nullptr}}),
         "invalid type: null, expected a string"},
        {setup_request(tool.installation.string(), {{"wgEnabled", "yes"}}),
         "invalid type: string \"yes\", expected a boolean"},
        {setup_request(tool.installation.string(), {{"localOnly", nullptr}}),
         "invalid type: null, expected a boolean"},
        {setup_request(tool.installation.string(), {{"recommendedApps", "whatsapp"}}),
         "invalid type: string \"whatsapp\", expected a sequence"},
        {setup_request(tool.installation.string(), {{"recommendedApps", {"whatsapp", 2}}}),
         "invalid type: integer `2`, expected a string"},
        {"not an object", "invalid type: string \"not an object\", expected struct SetupRequest"},
        {Json::array(), "invalid type: a sequence, expected struct SetupRequest"},
    };
    for (const auto& c : cases) {
        // The record of an earlier case would otherwise make it look as if the tool had run for
        // this one.
        fs::remove(tool.installation / "call.stdin");
        Json answer = tool.run(c.request);
        if (c.error.empty()) {
            // Only the success is checked here, because what the tool receives is the subject of
            // the next test.
            EXPECT_TRUE(answer.contains("ok")) << c.request.dump() << " -> " << answer.dump();
            EXPECT_TRUE(fs::exists(tool.installation / "call.stdin"));
        } else {
            EXPECT_EQ(answer, error_answer(prefix + c.error)) << c.request.dump();
            EXPECT_FALSE(fs::exists(tool.installation / "call.stdin")) << c.request.dump();
        }
    }
    // A call without any request at all is a decoding error too and carries the same prefix. It
    // fails before an installation matters, so the fake's environment is not passed.
    EXPECT_EQ(run_command(request("complete_setup", Json::object())),
              error_answer(prefix + "command complete_setup missing required key request"));
}

TEST(CompleteSetup, HandsTheToolTheWholeRequestOnStandardInputOnly) {
    FakeTool tool;
    // The request names the folder through this link and with a trailing slash, two spellings that
    // the program must resolve to the one real path.
    fs::create_directory_symlink(tool.installation, tool.temp / "via-link");
    // The two secrets are distinctive strings, so finding either one in a record below cannot be a
    // coincidence.
    Json request =
        setup_request((tool.temp / "via-link").string() + "/", {{"adminUser", "admin"},
                                                                {"adminEmail", "a@example.org"},
                                                                {"adminPassword", "pw-SECRET-1"},
                                                                {"dnsEnv", "TOKEN=dns-SECRET-2"},
                                                                {"wgEnabled", "<absent>"},
                                                                {"localOnly", "<absent>"},
                                                                {"extra", "ignored"}});
    Json answer = tool.run(request);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    // The arguments are fixed and carry no request data; they only tell the tool to set up and to
    // answer in JSON.
    EXPECT_EQ(read_text(tool.installation / "call.args"), "setup\n--json\n");
    // The script derives its folder from the path it was started with, and the shell's pwd keeps
    // links in that path. This line therefore shows that the tool was started through the real
    // folder and not through the link.
    EXPECT_EQ(read_text(tool.installation / "call.cwd"), tool.installation.string() + "\n");
    Json sent = Json::parse(read_text(tool.installation / "call.stdin"));
    // Built with the same helper, so keys that were not changed are compared as well. The two
    // switches removed above are expected with their defaults, true and false.
    Json expected = setup_request(tool.installation.string(), {{"adminUser", "admin"},
                                                               {"adminEmail", "a@example.org"},
                                                               {"adminPassword", "pw-SECRET-1"},
                                                               {"dnsEnv", "TOKEN=dns-SECRET-2"},
                                                               {"wgEnabled", true},
                                                               {"localOnly", false}});
    // All seventeen keys in their order, defaults filled, the folder canonical, extras dropped.
    EXPECT_EQ(sent.dump(), expected.dump());
    // Arguments can be seen in process listings and an environment is inherited by child
    // processes, so the secrets may travel only through standard input.
    for (const char* secret : {"pw-SECRET-1", "dns-SECRET-2"}) {
        EXPECT_THAT(read_text(tool.installation / "call.args"), Not(HasSubstr(secret)));
        EXPECT_THAT(read_text(tool.installation / "call.env"), Not(HasSubstr(secret)));
    }
}

TEST(CompleteSetup, ChecksWhatTheToolAnswers) {
    FakeTool tool;
    // This folder has a tool file and a scripts folder but no database, and its tool is empty, so
    // it resembles an installation without being a ready one.
    write_text(tool.temp / "not-ready/bin/tessary", "");
    fs::create_directories(tool.temp / "not-ready/scripts");
    const std::string tool_path = (tool.installation / "bin/tessary").string();
    const std::string unreadable = "The Tessary setup returned an unreadable answer.";
    // Takes the successful answer and applies changes to it with the same marker for removal as
    // setup_request. It returns text, because answer_raw writes text.
    auto result = [&](Json changes) {
        Json r{{"url", ""},
               {"instancePath", tool.installation.string()},
               {"warnings", Json::array()},
               {"adminCredentials", nullptr}};
        for (const auto& [key, value] : changes.items()) {
            if (value == "<absent>")
                r.erase(key);
            else
                r[key] = value;
        }
        return r.dump();
    };
    // A non-zero exit is reported with the tool's trimmed error output, or with a general sentence
    // naming the tool when that output is blank. After a successful exit, an answer that is not
    // JSON, lacks a key or has a value of the wrong type gives the same "unreadable" error, and
    // the folder it names must be ready.
    struct Case {
        // The script with head prints two million spaces before a valid answer. Leading spaces are
        // legal in JSON, so the whole text would parse, and only the cut turns it into an error.
        std::string script; // answer.sh, sourced before the answer is printed
        // In the last row the answer lists password before username and has the extra keys x and
        // extra. The expected result has the known keys only, with username first.
        std::string answer;
        Json expected;
    } cases[] = {
        {"echo '  The server refused the key.  ' >&2; exit 3", "",
         error_answer("The server refused the key.")},
        {"echo '   ' >&2; exit 1", "",
         error_answer(tool_path + " stopped before Tessary was ready.")},
        {"", "", error_answer(unreadable)},
        {"", "[]", error_answer(unreadable)},
        {"", "{\"url\": \"\"", error_answer(unreadable)},
        {"", result({{"url", 5}}), error_answer(unreadable)},
        {"", result({{"warnings", "<absent>"}}), error_answer(unreadable)},
        {"", result({{"warnings", {1}}}), error_answer(unreadable)},
        {"", result({{"adminCredentials", "<absent>"}}), error_answer(unreadable)},
        {"", result({{"adminCredentials", {{"username", "a"}}}}), error_answer(unreadable)},
        {"", result({{"instancePath", (tool.temp / "not-ready").string()}}),
         error_answer("This Tessary installation is not ready yet.")},
        // An answer longer than any real one is cut where it is kept, so it no longer parses.
        {"head -c 2000000 /dev/zero | tr '\\0' ' '", result({}), error_answer(unreadable)},
        {"",
         result({{"adminCredentials", {{"password", "p"}, {"username", "u"}, {"x", 1}}},
                 {"extra", true},
                 {"warnings", {"Check the firewall."}}}),
         Json::parse(
             R"({"ok":{"url":"","instancePath":")" + tool.installation.string() +
             R"(","warnings":["Check the firewall."],"adminCredentials":{"username":"u","password":"p"}}})")},
    };
    for (const auto& c : cases) {
        // Written for every case, even when empty, so that an exit from the previous case does not
        // stay in effect.
        write_text(tool.installation / "answer.sh", c.script);
        tool.answer_raw(c.answer);
        Json answer = tool.run(setup_request(tool.installation.string()));
        // Comparing the dumped text makes the exact output count, not just equal values.
        EXPECT_EQ(answer.dump(), c.expected.dump()) << c.script << " " << c.answer;
    }
}

TEST(CompleteSetup, SavesTheNormalisedPortalAddress) {
    FakeTool tool;
    // Each part of this address needs work: the spaces are trimmed, scheme and host are
    // lower-cased, and :443 goes because it is the default for https. The path is kept.
    tool.answer(Json{{"url", "  HTTPS://Portal.Example.ORG:443/home "},
                     {"instancePath", tool.installation.string()},
                     {"warnings", {"First warning."}},
                     {"adminCredentials", nullptr}});
    Json answer = tool.run(setup_request(tool.installation.string()));
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["url"], "https://portal.example.org/home");
    EXPECT_EQ(answer["ok"]["warnings"], Json({"First warning."}));
    // The file must hold the same normalised form that the answer shows, as a single line.
    EXPECT_EQ(read_text(tool.saved_address_file()), "SITE_URL=https://portal.example.org/home\n");

    // A save that fails becomes one more warning; the setup still succeeds.
    fs::remove_all(tool.home / ".config/tessary");
    // With a plain file in the place of the folder, desktop.env cannot be created inside it. The
    // fake still gives the answer set above, so the failed save is the only difference from the
    // first run.
    write_text(tool.home / ".config/tessary", "a file where the folder should be");
    Json warned = tool.run(setup_request(tool.installation.string()));
    ASSERT_TRUE(warned.contains("ok")) << warned.dump();
    // Fatal, because the next check reads the second entry. The tool's own warning stays first and
    // the new one is added after it.
    ASSERT_EQ(warned["ok"]["warnings"].size(), 2u);
    EXPECT_THAT(warned["ok"]["warnings"][1].get<std::string>(),
                ::testing::StartsWith("Could not save the address: "));
}

TEST(CompleteSetup, AnswersAnAddressItCannotUseAsAWarning) {
    // The tool has already changed the installation, so the setup still succeeds, without an
    // address, and the saved address stays as it was.
    FakeTool tool;
    // An address from an earlier setup, so the test can tell "left alone" from "emptied" or
    // "removed".
    write_text(tool.saved_address_file(), "SITE_URL=https://old.example/\n");
    // Three ways of being unusable: no scheme at all, a host that the URL parser refuses, and an
    // address that parses but has a scheme other than http or https.
    for (const std::string url : {"not a url", "https://xn--.test/", "ftp://a.example/"}) {
        tool.answer(Json{{"url", url},
                         {"instancePath", tool.installation.string()},
                         {"warnings", {"First warning."}},
                         {"adminCredentials", nullptr}});
        Json answer = tool.run(setup_request(tool.installation.string()));
        // The address comes back empty, and the warning quotes the text exactly as the tool
        // reported it, so the user can still see what was wrong.
        EXPECT_EQ(answer, Json({{"ok",
                                 {{"url", ""},
                                  {"instancePath", tool.installation.string()},
                                  {"warnings",
                                   {"First warning.",
                                    "The setup reported an address Tessary cannot use: " + url}},
                                  {"adminCredentials", nullptr}}}}))
            << url;
        // Checked after every address, since one wrong write would otherwise be hidden by the
        // next.
        EXPECT_EQ(read_text(tool.saved_address_file()), "SITE_URL=https://old.example/\n");
    }
}

TEST(CompleteSetup, RefusesAFolderWithoutAnInstallation) {
    FakeTool tool;
    // An existing but empty folder must be answered just like a missing one or a plain file.
    fs::create_directories(tool.home / "empty");
    write_text(tool.temp / "a-file", "");
    // Shared by the three cases that name a folder; the message has the resolved path in front of
    // it.
    const std::string tail =
        " yet. Install Tessary there from a terminal first, then finish setup here.";
    // "~/empty" is expanded before it goes into the message, so the user sees the real place.
    // Blank text and "=" are refused earlier, with messages that name no folder.
    struct Case {
        std::string instance_path;
        std::string error;
    } cases[] = {
        {(tool.temp / "missing").string(),
         "There is no Tessary installation in " + (tool.temp / "missing").string() + tail},
        {"~/empty", "There is no Tessary installation in " + (tool.home / "empty").string() + tail},
        {(tool.temp / "a-file").string(),
         "There is no Tessary installation in " + (tool.temp / "a-file").string() + tail},
        {"  ", "Installation folder is required."},
        {"/tmp/a=b", "Installation folder contains an unsupported character."},
    };
    for (const auto& c : cases) {
        // The password is there to show that it does not leak: the whole answer is compared, so
        // any trace of it in the error would fail.
        Json request = setup_request(c.instance_path, {{"adminPassword", "never-shown"}});
        EXPECT_EQ(tool.run(request), error_answer(c.error)) << c.instance_path;
    }
}

// Runs the sample installation's own tool instead of the recording fake, so the request and the
// answer are checked against a program that really reads and writes them. The second setup runs on
// the folder that the first one has already changed.
TEST(CompleteSetup, CompletesWithTheSampleInstallationsTool) {
    TempFolder temp;
    fs::path installation = make_sample_installation(temp / "tessary");
    fs::create_directories(temp / "home");
    const std::vector<std::string> env = {"HOME=" + (temp / "home").string(),
                                          "XDG_CONFIG_HOME=" + (temp / "home/.config").string()};
    // A local-only setup has no address, so the answer is empty in that place and nothing may be
    // saved for the desktop.
    Json local = run_command(
        request("complete_setup", {{"request", setup_request(installation.string())}}), env);
    EXPECT_EQ(local.dump(), Json({{"ok",
                                   {{"url", ""},
                                    {"instancePath", installation.string()},
                                    {"warnings", Json::array()},
                                    {"adminCredentials", nullptr}}}})
                                .dump());
    EXPECT_FALSE(fs::exists(temp / "home/.config/tessary/desktop.env"));
    // The archive folder is stored as typed: the "~" in it is not expanded on the way to the tool.
    EXPECT_EQ(read_text(installation / "config/site.env"),
              "LOCAL_MODE=true\nARCHIVE_ROOT=~/Archive\n");

    // No password is given here, since the base request has an empty one, and that is what leads
    // the tool to generate one. "chess" is an app the sample does not have.
    Json served = run_command(
        request("complete_setup",
                {{"request", setup_request(installation.string(),
                                           {{"localOnly", false},
                                            {"siteUrl", "https://tessary.example.net"},
                                            {"adminUser", "me"},
                                            {"adminEmail", "me@example.net"},
                                            {"recommendedApps", {"whatsapp", "chess"}}})}}),
        env);
    ASSERT_TRUE(served.contains("ok")) << served.dump();
    // The request has no slash at the end; the one here comes from normalising the address that
    // the tool reports.
    EXPECT_EQ(served["ok"]["url"], "https://tessary.example.net/");
    EXPECT_EQ(served["ok"]["adminCredentials"]["username"], "me");
    // The password is random, so only a minimum length can be checked.
    EXPECT_GE(served["ok"]["adminCredentials"]["password"].get<std::string>().size(), 12u);
    // An unknown app costs a warning, not the setup, and whatsapp, which the sample has, causes
    // none.
    EXPECT_EQ(served["ok"]["warnings"],
              Json({"The app chess is not available in this installation, so it was not "
                    "installed."}));
    // The first setup left no such file, so this content comes from the second one.
    EXPECT_EQ(read_text(temp / "home/.config/tessary/desktop.env"),
              "SITE_URL=https://tessary.example.net/\n");
    // The generated password is shown once and stored only as a hash.
    EXPECT_THAT(read_text(installation / "local/state/admin.json"),
                Not(HasSubstr(served["ok"]["adminCredentials"]["password"].get<std::string>())));
}

} // namespace
} // namespace tessary
