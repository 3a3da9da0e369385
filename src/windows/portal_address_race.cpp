/*
 * Picks one portal address from probe results that arrive in any order, and moves pages between
 * addresses. Outcomes and head starts are kept by index, which is the order of preference, and the
 * choice is worked out anew from them on each query. The free functions find the address a page
 * lies under, rewrite its URL for another address, and tell which addresses may be used without
 * asking.
 */
#include "windows/portal_address_race.hpp"

#include "settings/url.hpp"

#include <algorithm>
#include <charconv>

namespace tessary {

PortalAddressRace::PortalAddressRace(std::size_t count)
    : outcomes_(count, Outcome::pending), head_start_over_(count, false) {
    // Nothing is ahead of the first address, so its answer counts at once.
    if (count > 0)
        head_start_over_[0] = true;
}

void PortalAddressRace::answered(std::size_t index) {
    // The first outcome stands: a failure reported after an answer changes nothing, and an index
    // out of range is ignored.
    if (index < outcomes_.size() && outcomes_[index] == Outcome::pending)
        outcomes_[index] = Outcome::answered;
}

void PortalAddressRace::failed(std::size_t index) {
    if (index < outcomes_.size() && outcomes_[index] == Outcome::pending)
        outcomes_[index] = Outcome::failed;
}

void PortalAddressRace::head_start_over(std::size_t index) {
    if (index < head_start_over_.size())
        head_start_over_[index] = true;
}

std::optional<std::size_t> PortalAddressRace::winner() const {
    // Stays true while every address before this one has failed. With failed, answered, pending,
    // index 1 wins without its head start; with pending, answered, it must wait for it.
    bool earlier_failed = true;
    for (std::size_t index = 0; index < outcomes_.size(); ++index) {
        if (outcomes_[index] == Outcome::answered && (head_start_over_[index] || earlier_failed))
            return index;
        earlier_failed = earlier_failed && outcomes_[index] == Outcome::failed;
    }
    return std::nullopt;
}

bool PortalAddressRace::decided() const {
    if (winner())
        return true;
    for (Outcome outcome : outcomes_) {
        if (outcome != Outcome::failed)
            return false;
    }
    return true;
}

namespace {

// `uri` starts with `address` and goes on at a boundary of the path, so "http://h/a" holds
// "http://h/a/b" and "http://h/a?q" but not "http://h/ab".
bool lies_under(std::string_view uri, std::string_view address) {
    if (!uri.starts_with(address))
        return false;
    if (address.ends_with('/') || uri.size() == address.size())
        return true;
    const char next = uri[address.size()];
    return next == '/' || next == '?' || next == '#';
}

} // namespace

std::optional<std::size_t> address_of_uri(std::string_view uri,
                                          const std::vector<std::string>& addresses) {
    std::optional<std::size_t> found;
    for (std::size_t index = 0; index < addresses.size(); ++index) {
        if (lies_under(uri, addresses[index]) &&
            (!found || addresses[index].size() > addresses[*found].size()))
            found = index;
    }
    return found;
}

std::string move_to_address(std::string_view uri, std::string_view from, std::string_view to) {
    // substr throws when `from` is longer than `uri`, so the caller must have matched them first.
    const std::string_view rest = uri.substr(from.size());
    if (rest.empty())
        return std::string(to);
    // Joined at exactly one slash, whichever of the two addresses ends in one.
    if (to.ends_with('/'))
        to.remove_suffix(1);
    std::string moved(to);
    // A `from` ending in a slash took that slash out of `rest`: moving h/a/x from h/a/ to b/
    // leaves "x" and gives b/x.
    if (from.ends_with('/'))
        moved += '/';
    moved += rest;
    return moved;
}

namespace {

bool is_loopback_ipv4(std::string_view host) {
    // The URL parser writes an IPv4 host as four decimal numbers: 127.x.y.z is loopback.
    if (!host.starts_with("127."))
        return false;
    // A name such as 127.0.0.example has the prefix and the three dots, so the digits are checked
    // as well.
    return std::ranges::count(host, '.') == 3 &&
           std::ranges::all_of(host, [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// "[::1]", or an IPv4-mapped loopback address, which the URL parser writes as
// "[::ffff:7fXX:YYYY]".
bool is_loopback_ipv6(std::string_view host) {
    if (host == "[::1]")
        return true;
    constexpr std::string_view mapped = "[::ffff:";
    if (!host.starts_with(mapped) || !host.ends_with(']'))
        return false;
    const std::string_view rest = host.substr(mapped.size(), host.size() - mapped.size() - 1);
    const std::size_t colon = rest.find(':');
    // The parser drops leading zeros, so only a four-digit group can have 7f as its high byte;
    // "7f:1" means 0x007f.
    if (colon != 4 || rest.find(':', colon + 1) != std::string_view::npos)
        return false;
    unsigned high = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + colon, high, 16);
    // Stopping short of the colon means a character that is no hex digit. 7f00 shifted right by 8
    // leaves 7f, so the whole 127 block matches.
    return error == std::errc{} && end == rest.data() + colon && (high >> 8) == 0x7f;
}

} // namespace

bool trustworthy_by_itself(std::string_view address) {
    const std::optional<url::Url> parsed = url::parse(address);
    if (!parsed || !parsed->host)
        return false;
    if (parsed->scheme == "https")
        return true;
    if (parsed->scheme != "http")
        return false;
    const std::string& host = *parsed->host;
    return host == "localhost" || is_loopback_ipv4(host) || is_loopback_ipv6(host);
}

bool usable_unasked(const std::vector<std::string>& addresses, std::size_t index) {
    return index == 0 || (index < addresses.size() && trustworthy_by_itself(addresses[index]));
}

} // namespace tessary
