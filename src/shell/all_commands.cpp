/*
 * Lets five groups of commands add their entries to one empty table, in a fixed order, and returns
 * it by value.
 */
#include "shell/all_commands.hpp"

#include "loopback/commands.hpp"
#include "settings/commands.hpp"
#include "setup/commands.hpp"
#include "sink/commands.hpp"

namespace tessary {

CommandTable build_command_table() {
    CommandTable table;
    register_settings_commands(table);
    register_shell_commands(table);
    register_loopback_commands(table);
    register_setup_commands(table);
    register_sink_commands(table);
    return table;
}

} // namespace tessary
