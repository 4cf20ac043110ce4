// CColorLabel: a left-aligned static text that paints in its own text and
// background colours (the three labels of the main window). Long text wraps
// at word boundaries, as a static control's does. Setting either colour
// repaints the label with its background. A detail (the download's figures)
// is drawn on the first line, right-aligned in a smaller font, so that the
// label keeps its size and its text.
#pragma once

#include <gtkmm/drawingarea.h>

#include <string>
#include <string_view>

namespace ui_gtk {

// An RGB colour as 0xRRGGBB.
using ColorRef = unsigned int;
inline constexpr ColorRef kWhite = 0xFFFFFF;
inline constexpr ColorRef kBlack = 0x000000;

class CColorLabel : public Gtk::DrawingArea {
 public:
  CColorLabel();

  void SetTextColor(ColorRef color);
  void SetBkColor(ColorRef color);
  ColorRef GetTextColor() const { return m_text_color; }
  ColorRef GetBkColor() const { return m_bk_color; }

  void SetText(std::u16string_view text);
  const std::string& GetText() const { return m_text; }  // UTF-8
  void SetDetail(std::u16string_view detail);
  const std::string& GetDetail() const { return m_detail; }  // UTF-8

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  // The system's button-text and button-face colours until set.
  ColorRef m_text_color = 0x000000;
  ColorRef m_bk_color = 0xF0F0F0;
  std::string m_text;
  std::string m_detail;
};

// Sets cr's source to `color`.
void SetSourceColor(const Cairo::RefPtr<Cairo::Context>& cr, ColorRef color);

}  // namespace ui_gtk
