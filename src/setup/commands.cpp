// Registers this subsystem's page commands with their bodies.
#include "shell/commands.hpp"

namespace tessary {

void register_setup_commands(CommandTable&) {}

} // namespace tessary
