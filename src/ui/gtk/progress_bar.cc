/*
 * Holds a range and a position and paints them as a bar. The setters clamp the position and queue
 * a redraw; on_draw later turns the state into pixels through FilledWidth.
 */
#include "ui/gtk/progress_bar.h"

#include <algorithm>

namespace ui_gtk {

ProgressBar::ProgressBar() = default;

std::uint32_t ProgressBar::Clamp(std::uint32_t pos) const {
  // std::clamp needs its low bound not above its high one, so an empty or reversed range settles
  // on its start.
  if (m_max <= m_min) return m_min;
  return std::clamp(pos, m_min, m_max);
}

void ProgressBar::SetRange(std::uint32_t min, std::uint32_t max) {
  m_min = min;
  m_max = max;
  // Position 80 in 0..100 becomes 50 when the range shrinks to 0..50.
  m_pos = Clamp(m_pos);
  queue_draw();
}

void ProgressBar::SetPos(std::uint32_t pos) {
  pos = Clamp(pos);
  if (pos == m_pos) return;
  m_pos = pos;
  queue_draw();
}

int ProgressBar::FilledWidth(std::uint32_t min, std::uint32_t max, std::uint32_t pos, int width) {
  if (max <= min || pos <= min || width <= 0) return 0;
  if (pos >= max) return width;
  // 64-bit: a range of 2^32 - 1 times a width of pixels does not fit in 32.
  std::uint64_t done = static_cast<std::uint64_t>(pos - min) * static_cast<std::uint64_t>(width);
  // Rounds down, so the bar is full only at the end: 50 of 0..100 over 317 pixels fills 15850 /
  // 100 = 158.
  return static_cast<int>(done / (max - min));
}

bool ProgressBar::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const int width = get_allocated_width();
  const int height = get_allocated_height();
  // The border is what remains of this full rectangle once the inner one covers it.
  SetSourceColor(cr, kBarBorder);
  cr->rectangle(0, 0, width, height);
  cr->fill();
  const int inner_width = std::max(0, width - 2);
  const int inner_height = std::max(0, height - 2);
  SetSourceColor(cr, kBarBackground);
  cr->rectangle(1, 1, inner_width, inner_height);
  cr->fill();
  const int filled = FilledWidth(m_min, m_max, m_pos, inner_width);
  if (filled > 0) {
    SetSourceColor(cr, kBarFill);
    cr->rectangle(1, 1, filled, inner_height);
    cr->fill();
  }
  return true;
}

}  // namespace ui_gtk
