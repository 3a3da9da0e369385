// Page commands of the setup subsystem: guided setup, the home server check and recommended apps.
#pragma once

#include "commands/command_table.hpp"

namespace tessary {

void register_setup_commands(CommandTable& table);

} // namespace tessary
