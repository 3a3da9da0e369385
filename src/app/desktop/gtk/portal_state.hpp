// What the portal window keeps besides its widgets: the parts its navigation controls change and
// the error page it shows, if any. One record per portal window, owned by the window; the
// handlers that point at it are disconnected when the window is destroyed.
#pragma once

#include "app/desktop/gtk/shell.hpp"
#include "common/gobject_ptr.hpp"
#include "windows/error_page_loads.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tessary::gtk {

// The certificate of a load that failed TLS or was stopped for it, waiting for the user's
// decision.
struct UntrustedCertificate {
    GObjectPtr<GTlsCertificate> certificate;
    std::string uri; // the address that presented it
    std::string host;
    int port = 0;
    std::vector<std::string> problems;
    std::string sha256;
    // A page was shown before the failed load, so "Go back" has somewhere to go.
    bool can_go_back = false;
    bool changed = false;
};

struct PortalState {
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    GtkHeaderBar* header = nullptr;
    GtkWidget* back = nullptr;
    GtkWidget* forward = nullptr;
    GtkWidget* reload = nullptr;
    GtkSearchBar* find_bar = nullptr;
    GtkWidget* find_entry = nullptr;

    // The error page asked for, tied to the load that shows it.
    ErrorPageLoads error;
    // Proves that an action comes from the error page the shell wrote; fresh for every page.
    std::string token;
    UntrustedCertificate untrusted;
    // The fingerprint last accepted from a recorded decision, so a certificate that still fails
    // after that is asked about instead of loaded again and again.
    std::string accepted_from_decision;
    gulong network_handler = 0;
};

// The portal window's navigation around `view`: a header bar with back, forward and reload, a
// find bar, keyboard and mouse shortcuts, zoom, printing, and its own pages for failed loads.
// Sets the window's content and an initial size that gives the view `width` by `height`.
void equip_portal_window(GtkWindow* window, WebKitWebView* view, int width, int height);

PortalState* portal_state(GtkWindow* window);

// Error pages (portal_errors.cpp): connects the view's failure signals, the error pages'
// actions and the network monitor.
void watch_portal_failures(PortalState& state);
// Follows the view's loads: counts them as they start; when one commits, tells the error page's
// own load from a site's page, which replaces the error page and whose certificate is checked
// against the user's decision for its host and port.
void portal_load_changed(PortalState& state, WebKitLoadEvent event);
// Disconnects what watch_portal_failures connected outside the window's own widgets.
void stop_watching_portal_failures(PortalState& state);

} // namespace tessary::gtk
