// Light or dark: GTK 3 does not read the desktop's colour-scheme preference by itself, so the
// shell asks the desktop portal (org.freedesktop.appearance color-scheme) and keeps GTK's
// prefer-dark setting in step. WebKit derives the page's prefers-color-scheme from it. Without a
// portal, GTK's own settings (settings.ini, GTK_THEME) decide.
#include "app/desktop/gtk/appearance.hpp"

#include <cstring>

namespace tessary::gtk {

namespace {

constexpr const char* portal_bus_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* settings_interface = "org.freedesktop.portal.Settings";

// color-scheme: 0 no preference (keep GTK's own setting), 1 prefer dark, 2 prefer light. The
// portal wraps the value in one or more variants.
void apply_color_scheme(GVariant* setting) {
    if (!setting)
        return;
    g_autoptr(GVariant) value = g_variant_ref(setting);
    while (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
        g_autoptr(GVariant) outer = g_steal_pointer(&value);
        value = g_variant_get_variant(outer);
    }
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        guint32 scheme = g_variant_get_uint32(value);
        if (scheme == 1 || scheme == 2)
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                         scheme == 1, nullptr);
    }
}

void on_setting_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                        GVariant* parameters, gpointer) {
    const char* name_space = nullptr;
    const char* key = nullptr;
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
    if (std::strcmp(name_space, "org.freedesktop.appearance") == 0 &&
        std::strcmp(key, "color-scheme") == 0)
        apply_color_scheme(value);
}

void on_read(GObject* source, GAsyncResult* result, gpointer) {
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (!reply)
        return;
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(reply, "(v)", &value);
    apply_color_scheme(value);
}

} // namespace

void follow_desktop_color_scheme(GtkApplication* application) {
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application));
    if (!bus)
        return;
    g_dbus_connection_signal_subscribe(bus, portal_bus_name, settings_interface, "SettingChanged",
                                       portal_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                       on_setting_changed, nullptr, nullptr);
    // Asynchronous, so a portal that starts slowly never delays the window.
    g_dbus_connection_call(bus, portal_bus_name, portal_path, settings_interface, "Read",
                           g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, on_read,
                           nullptr);
}

} // namespace tessary::gtk
