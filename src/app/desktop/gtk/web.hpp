// The web context shared by every view and the page's bridge (web.cpp).
#pragma once

#include "app/desktop/gtk/shell.hpp"

namespace tessary::gtk {

// Builds the web context (the tessary:// scheme serving the embedded assets, persistent site
// data, downloads, automation, the certificates the user trusts) and the bridge.
void set_up_web(Shell& shell);

// Lets `context` accept `certificate` from `host` (written as CertificateSite writes it).
// WebKit's allowance holds for the host on every port; the portal window checks the port.
void allow_certificate_for_host(WebKitWebContext* context, GTlsCertificate* certificate,
                                std::string_view host);

// Lets the web context accept the PEM certificate `pem` from `host`.
Result<void> allow_tls_certificate(Shell& shell, std::string_view host, std::string_view pem);

// The bridge: the injected script and the message handler of the main view's content manager.
WebKitUserContentManager* create_bridge(Shell& shell);

} // namespace tessary::gtk
