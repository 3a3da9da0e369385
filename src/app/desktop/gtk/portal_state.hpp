// What the portal window keeps besides its widgets: the parts its navigation controls change and
// the error page it shows, if any. One record per portal window, owned by the window; the
// handlers that point at it are disconnected when the window is destroyed.
#pragma once

#include "app/desktop/gtk/shell.hpp"
#include "common/gobject_ptr.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tessary::gtk {

// The certificate of a load that failed TLS, waiting for the user's decision.
struct UntrustedCertificate {
    GObjectPtr<GTlsCertificate> certificate;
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

    enum class Showing { site, outage, certificate };
    Showing showing = Showing::site;
    // An error page was loaded and has not committed yet: its commit is not a site's.
    bool error_page_pending = false;
    // The address whose load failed, loaded again by "Try again" and after trusting.
    std::string failed_uri;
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
// Forgets a shown error page once a site's page has committed in its place.
void portal_page_committed(PortalState& state);
// Disconnects what watch_portal_failures connected outside the window's own widgets.
void stop_watching_portal_failures(PortalState& state);

} // namespace tessary::gtk
