#include "windows/commands.hpp"
#include "common/i18n.hpp"

#include "commands/app_context.hpp"
#include "commands/window_host.hpp"
#include "common/text.hpp"
#include "settings/certificates.hpp"
#include "windows/portal_window.hpp"

#include <algorithm>

namespace tessary {

namespace {

// A notification's title and body are short plain text: no NUL (which would cut them short on
// the way to the notification service) and at most this many characters.
constexpr std::size_t notification_text_limit = 1000;

bool fits_a_notification(std::string_view text) {
    if (text.find('\0') != std::string_view::npos)
        return false;
    // JSON strings are valid UTF-8: every byte but a continuation byte starts a character.
    const auto characters = std::ranges::count_if(
        text, [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; });
    return static_cast<std::size_t>(characters) <= notification_text_limit;
}

} // namespace

void register_window_commands(CommandTable& table) {
    table.push_back({"open_portal",
                     {{"url", decode_text}},
                     CommandThread::async,
                     [](const Json& args, AppContext& app) -> Result<Json> {
                         if (!app.windows)
                             return fail(_("Could not create the portal window: there is no "
                                           "window system."));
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
    // One desktop notification: `title` (not blank) and `body` (may be empty), each at most 1,000
    // characters without NUL; answers null.
    table.push_back({"notify",
                     {{"title", decode_text}, {"body", decode_text}},
                     CommandThread::serial,
                     [](const Json& args, AppContext& app) -> Result<Json> {
                         const auto& title = args["title"].get_ref<const std::string&>();
                         const auto& body = args["body"].get_ref<const std::string&>();
                         if (trim_white_space(title).empty())
                             return fail(_("A notification needs a title."));
                         if (!fits_a_notification(title) || !fits_a_notification(body))
                             return fail(_("A notification's title and text must each be at most "
                                           "1,000 characters, with no NUL characters."));
                         if (!app.windows)
                             return fail(_("Could not show the notification: there is no "
                                           "desktop session."));
                         auto shown = app.windows->notify(title, body);
                         if (!shown)
                             return fail(_("Could not show the notification: ") + shown.error());
                         return nullptr;
                     }});
}

} // namespace tessary
