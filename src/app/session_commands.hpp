// The page commands about the application's place in the desktop session, answered by the window
// (or the runner) itself: start_at_login, set_start_at_login, choose_folder and quit.
#pragma once

#include "commands/command_table.hpp"

namespace tessary {

void register_session_commands(CommandTable& table);

} // namespace tessary
