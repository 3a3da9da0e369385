// The desktop shell on GTK 3 and WebKitGTK 4.1: what the pieces of the shell share. Each piece
// declares its functions in the header of its own name (web.hpp, windows.hpp, drops.hpp...).
// Everything in them runs on the UI thread (the main thread) unless its comment says otherwise;
// command bodies run on the command thread and reach windows only through GtkWindowHost, which
// carries each call to the UI thread (run_on_ui).
//
// Invariants: one WebKitWebContext per process serves the tessary:// scheme and keeps the portal's
// site data; only the main view gets the bridge's content manager; a window's label (g_object
// data "label") and its view (g_object data "view") are set when it is created, and windows are
// found by walking the application's live windows, so a closed window is never found.
#pragma once

#include "app/all_commands.hpp"
#include "app/desktop/downloads.hpp"
#include "commands/app_context.hpp"
#include "commands/executor.hpp"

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
// The application action `tessary-desktop --quit` activates on the running copy: close every
// window.
inline constexpr const char* quit_action = "quit";

struct Shell {
    GtkApplication* application = nullptr;
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* bridge = nullptr;
    AppContext* app = nullptr;
    const CommandTable* commands = nullptr;
    // Runs the page's requests off the UI thread; created before the first window.
    CommandExecutor* executor = nullptr;
    // Runs the background commands (staging files), beside `executor`.
    CommandExecutor* background_executor = nullptr;
    bool automation = false;
    // Which downloads the pages may start by themselves (downloads.cpp).
    DownloadGate download_gate;
    // Files from the command line (this start or a later one), held until the page listens.
    std::vector<std::string> files_for_page;
};

// Hands `record` to `object` under `key`: it is destroyed with the object (or when the key is set
// again). Answers the record, which lives as long as the object does.
template <class T> T* attach_record(gpointer object, const char* key, std::unique_ptr<T> record) {
    T* kept = record.get();
    g_object_set_data_full(G_OBJECT(object), key, record.release(),
                           [](gpointer data) { delete static_cast<T*>(data); });
    return kept;
}

} // namespace tessary::gtk
