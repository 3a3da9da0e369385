// tessary-desktop: the desktop application. Builds the shell (GtkApplication "org.tessary.Desktop"
// with one main window showing the embedded page), registers the single-instance rule, the
// command dispatcher with its command thread and the two server registries, and runs the event
// loop until the last window closes. Start-up does nothing else: no file is read, no server
// started.
//
// Closing: when the last window closes the event loop ends and the window is gone at once. A
// command still running (a setup tool halfway through an installation, a file being staged) is
// left to finish, its child processes are neither killed nor orphaned; requests still waiting
// are dropped unanswered. The process then exits. The bus name is given up first, so starting the
// application again meanwhile opens a fresh window.
//
// Exit status: 0 normally and for a copy that handed over to a running one; 101 when the shell
// cannot run (no display), after one line on standard error.
#include "shell/gtk/embedded_assets.hpp"
#include "shell/gtk/gtk_window_host.hpp"
#include "shell/gtk/shell.hpp"
#include "shell/gtk/ui_thread.hpp"

#include "shell/resources.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

using namespace tessary;
using namespace tessary::gtk;

namespace {

int cannot_run(const char* reason) {
    std::fprintf(stderr, "Tessary cannot run: %s\n", reason);
    return 101;
}

// The windows show the application icon at 32 by 32 pixels, from the embedded image.
void set_window_icon() {
    const EmbeddedAsset* asset = find_asset(embedded_assets(), "/icon.png");
    if (!asset || asset->path != "/icon.png")
        return;
    auto bytes = inflate_asset(*asset);
    if (!bytes)
        return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()),
                                bytes->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        if (GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader)) {
            GdkPixbuf* icon = gdk_pixbuf_scale_simple(image, 32, 32, GDK_INTERP_BILINEAR);
            gtk_window_set_default_icon(icon);
            g_object_unref(icon);
        }
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
}

void on_startup(GApplication* application, gpointer data) {
    // Under WebDriver the main window is made when the driver asks for it; until then nothing
    // else keeps the application alive.
    if (static_cast<Shell*>(data)->automation)
        g_application_hold(application);
}

// The web context and the rest are built on the first copy's own start only, so a copy that
// hands over to a running one (on the bus or through the fallback lock) does none of this work.
void prepare_first_copy(Shell& shell) {
    set_up_web(shell);
    set_window_icon();
    follow_desktop_color_scheme(shell.application);
}

// Both the first start and every later one come here; the arguments and the working folder
// are ignored.
int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    if (g_application_command_line_get_is_remote(command_line)) {
        raise_main_window(shell);
        return 0;
    }
    prepare_first_copy(shell);
    if (!shell.automation)
        create_main_window(shell, false);
    return 0;
}

// Gives up the application's name on the session bus while this copy finishes its last command.
void release_bus_name(GApplication* application) {
    GDBusConnection* bus = g_application_get_dbus_connection(application);
    if (!bus || g_application_get_is_remote(application))
        return;
    g_autoptr(GVariant) released = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", application_id), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        nullptr);
}

} // namespace

int main(int argc, char** argv) {
    const char* automation_flag = std::getenv("TESSARY_DESKTOP_AUTOMATION");
    const bool automation = automation_flag && std::strcmp(automation_flag, "1") == 0;

    // The application id names the windows' WM_CLASS, matching the .desktop entry.
    g_set_prgname(application_id);
    // GtkApplication's start-up would exit(1) without a display; check first.
    if (!gtk_init_check(&argc, &argv))
        return cannot_run("cannot open the display");
    gdk_set_program_class(application_id);

    GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
    if (automation)
        flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    GtkApplication* application = gtk_application_new(application_id, flags);

    Shell shell;
    shell.application = application;
    shell.automation = automation;
    GtkWindowHost windows(shell);

    // 1. The single-instance rule and its second-start handler.
    g_signal_connect(application, "command-line", G_CALLBACK(on_command_line), &shell);
    // 2. The command dispatcher.
    const CommandTable commands = build_command_table();
    shell.commands = &commands;
    // 3 and 4. The two registries, empty, kept for the life of the process.
    AppContext app;
    app.windows = &windows;
    app.resource_folder = resource_folder;
    shell.app = &app;
    std::optional<CommandExecutor> executor;
    try {
        executor.emplace(commands, app);
    } catch (const std::system_error& error) {
        return cannot_run(error.what());
    }
    shell.executor = &*executor;
    g_signal_connect(application, "startup", G_CALLBACK(on_startup), &shell);

    // Without a session bus GApplication lets every copy be the first: take the fallback lock
    // instead, before registering, so a copy that hands over skips GTK's start-up work. The
    // connection is the shared one, which the registration then uses.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus && !automation && !take_instance_lock(shell, argc, argv))
        return 0;
    GError* error = nullptr;
    bool registered = g_application_register(G_APPLICATION(application), nullptr, &error);
    if (bus)
        g_object_unref(bus);
    if (!registered) {
        int status = cannot_run(error->message);
        g_error_free(error);
        return status;
    }

    int status = g_application_run(G_APPLICATION(application), argc, argv);
    close_ui_jobs();
    release_bus_name(G_APPLICATION(application));
    // Waits for the running command only; see "Closing" above.
    executor->close();
    // No other exit work: servers and their threads end with the process, unjoined.
    std::fflush(nullptr);
    std::_Exit(status);
}
