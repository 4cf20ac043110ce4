// The window's bitmap resources by id: the banner (153), the four states
// of each picture button (141..152) and the window's large and small icons
// (154, 196). They are compiled into the program.
#pragma once

#include <gdkmm/pixbuf.h>

namespace ui_gtk {

inline constexpr int IDB_START_GAME_NORMAL = 141;
inline constexpr int IDB_START_GAME_PRESSED = 142;
inline constexpr int IDB_START_GAME_FOCUSED = 149;
inline constexpr int IDB_START_GAME_DISABLED = 148;
inline constexpr int IDB_HOMEPAGE_NORMAL = 152;
inline constexpr int IDB_HOMEPAGE_PRESSED = 150;
inline constexpr int IDB_HOMEPAGE_FOCUSED = 143;
inline constexpr int IDB_HOMEPAGE_DISABLED = 151;
inline constexpr int IDB_CANCEL_NORMAL = 146;
inline constexpr int IDB_CANCEL_PRESSED = 144;
inline constexpr int IDB_CANCEL_FOCUSED = 147;
inline constexpr int IDB_CANCEL_DISABLED = 145;
inline constexpr int IDB_BANNER = 153;
inline constexpr int IDI_LARGE_ICON = 154;
inline constexpr int IDI_SMALL_ICON = 196;

// The bitmap with that id, or null for an id that names none. GTK must be
// initialised.
Glib::RefPtr<Gdk::Pixbuf> LoadBitmap(int id);

}  // namespace ui_gtk
