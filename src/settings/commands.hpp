// Page commands of the settings subsystem: the saved portal address and installation discovery.
#pragma once

#include "commands/command_table.hpp"

namespace tessary {

void register_settings_commands(CommandTable& table);

} // namespace tessary
