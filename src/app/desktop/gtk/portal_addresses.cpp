// Each round of asking sends one HEAD request per address through libsoup (any HTTP answer means
// the portal is there) and keeps the head-start and limit timers on the UI thread's main loop. A
// round is shared by its pending callbacks; when the window goes, the round is cancelled and its
// callbacks find no window to act on. An https address counts only with a certificate that the
// system or the user (a recorded decision for its host and port) trusts, as the window would load
// it; the request carries no user name or password, and no cookie.
//
// Besides the saved address the window goes by itself only to addresses that are trustworthy by
// themselves (https, or plain http to this computer). Plain http to another computer may be
// anyone on the network of the moment (a café's, an evil twin's), so when such an address answers
// and no usable one does, a bar above the page offers it; the user's "Use it" loads its start
// page, never the path and query (share tokens) of the page that failed. Path and query carry
// over only between two addresses the window may use by itself.
#include "app/desktop/gtk/portal_addresses.hpp"
#include "app/desktop/gtk/portal_state.hpp"
#include "common/i18n.hpp"

#include "app/desktop/gtk/portal_address_book.hpp"
#include "common/gobject_ptr.hpp"
#include "settings/certificates.hpp"
#include "windows/portal_address_race.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessary::gtk {

namespace {

constexpr const char* follower_key = "tessary-portal-addresses";
// Networks come and go in bursts (and come back a moment after a wake): one choice after the
// last change of a burst.
constexpr guint settle_ms = 1000;

struct Follower;

struct Round {
    Follower* follower = nullptr; // null once the round is over or its window has gone
    std::vector<std::string> addresses;
    PortalAddressRace race;
    GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
    std::vector<guint> timers;
    // The address that failed to load, moved to the chosen address; empty for a new choice after
    // a network change or a wake.
    std::string failed_uri;
    // Addresses that answered but may not be used unasked: offered when no other one answers.
    std::vector<bool> answered_unusable;

    explicit Round(std::vector<std::string> list)
        : addresses(std::move(list)), race(addresses.size()),
          answered_unusable(addresses.size(), false) {}
};

struct Follower {
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    GObjectPtr<SoupSession> session{soup_session_new()};
    std::shared_ptr<Round> round;
    // The address the last new choice picked, taken at the next navigation the user starts.
    std::optional<std::string> chosen;
    // Where a failed page moves once the window's error page standing in for it has loaded:
    // WebKit lets that page's load, started while the failure was reported, overtake a load
    // asked for after it, and the window would stay on the error page.
    std::string move_after_error_page;
    guint settle_timer = 0;
    // The bar offering an address that may not be used unasked, made when first needed; it
    // belongs to the window's content box.
    GtkWidget* offer_bar = nullptr;
    GtkWidget* offer_label = nullptr;
    std::string offered;

    ~Follower();
};

// The live followers, for the process-wide network and sleep watchers; UI thread only.
std::vector<Follower*>& followers() {
    static std::vector<Follower*> live;
    return live;
}

void end_round(Round& round) {
    round.follower = nullptr;
    g_cancellable_cancel(round.cancellable.get());
    for (guint timer : round.timers)
        g_source_remove(timer);
    round.timers.clear();
}

Follower::~Follower() {
    if (round)
        end_round(*round);
    if (settle_timer)
        g_source_remove(settle_timer);
    std::erase(followers(), this);
}

// The portal's addresses when the window shows a page under one of them and there is another to
// go to; empty otherwise. From the last reading of the files, never read here on the UI thread.
std::vector<std::string> addresses_around(const char* uri) {
    std::vector<std::string> addresses = known_portal_addresses();
    if (addresses.size() < 2 || !uri || !address_of_uri(uri, addresses))
        return {};
    return addresses;
}

void hide_offer(Follower& follower) {
    follower.offered.clear();
    if (follower.offer_bar)
        gtk_widget_hide(follower.offer_bar);
}

void on_offer_response(GtkInfoBar*, int response, gpointer data) {
    auto& follower = *static_cast<Follower*>(data);
    const std::string address = follower.offered;
    hide_offer(follower);
    if (response != GTK_RESPONSE_ACCEPT || address.empty())
        return;
    // The user's choice stands over an earlier choice of the window's own.
    follower.chosen.reset();
    webkit_web_view_load_uri(follower.view, address.c_str());
}

// "{address} answers, but it is not encrypted." with "Use it", above the page.
void show_offer(Follower& follower, const std::string& address) {
    if (!follower.offer_bar) {
        GtkWidget* content = gtk_widget_get_parent(GTK_WIDGET(follower.view));
        if (!GTK_IS_BOX(content))
            return;
        GtkWidget* bar = gtk_info_bar_new_with_buttons(_("Use it"), GTK_RESPONSE_ACCEPT, nullptr);
        gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_WARNING);
        gtk_info_bar_set_show_close_button(GTK_INFO_BAR(bar), TRUE);
        GtkWidget* label = gtk_label_new(nullptr);
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), label);
        gtk_widget_show(label);
        g_signal_connect(bar, "response", G_CALLBACK(on_offer_response), &follower);
        // Right above the page, below the find bar.
        int view_position = 0;
        gtk_container_child_get(GTK_CONTAINER(content), GTK_WIDGET(follower.view), "position",
                                &view_position, nullptr);
        gtk_box_pack_start(GTK_BOX(content), bar, FALSE, FALSE, 0);
        gtk_box_reorder_child(GTK_BOX(content), bar, view_position);
        follower.offer_bar = bar;
        follower.offer_label = label;
    }
    follower.offered = address;
    const std::string text =
        tr_format(_("{address} answers, but it is not encrypted."), {{"address", address}});
    gtk_label_set_text(GTK_LABEL(follower.offer_label), text.c_str());
    gtk_widget_show(follower.offer_bar);
}

// The first address that answered but may not be used unasked, other than `from`.
std::optional<std::size_t> address_to_offer(const Round& round, std::size_t from) {
    for (std::size_t index = 0; index < round.addresses.size(); ++index) {
        if (round.answered_unusable[index] && index != from)
            return index;
    }
    return std::nullopt;
}

void decided(Follower& follower, const Round& round) {
    const std::optional<std::size_t> winner = round.race.winner();
    if (round.failed_uri.empty()) {
        // When nothing answers, an earlier choice is stale too: the window stays where it is.
        follower.chosen.reset();
        if (winner)
            follower.chosen = round.addresses[*winner];
        return;
    }
    // Only while the window still stands on the failed address: the user may have gone on.
    const char* showing = webkit_web_view_get_uri(follower.view);
    if (!showing || round.failed_uri != showing)
        return;
    const auto from = address_of_uri(round.failed_uri, round.addresses);
    if (!from)
        return;
    if (!winner) {
        if (const auto offer = address_to_offer(round, *from))
            show_offer(follower, round.addresses[*offer]);
        else
            hide_offer(follower);
        return;
    }
    if (*from == *winner)
        return;
    hide_offer(follower);
    follower.chosen.reset();
    const std::string& to = round.addresses[*winner];
    // A page of an address that was only used because the user chose it is no page to carry
    // over: the new address opens at its start.
    const bool carry = usable_unasked(round.addresses, *from);
    std::string moved = carry ? move_to_address(round.failed_uri, round.addresses[*from], to) : to;
    const PortalState* state = portal_state(follower.window);
    if (state && state->error.coming() && state->error.uri() == round.failed_uri) {
        follower.move_after_error_page = std::move(moved);
        return;
    }
    webkit_web_view_load_uri(follower.view, moved.c_str());
}

void check_round(const std::shared_ptr<Round>& round) {
    Follower* follower = round->follower;
    if (!follower || !round->race.decided())
        return;
    end_round(*round);
    follower->round.reset();
    decided(*follower, *round);
}

// Held by each pending callback of a round, so the round outlives them all.
struct RoundRef {
    std::shared_ptr<Round> round;
    std::size_t index = 0;
};

guint round_timer(const std::shared_ptr<Round>& round, std::size_t index, guint delay_ms,
                  GSourceFunc fire) {
    return g_timeout_add_full(G_PRIORITY_DEFAULT, delay_ms, fire, new RoundRef{round, index},
                              [](gpointer data) { delete static_cast<RoundRef*>(data); });
}

gboolean on_head_start_over(gpointer data) {
    auto& ref = *static_cast<RoundRef*>(data);
    std::erase(ref.round->timers, g_source_get_id(g_main_current_source()));
    ref.round->race.head_start_over(ref.index);
    check_round(ref.round);
    return G_SOURCE_REMOVE;
}

gboolean on_limit(gpointer data) {
    auto& ref = *static_cast<RoundRef*>(data);
    std::erase(ref.round->timers, g_source_get_id(g_main_current_source()));
    for (std::size_t index = 0; index < ref.round->addresses.size(); ++index)
        ref.round->race.failed(index);
    check_round(ref.round);
    return G_SOURCE_REMOVE;
}

// A certificate the system does not trust counts when the user trusted this very one for the
// address's host and port.
gboolean accept_decided_certificate(SoupMessage* message, GTlsCertificate* certificate,
                                    GTlsCertificateFlags, gpointer) {
    g_autofree char* address = g_uri_to_string(soup_message_get_uri(message));
    const auto site = certificate_site(address ? address : "");
    g_autoptr(GByteArray) der = nullptr;
    g_object_get(certificate, "certificate", &der, nullptr);
    if (!site || !der)
        return FALSE;
    const std::string_view der_bytes(reinterpret_cast<const char*>(der->data), der->len);
    return earlier_certificate_decision(site->host, site->port, der_bytes) ==
           EarlierDecision::this_certificate;
}

void on_probe_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RoundRef> ref(static_cast<RoundRef*>(data));
    g_autoptr(GInputStream) stream =
        soup_session_send_finish(SOUP_SESSION(source), result, nullptr);
    Round& round = *ref->round;
    if (stream && usable_unasked(round.addresses, ref->index)) {
        round.race.answered(ref->index);
    } else {
        round.race.failed(ref->index);
        if (stream)
            round.answered_unusable[ref->index] = true;
    }
    check_round(ref->round);
}

void probe(Follower& follower, const std::shared_ptr<Round>& round, std::size_t index) {
    g_autoptr(GUri) parsed =
        g_uri_parse(round->addresses[index].c_str(), G_URI_FLAGS_ENCODED, nullptr);
    if (!parsed) {
        round->race.failed(index);
        return;
    }
    g_autoptr(GUri) bare = g_uri_build(G_URI_FLAGS_ENCODED, g_uri_get_scheme(parsed), nullptr,
                                       g_uri_get_host(parsed), g_uri_get_port(parsed),
                                       g_uri_get_path(parsed), g_uri_get_query(parsed), nullptr);
    g_autoptr(SoupMessage) message = soup_message_new_from_uri("HEAD", bare);
    soup_message_add_flags(message, SOUP_MESSAGE_NO_REDIRECT);
    g_signal_connect(message, "accept-certificate", G_CALLBACK(accept_decided_certificate),
                     nullptr);
    soup_session_send_async(follower.session.get(), message, G_PRIORITY_DEFAULT,
                            round->cancellable.get(), on_probe_done, new RoundRef{round, index});
}

// Asks every address; `failed_uri` is the page that could not load, or empty for a new choice.
void start_round(Follower& follower, std::vector<std::string> addresses, std::string failed_uri) {
    if (follower.round)
        end_round(*follower.round);
    follower.move_after_error_page.clear();
    auto round = std::make_shared<Round>(std::move(addresses));
    round->follower = &follower;
    round->failed_uri = std::move(failed_uri);
    follower.round = round;
    const auto limit = static_cast<guint>(address_probe_limit.count());
    round->timers.push_back(round_timer(round, 0, limit, on_limit));
    for (std::size_t index = 0; index < round->addresses.size(); ++index) {
        if (index > 0) {
            const auto head_start = static_cast<guint>(address_head_start.count() * index);
            round->timers.push_back(round_timer(round, index, head_start, on_head_start_over));
        }
        probe(follower, round, index);
    }
    check_round(round);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error,
                        gpointer data) {
    // The site's failures (the network's own errors come in their own domains), not a stopped
    // load, an address for another program, a download or a refused navigation.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL) ||
        error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR ||
        error->domain == WEBKIT_DOWNLOAD_ERROR)
        return FALSE;
    auto& follower = *static_cast<Follower*>(data);
    std::vector<std::string> addresses = addresses_around(uri);
    if (!addresses.empty())
        start_round(follower, std::move(addresses), uri);
    return FALSE; // the window's own error page shows until another address answers
}

// A navigation the user started (a link, a form, a reload) moves to the chosen address; one
// that a page starts by itself, a step through the history and a form that posts data stay.
bool started_by_user(WebKitNavigationAction* action, WebKitURIRequest* request) {
    const char* method = webkit_uri_request_get_http_method(request);
    if (method && std::strcmp(method, "GET") != 0)
        return false;
    const WebKitNavigationType type = webkit_navigation_action_get_navigation_type(action);
    return type != WEBKIT_NAVIGATION_TYPE_BACK_FORWARD &&
           (webkit_navigation_action_is_user_gesture(action) ||
            type == WEBKIT_NAVIGATION_TYPE_RELOAD || type == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED);
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto& follower = *static_cast<Follower*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !follower.chosen)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (!uri || !started_by_user(action, request))
        return FALSE;
    const std::vector<std::string> addresses = addresses_around(uri);
    const auto from = address_of_uri(uri, addresses);
    if (!from)
        return FALSE; // somewhere else: the choice waits for a page of the portal
    const std::string to = *follower.chosen;
    // Already there, or the address was removed since.
    if (addresses[*from] == to || std::ranges::find(addresses, to) == addresses.end()) {
        follower.chosen.reset();
        return FALSE;
    }
    follower.chosen.reset();
    webkit_policy_decision_ignore(decision);
    // The chosen address is one the window may use by itself; the page goes along only from
    // another such address.
    const std::string moved =
        usable_unasked(addresses, *from) ? move_to_address(uri, addresses[*from], to) : to;
    webkit_web_view_load_uri(view, moved.c_str());
    return TRUE;
}

// A site's page replacing the window's error page ends the offer made there, and a move waiting
// for that error page. Once the error page has loaded, the waiting move goes ahead.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& follower = *static_cast<Follower*>(data);
    if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED)
        return;
    const PortalState* state = portal_state(follower.window);
    const bool error_page = state && state->error.showing() != ErrorPageLoads::Page::none;
    if (event == WEBKIT_LOAD_COMMITTED && !error_page) {
        hide_offer(follower);
        follower.move_after_error_page.clear();
    }
    if (event == WEBKIT_LOAD_FINISHED && error_page && !follower.move_after_error_page.empty()) {
        const std::string moved = std::exchange(follower.move_after_error_page, {});
        webkit_web_view_load_uri(view, moved.c_str());
    }
}

gboolean on_settled(gpointer data) {
    auto& follower = *static_cast<Follower*>(data);
    follower.settle_timer = 0;
    std::vector<std::string> addresses = addresses_around(webkit_web_view_get_uri(follower.view));
    if (!addresses.empty() && !follower.round)
        start_round(follower, std::move(addresses), {});
    return G_SOURCE_REMOVE;
}

void choose_again_soon() {
    for (Follower* follower : followers()) {
        if (follower->settle_timer)
            g_source_remove(follower->settle_timer);
        follower->settle_timer = g_timeout_add(settle_ms, on_settled, follower);
    }
}

void on_network_changed(GNetworkMonitor*, gboolean, gpointer) {
    choose_again_soon();
}

void on_prepare_for_sleep(GDBusConnection*, const char*, const char*, const char*, const char*,
                          GVariant* parameters, gpointer) {
    gboolean going_to_sleep = TRUE;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")))
        g_variant_get(parameters, "(b)", &going_to_sleep);
    if (!going_to_sleep)
        choose_again_soon();
}

void on_system_bus(GObject*, GAsyncResult* result, gpointer) {
    // Kept for the life of the process, like the subscription on it; without a system bus (or
    // logind) only network changes and failed loads lead to a new choice.
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    if (!bus)
        return;
    g_dbus_connection_signal_subscribe(bus, "org.freedesktop.login1",
                                       "org.freedesktop.login1.Manager", "PrepareForSleep",
                                       "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                       on_prepare_for_sleep, nullptr, nullptr);
}

// The network monitor and logind are watched once per process, for every portal window.
void watch_network_and_sleep() {
    static bool watching = false;
    if (watching)
        return;
    watching = true;
    g_signal_connect(g_network_monitor_get_default(), "network-changed",
                     G_CALLBACK(on_network_changed), nullptr);
    g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, on_system_bus, nullptr);
}

} // namespace

void follow_portal_addresses(GtkWindow* window, WebKitWebView* view) {
    auto* follower = attach_record(window, follower_key, std::make_unique<Follower>());
    follower->window = window;
    follower->view = view;
    followers().push_back(follower);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), follower);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), follower);
    // After the window's own load-changed handler, which tells its error page from a site's.
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), follower);
    watch_network_and_sleep();
}

} // namespace tessary::gtk
