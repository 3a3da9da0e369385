// The other addresses of the saved portal: the same portal reached another way (at home by its
// local address, away by its VPN address or a public name). They live in their own file beside
// desktop.env, desktop-addresses.env, one PORTAL_URL= line per address in order of preference,
// so desktop.env keeps its one SITE_URL= line for everything that reads it. The file is private
// to the user. An address never carries a user name or password (the portal asks for them
// itself): one is refused when saved, and left out with a warning when an older file holds one.
#pragma once

#include "common/fs.hpp"
#include "common/i18n.hpp"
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

inline constexpr std::string_view address_credentials_text =
    N_("Leave the user name and password out of the address; the portal asks for them itself.");

struct PortalAddressList {
    std::vector<std::string> addresses;
    // One sentence each, for the user: the file could not be read (then only the saved address
    // is listed), or an address in it was left out.
    std::vector<std::string> warnings;
};

// Every address of the portal in order of preference: the one target_url answers (the saved
// address or TESSARY_SITE_URL) first, then the other addresses. Invalid lines, duplicates and
// lines beyond the fourth other address are skipped silently; a file that cannot be read as a
// settings file (read_settings_file) and an address with a user name or password are skipped with
// a warning.
PortalAddressList read_portal_addresses();

// The addresses of read_portal_addresses, without its warnings.
std::vector<std::string> portal_addresses();

// Replaces the other addresses with `urls`, in their order, each normalized by the rule for the
// saved address, without duplicates and without the address target_url answers. The first text
// that is no address, or that holds a user name or password, refuses the whole list and nothing
// is written. A link in the file's place is replaced by the file, since the file is read without
// following links. Answers the list as stored.
Result<std::vector<std::string>> save_portal_addresses(const std::vector<std::string>& urls);

// Removes the other addresses; a missing file is no failure. `failure` starts the error text.
Result<void> forget_portal_addresses(std::string_view failure);

} // namespace tessary
