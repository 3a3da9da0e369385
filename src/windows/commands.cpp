#include "windows/commands.hpp"

#include "commands/app_context.hpp"
#include "commands/window_host.hpp"
#include "common/text.hpp"
#include "settings/certificates.hpp"
#include "windows/portal_window.hpp"

namespace tessary {

void register_window_commands(CommandTable& table) {
    table.push_back({"open_portal",
                     {{"url", decode_text}},
                     CommandThread::async,
                     [](const Json& args, AppContext& app) -> Result<Json> {
                         if (!app.windows)
                             return fail("Could not create the portal window: there is no "
                                         "window system.");
                         return open_portal(args["url"].get<std::string>(), *app.windows);
                     }});
    // Fetches the certificate again over the network (up to 10 seconds), on a worker of its own.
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
    // One desktop notification: `title` (not blank) and `body` (may be empty); answers null.
    table.push_back({"notify",
                     {{"title", decode_text}, {"body", decode_text}},
                     CommandThread::serial,
                     [](const Json& args, AppContext& app) -> Result<Json> {
                         const auto& title = args["title"].get_ref<const std::string&>();
                         if (trim_white_space(title).empty())
                             return fail("A notification needs a title.");
                         if (!app.windows)
                             return fail("Could not show the notification: there is no "
                                         "desktop session.");
                         auto shown = app.windows->notify(title, args["body"].get<std::string>());
                         if (!shown)
                             return fail("Could not show the notification: " + shown.error());
                         return nullptr;
                     }});
}

} // namespace tessary
