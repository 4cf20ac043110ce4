/*
 * A GTK button that paints one of four bitmaps in place of the themed look. LoadBitmaps fills the
 * four slots and fixes the size; each state change queues a redraw, and on_draw asks CurrentFace
 * which slot applies at that moment. No current face is stored, so it can't fall out of step with
 * the widget's state.
 */
#include "ui/gtk/bitmap_button.h"

#include <gdkmm/general.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>

#include "ui/gtk/bitmaps.h"

namespace ui_gtk {
namespace {

// The theme's padding, border and minimum size would make the button larger
// than its bitmap.
Glib::RefPtr<Gtk::CssProvider> PlainButtonStyle() {
  // Built on first use and shared by all the buttons.
  static Glib::RefPtr<Gtk::CssProvider> provider = [] {
    auto css = Gtk::CssProvider::create();
    css->load_from_data(
        "button { min-width: 0; min-height: 0; padding: 0; margin: 0; border: none;"
        " background: none; box-shadow: none; outline: none; }");
    return css;
  }();
  return provider;
}

}  // namespace

BitmapButton::BitmapButton() {
  set_relief(Gtk::RELIEF_NONE);
  get_style_context()->add_provider(PlainButtonStyle(), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // Pressed, focused and disabled each have their own bitmap.
  signal_state_flags_changed().connect([this](Gtk::StateFlags) { queue_draw(); });
}

bool BitmapButton::LoadBitmaps(int normal, int pressed, int focused, int disabled) {
  m_normal = {normal, LoadBitmap(normal)};
  m_pressed = {pressed, LoadBitmap(pressed)};
  m_focused = {focused, LoadBitmap(focused)};
  m_disabled = {disabled, LoadBitmap(disabled)};
  // Only the normal bitmap is essential, being the size and the fallback. The slots have already
  // been overwritten when this returns false.
  if (!m_normal.pixbuf) return false;
  set_size_request(m_normal.pixbuf->get_width(), m_normal.pixbuf->get_height());
  queue_draw();
  return true;
}

// The order of the tests is the precedence, and a state whose bitmap is missing falls through to
// the next: held down without a pressed bitmap, a focused button shows the focused one.
BitmapButton::Face BitmapButton::CurrentFace() const {
  const Gtk::StateFlags state = get_state_flags();
  if ((state & Gtk::STATE_FLAG_ACTIVE) && m_pressed.pixbuf) return Face::kPressed;
  if (has_focus() && m_focused.pixbuf) return Face::kFocused;
  if (!is_sensitive() && m_disabled.pixbuf) return Face::kDisabled;
  return Face::kNormal;
}

const BitmapButton::Bitmap& BitmapButton::BitmapOf(Face face) const {
  switch (face) {
    case Face::kPressed:
      return m_pressed;
    case Face::kFocused:
      return m_focused;
    case Face::kDisabled:
      return m_disabled;
    case Face::kNormal:
      break;
  }
  return m_normal;
}

int BitmapButton::CurrentBitmapId() const { return BitmapOf(CurrentFace()).id; }

// Doesn't call the base class, so the button's own frame and label aren't drawn.
bool BitmapButton::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const Bitmap& bitmap = BitmapOf(CurrentFace());
  if (!bitmap.pixbuf) return true;
  Gdk::Cairo::set_source_pixbuf(cr, bitmap.pixbuf, 0, 0);
  cr->paint();
  return true;
}

}  // namespace ui_gtk
