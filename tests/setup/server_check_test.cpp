// check_server_connection with a fake `ssh` first on PATH that records its arguments (no real
// host is ever contacted), and recommended_apps over real manifest folders.
#include "support/sample_installation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessary {
namespace {

using namespace tessary::testing;

// The tests compare whole answers, so this wording has to match the program's message byte for
// byte, including the double space.
const std::string host_text =
    "Home server address can only contain letters, numbers and _.:-  (no @, spaces, or "
    "user@host -- just the host or IP; the SSH user goes in its own field)";
const std::string user_text = "Home server user can only contain letters, numbers and ./:@%+=,~-";

// Target is the full user@host that ssh was given and appears twice, while host appears alone in
// the middle. Passing them separately matters because a user name may itself contain an @.
std::string unreachable(const std::string& target, const std::string& host) {
    return "Could not reach " + target + " over SSH. Make sure the server is on, " + host +
           " is still its real address, and your key is authorized (from a terminal: "
           "ssh-copy-id " +
           target +
           "). You can finish setup anyway and fix this later -- it won't stop the install, but "
           "the portal won't be reachable until it's resolved.";
}

// Stands in for the ssh client. Inside the script $0 is its own path, so the recorded arguments
// and the exit code live beside it in bin, away from any real ssh files.
struct FakeSsh {
    TempFolder bin;
    FakeSsh() {
        // Records each argument on its own line, then exits with the code in ssh.exit (0 when
        // missing). Its own output must not reach the answer.
        make_executable(bin / "ssh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n"
                                     "echo 'Permission denied (publickey).' >&2\n"
                                     "echo noise\n"
                                     "exit $(cat \"$0.exit\" 2>/dev/null || echo 0)\n");
    }
    // The fake's folder comes first so that it wins over an installed ssh. The system folders must
    // follow, because the script itself needs cat.
    std::vector<std::string> env() const {
        return {"PATH=" + bin.path().string() + ":/usr/bin:/bin"};
    }
    // The code stays in force for later runs until it is written again.
    void exit_with(int code) { write_text(bin / "ssh.exit", std::to_string(code)); }
    // Each run overwrites the record, so this returns the arguments of the latest run only.
    std::string args() const { return read_text(bin / "ssh.args"); }
};

// Host and user are taken as JSON values and put into the command unchanged, so spaces and control
// characters reach the code under test exactly as the table gives them.
Json check(const Json& host, const Json& user, const std::vector<std::string>& env) {
    return run_command(
        request("check_server_connection", {{"serverHost", host}, {"serverUser", user}}), env);
}

// Surrounding white space is trimmed before the rules apply. "=" and line breaks get the
// "unsupported character" message, while other characters outside the allowed set get the longer
// text that lists it. A leading dash is refused although dashes are allowed later, because ssh
// would take such a target for an option.
TEST(CheckServerConnection, AppliesTheCharacterRulesBeforeRunningSsh) {
    FakeSsh ssh;
    struct Case {
        std::string host, user;
        std::string error; // empty: ssh runs and the check succeeds
    } cases[] = {
        {" 192.0.2.7 ", "\tadmin ", ""},
        {"::1", "admin", ""},
        {"nas.local", "first.last", ""},
        {"nas-1_b.example", "me@corp", ""},
        {"nas", "a_./:@%+,~-z", ""},
        {"", "admin", "Home server address is required."},
        {"   ", "admin", "Home server address is required."},
        {"a=b", "admin", "Home server address contains an unsupported character."},
        {"nas\nevil", "admin", "Home server address contains an unsupported character."},
        {"admin@nas", "admin", host_text},
        {"[::1]", "admin", host_text},
        {"my nas", "admin", host_text},
        {"-oProxyCommand", "admin", host_text},
        {"nas@x", "bad user", host_text}, // the host is checked first
        {"nas", "", "Home server user is required."},
        {"nas", "ad=min", "Home server user contains an unsupported character."},
        {"nas", "ad\rmin", "Home server user contains an unsupported character."},
        {"nas", "ad min", user_text},
        {"nas", "j\xc3\xb6rg", user_text},
        {"nas", "-F/tmp/config", user_text},
        {"nas", "-v", user_text},
    };
    for (const auto& c : cases) {
        // Removing the record of the previous case makes the file's existence prove that ssh ran
        // for this case.
        fs::remove(ssh.bin / "ssh.args");
        Json answer = check(c.host, c.user, ssh.env());
        if (c.error.empty()) {
            EXPECT_EQ(answer, Json({{"ok", nullptr}})) << c.host << " " << c.user;
            EXPECT_TRUE(fs::exists(ssh.bin / "ssh.args"));
        } else {
            EXPECT_EQ(answer, error_answer(c.error)) << c.host << " " << c.user;
            // A refused value must stop the check before ssh starts, not merely change the message
            // afterwards.
            EXPECT_FALSE(fs::exists(ssh.bin / "ssh.args")) << c.host << " " << c.user;
        }
    }
}

// The exact list matters: BatchMode keeps ssh from waiting at a password prompt, ConnectTimeout
// limits the wait for a connection to five seconds, and the remote command true does nothing but
// succeed.
TEST(CheckServerConnection, RunsSshWithExactlyTheDocumentedArguments) {
    FakeSsh ssh;
    EXPECT_EQ(check(" 192.0.2.7 ", " admin ", ssh.env()), Json({{"ok", nullptr}}));
    // One line per argument shows that each -o and its value are passed separately and that the
    // trimmed user and host form a single target.
    EXPECT_EQ(ssh.args(), "-o\nBatchMode=yes\n-o\nConnectTimeout=5\nadmin@192.0.2.7\ntrue\n");

    // ssh uses 255 for its own errors and otherwise passes on the remote command's status. Both
    // 255 and 1 must give the same advice.
    ssh.exit_with(255);
    EXPECT_EQ(check("nas.local", "me@corp", ssh.env()),
              error_answer(unreachable("me@corp@nas.local", "nas.local")));
    ssh.exit_with(1);
    EXPECT_EQ(check("192.0.2.7", "admin", ssh.env()),
              error_answer(unreachable("admin@192.0.2.7", "192.0.2.7")));
}

TEST(CheckServerConnection, ReportsAMissingSshClient) {
    // PATH holds nothing but an empty folder, so the lookup fails even on a machine that has ssh
    // installed. This must read differently from an unreachable server.
    TempFolder empty;
    EXPECT_EQ(check("nas", "admin", {"PATH=" + empty.path().string()}),
              error_answer("Could not run ssh: No such file or directory"));
}

TEST(RecommendedApps, ListsRecommendedManifestsSortedByBytes) {
    TempFolder temp;
    // The command receives the folder above apps/store, so the manifests have to sit at exactly
    // this depth.
    const fs::path store = temp / "tessary/apps/store";
    // The text is written as given rather than built from a JSON value, which lets the rows below
    // include broken JSON and invalid UTF-8.
    auto manifest = [&](const std::string& entry, std::string_view text) {
        write_text(store / entry / "manifest.json", text);
    };
    manifest("b", R"({"slug": "b", "name": "Bee", "description": "B app", "recommended": true})");
    // The slug differs from the folder name, which shows that sorting and output use the slug. A
    // description that is not text becomes an empty one instead of dropping the app.
    manifest("a-lower", R"({"recommended": true, "slug": "a", "name": "Lower", "description": 5})");
    manifest("a-upper", R"({"slug": "A", "name": "Upper", "recommended": true})");
    manifest("prefix", R"({"slug": "ab", "name": "Longer", "recommended": true})");
    manifest("utf8", R"({"slug": "\u00e9", "name": "Accent", "recommended": true})");
    // Only the JSON value true counts as recommended; the text "true" and the number 1 below do
    // not.
    manifest("text-true", R"({"slug": "t", "name": "T", "recommended": "true"})");
    manifest("one", R"({"slug": "o", "name": "O", "recommended": 1})");
    manifest("not-recommended", R"({"slug": "n", "name": "N", "recommended": false})");
    manifest("no-slug", R"({"name": "N", "recommended": true})");
    manifest("slug-number", R"({"slug": 3, "name": "N", "recommended": true})");
    manifest("no-name", R"({"slug": "x", "recommended": true})");
    // From here on the manifests cannot be used at all. Each must be passed over without spoiling
    // the rest of the list.
    manifest("array", R"([{"slug": "x", "name": "X", "recommended": true}])");
    manifest("broken", R"({"slug": "x", "name": )");
    manifest("latin1", "{\"slug\": \"\xe9\", \"name\": \"X\", \"recommended\": true}");
    fs::create_directories(store / "no-manifest");
    write_text(store / "plain-file", "{}");

    Json answer =
        run_command(request("recommended_apps", {{"instancePath", (temp / "tessary").string()}}));
    // Byte order puts "A" (0x41) before "a" (0x61), "a" before the longer "ab", and the accented
    // letter last because its UTF-8 form starts with 0xC3. Parsing and dumping the expected text
    // removes its line breaks before the comparison.
    EXPECT_EQ(answer.dump(), Json::parse(R"({"ok":[
                  {"slug":"A","name":"Upper","description":""},
                  {"slug":"a","name":"Lower","description":""},
                  {"slug":"ab","name":"Longer","description":""},
                  {"slug":"b","name":"Bee","description":"B app"},
                  {"slug":"é","name":"Accent","description":""}]})")
                                 .dump());
}

// The sort must be stable: apps with equal slugs stay in the order in which the folder lists them.
TEST(RecommendedApps, KeepsListingOrderForEqualSlugs) {
    TempFolder temp;
    const fs::path store = temp / "apps/store";
    for (const char* entry : {"one", "two", "three", "four"})
        write_text(store / entry / "manifest.json",
                   Json{{"slug", "same"}, {"name", entry}, {"recommended", true}}.dump());
    // This one has to come first wherever the folder lists it, which shows that sorting took place
    // at all.
    write_text(store / "first/manifest.json",
               R"({"slug": "aaa", "name": "first", "recommended": true})");
    Json expected = Json::array({Json{{"slug", "aaa"}, {"name", "first"}, {"description", ""}}});
    // The order of a directory listing is unspecified, so the expected order is read from the same
    // unchanged folder instead of being written down.
    for (const auto& entry : fs::directory_iterator(store)) { // the same listing order
        if (entry.path().filename() != "first")
            expected.push_back(Json{
                {"slug", "same"}, {"name", entry.path().filename().string()}, {"description", ""}});
    }
    EXPECT_EQ(run_command(request("recommended_apps", {{"instancePath", temp.path().string()}})),
              Json({{"ok", expected}}));
}

TEST(RecommendedApps, NeedsOnlyAValidFolderText) {
    TempFolder temp;
    // The sample lies under the folder later passed as HOME, so "~/sample" leads to it.
    fs::path sample = make_sample_installation(temp / "home/sample");
    // A missing folder or a plain file gives an empty list, not an error. Only blank text and an
    // unsupported character such as "=" are refused.
    struct Case {
        std::string instance_path;
        Json answer;
    } cases[] = {
        {(temp / "nowhere").string(), Json({{"ok", Json::array()}})},
        {"/etc/hostname", Json({{"ok", Json::array()}})},
        {"", error_answer("Installation folder is required.")},
        {" \t", error_answer("Installation folder is required.")},
        {"~/x=y", error_answer("Installation folder contains an unsupported character.")},
        {"~/sample",
         Json({{"ok",
                {{{"slug", "takeout"},
                  {"name", "Google Takeout"},
                  {"description",
                   "Import photos, locations and mail from a Google Takeout archive."}},
                 {{"slug", "whatsapp"},
                  {"name", "WhatsApp"},
                  {"description", "Import chats and media from a WhatsApp export."}}}}})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_command(request("recommended_apps", {{"instancePath", c.instance_path}}),
                              {"HOME=" + (temp / "home").string()}),
                  c.answer)
            << c.instance_path;
    }
}

} // namespace
} // namespace tessary
