// The saved portal address: the rule that decides what counts as a portal address, and the
// per-user desktop.env file that remembers one. Every address returned or written is in the
// canonical form that normalize_portal_url gives.
#pragma once

#include "common/fs.hpp"
#include "common/i18n.hpp"
#include "common/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tessary {

inline constexpr std::string_view incomplete_address_text =
    N_("Enter a complete http:// or https:// address.");

// Trims White_Space, parses as an absolute URL, requires http or https and a host, and returns
// the URL's serialisation.
Result<std::string> normalize_portal_url(std::string_view text);

// The form in which an address is saved: a path or fragment may end in single quotes, which the
// file reader strips from values, so those are written percent-encoded to read back unchanged.
std::string stored_portal_address(std::string address);

// The first valid address among the SITE_URL lines of an environment-style text, or nullopt.
// Text that is not UTF-8 gives nullopt.
std::optional<std::string> site_url_from_env_text(std::string_view text);

// site_url_from_env_text over a file's content; a file that cannot be read gives nullopt.
std::optional<std::string> read_site_url(const fs::path& file);

// {config}/tessary/desktop.env, or nullopt when this user has no configuration folder.
std::optional<fs::path> desktop_env_path();

// The address the application uses: TESSARY_SITE_URL when it holds a valid address, else the
// saved one; nullopt when neither does.
std::optional<std::string> target_url();
// Normalizes `url` and saves it as the one SITE_URL line of desktop.env; answers it as saved.
Result<std::string> save_target_url(std::string_view url);
// Removes desktop.env and the other addresses of its portal; a missing file is no failure.
Result<void> forget_instance();

} // namespace tessary
