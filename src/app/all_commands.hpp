// The application's whole command table: every subsystem's page commands, `host_os`, the card and
// watched-folder commands forwarded to the background service and the session commands. Both
// hosts (the desktop application and the headless runner) build it once at start-up.
#pragma once

#include "commands/command_table.hpp"

namespace tessary {

CommandTable build_command_table();

} // namespace tessary
