/*
 * Paints a label whose look comes from four stored values: two colours, a text and a detail. The
 * setters change a value and queue a redraw; the drawing itself happens in on_draw, which fills
 * the background and then lays out both strings afresh. Texts arrive as UTF-16 and are kept as
 * UTF-8, the form Pango takes.
 */
#include "ui/gtk/color_label.h"

#include <pangomm/layout.h>

#include <algorithm>

#include "platform/wide_string.h"

namespace ui_gtk {
namespace {

// The dialog font (MS Shell Dlg, 9 points) as the fonts here have it.
constexpr const char* kDialogFont = "Sans 9";
constexpr const char* kDetailFont = "Sans 7";

}  // namespace

void SetSourceColor(const Cairo::RefPtr<Cairo::Context>& cr, ColorRef color) {
  // Each byte becomes a fraction of 1: 0x0078D7 gives 0, 120/255 and 215/255.
  cr->set_source_rgb(((color >> 16) & 0xFF) / 255.0, ((color >> 8) & 0xFF) / 255.0,
                     (color & 0xFF) / 255.0);
}

CColorLabel::CColorLabel() = default;

void CColorLabel::SetTextColor(ColorRef color) {
  m_text_color = color;
  queue_draw();
}

void CColorLabel::SetBkColor(ColorRef color) {
  m_bk_color = color;
  queue_draw();
}

void CColorLabel::SetText(std::u16string_view text) {
  std::string utf8 = platform::Utf16ToUtf8(text);
  // An unchanged text costs no repaint, however often it is set.
  if (utf8 == m_text) return;
  m_text = std::move(utf8);
  queue_draw();
}

void CColorLabel::SetDetail(std::u16string_view detail) {
  std::string utf8 = platform::Utf16ToUtf8(detail);
  if (utf8 == m_detail) return;
  m_detail = std::move(utf8);
  queue_draw();
}

bool CColorLabel::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const int width = get_allocated_width();
  const int height = get_allocated_height();
  SetSourceColor(cr, m_bk_color);
  cr->rectangle(0, 0, width, height);
  cr->fill();

  auto layout = create_pango_layout(m_text);
  layout->set_font_description(Pango::FontDescription(kDialogFont));
  // Pango measures in 1/1024 pixel, hence the factor; without a width the layout would never wrap.
  layout->set_width(width * Pango::SCALE);
  layout->set_wrap(Pango::WRAP_WORD);
  layout->set_alignment(Pango::ALIGN_LEFT);
  SetSourceColor(cr, m_text_color);
  cr->move_to(0, 0);
  layout->show_in_cairo_context(cr);
  if (m_detail.empty()) return true;
  auto detail = create_pango_layout(m_detail);
  detail->set_font_description(Pango::FontDescription(kDetailFont));
  int text_width = 0;
  int text_height = 0;
  layout->get_pixel_size(text_width, text_height);
  int detail_width = 0;
  int detail_height = 0;
  detail->get_pixel_size(detail_width, detail_height);
  // On the text's baseline, at the right edge; never over the text itself.
  const int rise = (layout->get_baseline() - detail->get_baseline()) / Pango::SCALE;
  // With a width of 200 and a detail of 60, a text of 100 puts the detail at 140. A text of 150
  // pushes it to 156, past the right edge, rather than under the text.
  const int x = std::max(width - detail_width, text_width + 6);
  cr->move_to(x, rise);
  detail->show_in_cairo_context(cr);
  return true;
}

}  // namespace ui_gtk
