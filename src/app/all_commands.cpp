#include "app/all_commands.hpp"
#include "app/background_client.hpp"
#include "app/session_commands.hpp"

#include "common/i18n.hpp"
#include "loopback/commands.hpp"
#include "settings/commands.hpp"
#include "setup/commands.hpp"
#include "sink/commands.hpp"
#include "windows/commands.hpp"

namespace tessary {

CommandTable build_command_table() {
    CommandTable table;
    register_settings_commands(table);
    // This build runs on Linux, where guided setup is available.
    table.push_back(
        {"host_os", {}, CommandThread::serial, [](const Json&, AppContext&) -> Result<Json> {
             return "linux";
         }});
    // The page's texts in the user's language: the catalog gettext uses for LC_MESSAGES.
    table.push_back(
        {"translations", {}, CommandThread::serial, [](const Json&, AppContext&) -> Result<Json> {
             return translation_catalog();
         }});
    register_window_commands(table);
    register_loopback_commands(table);
    register_setup_commands(table);
    register_sink_commands(table);
    register_background_commands(table);
    register_session_commands(table);
    return table;
}

} // namespace tessary
