// A smooth progress bar with a one-pixel border and a 32-bit range, as
// SetProgress drives it. The position is kept inside the range; a range
// whose end is not above its start draws an empty bar.
#pragma once

#include <gtkmm/drawingarea.h>

#include <cstdint>

#include "ui/gtk/color_label.h"

namespace ui_gtk {

inline constexpr ColorRef kBarBorder = 0x000000;
inline constexpr ColorRef kBarBackground = 0xFFFFFF;
inline constexpr ColorRef kBarFill = 0x0078D7;

class ProgressBar : public Gtk::DrawingArea {
 public:
  ProgressBar();

  // SetRange32: the position is kept and clamped into the new range.
  void SetRange(std::uint32_t min, std::uint32_t max);
  void SetPos(std::uint32_t pos);
  std::uint32_t GetMin() const { return m_min; }
  std::uint32_t GetMax() const { return m_max; }
  std::uint32_t GetPos() const { return m_pos; }

  // How many of `width` inner pixels are filled.
  static int FilledWidth(std::uint32_t min, std::uint32_t max, std::uint32_t pos, int width);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  std::uint32_t Clamp(std::uint32_t pos) const;

  std::uint32_t m_min = 0;
  std::uint32_t m_max = 100;
  std::uint32_t m_pos = 0;
};

}  // namespace ui_gtk
