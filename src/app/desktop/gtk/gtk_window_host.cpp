#include "app/desktop/gtk/gtk_window_host.hpp"
#include "app/desktop/gtk/downloads.hpp"
#include "app/desktop/gtk/ui_thread.hpp"
#include "app/desktop/gtk/web.hpp"
#include "app/desktop/gtk/windows.hpp"
#include "common/i18n.hpp"

#include <string>

namespace tessary::gtk {

namespace {

Result<GtkWindow*> existing(Shell& shell, std::string_view label) {
    GtkWindow* window = find_window(shell.application, label);
    if (!window)
        return fail(tr_format(_("the {label} window is closed"), {{"label", label}}));
    return window;
}

// How long the notification service may take to say what it can do.
constexpr int notification_query_timeout_ms = 2000;

// True when GLib will hand notifications to the freedesktop service (nobody owns
// org.gtk.Notifications and no portal is in use, GLib's own order) and that service reads the
// body as markup (it advertises "body-markup"). Asked on the calling thread, never the UI's.
bool freedesktop_service_reads_markup() {
    const char* use_portal = g_getenv("GTK_USE_PORTAL");
    if ((use_portal && use_portal[0] == '1') || g_file_test("/.flatpak-info", G_FILE_TEST_EXISTS))
        return false;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return false;
    g_autoptr(GVariant) gtk_service = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.gtk.Notifications"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, notification_query_timeout_ms, nullptr, nullptr);
    gboolean gtk_service_owned = FALSE;
    if (gtk_service)
        g_variant_get(gtk_service, "(b)", &gtk_service_owned);
    if (gtk_service_owned)
        return false;
    g_autoptr(GVariant) answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NONE, notification_query_timeout_ms, nullptr, nullptr);
    if (!answer)
        return false;
    g_autofree const gchar** capabilities = nullptr;
    g_variant_get(answer, "(^a&s)", &capabilities);
    for (const gchar** capability = capabilities; capability && *capability; ++capability)
        if (g_str_equal(*capability, "body-markup"))
            return true;
    return false;
}

} // namespace

bool GtkWindowHost::has_window(std::string_view label) {
    bool found = false;
    (void)run_on_ui([&]() -> Result<void> {
        found = find_window(shell_.application, label) != nullptr;
        return {};
    });
    return found;
}

Result<void> GtkWindowHost::create_window(const WindowSpec& properties) {
    return run_on_ui([&]() -> Result<void> {
        if (find_window(shell_.application, properties.label))
            return fail(
                tr_format(_("a {label} window is already open"), {{"label", properties.label}}));
        create_external_window(shell_, properties);
        return {};
    });
}

Result<void> GtkWindowHost::load_url(std::string_view label, std::string_view url) {
    return run_on_ui([&]() -> Result<void> {
        auto window = existing(shell_, label);
        if (!window)
            return fail(window.error());
        WebKitWebView* view = window_view(*window);
        if (!view)
            return fail(tr_format(_("the {label} window has no web view"), {{"label", label}}));
        // Loaded at the user's request: a download it leads to is the user's.
        note_download_gesture(shell_, view);
        webkit_web_view_load_uri(view, std::string(url).c_str());
        return {};
    });
}

Result<void> GtkWindowHost::restore(std::string_view label) {
    return run_on_ui([&]() -> Result<void> {
        auto window = existing(shell_, label);
        if (!window)
            return fail(window.error());
        gtk_window_deiconify(*window);
        return {};
    });
}

Result<void> GtkWindowHost::show(std::string_view label) {
    return run_on_ui([&]() -> Result<void> {
        auto window = existing(shell_, label);
        if (!window)
            return fail(window.error());
        gtk_widget_show(GTK_WIDGET(*window));
        return {};
    });
}

Result<void> GtkWindowHost::focus(std::string_view label) {
    return run_on_ui([&]() -> Result<void> {
        auto window = existing(shell_, label);
        if (!window)
            return fail(window.error());
        gtk_window_present(*window);
        return {};
    });
}

Result<void> GtkWindowHost::allow_certificate(std::string_view host, std::string_view pem) {
    return run_on_ui([&] { return allow_tls_certificate(shell_, host, pem); });
}

// The body is plain text: where the service would read markup it goes escaped.
Result<void> GtkWindowHost::notify(std::string_view title, std::string_view body) {
    std::string plain_body(body);
    if (!plain_body.empty() && freedesktop_service_reads_markup()) {
        g_autofree gchar* escaped =
            g_markup_escape_text(plain_body.data(), static_cast<gssize>(plain_body.size()));
        plain_body = escaped;
    }
    return run_on_ui([&]() -> Result<void> {
        g_autoptr(GNotification) notification = g_notification_new(std::string(title).c_str());
        if (!plain_body.empty())
            g_notification_set_body(notification, plain_body.c_str());
        g_autoptr(GIcon) icon = g_themed_icon_new(application_id);
        g_notification_set_icon(notification, icon);
        g_notification_set_default_action(notification,
                                          (std::string("app.") + show_main_window_action).c_str());
        // No id: every notification stays on its own until the user dismisses it.
        g_application_send_notification(G_APPLICATION(shell_.application), nullptr, notification);
        return {};
    });
}

} // namespace tessary::gtk
