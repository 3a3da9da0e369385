// Choosing among the addresses of one portal (at home its local address, away its VPN address or
// a public name). All are asked at once, in order of preference; an answer counts once every more
// preferred address has failed or had its head start (250 ms for each place ahead), so a
// preferred address that answers a little later still wins, and once one has answered nothing
// waits for a slower, less preferred one. Whoever has not answered within 4 seconds has failed.
// The page's start-up probe follows the same rule; this is the portal window's side of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

inline constexpr std::chrono::milliseconds address_head_start{250};
inline constexpr std::chrono::milliseconds address_probe_limit{4000};

// One round of asking. Feed it what happens; it says when the choice is made.
class PortalAddressRace {
  public:
    explicit PortalAddressRace(std::size_t count);

    void answered(std::size_t index);
    void failed(std::size_t index);
    // The head start of every address ahead of `index` is over (index × 250 ms have passed).
    void head_start_over(std::size_t index);

    // Decided once an address counts as answered, or every address has failed.
    bool decided() const;
    // The chosen address, nullopt while undecided or when none answered.
    std::optional<std::size_t> winner() const;

  private:
    enum class Outcome { pending, answered, failed };
    std::vector<Outcome> outcomes_;
    std::vector<bool> head_start_over_;
};

// The index of the address that `uri` lies under (the longest one that starts it), or nullopt.
std::optional<std::size_t> address_of_uri(std::string_view uri,
                                          const std::vector<std::string>& addresses);

// `uri`, which lies under `from`, moved under `to` with the rest (path, query, fragment) kept.
std::string move_to_address(std::string_view uri, std::string_view from, std::string_view to);

// An address the application may go to without asking, the way browsers call an origin
// potentially trustworthy: https (its certificate is checked against the system's and the user's
// trust when connecting) or plain http to this computer (localhost, 127.0.0.0/8, ::1, or an IPv4
// loopback address written as IPv6). Plain http to any other computer may be anyone on the
// network the computer is on now, so it is only offered to the user.
bool trustworthy_by_itself(std::string_view address);

// Whether the portal window may go to `addresses[index]` by itself: the saved address (the first)
// always, as the user chose it, any other only when trustworthy by itself.
bool usable_unasked(const std::vector<std::string>& addresses, std::size_t index);

} // namespace tessary
