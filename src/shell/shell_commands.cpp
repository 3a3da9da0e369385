// Page commands owned by the shell: the host's operating system name and the portal window.
#include "commands/app_context.hpp"
#include "shell/all_commands.hpp"
#include "shell/portal_window.hpp"

namespace tessary {

void register_shell_commands(CommandTable& table) {
    // This build runs on Linux, where guided setup is available.
    table.push_back(
        {"host_os", {}, CommandThread::serial, [](const Json&, AppContext&) -> Result<Json> {
             return "linux";
         }});
    table.push_back({"open_portal",
                     {{"url", decode_text}},
                     CommandThread::async,
                     [](const Json& args, AppContext& app) -> Result<Json> {
                         if (!app.windows)
                             return fail("Could not create the portal window: there is no "
                                         "window system.");
                         return open_portal(args["url"].get<std::string>(), *app.windows);
                     }});
}

} // namespace tessary
