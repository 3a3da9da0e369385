// Downloads of every view (downloads.cpp): saved in the user's download folder under a safe name,
// or, when a page starts several by itself, held for one question to the user per host.
#pragma once

#include "app/desktop/gtk/shell.hpp"

namespace tessary::gtk {

// Takes over the web context's downloads.
void handle_downloads(Shell& shell);

// Counts clicks and key presses in `view` as user gestures for its downloads, and forgets the
// view when it goes.
void watch_download_gestures(Shell& shell, WebKitWebView* view);

// The application loads an address in `view` at the user's request: its download is the user's.
void note_download_gesture(Shell& shell, WebKitWebView* view);

} // namespace tessary::gtk
