// One copy per user without a session bus (single_instance.cpp).
#pragma once

#include "app/desktop/gtk/shell.hpp"

namespace tessary::gtk {

// The single-instance lock used when there is no session bus. Answers true when this copy is the
// first (it then listens for later copies), false when it handed over to a running copy.
bool take_instance_lock(Shell& shell, int argc, char** argv);

// Without a session bus: asks the copy holding the lock, if one runs, to quit. No GTK needed.
void ask_locked_copy_to_quit();

} // namespace tessary::gtk
