#include "windows/portal_address_race.hpp"

namespace tessary {

PortalAddressRace::PortalAddressRace(std::size_t count)
    : outcomes_(count, Outcome::pending), head_start_over_(count, false) {
    if (count > 0)
        head_start_over_[0] = true;
}

void PortalAddressRace::answered(std::size_t index) {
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
    const std::string_view rest = uri.substr(from.size());
    if (rest.empty())
        return std::string(to);
    // Joined at exactly one slash, whichever of the two addresses ends in one.
    if (to.ends_with('/'))
        to.remove_suffix(1);
    std::string moved(to);
    if (from.ends_with('/'))
        moved += '/';
    moved += rest;
    return moved;
}

} // namespace tessary
