// The portal window's own pages for loads that fail. A site that cannot be reached at all shows
// "Your portal is not answering" with "Try again", and loads again by itself when the network
// comes back. A site whose certificate this computer does not trust shows the host, the problems
// and the fingerprint, with "Trust this certificate" and "Go back". WebKit accepts a certificate
// the user trusted for its host on any port and for as long as the run lasts, so every page that
// commits with a certificate the system does not trust is checked against the user's decision for
// its host and port, and stopped and asked about unless that decision is this very certificate.
//
// The portal view has no bridge. The pages' buttons submit to the private action scheme, which
// the view's navigation policy catches and never loads. An action counts only when it carries
// the token written into the page that is showing (fresh random bytes for each page, never
// visible to a site) and comes from the user's own click or key; a certificate is trusted only
// through that, and only the one the failed load presented.
#include "app/desktop/gtk/portal_state.hpp"
#include "app/desktop/gtk/web.hpp"

#include "settings/certificates.hpp"
#include "windows/portal_pages.hpp"

#include <sys/random.h>

#include <cerrno>
#include <string>

namespace tessary::gtk {

namespace {

// 128 random bits as hex, or an empty text (which no action matches) when the system has none.
std::string random_token() {
    unsigned char bytes[16];
    ssize_t got;
    do {
        got = getrandom(bytes, sizeof bytes, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof bytes))
        return {};
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char byte : bytes) {
        token += digits[byte >> 4];
        token += digits[byte & 0xf];
    }
    return token;
}

// The host and port of a loaded address as decisions name them; the address itself when it has
// no host.
CertificateSite site_of(const std::string& uri) {
    return certificate_site(uri).value_or(CertificateSite{uri, 0});
}

std::string_view bytes_of(GByteArray* bytes) {
    return {reinterpret_cast<const char*>(bytes->data), bytes->len};
}

void show_page(PortalState& state, ErrorPageLoads::Page page, const std::string& uri,
               const std::string& html) {
    state.error.requested(page, uri);
    // Loaded in place of the failed address, so reloading loads that address again.
    webkit_web_view_load_alternate_html(state.view, html.c_str(), uri.c_str(), nullptr);
}

void show_outage(PortalState& state, const std::string& uri, const char* detail) {
    state.token = random_token();
    state.untrusted = {};
    show_page(state, ErrorPageLoads::Page::outage, uri,
              portal_outage_page(site_of(uri).host, detail ? detail : "", state.token));
}

void show_certificate(PortalState& state, std::string error = {}) {
    state.token = random_token();
    CertificatePage page{state.untrusted.host,    state.untrusted.problems,
                         state.untrusted.sha256,  state.untrusted.can_go_back,
                         state.untrusted.changed, std::move(error),
                         state.untrusted.uri,     take_unreadable_decisions_notice()};
    show_page(state, ErrorPageLoads::Page::certificate, state.untrusted.uri,
              portal_certificate_page(page, state.token));
}

// Asks the user about `certificate`, which `uri` presented with `flags`, unless the user trusted
// this very certificate for this host and port before: then WebKit is told (once per
// certificate, so one it still refuses is asked about instead of loaded again and again) and
// the address loaded again. False when the certificate has no content to show.
bool ask_about_certificate(PortalState& state, const std::string& uri, GTlsCertificate* certificate,
                           GTlsCertificateFlags flags, bool can_go_back) {
    g_autoptr(GByteArray) der = nullptr;
    g_object_get(certificate, "certificate", &der, nullptr);
    if (!der)
        return false;
    auto [host, port] = site_of(uri);
    std::string sha256 = certificate_sha256(bytes_of(der));
    const EarlierDecision earlier = earlier_certificate_decision(host, port, bytes_of(der));
    if (earlier == EarlierDecision::this_certificate && state.accepted_from_decision != sha256) {
        state.accepted_from_decision = sha256;
        allow_certificate_for_host(webkit_web_view_get_context(state.view), certificate, host);
        webkit_web_view_load_uri(state.view, uri.c_str());
        return true;
    }
    state.untrusted = {GObjectPtr<GTlsCertificate>(G_TLS_CERTIFICATE(g_object_ref(certificate))),
                       uri,
                       std::move(host),
                       port,
                       certificate_problems(flags),
                       std::move(sha256),
                       can_go_back,
                       earlier == EarlierDecision::another_certificate};
    show_certificate(state);
    return true;
}

// Failures that are not the site's: the user stopped the load, the address is for another
// program, or the response went to a download or another handler. WebKit's own handling stays
// for those.
bool is_site_failure(const GError* error) {
    return !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
           !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL) &&
           error->domain != WEBKIT_POLICY_ERROR && error->domain != WEBKIT_PLUGIN_ERROR &&
           error->domain != WEBKIT_DOWNLOAD_ERROR;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error,
                        gpointer data) {
    auto& state = *static_cast<PortalState*>(data);
    if (!is_site_failure(error))
        return FALSE;
    show_outage(state, uri ? uri : "", error->message);
    return TRUE;
}

gboolean on_tls_failed(WebKitWebView* view, const char* uri, GTlsCertificate* certificate,
                       GTlsCertificateFlags flags, gpointer data) {
    auto& state = *static_cast<PortalState*>(data);
    // The failed load made no history entry: the page shown until now is the one to go back
    // to, unless it is this address's own error page, loaded again.
    WebKitBackForwardListItem* current =
        webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(view));
    const bool can_go_back =
        current && (g_strcmp0(webkit_back_forward_list_item_get_uri(current), uri) != 0 ||
                    webkit_web_view_can_go_back(view));
    return ask_about_certificate(state, uri ? uri : "", certificate, flags, can_go_back);
}

// WebKit accepts a certificate the user allowed for a host on every port of that host, and
// keeps accepting one the user has since replaced. So every page that committed with a
// certificate the system does not trust is shown only when the user's decision for its host and
// port is that very certificate; any other is stopped and asked about.
void check_committed_certificate(PortalState& state) {
    GTlsCertificate* certificate = nullptr;
    GTlsCertificateFlags flags{};
    if (!webkit_web_view_get_tls_info(state.view, &certificate, &flags) || !certificate ||
        flags == 0)
        return;
    const char* uri = webkit_web_view_get_uri(state.view);
    g_autoptr(GByteArray) der = nullptr;
    g_object_get(certificate, "certificate", &der, nullptr);
    auto [host, port] = site_of(uri ? uri : "");
    if (der && earlier_certificate_decision(host, port, bytes_of(der)) ==
                   EarlierDecision::this_certificate)
        return;
    webkit_web_view_stop_loading(state.view);
    // The page's certificate belongs to the load that is stopped here.
    GObjectPtr<GTlsCertificate> kept(G_TLS_CERTIFICATE(g_object_ref(certificate)));
    const std::string address = uri ? uri : "";
    // The stopped page has a history entry of its own: going back leaves it.
    ask_about_certificate(state, address, kept.get(), flags,
                          webkit_web_view_can_go_back(state.view));
}

// Records the decision, lets the web context accept the certificate for its host from now on,
// and loads the address again.
void trust(PortalState& state) {
    UntrustedCertificate& untrusted = state.untrusted;
    g_autofree char* pem = nullptr;
    g_object_get(untrusted.certificate.get(), "certificate-pem", &pem, nullptr);
    auto recorded = record_certificate_decision({untrusted.host, untrusted.port, pem ? pem : ""});
    if (!recorded) {
        show_certificate(state, recorded.error());
        return;
    }
    allow_certificate_for_host(webkit_web_view_get_context(state.view), untrusted.certificate.get(),
                               untrusted.host);
    state.untrusted = {};
    webkit_web_view_reload(state.view);
}

void act(PortalState& state, const PortalAction& action) {
    const bool certificate_shown = state.error.showing() == ErrorPageLoads::Page::certificate;
    state.token.clear();
    if (action.action == "retry")
        webkit_web_view_reload(state.view);
    else if (action.action == "back" && webkit_web_view_can_go_back(state.view))
        webkit_web_view_go_back(state.view);
    else if (action.action == "trust" && certificate_shown && state.untrusted.certificate)
        trust(state);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* navigation = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(navigation));
    g_autofree char* scheme = g_uri_parse_scheme(uri ? uri : "");
    if (!scheme || std::string_view(scheme) != portal_action_scheme)
        return FALSE;
    // Never loaded, whoever asks; acted on only for the page showing and the user's own press.
    webkit_policy_decision_ignore(decision);
    auto& state = *static_cast<PortalState*>(data);
    const PortalAction action = parse_portal_action(uri);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        webkit_navigation_action_is_user_gesture(navigation) && !state.token.empty() &&
        state.error.showing() != ErrorPageLoads::Page::none && action.token == state.token)
        act(state, action);
    return TRUE;
}

void on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) {
    auto& state = *static_cast<PortalState*>(data);
    // Only the outage page that is showing now, never a site's page that replaced it.
    if (available && state.error.showing() == ErrorPageLoads::Page::outage &&
        !webkit_web_view_is_loading(state.view))
        webkit_web_view_reload(state.view);
}

} // namespace

void watch_portal_failures(PortalState& state) {
    g_signal_connect(state.view, "decide-policy", G_CALLBACK(on_decide_policy), &state);
    g_signal_connect(state.view, "load-failed", G_CALLBACK(on_load_failed), &state);
    g_signal_connect(state.view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_failed), &state);
    state.network_handler = g_signal_connect(g_network_monitor_get_default(), "network-changed",
                                             G_CALLBACK(on_network_changed), &state);
}

void portal_load_changed(PortalState& state, WebKitLoadEvent event) {
    if (event == WEBKIT_LOAD_STARTED) {
        state.error.load_started();
        return;
    }
    if (event != WEBKIT_LOAD_COMMITTED)
        return;
    const char* uri = webkit_web_view_get_uri(state.view);
    if (state.error.load_committed(uri ? uri : ""))
        return;
    // A site's page: whatever error page there was is gone, and its actions with it.
    state.token.clear();
    state.untrusted = {};
    check_committed_certificate(state);
}

void stop_watching_portal_failures(PortalState& state) {
    if (state.network_handler)
        g_signal_handler_disconnect(g_network_monitor_get_default(), state.network_handler);
    state.network_handler = 0;
}

} // namespace tessary::gtk
