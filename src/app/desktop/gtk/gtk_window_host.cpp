#include "app/desktop/gtk/gtk_window_host.hpp"
#include "app/desktop/gtk/downloads.hpp"
#include "app/desktop/gtk/ui_thread.hpp"
#include "app/desktop/gtk/web.hpp"
#include "app/desktop/gtk/windows.hpp"
#include "common/i18n.hpp"

#include <future>
#include <memory>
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

using FolderChoice = Result<std::optional<std::string>>;

// A folder chooser on screen, until the user answers it; the chooser itself is released then.
struct PendingChoice {
    bool* choosing; // the host's flag, cleared once answered
    std::promise<FolderChoice> answer;
};

void on_folder_chosen(GtkNativeDialog* chooser, gint response, gpointer data) {
    std::unique_ptr<PendingChoice> pending(static_cast<PendingChoice*>(data));
    std::optional<std::string> folder;
    if (response == GTK_RESPONSE_ACCEPT) {
        g_autofree char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        if (path)
            folder = path;
    }
    *pending->choosing = false;
    pending->answer.set_value(std::move(folder));
    g_signal_handlers_disconnect_by_data(chooser, data);
    g_object_unref(chooser);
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

// The chooser is shown from the UI thread and answered there; this (worker) thread waits for the
// answer. Should the application end first, the answer never comes and the worker ends with the
// process.
Result<std::optional<std::string>> GtkWindowHost::choose_folder(std::string_view title) {
    std::future<FolderChoice> answer;
    auto shown = run_on_ui([&]() -> Result<void> {
        if (choosing_folder_)
            return fail(_("The folder chooser is already open."));
        GtkWindow* parent = find_window(shell_.application, main_window_label);
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            std::string(title).c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, _("_Select"),
            _("_Cancel"));
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
        // It opens in the home folder rather than on the recent files, where no folder can be
        // chosen.
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), g_get_home_dir());
        auto* pending = new PendingChoice{&choosing_folder_, {}};
        answer = pending->answer.get_future();
        g_signal_connect(chooser, "response", G_CALLBACK(on_folder_chosen), pending);
        choosing_folder_ = true;
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
        return {};
    });
    if (!shown)
        return fail(shown.error());
    return answer.get();
}

Result<void> GtkWindowHost::close_all_windows() {
    return run_on_ui([&]() -> Result<void> {
        gtk::close_all_windows(shell_);
        return {};
    });
}

} // namespace tessary::gtk
