// The desktop shell on GTK 3 and WebKitGTK 4.1: what the pieces of the shell share, and the
// functions that wire them together. Everything here runs on the UI thread (the main thread)
// unless its comment says otherwise; command bodies run on the command thread and reach windows
// only through GtkWindowHost, which carries each call to the UI thread (run_on_ui).
//
// Invariants: one WebKitWebContext per process serves the tessary:// scheme and keeps the portal's
// site data; only the main view gets the bridge's content manager; a window's label (g_object
// data "label") and its view (g_object data "view") are set when it is created, and windows are
// found by walking the application's live windows, so a closed window is never found.
#pragma once

#include "app/all_commands.hpp"
#include "commands/app_context.hpp"
#include "commands/executor.hpp"
#include "commands/window_host.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::gtk {

inline constexpr const char* application_id = "org.tessary.Desktop";
inline constexpr const char* main_window_label = "main";
inline constexpr const char* internal_scheme = "tessary";
inline constexpr const char* page_address = "tessary://app/index.html";
// The application action a notification activates: bring the main window to the front.
inline constexpr const char* show_main_window_action = "show-main-window";

struct Shell {
    GtkApplication* application = nullptr;
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* bridge = nullptr;
    AppContext* app = nullptr;
    const CommandTable* commands = nullptr;
    // Runs the page's requests off the UI thread; created before the first window.
    CommandExecutor* executor = nullptr;
    bool automation = false;
    // Files from the command line (this start or a later one), held until the page listens.
    std::vector<std::string> files_for_page;
};

// Builds the web context (the tessary:// scheme serving the embedded assets, persistent site
// data, downloads, automation, the certificates the user trusts) and the bridge.
void set_up_web(Shell& shell);

// Lets the web context accept the PEM certificate `pem` from `host`.
Result<void> allow_tls_certificate(Shell& shell, std::string_view host, std::string_view pem);

// The main window with the embedded page. `controlled_by_automation` marks the view for WebDriver.
GtkWindow* create_main_window(Shell& shell, bool controlled_by_automation);

// A window showing an outside address (the portal): no bridge, no platform operations.
GtkWindow* create_external_window(Shell& shell, const WindowSpec& properties);

// The portal window's navigation around `view`: a header bar with back, forward and reload, a
// find bar, keyboard and mouse shortcuts, zoom, printing, and its own pages for failed loads.
// Sets the window's content and an initial size that gives the view `width` by `height`.
void equip_portal_window(GtkWindow* window, WebKitWebView* view, int width, int height);

// Hands `record` to `object` under `key`: it is destroyed with the object (or when the key is set
// again). Answers the record, which lives as long as the object does.
template <class T> T* attach_record(gpointer object, const char* key, std::unique_ptr<T> record) {
    T* kept = record.get();
    g_object_set_data_full(G_OBJECT(object), key, record.release(),
                           [](gpointer data) { delete static_cast<T*>(data); });
    return kept;
}

GtkWindow* find_window(GtkApplication* application, std::string_view label);
WebKitWebView* window_view(GtkWindow* window);

// Second start: restore, show and focus "main" when it is open; nothing otherwise.
void raise_main_window(Shell& shell);

// The bridge: the injected script and the message handler of the main view's content manager.
WebKitUserContentManager* create_bridge(Shell& shell);

// File drops on the main view, reported to the page as drag-and-drop events.
void watch_file_drops(WebKitWebView* view);

// Files opened from the command line reach the page as one "drop" event, exactly as if they had
// been dropped on the window. They wait in `files_for_page` until the main view has finished
// loading the page; with no main window open (closed while the portal stays), one is opened.
void open_files(Shell& shell, std::vector<std::string> paths);
// Delivers waiting files to `view` each time it finishes loading the page.
void hand_waiting_files_on_load(Shell& shell, WebKitWebView* view);

// The page follows the desktop's light or dark preference.
void follow_desktop_color_scheme(GtkApplication* application);

// The single-instance lock used when there is no session bus. Answers true when this copy is the
// first (it then listens for later copies), false when it handed over to a running copy.
bool take_instance_lock(Shell& shell, int argc, char** argv);

} // namespace tessary::gtk
