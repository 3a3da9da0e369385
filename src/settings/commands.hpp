// Page commands of the settings subsystem: the saved portal address, installation discovery and
// the description of a portal's certificate (trusting one is a window command).
#pragma once

#include "commands/command_table.hpp"

namespace tessary {

void register_settings_commands(CommandTable& table);

} // namespace tessary
