// The portal window follows its portal from one address to another (portal_addresses.cpp). When
// a page under one of the portal's addresses fails to load because nothing answers, all addresses
// are asked (the same choice as the page's start-up probe) and the window loads the same path on
// the one chosen; besides the saved address only one trustworthy by itself is chosen, and plain
// http to another computer that answers is offered in a bar above the page instead. When the
// network changes or the computer wakes from sleep the choice is made again, and an address other
// than the window's takes over at the next navigation the user starts, never in the middle of a
// load. A window showing anything else (the demo, a local portal) is left alone.
#pragma once

#include "app/desktop/gtk/shell.hpp"

namespace tessary::gtk {

// Connected before the window's error pages so that it sees a failed load first; everything it
// keeps goes with the window.
void follow_portal_addresses(GtkWindow* window, WebKitWebView* view);

} // namespace tessary::gtk
