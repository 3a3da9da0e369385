// Page commands of the sink subsystem: the import worker's Sink.
#pragma once

#include "commands/command_table.hpp"

namespace tessary {

void register_sink_commands(CommandTable& table);

} // namespace tessary
