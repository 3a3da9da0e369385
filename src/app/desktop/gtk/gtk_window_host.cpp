#include "app/desktop/gtk/gtk_window_host.hpp"
#include "app/desktop/gtk/ui_thread.hpp"
#include "app/desktop/gtk/web.hpp"
#include "app/desktop/gtk/windows.hpp"

#include <string>

namespace tessary::gtk {

namespace {

Result<GtkWindow*> existing(Shell& shell, std::string_view label) {
    GtkWindow* window = find_window(shell.application, label);
    if (!window)
        return fail("the " + std::string(label) + " window is closed");
    return window;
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
            return fail("a " + properties.label + " window is already open");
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
            return fail("the " + std::string(label) + " window has no web view");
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

Result<void> GtkWindowHost::notify(std::string_view title, std::string_view body) {
    return run_on_ui([&]() -> Result<void> {
        g_autoptr(GNotification) notification = g_notification_new(std::string(title).c_str());
        if (!body.empty())
            g_notification_set_body(notification, std::string(body).c_str());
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
