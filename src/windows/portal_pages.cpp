/*
 * Builds complete HTML documents for the error pages, reads back the addresses their buttons
 * submit, and steps the zoom. Each page function assembles a body from escaped texts, adds a form
 * holding the caller's token, and passes the body to a shared shell that adds the style and a
 * content policy. A pressed button yields an address with an action and that token, which
 * parse_portal_action takes apart again, so the form's layout and the parser must change together.
 */
#include "windows/portal_pages.hpp"
#include "common/i18n.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace tessary {

namespace {

// Light and dark like the desktop; the buttons look like the application's own.
constexpr std::string_view page_style = R"CSS(
:root { color-scheme: light dark; --text: #1d1d20; --muted: #5e5c64; --back: #fafafa;
  --card: #ffffff; --line: #deddda; --accent: #1c6bd6; --on-accent: #ffffff; --danger: #c01c28; }
@media (prefers-color-scheme: dark) {
  :root { --text: #f6f5f4; --muted: #c0bfbc; --back: #242424; --card: #303030; --line: #4a4a4a;
    --accent: #78aeed; --on-accent: #1d1d20; --danger: #ff7b63; } }
* { box-sizing: border-box; }
body { margin: 0; min-height: 100vh; display: grid; place-items: center; padding: 32px;
  background: var(--back); color: var(--text);
  font: 15px/1.5 system-ui, -apple-system, "Cantarell", "Segoe UI", sans-serif; }
main { max-width: 640px; width: 100%; background: var(--card); border: 1px solid var(--line);
  border-radius: 12px; padding: 32px; }
h1 { font-size: 22px; margin: 0 0 12px; }
p, ul { margin: 0 0 12px; }
.muted { color: var(--muted); }
.error { color: var(--danger); font-weight: 600; }
.fingerprint { font-family: ui-monospace, "DejaVu Sans Mono", monospace; overflow-wrap: anywhere;
  word-break: break-all; background: var(--back); border: 1px solid var(--line);
  border-radius: 6px; padding: 8px 12px; }
form { display: flex; gap: 12px; flex-wrap: wrap; margin-top: 24px; }
button { font: inherit; padding: 8px 18px; border-radius: 8px; border: 1px solid var(--line);
  background: var(--card); color: var(--text); cursor: pointer; }
button.primary { background: var(--accent); border-color: var(--accent); color: var(--on-accent);
  font-weight: 600; }
button:focus-visible { outline: 3px solid var(--accent); outline-offset: 2px; }
)CSS";

// Only `title` is escaped here; `body` goes in as markup, so callers must escape every text they
// put into it.
std::string page(std::string_view title, std::string_view body) {
    std::string html;
    // The policy forbids every load but allows inline styles, without which the style element
    // below would be ignored.
    html += "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
            "style-src 'unsafe-inline'\">"
            "<meta name=\"viewport\" content=\"width=device-width\"><title>";
    html += html_escape(title);
    html += "</title><style>";
    html += page_style;
    html += "</style></head><body><main>";
    html += body;
    html += "</main></body></html>\n";
    return html;
}

// One button that submits `action` with the form's token. A form rather than a link, so it is a
// real button for the keyboard and assistive technologies.
std::string action_button(std::string_view action, std::string_view label, bool primary,
                          bool focused) {
    // The button's formaction replaces the form's own action, which lets several buttons share one
    // form and one token.
    std::string html = "<button type=\"submit\" formaction=\"";
    html += html_escape(std::string(portal_action_scheme) + ":" + std::string(action));
    html += "\"";
    if (primary)
        html += " class=\"primary\"";
    if (focused)
        html += " autofocus";
    html += ">";
    html += html_escape(label);
    html += "</button>";
    return html;
}

// The hidden input is the form's only named field, so the submitted query is just "token=" and its
// value, the shape parse_portal_action accepts. `buttons` is inserted as markup.
std::string actions_form(std::string_view token, const std::string& buttons) {
    return "<form method=\"get\" action=\"" + html_escape(std::string(portal_action_scheme)) +
           ":none\"><input type=\"hidden\" name=\"token\" value=\"" + html_escape(token) + "\">" +
           buttons + "</form>";
}

} // namespace

// A translated text for an element's content: only &, < and > are escaped, which is all text
// there needs, so the English texts keep their bytes (an apostrophe stays one).
std::string escape_text(std::string_view text) {
    // Quotes pass unchanged, so the result must not go into an attribute value; html_escape serves
    // there.
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '&')
            escaped += "&amp;";
        else if (c == '<')
            escaped += "&lt;";
        else if (c == '>')
            escaped += "&gt;";
        else
            escaped += c;
    }
    return escaped;
}

std::string html_escape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    // Each input character is replaced once, so an entity already in the text has its ampersand
    // escaped and shows up literally.
    for (char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

std::string portal_outage_page(std::string_view host, std::string_view detail,
                               std::string_view token) {
    const std::string title = _("Your portal is not answering");
    std::string body = "<h1>" + escape_text(title) + "</h1><p>";
    // The template is escaped before the host is filled in, and the host is escaped by itself;
    // escaping the finished sentence would escape the host twice.
    body += tr_format(escape_text(_("{host} did not answer. The server may be off or restarting, "
                                    "or this computer may be offline.")),
                      {{"host", html_escape(host)}});
    body += "</p>";
    if (!detail.empty())
        body += "<p class=\"muted\">" + html_escape(detail) + "</p>";
    body += "<p class=\"muted\">" +
            escape_text(_("This page tries again by itself when the network comes back.")) + "</p>";
    body += actions_form(token, action_button("retry", _("Try again"), true, true));
    // The title goes in raw because page() escapes it.
    return page(title, body);
}

std::string portal_certificate_page(const CertificatePage& certificate, std::string_view token) {
    const std::string heading = certificate.changed ? _("This site's certificate has changed")
                                                    : _("Check this site's certificate");
    std::string body = "<h1>" + escape_text(heading) + "</h1><p>";
    body += tr_format(
        escape_text(_("{host} presented a certificate this computer does not trust yet.")),
        {{"host", html_escape(certificate.host)}});
    body += "</p>";
    if (!certificate.address.empty())
        body += "<p class=\"muted\">" +
                tr_format(escape_text(_("Address: {address}")),
                          {{"address", html_escape(certificate.address)}}) +
                "</p>";
    // Screen readers announce a status when they are idle, while the alert role used for the error
    // further down interrupts.
    if (!certificate.notice.empty())
        body += "<p role=\"status\">" + html_escape(certificate.notice) + "</p>";
    if (!certificate.problems.empty()) {
        body += "<ul>";
        for (const auto& problem : certificate.problems)
            body += "<li>" + html_escape(problem) + "</li>";
        body += "</ul>";
    }
    body += "<p>" + escape_text(_("SHA-256 fingerprint")) + "</p><p class=\"fingerprint\">";
    body += html_escape(certificate.sha256);
    body +=
        "</p><p class=\"muted\">" +
        escape_text(_("Trust it only if this fingerprint matches the one your server shows. On the "
                      "server: openssl x509 -noout -fingerprint -sha256 -in <certificate file>")) +
        "</p>";
    if (!certificate.error.empty())
        body += "<p class=\"error\" role=\"alert\">" + html_escape(certificate.error) + "</p>";
    // Going back is the safe choice, so it has the focus; trusting always takes a deliberate step.
    std::string buttons = action_button("trust", _("Trust this certificate"), true, false);
    // Without a page to return to, the trust button stands alone and no button has autofocus.
    if (certificate.can_go_back)
        buttons += action_button("back", _("Go back"), false, true);
    body += actions_form(token, buttons);
    return page(heading, body);
}

// "tessary-portal:retry?token=ab12" gives action "retry" and token "ab12". The action is not
// compared with known names and the token is checked for its form, not its value, so matching both
// is left to the caller.
PortalAction parse_portal_action(std::string_view address) {
    const std::string prefix = std::string(portal_action_scheme) + ":";
    // The length test comes first because std::equal reads as many characters from the address as
    // the prefix has.
    if (address.size() < prefix.size() ||
        !std::equal(prefix.begin(), prefix.end(), address.begin(), [](char a, char b) {
            // The prefix is lower case already and URL schemes ignore case, so only the address
            // side is lowered.
            return a == std::tolower(static_cast<unsigned char>(b));
        }))
        return {};
    address.remove_prefix(prefix.size());
    const auto query = address.find('?');
    if (query == std::string_view::npos)
        return {};
    constexpr std::string_view token_field = "token=";
    std::string_view fields = address.substr(query + 1);
    if (!fields.starts_with(token_field))
        return {};
    fields.remove_prefix(token_field.size());
    // Lower-case hex only. A second field or a fragment would bring in "&" or "#", and then the
    // whole address counts as no button's.
    const bool plain = std::all_of(fields.begin(), fields.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    const std::string_view action = address.substr(0, query);
    if (action.empty() || fields.empty() || !plain)
        return {};
    return {std::string(action), std::string(fields)};
}

// A direction that is not positive steps down. `current` may lie between levels: 1.05 goes up to
// 1.1 or down to 1.0.
double next_zoom_level(double current, int direction) {
    static constexpr std::array<double, 14> levels = {0.3, 0.5,  0.67, 0.8, 0.9, 1.0, 1.1,
                                                      1.2, 1.33, 1.5,  1.7, 2.0, 2.4, 3.0};
    // Absorbs small rounding differences in `current`: from 0.6699 a step up gives 0.8, not 0.67.
    // It has to stay below the smallest gap between levels, 0.1.
    constexpr double near = 0.005;
    if (direction > 0) {
        for (double level : levels)
            if (level > current + near)
                return level;
        // No level is higher: 3.0 stays, and 3.5 comes back to 3.0.
        return levels.back();
    }
    // Walked from the top, so the first level found below `current` is the nearest one.
    for (auto level = levels.rbegin(); level != levels.rend(); ++level)
        if (*level < current - near)
            return *level;
    return levels.front();
}

} // namespace tessary
