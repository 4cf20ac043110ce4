// A picture button with four bitmaps, normal, pressed, focused and
// disabled, sized to its normal bitmap. It draws the pressed bitmap while
// held down, else the focused one while it has the focus, else the
// disabled one while disabled, else the normal one.
#pragma once

#include <gdkmm/pixbuf.h>
#include <gtkmm/button.h>

namespace ui_gtk {

class BitmapButton : public Gtk::Button {
 public:
  enum class Face { kNormal, kPressed, kFocused, kDisabled };

  BitmapButton();

  // LoadBitmaps by id (bitmaps.h); false when the normal one is missing.
  // Sizes the button to the normal bitmap.
  bool LoadBitmaps(int normal, int pressed, int focused, int disabled);

  // The bitmap drawn now, and its id.
  Face CurrentFace() const;
  int CurrentBitmapId() const;

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  struct Bitmap {
    int id = 0;
    Glib::RefPtr<Gdk::Pixbuf> pixbuf;
  };
  const Bitmap& BitmapOf(Face face) const;

  Bitmap m_normal, m_pressed, m_focused, m_disabled;
};

}  // namespace ui_gtk
