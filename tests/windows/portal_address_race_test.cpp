// Choosing among a portal's addresses: the head start of the preferred ones, failures that end a
// head start early, and moving a page's address from one portal address to another.
#include "windows/portal_address_race.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessary {
namespace {

// One event of a race: who answered or failed, or whose head start ended.
struct Event {
    // The kind picks the call the replay loop makes with index: answered, failed or
    // head_start_over.
    enum Kind { answer, failure, head_start } kind;
    std::size_t index;
};

// Each row replays its events in order on a new race and checks only the state at the end. An
// address that has answered wins once every earlier one has failed, or once head_start_over is
// called for its own index, which frees it from waiting for the earlier ones.
TEST(PortalAddressRace, PrefersEarlierAddressesWithinTheirHeadStart) {
    struct Case {
        const char* name;
        std::size_t count;
        std::vector<Event> events;
        // Kept apart from winner because a race can end with nobody: true with an empty winner
        // means there is nothing left to wait for, while false means an answer may be in but must
        // still wait.
        bool decided;
        std::optional<std::size_t> winner;
    };
    // In the row where the third answers first, answer 2 waits behind 0 and 1, failure 0 leaves it
    // waiting for 1, and head_start 1 frees only address 1. Answer 1 then wins although it came
    // after answer 2. Failure is final: in the row with failure 0, answer 0, failure 1, the late
    // answer is ignored and nobody wins.
    const Case cases[] = {
        {"the preferred answers at once", 3, {{Event::answer, 0}}, true, 0},
        {"a later one answers inside the head start: not yet", 2, {{Event::answer, 1}}, false, {}},
        {"the preferred answers late but within its head start",
         2,
         {{Event::answer, 1}, {Event::answer, 0}},
         true,
         0},
        {"the head start ends with the preferred silent",
         2,
         {{Event::answer, 1}, {Event::head_start, 1}},
         true,
         1},
        {"the preferred fails: no waiting for the head start",
         3,
         {{Event::answer, 1}, {Event::failure, 0}},
         true,
         1},
        {"the third answered first; the second answers in its head start",
         3,
         {{Event::answer, 2}, {Event::failure, 0}, {Event::head_start, 1}, {Event::answer, 1}},
         true,
         1},
        {"only the third's head start is over and the second still pending",
         3,
         {{Event::answer, 2}, {Event::head_start, 2}},
         true,
         2},
        {"an answer after failing does not count",
         2,
         {{Event::failure, 0}, {Event::answer, 0}, {Event::failure, 1}},
         true,
         {}},
        {"all fail", 3, {{Event::failure, 2}, {Event::failure, 0}, {Event::failure, 1}}, true, {}},
        {"nothing to ask", 0, {}, true, {}},
    };
    for (const auto& c : cases) {
        // With a count of zero no event follows, so that row checks what the constructor alone
        // leaves: decided, without a winner.
        PortalAddressRace race(c.count);
        for (const Event& event : c.events) {
            if (event.kind == Event::answer)
                race.answered(event.index);
            else if (event.kind == Event::failure)
                race.failed(event.index);
            else
                race.head_start_over(event.index);
        }
        EXPECT_EQ(race.decided(), c.decided) << c.name;
        EXPECT_EQ(race.winner(), c.winner) << c.name;
    }
}

TEST(PortalAddresses, FindsTheAddressAPageLiesUnderAndMovesItKeepingThePath) {
    // The second address is a text prefix of the third, so a page under /tessary lies under both.
    // The rows expect the longer match, index 2, and not the first one found.
    const std::vector<std::string> addresses = {"http://192.168.1.20/", "https://away.example/",
                                                "https://away.example/tessary"};
    struct Case {
        std::string uri;
        std::optional<std::size_t> index;
    };
    const Case cases[] = {
        {"http://192.168.1.20/photos/2024?q=a#x", 0}, {"https://away.example/", 1},
        {"https://away.example/tessary/people", 2},   {"https://away.example/tessary", 2},
        {"https://away.example/tessaryX", 1},         {"http://192.168.1.2/", std::nullopt},
        {"http://192.168.1.20:8080/", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(address_of_uri(c.uri, addresses), c.index) << c.uri;

    struct Move {
        std::string uri, from, to, moved;
    };
    const Move moves[] = {
        {"http://192.168.1.20/photos/2024?q=a#x", addresses[0], addresses[1],
         "https://away.example/photos/2024?q=a#x"},
        {"https://away.example/tessary/people", addresses[2], addresses[0],
         "http://192.168.1.20/people"},
        {"http://192.168.1.20/people", addresses[0], addresses[2],
         "https://away.example/tessary/people"},
        {"http://192.168.1.20/", addresses[0], addresses[1], "https://away.example/"},
    };
    for (const auto& m : moves)
        EXPECT_EQ(move_to_address(m.uri, m.from, m.to), m.moved) << m.uri;
}

// Which addresses the window may go to without asking: https, or plain http to this computer.
// Plain http to anything else (a private address, a local name) may be whoever answers on the
// network of the moment.
TEST(PortalAddressTrust, OnlyHttpsAndThisComputerAreTrustworthyByThemselves) {
    struct Case {
        const char* address;
        bool trustworthy;
    };
    const Case cases[] = {
        {"https://away.example/", true},
        {"https://10.233.0.1:8443/tessary/", true},
        {"HTTPS://Away.Example", true},
        {"http://localhost:8080/", true},
        {"http://LOCALHOST/", true},
        {"http://127.0.0.1:3000/", true},
        {"http://127.5.6.7/", true},
        {"http://127.1/", true}, // the URL parser reads it as 127.0.0.1
        {"http://[::1]:8080/", true},
        {"http://[0:0:0:0:0:0:0:1]/", true},
        {"http://[::ffff:127.0.0.1]/", true},
        {"http://10.233.0.1/", false},
        {"http://192.168.1.20:8080/", false},
        {"http://host.local/", false},
        {"http://away.example/", false},
        {"http://localhost.example/", false},
        {"http://127.0.0.1.example/", false},
        {"http://128.0.0.1/", false},
        {"http://[::2]/", false},
        {"http://[::ffff:10.0.0.1]/", false},
        {"http://[fe80::1]/", false},
        {"ftp://localhost/", false},
        {"ws://localhost/", false},
        {"not an address", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trustworthy_by_itself(c.address), c.trustworthy) << c.address;
}

// Position 0 is the saved address and is usable even as plain http to a private host. The same
// kind of address at position 1 is refused.
TEST(PortalAddressTrust, TheSavedAddressIsAlwaysUsableOthersOnlyWhenTrustworthy) {
    const std::vector<std::string> addresses = {"http://192.168.1.20/", "http://10.8.0.1/",
                                                "https://away.example/", "http://127.0.0.1:8/"};
    // Matched to addresses by position, so a new address needs an entry here too, or the loop
    // reads past the end of this array.
    const bool usable[] = {true, false, true, true};
    for (std::size_t index = 0; index < addresses.size(); ++index)
        EXPECT_EQ(usable_unasked(addresses, index), usable[index]) << addresses[index];
    // An index one past the last must give false without the list being read there.
    EXPECT_FALSE(usable_unasked(addresses, addresses.size()));
}

} // namespace
} // namespace tessary
