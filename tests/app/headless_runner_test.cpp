// The headless runner as a user or a test script meets it: a real child process fed with lines.
#include "support/runner.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace tessary {
namespace {

using testing::lines_of;
using testing::run_runner;
using testing::TempFolder;

// Feeds whole scripts of request lines to the runner, then compares its exit status and its answer
// lines in order. Requests of one run share state, so an address saved by one line is seen by
// later ones, and the order of the lines matters. Where settings play a part, HOME and
// XDG_CONFIG_HOME point into a temporary folder, which keeps the user's own settings out of the
// result.
TEST(Runner, AnswersOneLinePerRequestAndKeepsGoing) {
    TempFolder temp;
    const std::string config = (temp / "config").string();
    const std::string home = (temp / "home").string();
    const auto result = run_runner(R"({"command":"host_os"}
{"command":"target_url","args":{}}
not json
["host_os"]
{"command":"save_target_url","args":{"url":"  HTTPS://Example.org:443 "}}
{"command":"target_url"}
{"command":"save_target_url","args":{"url":null}}
{"command":"discover_local_instances"}
{"command":"forget_instance","args":{"ignored":1}}
{"command":"target_url"}
{"command":"nope"}
)",
                                   {"-u", "TESSARY_SITE_URL", "-u", "TESSARY_HOME", "HOME=" + home,
                                    "XDG_CONFIG_HOME=" + config});
    // Requests answered with an error do not affect the exit status, which is 0 once the input
    // ends.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::vector<std::string> expected = {
        R"({"ok":"linux"})",
        R"({"ok":null})",
        R"({"error":"The request is not valid JSON."})",
        R"({"error":"The request must be a JSON object with a string \"command\"."})",
        R"({"ok":"https://example.org/"})",
        R"({"ok":"https://example.org/"})",
        R"({"error":"invalid args `url` for command `save_target_url`: invalid type: null, expected a string"})",
        R"({"ok":[]})",
        R"({"ok":null})",
        R"({"ok":null})",
        R"({"error":"Command nope not found"})",
    };
    EXPECT_EQ(lines_of(result.out), expected);
}

TEST(Runner, RefusesDeepOrHugeLinesAndKeepsGoing) {
    // The brackets balance, so the line is refused for its depth and not as invalid JSON. A parser
    // that recursed once per level could run out of stack here.
    const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
    // The nesting comes once bare and once inside the args of a known command. The third line is
    // flat but holds a string of 17 MiB, so only its size can be the reason to refuse it. The last
    // line shows that the runner still finds the start of the next request.
    const std::string input = deep + "\n" + R"({"command":"host_os","args":)" + deep + "}\n" +
                              R"({"command":")" + std::string(17 * 1024 * 1024, 'a') + "\"}\n" +
                              R"({"command":"host_os"})" + "\n";
    const auto result = run_runner(input);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::vector<std::string> expected = {
        R"({"error":"The request is too deeply nested."})",
        R"({"error":"The request is too deeply nested."})",
        R"({"error":"The request is too large."})",
        R"({"ok":"linux"})",
    };
    EXPECT_EQ(lines_of(result.out), expected);
}

// quit without a background service (no session bus here) still closes every window, each named
// on standard error after the lines that made it.
TEST(Runner, QuitClosesEveryWindow) {
    TempFolder temp;
    // The bus address leads nowhere, so a background service running in the developer's own
    // session cannot receive this quit.
    const auto result = run_runner(R"({"command":"open_portal","args":{"url":"http://127.0.0.1:9/"}}
{"command":"quit"}
{"command":"quit"}
)",
                                   {"-u", "DISPLAY", "-u", "TESSARY_SITE_URL",
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus",
                                    "HOME=" + (temp / "home").string(),
                                    "XDG_CONFIG_HOME=" + (temp / "config").string()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // The second quit finds no window left and is still answered with ok.
    EXPECT_EQ(lines_of(result.out),
              (std::vector<std::string>{R"({"ok":null})", R"({"ok":null})", R"({"ok":null})"}));
    // The comparison covers all of standard error, so a second close line from the repeated quit
    // would fail it.
    EXPECT_EQ(
        lines_of(result.err),
        (std::vector<std::string>{"window portal create http://127.0.0.1:9/ 1280x860 min 640x480",
                                  "window portal close"}));
}

} // namespace
} // namespace tessary
