/*
 * Adds four entries to the command table, each a name, its arguments, the thread it runs on and a
 * handler. The handlers hold no state: they call the autostart functions, the background client or
 * the window host in AppContext, and turn the Result into JSON, with null for success without a
 * value.
 */
#include "app/session_commands.hpp"
#include "app/autostart.hpp"
#include "app/background_client.hpp"
#include "common/i18n.hpp"

#include "commands/app_context.hpp"
#include "commands/window_host.hpp"

namespace tessary {

void register_session_commands(CommandTable& table) {
    table.push_back(
        {"start_at_login", {}, CommandThread::serial, [](const Json&, AppContext&) -> Result<Json> {
             auto enabled = starts_at_login();
             if (!enabled)
                 return fail(enabled.error());
             return *enabled;
         }});
    table.push_back({"set_start_at_login",
                     {{"enabled", decode_flag}},
                     CommandThread::serial,
                     [](const Json& args, AppContext&) -> Result<Json> {
                         // The key must match the argument declared above: reading a missing key
                         // of a const JSON object is undefined.
                         if (auto done = set_starts_at_login(args["enabled"].get<bool>()); !done)
                             return fail(done.error());
                         return nullptr;
                     }});
    // Waits for the user: on a thread of its own, so the page's other commands go on meanwhile.
    table.push_back({"choose_folder",
                     {},
                     CommandThread::async,
                     [](const Json&, AppContext& app) -> Result<Json> {
                         auto chosen = app.windows->choose_folder(_("Choose a folder to watch"));
                         if (!chosen)
                             return fail(chosen.error());
                         // An empty optional means that no folder was chosen, which is answered
                         // with null and not as an error.
                         if (!*chosen)
                             return nullptr;
                         return **chosen;
                     }});
    // The service goes first, so that it does not stay on for the window that is closing.
    table.push_back(
        {"quit", {}, CommandThread::serial, [](const Json&, AppContext& app) -> Result<Json> {
             // The result is held back, so the windows close even when the service could not be
             // told to quit. If both steps fail, the error from closing is the one reported.
             auto service_quit = quit_background();
             if (auto closed = app.windows->close_all_windows(); !closed)
                 return fail(closed.error());
             if (!service_quit)
                 return fail(service_quit.error());
             return nullptr;
         }});
}

} // namespace tessary
