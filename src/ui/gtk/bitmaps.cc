/*
 * Finds a bitmap's file name by its id and decodes it from the resources linked into the program.
 */
#include "ui/gtk/bitmaps.h"

#include <string>

extern "C" void tumbly_images_register_resource();

namespace ui_gtk {
namespace {

struct BitmapFile {
  int id;
  const char* file;
};

constexpr BitmapFile kBitmaps[] = {
    {IDB_START_GAME_NORMAL, "start_game_141_normal.png"},
    {IDB_START_GAME_PRESSED, "start_game_142_pressed.png"},
    {IDB_START_GAME_FOCUSED, "start_game_149_focused.png"},
    {IDB_START_GAME_DISABLED, "start_game_148_disabled.png"},
    {IDB_HOMEPAGE_NORMAL, "homepage_152_normal.png"},
    {IDB_HOMEPAGE_PRESSED, "homepage_150_pressed.png"},
    {IDB_HOMEPAGE_FOCUSED, "homepage_143_focused.png"},
    {IDB_HOMEPAGE_DISABLED, "homepage_151_disabled.png"},
    {IDB_CANCEL_NORMAL, "cancel_146_normal.png"},
    {IDB_CANCEL_PRESSED, "cancel_144_pressed.png"},
    {IDB_CANCEL_FOCUSED, "cancel_147_focused.png"},
    {IDB_CANCEL_DISABLED, "cancel_145_disabled.png"},
    {IDB_BANNER, "banner_153.png"},
    {IDI_LARGE_ICON, "icon_154_large.png"},
    {IDI_SMALL_ICON, "icon_196_small.png"},
};

// The resources must be registered before a lookup can find them. The static initialiser does this
// once, however often it is called.
void RegisterImages() {
  static const bool registered = [] {
    tumbly_images_register_resource();
    return true;
  }();
  (void)registered;
}

}  // namespace

// Returns null both for an id not in the table and for a resource that is missing or can't be
// decoded, so callers have one case to test. Decodes on each call; keep the result if it is needed
// again.
Glib::RefPtr<Gdk::Pixbuf> LoadBitmap(int id) {
  RegisterImages();
  for (const BitmapFile& bitmap : kBitmaps) {
    if (bitmap.id != id) continue;
    try {
      return Gdk::Pixbuf::create_from_resource(std::string("/tumbly/images/") + bitmap.file);
    } catch (const Glib::Error&) {
      return {};
    }
  }
  return {};
}

}  // namespace ui_gtk
