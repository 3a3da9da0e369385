// The portal's addresses as the portal windows need them: on the UI thread and at once (a load
// that failed, a navigation the user starts). The UI thread never reads desktop.env or
// desktop-addresses.env itself: a worker thread reads them when the application starts and again
// after every change in their folder, and the UI thread answers from the last reading.
#pragma once

#include <string>
#include <vector>

namespace tessary::gtk {

// Starts the first reading and the watch on the folder; on the UI thread, once per process.
void watch_portal_address_files();

// The addresses of the last reading (as portal_addresses() answers them), empty before the first
// reading is done; UI thread only.
const std::vector<std::string>& known_portal_addresses();

} // namespace tessary::gtk
