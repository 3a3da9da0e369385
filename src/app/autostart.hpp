// Starting with the desktop session: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/org.tessary.Desktop.desktop, that runs `tessary-desktop --background`
// (the background service, with no window) when the user logs in. Off until the user turns it on.
#pragma once

#include "common/fs.hpp"
#include "common/result.hpp"

#include <optional>
#include <string>

namespace tessary {

// Where the entry lives; nullopt when the user has no configuration folder.
std::optional<fs::path> autostart_entry_path();

// The entry as written: a desktop entry of type Application.
std::string autostart_entry_text();

// True when the entry is there and the session would run it: it is a desktop entry that is
// neither hidden nor switched off (X-GNOME-Autostart-enabled=false), as a session's settings may
// leave it.
Result<bool> starts_at_login();

// Writes the entry (atomically, readable by the user only) or removes it. Removing an entry that
// is not there succeeds.
Result<void> set_starts_at_login(bool enabled);

} // namespace tessary
