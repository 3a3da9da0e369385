// Requests as the page's bridge posts them: anything that is not the request object is refused
// with a sentence, never an exception.
#include "commands/bridge_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A key that the command may not know, here "extra", passes through untouched, and the keys keep
// the order in which they were sent.
TEST(BridgeRequest, ReadsCommandAndArguments) {
    auto request = tessary::parse_bridge_request(
        R"({"command":"save_target_url","args":{"url":"http://a/","extra":1}})");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->command, "save_target_url");
    EXPECT_EQ(request->args.dump(), R"({"url":"http://a/","extra":1})");

    // A request without "args" is valid and gets an empty object, so later code can look up keys
    // without asking first whether there are arguments.
    auto bare = tessary::parse_bridge_request(R"({"command":"host_os"})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->args, tessary::Json::object());
}

TEST(BridgeRequest, RefusesWhatIsNotARequest) {
    const std::string not_json = "The request is not valid JSON.";
    const std::string not_request = "The request must be a JSON object with a string \"command\".";
    const std::string too_deep = "The request is too deeply nested.";
    // 200,000 open brackets would exhaust the stack of a parser that recurses without a limit. The
    // depth has to be refused both at the top level and inside "args".
    const std::string deep_args = std::string(200'000, '[') + std::string(200'000, ']');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", not_json},
        {"{", not_json},
        {"host_os", not_json},
        {std::string("{\"command\":\"a\xFF\"}"), not_json},
        {"[]", not_request},
        {"\"host_os\"", not_request},
        {"null", not_request},
        {"{}", not_request},
        {R"({"command":5})", not_request},
        {R"({"command":null,"args":{}})", not_request},
        {R"({"command":"host_os","args":)" + deep_args + "}", too_deep},
        {deep_args, too_deep},
        {R"({"command":")" + std::string(16 * 1024 * 1024, 'a') + "\"}",
         "The request is too large."},
    };
    for (const auto& [text, error] : cases) {
        auto request = tessary::parse_bridge_request(text);
        // The message shows only the first 80 characters, because some cases are hundreds of
        // thousands of characters long and one is over 16 MiB.
        ASSERT_FALSE(request) << text.substr(0, 80);
        EXPECT_EQ(request.error(), error) << text.substr(0, 80);
    }
}

} // namespace
