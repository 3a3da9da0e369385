// Page commands of the loopback subsystem: the bundled demo and an installation's local portal.
#pragma once

#include "commands/command_table.hpp"

namespace tessary {

void register_loopback_commands(CommandTable& table);

} // namespace tessary
