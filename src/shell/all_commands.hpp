// The application's whole command table: every subsystem's page commands and the shell's own.
// Both hosts (the desktop shell and the headless runner) build it once at start-up.
#pragma once

#include "commands/command_table.hpp"

namespace tessary {

CommandTable build_command_table();

// The shell's own commands: the host's operating system name, the portal window and
// notifications.
void register_shell_commands(CommandTable& table);

} // namespace tessary
