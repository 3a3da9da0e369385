// tessary-desktop: the desktop application. Builds the shell (GtkApplication "org.tessary.Desktop"
// with one main window showing the embedded page), registers the single-instance rule and the
// command dispatcher with its command thread, and runs the event loop until the last window
// closes. Start-up does nothing else: no file is read, no server
// started.
//
// Closing: when the last window closes the event loop ends and the window is gone at once. A
// command still running (a setup tool halfway through an installation) is left to finish, its
// child processes are neither killed nor orphaned; a staging is stopped (the files it added stay,
// the file it was copying is not placed); requests still waiting are dropped unanswered. The
// process then exits. The bus name is given up first, so starting the application again meanwhile
// opens a fresh window.
//
// Command line: `tessary-desktop [--help | --version | --background | --quit] [FILE...]`. --help
// and --version answer before GTK starts, so they need no display. Each FILE is made absolute
// against this copy's working folder and handed to the page as a drop, in this copy or in the
// running one. --background replaces this process with the background service (tessary-background)
// before GTK is touched, so nothing of GTK or WebKit stays mapped; --quit asks the background
// service and the running copy (through its "quit" action on the bus, or the fallback lock) to
// quit, and opens no window.
//
// The background service: the first copy attaches to it on the session bus (starting it when it
// does not run), so the service keeps running while a window is open; the card and watched-folder
// commands are forwarded to it. Without it the window works on and those commands say why.
//
// Exit status: 0 normally and for a copy that handed over to a running one; 2 for an unknown
// option; 101 when the shell cannot run (no display), after one line on standard error; 1 when
// --background finds no service to run or --quit cannot reach a running service.
#include "app/desktop/gtk/appearance.hpp"
#include "app/desktop/gtk/drops.hpp"
#include "app/desktop/gtk/embedded_assets.hpp"
#include "app/desktop/gtk/gtk_window_host.hpp"
#include "app/desktop/gtk/portal_address_book.hpp"
#include "app/desktop/gtk/single_instance.hpp"
#include "app/desktop/gtk/ui_thread.hpp"
#include "app/desktop/gtk/web.hpp"
#include "app/desktop/gtk/windows.hpp"

#include "app/background_client.hpp"
#include "app/command_line.hpp"
#include "app/resources.hpp"
#include "common/i18n.hpp"
#include "common/program_folders.hpp"
#include "sink/commands.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

using namespace tessary;
using namespace tessary::gtk;

namespace {

int cannot_run(const char* reason) {
    std::fprintf(stderr, "%s\n",
                 tr_format(_("Tessary cannot run: {reason}"), {{"reason", reason}}).c_str());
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
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
    const bool loaded = gdk_pixbuf_loader_write(
        loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr);
    // Closed either way, or the loader complains when it goes.
    if (!gdk_pixbuf_loader_close(loader, nullptr) || !loaded)
        return;
    if (GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader)) {
        g_autoptr(GdkPixbuf) icon = gdk_pixbuf_scale_simple(image, 32, 32, GDK_INTERP_BILINEAR);
        gtk_window_set_default_icon(icon);
    }
}

void on_startup(GApplication* application, gpointer data) {
    // Under WebDriver the main window is made when the driver asks for it; until then nothing
    // else keeps the application alive.
    if (static_cast<Shell*>(data)->automation)
        g_application_hold(application);
}

// Activated by `tessary-desktop --quit` (on the bus) from another process.
void on_quit(GSimpleAction*, GVariant*, gpointer data) {
    close_all_windows(*static_cast<Shell*>(data));
}

// Activated by a click on one of the application's notifications.
void on_show_main_window(GSimpleAction*, GVariant*, gpointer data) {
    raise_main_window(*static_cast<Shell*>(data));
}

// The web context and the rest are built on the first copy's own start only, so a copy that
// hands over to a running one (on the bus or through the fallback lock) does none of this work.
void prepare_first_copy(Shell& shell) {
    attach_window_to_background(
        g_application_get_dbus_connection(G_APPLICATION(shell.application)));
    set_up_web(shell);
    set_window_icon();
    follow_desktop_color_scheme(shell.application);
    watch_portal_address_files();
}

// The files of a start. The starting copy already made them absolute; anything else still
// resolves against that copy's working folder, which the command line carries.
std::vector<std::string> files_of(GApplicationCommandLine* command_line) {
    int count = 0;
    g_auto(GStrv) arguments = g_application_command_line_get_arguments(command_line, &count);
    std::vector<std::string> files;
    for (int i = 1; i < count; ++i) {
        g_autoptr(GFile) file =
            g_application_command_line_create_file_for_arg(command_line, arguments[i]);
        g_autofree char* path = g_file_get_path(file);
        if (path)
            files.emplace_back(path);
    }
    return files;
}

// Both the first start and every later one come here; a later one raises the main window and
// hands over its files.
int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    if (g_application_command_line_get_is_remote(command_line)) {
        open_files(shell, files_of(command_line));
        raise_main_window(shell);
        return 0;
    }
    prepare_first_copy(shell);
    if (!shell.automation)
        create_main_window(shell, false);
    open_files(shell, files_of(command_line));
    return 0;
}

// Gives up the application's name on the session bus while this copy finishes its last command.
void release_bus_name(GApplication* application) {
    // A copy that handed over to a running one may be unregistered by now; it holds no name.
    if (!g_application_get_is_registered(application) || g_application_get_is_remote(application))
        return;
    GDBusConnection* bus = g_application_get_dbus_connection(application);
    if (!bus)
        return;
    g_autoptr(GVariant) released = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", application_id), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        nullptr);
}

// The operands as absolute local paths, for this copy or the running one. A file that is not
// there is named on standard error and left out; the others still open.
std::vector<std::string> local_files(const std::vector<std::string>& operands) {
    std::vector<std::string> files;
    for (const std::string& operand : operands) {
        g_autoptr(GFile) file = g_file_new_for_commandline_arg(operand.c_str());
        g_autofree char* path = g_file_get_path(file);
        if (!path)
            std::fprintf(
                stderr, "tessary-desktop: %s\n",
                tr_format(_("{file} is not a file on this computer"), {{"file", operand}}).c_str());
        else if (!g_file_query_exists(file, nullptr))
            std::fprintf(
                stderr, "tessary-desktop: %s\n",
                tr_format(_("{file}: no such file or folder"), {{"file", operand}}).c_str());
        else
            files.emplace_back(path);
    }
    return files;
}

// --help, --version and a refused option are answered here, with no display needed.
int answer_without_display(const ParsedCommandLine& options) {
    switch (options.action) {
    case ParsedCommandLine::Action::help:
        std::fputs(desktop_usage().c_str(), stdout);
        return 0;
    case ParsedCommandLine::Action::version:
        std::fputs(version_text("tessary-desktop").c_str(), stdout);
        return 0;
    case ParsedCommandLine::Action::usage_error:
        std::fputs(usage_error_text("tessary-desktop", options.error).c_str(), stderr);
        return usage_error_status;
    case ParsedCommandLine::Action::run:
    case ParsedCommandLine::Action::background:
    case ParsedCommandLine::Action::quit:
        break;
    }
    return 0;
}

// --background: this process becomes the background service. Started from "/", so a folder the
// command was started in (a card's, say) is not kept busy.
int run_background_service() {
    auto service = background_executable();
    if (!service) {
        std::fputs(
            "tessary-desktop: the background service (tessary-background) is not installed\n",
            stderr);
        return 1;
    }
    const std::string program = service->string();
    char* const arguments[] = {const_cast<char*>(program.c_str()), nullptr};
    if (::chdir("/") == 0)
        ::execv(program.c_str(), arguments);
    std::fprintf(stderr, "tessary-desktop: could not start %s: %s\n", program.c_str(),
                 std::strerror(errno));
    return 1;
}

// --quit: the background service first, then the running copy's windows. Nothing running is not
// an error.
int quit_running_application() {
    auto service_quit = quit_background();
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus) {
        g_autofree gchar* path = g_strdup_printf("/%s", application_id);
        g_strdelimit(path, ".", '/');
        g_autoptr(GVariant) done = g_dbus_connection_call_sync(
            bus, application_id, path, "org.gtk.Actions", "Activate",
            g_variant_new("(sava{sv})", quit_action, nullptr, nullptr), nullptr,
            G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
    } else {
        ask_locked_copy_to_quit();
    }
    if (!service_quit) {
        std::fprintf(stderr, "tessary-desktop: %s\n", service_quit.error().c_str());
        return 1;
    }
    return 0;
}

// The argument vector GTK and GApplication see: the program and absolute paths only, which
// neither takes for options.
class ProgramArguments {
  public:
    ProgramArguments(const char* program, std::vector<std::string> files)
        : arguments_(std::move(files)) {
        arguments_.insert(arguments_.begin(), program);
        for (std::string& argument : arguments_)
            pointers_.push_back(argument.data());
        pointers_.push_back(nullptr);
        count_ = static_cast<int>(arguments_.size());
        vector_ = pointers_.data();
    }
    int& count() { return count_; }
    char**& vector() { return vector_; }

  private:
    std::vector<std::string> arguments_;
    std::vector<char*> pointers_;
    int count_ = 0;
    char** vector_ = nullptr;
};

// Registers the application on the session bus, or takes the fallback lock when there is no bus.
// Answers the exit status when this copy is done: it handed over to a running copy (0) or could
// not register (101).
std::optional<int> register_application(Shell& shell, ProgramArguments& arguments) {
    // Without a session bus GApplication lets every copy be the first: take the fallback lock
    // instead, before registering, so a copy that hands over skips GTK's start-up work. The
    // connection is the shared one, which the registration then uses.
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus && !shell.automation &&
        !take_instance_lock(shell, arguments.count(), arguments.vector()))
        return 0;
    g_autoptr(GError) error = nullptr;
    if (!g_application_register(G_APPLICATION(shell.application), nullptr, &error))
        return cannot_run(error->message);
    return std::nullopt;
}

// Runs the desktop application until its last window closes, then ends the process.
int run_desktop(ProgramArguments& arguments, bool automation) {
    // The application id names the windows' WM_CLASS, matching the .desktop entry.
    g_set_prgname(application_id);
    // The name notifications carry.
    g_set_application_name("Tessary");
    // GtkApplication's start-up would exit(1) without a display; check first.
    if (!gtk_init_check(&arguments.count(), &arguments.vector()))
        return cannot_run(_("cannot open the display"));
    gdk_set_program_class(application_id);

    GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
    if (automation)
        flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    Shell shell;
    shell.application = gtk_application_new(application_id, flags);
    shell.automation = automation;
    GtkWindowHost windows(shell);

    // The second-start handler, then the command dispatcher with its command thread. Subsystem
    // state (the loopback server registries) is made by the context on first use.
    g_signal_connect(shell.application, "command-line", G_CALLBACK(on_command_line), &shell);
    const CommandTable commands = build_command_table();
    shell.commands = &commands;
    AppContext app;
    app.windows = &windows;
    app.resource_folder = resource_folder;
    shell.app = &app;
    std::optional<CommandExecutor> executor;
    std::optional<CommandExecutor> background_executor;
    try {
        executor.emplace(commands, app);
        background_executor.emplace(commands, app);
    } catch (const std::system_error& error) {
        return cannot_run(error.what());
    }
    shell.executor = &*executor;
    shell.background_executor = &*background_executor;
    app.background_waiting = [&background_executor] { return background_executor->waiting(); };
    g_signal_connect(shell.application, "startup", G_CALLBACK(on_startup), &shell);
    const GActionEntry actions[] = {{.name = show_main_window_action,
                                     .activate = on_show_main_window,
                                     .parameter_type = nullptr,
                                     .state = nullptr,
                                     .change_state = nullptr,
                                     .padding = {}},
                                    {.name = quit_action,
                                     .activate = on_quit,
                                     .parameter_type = nullptr,
                                     .state = nullptr,
                                     .change_state = nullptr,
                                     .padding = {}}};
    g_action_map_add_action_entries(G_ACTION_MAP(shell.application), actions, G_N_ELEMENTS(actions),
                                    &shell);
    if (auto done = register_application(shell, arguments))
        return *done;

    int status =
        g_application_run(G_APPLICATION(shell.application), arguments.count(), arguments.vector());
    close_ui_jobs();
    release_bus_name(G_APPLICATION(shell.application));
    // Waits for the running commands only; see "Closing" above.
    stop_stagings(app);
    background_executor->close();
    executor->close();
    // No other exit work: servers and their threads end with the process, unjoined.
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace

int main(int argc, char** argv) {
    init_i18n(locale_folder(".."));
    const char* automation_flag = std::getenv("TESSARY_DESKTOP_AUTOMATION");
    const bool automation = automation_flag && std::strcmp(automation_flag, "1") == 0;

    std::vector<std::string> operands(argv + std::min(argc, 1), argv + argc);
    // WebKitWebDriver starts the browser it drives with --automation.
    if (automation)
        std::erase(operands, "--automation");
    const auto options = parse_command_line(operands, true);
    if (options.action == ParsedCommandLine::Action::background)
        return run_background_service();
    if (options.action == ParsedCommandLine::Action::quit)
        return quit_running_application();
    if (options.action != ParsedCommandLine::Action::run)
        return answer_without_display(options);
    ProgramArguments arguments(argc > 0 ? argv[0] : "tessary-desktop", local_files(options.files));
    return run_desktop(arguments, automation);
}
