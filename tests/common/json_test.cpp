// JSON from outside the process: refused before it is built when it nests too deeply or is too
// large, so the library's recursive copies never see such a document.
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessary {
namespace {

std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// One more level than `depth`, alternating arrays and objects: {"a":[{"a":[...]}]}.
std::string nested_mixed(std::size_t depth) {
    std::string open, close;
    for (std::size_t i = 0; i < depth; ++i) {
        open += i % 2 ? "[" : "{\"a\":";
        close.insert(0, i % 2 ? "]" : "}");
    }
    return open + "1" + close;
}

TEST(BoundedJson, RefusesNestingBeyondTheLimit) {
    struct Case {
        std::string text;
        std::optional<JsonRefusal> refusal;
    };
    const std::vector<Case> cases = {
        {nested_arrays(json_depth_limit), std::nullopt},
        {nested_arrays(json_depth_limit + 1), JsonRefusal::too_deep},
        {nested_arrays(200'000), JsonRefusal::too_deep},
        {std::string(200'000, '['), JsonRefusal::too_deep},
        {nested_mixed(json_depth_limit - 1), std::nullopt},
        {nested_mixed(json_depth_limit + 1), JsonRefusal::too_deep},
        // Brackets inside strings, also after escaped quotes and backslashes, are text.
        {"[\"" + std::string(1000, '[') + "\"]", std::nullopt},
        {"[\"\\\"" + std::string(1000, '{') + "\\\\\"]", std::nullopt},
        {"[\"\\\\\"" + nested_arrays(json_depth_limit) + "]", JsonRefusal::too_deep},
        // Closing brackets without openers do not buy depth for later ones.
        {std::string(100, ']') + nested_arrays(json_depth_limit + 1), JsonRefusal::too_deep},
        {"[1,", JsonRefusal::invalid},
    };
    for (const auto& c : cases) {
        auto parsed = parse_bounded_json(c.text);
        const std::string shown = c.text.substr(0, 80);
        if (c.refusal) {
            ASSERT_FALSE(parsed) << shown;
            EXPECT_EQ(parsed.error(), *c.refusal) << shown;
        } else {
            EXPECT_TRUE(parsed) << shown;
        }
    }
}

TEST(BoundedJson, RefusesDocumentsLargerThanTheLimit) {
    std::string largest = "\"" + std::string(json_size_limit - 2, 'a') + "\"";
    auto parsed = parse_bounded_json(largest);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->get_ref<const std::string&>().size(), json_size_limit - 2);
    largest.insert(0, " ");
    auto refused = parse_bounded_json(largest);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), JsonRefusal::too_large);
}

} // namespace
} // namespace tessary
