// The application's windows: the main window with the page and external windows for outside
// sites, found again by their label (windows.cpp).
#pragma once

#include "app/desktop/gtk/shell.hpp"
#include "commands/window_host.hpp"

namespace tessary::gtk {

// The main window with the embedded page. `controlled_by_automation` marks the view for WebDriver.
GtkWindow* create_main_window(Shell& shell, bool controlled_by_automation);

// A window showing an outside address (the portal): no bridge, no platform operations.
GtkWindow* create_external_window(Shell& shell, const WindowSpec& properties);

GtkWindow* find_window(GtkApplication* application, std::string_view label);
WebKitWebView* window_view(GtkWindow* window);

// Second start: restore, show and focus "main" when it is open; nothing otherwise.
void raise_main_window(Shell& shell);

// Quitting: every window of the application goes, and with the last one the application ends.
void close_all_windows(Shell& shell);

} // namespace tessary::gtk
