// The other addresses of the saved portal: the same portal reached another way (at home by its
// local address, away by its VPN address or a public name). They live in their own file beside
// desktop.env, desktop-addresses.env, one PORTAL_URL= line per address in order of preference,
// so desktop.env keeps its one SITE_URL= line for everything that reads it. The file is private
// to the user: an address may carry a user name and password.
#pragma once

#include "common/fs.hpp"
#include "common/result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

inline constexpr std::size_t max_other_portal_addresses = 4;

// {config}/tessary/desktop-addresses.env, or nullopt when this user has no configuration folder.
std::optional<fs::path> portal_addresses_path();

// Every address of the portal in order of preference: the one target_url answers (the saved
// address or TESSARY_SITE_URL) first, then the other addresses. Invalid lines, duplicates and
// lines beyond the fourth other address are skipped.
std::vector<std::string> portal_addresses();

// Replaces the other addresses with `urls`, in their order, each normalized by the rule for the
// saved address, without duplicates and without the address target_url answers. The first text
// that is no address refuses the whole list and nothing is written. Answers the list as stored.
Result<std::vector<std::string>> save_portal_addresses(const std::vector<std::string>& urls);

// Removes the other addresses; a missing file is no failure. `failure` starts the error text.
Result<void> forget_portal_addresses(std::string_view failure);

} // namespace tessary
