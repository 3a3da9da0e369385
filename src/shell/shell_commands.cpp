// Page commands owned by the shell: the host's operating system name and the portal window.
#include "shell/commands.hpp"

namespace tessary {

void register_shell_commands(CommandTable& table) {
    // This build runs on Linux, where guided setup is available.
    table.push_back(
        {"host_os", {}, CommandThread::ui, [](const Json&, AppContext&) -> Result<Json> {
             return "linux";
         }});
}

} // namespace tessary
