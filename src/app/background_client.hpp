// The window's and the runner's side of the background service, tessary-background: the one
// process that watches cards and folders and runs their imports. The page commands about cards and
// watched folders are forwarded to its `Call` method on the session bus, and the service is
// started, detached from the caller, when nobody owns its name yet. GIO only.
//
// Thread rule: every function here may be called from any thread; the calls that wait (starting
// the service, a forwarded command) must not run on the UI thread.
#pragma once

#include "commands/command_table.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

#include <gio/gio.h>

#include <optional>

namespace tessary {

inline constexpr const char* background_bus_name = "org.tessary.Desktop.Background";
inline constexpr const char* background_object_path = "/org/tessary/Desktop/Background";
inline constexpr const char* background_interface = "org.tessary.Desktop.Background1";

// The tessary-background executable: the one next to this program (a build tree), else the one
// installed in the libexec folder beside this program's bin folder (<prefix>/libexec/
// tessary-desktop, wherever the prefix is), else in the configured libexec folder; nullopt when
// none is there.
std::optional<fs::path> background_executable();

// Asks the service to end when it runs; never starts it. Fails only when a running service could
// not be asked.
Result<void> quit_background();

// For the window process: attaches this process (its connection `bus`) to the service whenever
// the service's name gets an owner, now and after the service was started again, so the service
// keeps running while the window is open; then starts the service, on a thread of its own, when
// nobody owns its name. Call once, on the UI thread, with the application's connection; the name
// watch lives as long as the process.
void attach_window_to_background(GDBusConnection* bus);

// The forwarded page commands: removable_cards, import_card, stop_card_import, set_card_choice,
// remove_card, watched_folders and save_watched_folders. Each sends `{"command", "args"}` to the
// service's Call (starting the service first when its name has no owner) and answers its `ok`
// value or its `error` sentence unchanged.
void register_background_commands(CommandTable& table);

} // namespace tessary
