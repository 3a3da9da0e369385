// The sample installation (tests/fixtures) served by the local portal: every address its
// generated pages link to must answer, so the sample portal shows styled and its links work.
#include "loopback/http_client.hpp"
#include "loopback/local_portal.hpp"
#include "support/sample_installation.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tessary {
namespace {

using testing::TempFolder;

// The site-absolute targets of a page's href and src attributes.
std::set<std::string> linked_targets(const std::string& page) {
    static const std::regex link(R"re((?:href|src)="(/[^"]*)")re");
    std::set<std::string> targets;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), link);
         it != std::sregex_iterator(); ++it)
        targets.insert((*it)[1]);
    return targets;
}

TEST(SamplePortal, EveryLinkOfTheGeneratedPagesAnswers) {
    TempFolder temp;
    const std::filesystem::path sample = testing::make_sample_installation(temp / "tessary-sample");
    LocalPortals portals;
    auto url = start_local_portal(portals, sample.string());
    ASSERT_TRUE(url) << url.error();

    auto journey = testing::request(*url, "GET", "/journey/");
    ASSERT_EQ(journey.status, 200);
    const auto targets = linked_targets(journey.body);
    ASSERT_TRUE(targets.contains("/assets/site.css")) << journey.body;
    for (const std::string& target : targets) {
        auto answer = testing::request(*url, "GET", target);
        EXPECT_EQ(answer.status, 200) << target;
    }
    EXPECT_EQ(testing::request(*url, "GET", "/assets/site.css").header("Content-Type"),
              "text/css; charset=utf-8");
}

} // namespace
} // namespace tessary
