// Registers the window commands: the portal window, trusting a portal's certificate (which the
// web views are told about at once) and desktop notifications. They reach windows only through
// the host's WindowHost.
#pragma once

#include "commands/command_table.hpp"

namespace tessary {

void register_window_commands(CommandTable& table);

} // namespace tessary
