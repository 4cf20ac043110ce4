// Starting GTK for the window front end.
#pragma once

namespace ui_gtk {

// Whether a display is named (DISPLAY or WAYLAND_DISPLAY set) and GTK could
// open it. GTK is initialised once per process; later calls return the
// first answer. The program's locale is left as it is.
bool InitGtk();

}  // namespace ui_gtk
