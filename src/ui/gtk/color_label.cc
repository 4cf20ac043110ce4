#include "ui/gtk/color_label.h"

#include <pangomm/layout.h>

#include "platform/wide_string.h"

namespace ui_gtk {
namespace {

// The dialog font (MS Shell Dlg, 9 points) as the fonts here have it.
constexpr const char* kDialogFont = "Sans 9";

}  // namespace

void SetSourceColor(const Cairo::RefPtr<Cairo::Context>& cr, ColorRef color) {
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
  if (utf8 == m_text) return;
  m_text = std::move(utf8);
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
  layout->set_width(width * Pango::SCALE);
  layout->set_wrap(Pango::WRAP_WORD);
  layout->set_alignment(Pango::ALIGN_LEFT);
  SetSourceColor(cr, m_text_color);
  cr->move_to(0, 0);
  layout->show_in_cairo_context(cr);
  return true;
}

}  // namespace ui_gtk
