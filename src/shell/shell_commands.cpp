// Page commands owned by the shell: the host's operating system name, the portal window, and
// trusting the portal's certificate (which the web views are told about at once).
#include "commands/app_context.hpp"
#include "settings/certificates.hpp"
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
    // Fetches the certificate again over the network (up to 10 seconds): off the UI thread.
    table.push_back({"trust_portal_certificate",
                     {{"url", decode_text}, {"sha256", decode_text}},
                     CommandThread::async,
                     [](const Json& args, AppContext& app) -> Result<Json> {
                         auto decision = trust_portal_certificate(
                             args["url"].get<std::string>(), args["sha256"].get<std::string>());
                         if (!decision)
                             return fail(decision.error());
                         // The decision is recorded already, so a view that cannot take it now
                         // still gets it at the next start.
                         if (*decision && app.windows)
                             (void)app.windows->allow_certificate((*decision)->host,
                                                                  (*decision)->pem);
                         return nullptr;
                     }});
}

} // namespace tessary
