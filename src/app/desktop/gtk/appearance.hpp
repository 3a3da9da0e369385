// The page follows the desktop's light or dark preference (appearance.cpp).
#pragma once

#include "app/desktop/gtk/shell.hpp"

namespace tessary::gtk {

void follow_desktop_color_scheme(GtkApplication* application);

} // namespace tessary::gtk
