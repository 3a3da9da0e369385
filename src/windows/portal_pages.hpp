// What the portal window shows of its own: the pages that stand in for a site that cannot be
// shown (the portal does not answer, or its certificate is not trusted), and the window's zoom
// steps. Portable: the desktop shell loads these pages into the portal's web view.
//
// The pages carry no script and forbid every load (Content-Security-Policy), so nothing in them
// can act on its own. Their buttons submit to addresses the shell catches before they load;
// every text put into a page is HTML-escaped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// The private scheme of the error pages' buttons: "<scheme>:<action>?token=<token>".
inline constexpr std::string_view portal_action_scheme = "tessary-portal";

// "&", "<", ">", '"' and "'" as character references; everything else unchanged.
std::string html_escape(std::string_view text);

// The page shown when the portal cannot be reached at all. `detail` is the network's own
// description of the failure; the page's one button submits the "retry" action.
std::string portal_outage_page(std::string_view host, std::string_view detail,
                               std::string_view token);

struct CertificatePage {
    std::string host;
    std::vector<std::string> problems;
    std::string sha256;
    bool can_go_back = false;
    // The user had trusted another certificate for this host and port.
    bool changed = false;
    // Shown above the buttons when the last attempt to trust failed; empty otherwise.
    std::string error;
    // The address whose load met the certificate: a portal may have several addresses, and the
    // page says which one it is about. Not shown when empty.
    std::string address;
    // Shown below the heading when there is something to say about earlier decisions.
    std::string notice;
};

// The page shown when a site presents a certificate this computer does not trust: the host, the
// problems, the fingerprint, and the "trust" and (when there is a page to return to) "back"
// actions. "Go back" has the focus when it is there; trusting never has it by default, so Enter
// trusts nothing until the user moves to the button.
std::string portal_certificate_page(const CertificatePage& page, std::string_view token);

// The action and token of an address of the error pages' buttons, or empty texts when the
// address is not one.
struct PortalAction {
    std::string action;
    std::string token;
};
PortalAction parse_portal_action(std::string_view address);

// Zoom levels of the portal window, as a browser steps them: the next level above or below
// `current` (+1 or -1), staying at the ends of the range.
double next_zoom_level(double current, int direction);

} // namespace tessary
