// Page commands of the sink subsystem: the import worker's Sink.
#pragma once

#include "commands/app_context.hpp"
#include "commands/command_table.hpp"

namespace tessary {

void register_sink_commands(CommandTable& table);

// Stops the running staging and those waiting behind it (what "Stop adding" and closing the
// application do): files already added stay, the file being copied is not placed.
void stop_stagings(AppContext& app);

} // namespace tessary
