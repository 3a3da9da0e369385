// Files reaching the page as drops: dragged onto the main view or opened from the command line
// (drops.cpp).
#pragma once

#include "app/desktop/gtk/shell.hpp"

namespace tessary::gtk {

// File drops on the main view, reported to the page as drag-and-drop events.
void watch_file_drops(WebKitWebView* view);

// Files opened from the command line reach the page as one "drop" event, exactly as if they had
// been dropped on the window. They wait in `files_for_page` until the main view has finished
// loading the page; with no main window open (closed while the portal stays), one is opened.
void open_files(Shell& shell, std::vector<std::string> paths);
// Delivers waiting files to `view` each time it finishes loading the page.
void hand_waiting_files_on_load(Shell& shell, WebKitWebView* view);

} // namespace tessary::gtk
