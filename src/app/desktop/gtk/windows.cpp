// The shell's two kinds of window. The main window shows the embedded page with the bridge and
// never leaves the internal origin; an external window (the portal) shows an outside site, has
// no bridge, sends links that ask for a new window on a user's click or key to the default
// browser (and opens nothing for a page asking by itself), never loads the
// internal origin, and navigates like a web-app window (portal_chrome.cpp, portal_errors.cpp).
#include "app/desktop/gtk/windows.hpp"
#include "app/desktop/gtk/downloads.hpp"
#include "app/desktop/gtk/drops.hpp"
#include "app/desktop/gtk/portal_state.hpp"

#include <cstring>
#include <string>

namespace tessary::gtk {

namespace {

bool has_scheme(const char* uri, const char* wanted) {
    g_autofree char* scheme = g_uri_parse_scheme(uri ? uri : "");
    return scheme && g_ascii_strcasecmp(scheme, wanted) == 0;
}

const char* navigation_uri(WebKitPolicyDecision* decision) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
}

gboolean guard_main_view(WebKitWebView*, WebKitPolicyDecision* decision,
                         WebKitPolicyDecisionType type, gpointer) {
    // The page reaches outside sites only through commands; a dropped file or a stray link
    // must not replace it.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
        (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
         !has_scheme(navigation_uri(decision), internal_scheme))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// A site's request for a new window. Only one the user made (a click, a key) opens, in the
// default browser; a page asking by itself opens nothing, so it cannot flood the desktop.
void open_in_browser(GtkWidget* widget, WebKitNavigationAction* action) {
    if (!webkit_navigation_action_is_user_gesture(action))
        return;
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Only web addresses leave the application; other schemes could start arbitrary handlers.
    if (!has_scheme(uri, "http") && !has_scheme(uri, "https"))
        return;
    g_autoptr(GdkAppLaunchContext) launch =
        gdk_display_get_app_launch_context(gtk_widget_get_display(widget));
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, G_APP_LAUNCH_CONTEXT(launch), &error))
        g_warning("Could not open %s in the browser: %s", uri, error->message);
}

gboolean guard_external_view(WebKitWebView* view, WebKitPolicyDecision* decision,
                             WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        open_in_browser(GTK_WIDGET(view), webkit_navigation_policy_decision_get_navigation_action(
                                              WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // A site must not load the page that carries the bridge.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        has_scheme(navigation_uri(decision), internal_scheme)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// window.open() from a site: no window is created; the address may go to the browser.
GtkWidget* open_new_window_in_browser(WebKitWebView* view, WebKitNavigationAction* action,
                                      gpointer) {
    open_in_browser(GTK_WIDGET(view), action);
    return nullptr;
}

// The page is the whole interface: when its web process dies, load it again rather than leave a
// blank window. A crash within a few seconds of the last one is left alone, so a page that kills
// its process at once cannot spin.
void reload_after_crash(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
    constexpr gint64 min_interval_us = 5'000'000;
    auto* last = static_cast<gint64*>(g_object_get_data(G_OBJECT(view), "tessary-last-crash"));
    gint64 now = g_get_monotonic_time();
    if (last && now - *last < min_interval_us)
        return;
    attach_record(view, "tessary-last-crash", std::make_unique<gint64>(now));
    webkit_web_view_load_uri(view, page_address);
}

// window.close() from the page, and WebDriver ending its session.
void close_window_of_view(WebKitWebView* view, gpointer) {
    if (GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view)); GTK_IS_WINDOW(window))
        gtk_widget_destroy(window);
}

// A window holding `view`, registered with the application; the caller adds its content.
GtkWindow* new_window(Shell& shell, const std::string& label, const std::string& title,
                      WebKitWebView* view) {
    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_set_data_full(G_OBJECT(window), "label", g_strdup(label.c_str()), g_free);
    g_object_set_data(G_OBJECT(window), "view", view);
    gtk_window_set_title(window, title.c_str());
    gtk_application_add_window(shell.application, window);
    g_signal_connect(view, "close", G_CALLBACK(close_window_of_view), nullptr);
    return window;
}

// The page hears {hidden} when the main window is minimised or withdrawn and when it shows again,
// so the import monitor polls less in the background: WebKit does not report such a window as
// hidden to the page under every window manager.
gboolean tell_page_window_state(GtkWidget*, GdkEventWindowState* event, gpointer view) {
    constexpr auto away = GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN;
    if ((event->changed_mask & away) == 0)
        return FALSE;
    const bool hidden = (event->new_window_state & away) != 0;
    const std::string script =
        std::string("window.__tessaryWindowState && window.__tessaryWindowState({hidden: ") +
        (hidden ? "true" : "false") + "})";
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return FALSE;
}

} // namespace

GtkWindow* create_main_window(Shell& shell, bool controlled_by_automation) {
    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context, "user-content-manager", shell.bridge,
        "is-controlled-by-automation", controlled_by_automation, nullptr));
    // The minimum is an inner size: on the view it holds whatever the decorations are.
    gtk_widget_set_size_request(GTK_WIDGET(view), 480, 400);
    g_signal_connect(view, "decide-policy", G_CALLBACK(guard_main_view), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(reload_after_crash), nullptr);
    watch_download_gestures(shell, view);
    watch_file_drops(view);
    hand_waiting_files_on_load(shell, view);
    GtkWindow* window = new_window(shell, main_window_label, "Tessary", view);
    gtk_window_set_default_size(window, 1180, 820);
    g_signal_connect(window, "window-state-event", G_CALLBACK(tell_page_window_state), view);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, page_address);
    gtk_widget_show_all(GTK_WIDGET(window));
    gtk_window_present(window);
    return window;
}

GtkWindow* create_external_window(Shell& shell, const WindowSpec& properties) {
    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context, nullptr));
    gtk_widget_set_size_request(GTK_WIDGET(view), properties.min_width, properties.min_height);
    g_signal_connect(view, "decide-policy", G_CALLBACK(guard_external_view), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(open_new_window_in_browser), nullptr);
    watch_download_gestures(shell, view);
    GtkWindow* window = new_window(shell, properties.label, properties.title, view);
    equip_portal_window(window, view, properties.width, properties.height);
    webkit_web_view_load_uri(view, properties.url.c_str());
    gtk_widget_show_all(GTK_WIDGET(window));
    gtk_window_present(window);
    return window;
}

GtkWindow* find_window(GtkApplication* application, std::string_view label) {
    for (GList* item = gtk_application_get_windows(application); item; item = item->next) {
        auto* name = static_cast<const char*>(g_object_get_data(G_OBJECT(item->data), "label"));
        if (name && label == name)
            return GTK_WINDOW(item->data);
    }
    return nullptr;
}

WebKitWebView* window_view(GtkWindow* window) {
    return static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(window), "view"));
}

void raise_main_window(Shell& shell) {
    GtkWindow* window = find_window(shell.application, main_window_label);
    if (!window)
        return;
    gtk_window_deiconify(window);
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_present(window);
}

void close_all_windows(Shell& shell) {
    // Destroying a window takes it off the application's list: walk a copy.
    g_autoptr(GList) windows = g_list_copy(gtk_application_get_windows(shell.application));
    for (GList* item = windows; item; item = item->next)
        gtk_widget_destroy(GTK_WIDGET(item->data));
}

} // namespace tessary::gtk
