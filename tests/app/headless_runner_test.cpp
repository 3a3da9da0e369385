// The headless runner as a user or a test script meets it: a real child process fed with lines.
#include "common/process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace tessary {
namespace {

using testing::TempFolder;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(Runner, AnswersOneLinePerRequestAndKeepsGoing) {
    TempFolder temp;
    const std::string config = (temp / "config").string();
    const std::string home = (temp / "home").string();
    ProcessSpec launch{"/usr/bin/env",
                       {"-u", "TESSARY_SITE_URL", "-u", "TESSARY_HOME", "HOME=" + home,
                        "XDG_CONFIG_HOME=" + config,
                        std::string(std::getenv("TESSARY_BUILD_DIR")) + "/tessary-commands"},
                       std::nullopt,
                       R"({"command":"host_os"}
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
)"};
    auto result = run_process(launch);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exit_code, 0) << result->err;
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
    EXPECT_EQ(lines_of(result->out), expected);
}

} // namespace
} // namespace tessary
