#include "ui/gtk/gtk_init.h"

#include <gtk/gtk.h>
#include <gtkmm/main.h>

#include <cstdlib>

namespace ui_gtk {
namespace {

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

bool InitGtk() {
  static const bool available = [] {
    if (!IsSet("DISPLAY") && !IsSet("WAYLAND_DISPLAY")) return false;
    // Number formats and the code page stay what the rest of the program
    // expects; GTK's texts are UTF-8 either way.
    gtk_disable_setlocale();
    if (!gtk_init_check(nullptr, nullptr)) return false;
    Gtk::Main::init_gtkmm_internals();
    return true;
  }();
  return available;
}

}  // namespace ui_gtk

#if defined(__SANITIZE_ADDRESS__)
// GTK, its fonts and WebKit keep caches and type data for the process's
// life; the leak checker would report them at every exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\n"
         "leak:libgtk-3\n"
         "leak:libgdk-3\n"
         "leak:libglib-2.0\n"
         "leak:libgobject-2.0\n"
         "leak:libpango\n"
         "leak:libcairo\n"
         "leak:libwebkit2gtk\n"
         "leak:libjavascriptcoregtk\n"
         "leak:libgio-2.0\n"
         "leak:libatk\n"
         "leak:libdbus-1\n";
}
#endif
