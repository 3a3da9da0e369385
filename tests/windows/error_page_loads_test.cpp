/*
 * Replays short sequences of view events into ErrorPageLoads and checks what it reports
 * afterwards. A request for an error page is tied to the load that starts next, and the page
 * counts as showing only once that load commits at the requested address. A further load started
 * in between, or a commit at another address, ends the claim. The table covers these orders with
 * one kind of page, and the last test checks that another kind and its address are kept.
 */
#include "windows/error_page_loads.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessary {
namespace {

using Page = ErrorPageLoads::Page;

// One event of the view: an error page asked for ('R'), a load started ('S') or a load
// committed at an address ('C').
struct Event {
    // Any letter other than 'R' or 'S' is replayed as a commit.
    char kind;
    // Read only for a commit; a request always uses the failed address of the test.
    std::string uri = {};
};

struct Case {
    const char* name;
    std::vector<Event> events;
    Page showing;
    // What the latest commit returned, false when there was none. It can stay true while nothing
    // is showing: after R, S, C and a new S, the commit was the error page's but the page is
    // already being replaced.
    bool last_commit_was_error_page;
    bool coming = false;
};

TEST(ErrorPageLoads, TheErrorPageBelongsToItsOwnLoad) {
    const std::string failed = "https://portal.example/home";
    const std::vector<Case> cases = {
        {"the error page committed", {{'R'}, {'S'}, {'C', failed}}, Page::outage, true},
        {"a site's page replaced it",
         {{'R'}, {'S'}, {'C', failed}, {'S'}, {'C', failed}},
         Page::none,
         false},
        {"a navigation elsewhere replaced it before it committed",
         {{'R'}, {'S'}, {'S'}, {'C', "https://portal.example/other"}},
         Page::none,
         false},
        // The error page's load was cancelled by the user's load of the same address, which
        // then commits: that is the site's page, not the error page.
        {"a load of the same address replaced it before it committed",
         {{'R'}, {'S'}, {'S'}, {'C', failed}},
         Page::none,
         false},
        {"a new load is under way", {{'R'}, {'S'}, {'C', failed}, {'S'}}, Page::none, true},
        {"a commit elsewhere under the error page's load number",
         {{'R'}, {'S'}, {'C', "https://other.example/"}},
         Page::none,
         false},
        {"asked for again",
         {{'R'}, {'S'}, {'C', failed}, {'R'}, {'S'}, {'C', failed}},
         Page::outage,
         true},
        {"asked for but not loaded yet", {{'R'}}, Page::none, false, true},
        {"its load under way", {{'R'}, {'S'}}, Page::none, false, true},
        {"overtaken by another load", {{'R'}, {'S'}, {'S'}}, Page::none, false},
        {"no error page at all", {{'S'}, {'C', failed}}, Page::none, false},
    };
    for (const auto& [name, events, showing, was_error_page, coming] : cases) {
        ErrorPageLoads loads;
        // Only a commit changes this, so a load started later leaves the earlier result in place.
        bool last = false;
        for (const auto& event : events) {
            if (event.kind == 'R')
                loads.requested(Page::outage, failed);
            else if (event.kind == 'S')
                loads.load_started();
            else
                last = loads.load_committed(event.uri);
        }
        EXPECT_EQ(loads.showing(), showing) << name;
        EXPECT_EQ(last, was_error_page) << name;
        EXPECT_EQ(loads.coming(), coming) << name;
    }
}

TEST(ErrorPageLoads, KeepsTheKindAndAddressOfThePage) {
    ErrorPageLoads loads;
    // A bracketed IPv6 host with a port must come back from uri() unchanged.
    loads.requested(Page::certificate, "https://[::1]:8443/");
    loads.load_started();
    EXPECT_TRUE(loads.load_committed("https://[::1]:8443/"));
    EXPECT_EQ(loads.showing(), Page::certificate);
    EXPECT_EQ(loads.uri(), "https://[::1]:8443/");
}

} // namespace
} // namespace tessary
