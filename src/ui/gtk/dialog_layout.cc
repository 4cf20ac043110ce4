/*
 * Converts the dialog template's rectangles from dialog units to pixels. ClientRect and
 * ControlRect both go through MapDialogRect, so the window and its controls round alike.
 */
#include "ui/gtk/dialog_layout.h"

#include "app/view.h"

namespace ui_gtk {
namespace {

constexpr int kDialogWidth = 399;
constexpr int kDialogHeight = 302;

constexpr TemplateControl kControls[] = {
    {app::IDC_START_GAME, 246, 238, 146, 37},   {app::IDC_HOMEPAGE, 246, 278, 71, 17},
    {app::IDC_CANCEL, 321, 278, 71, 17},        {app::IDC_FILE_LABEL, 10, 241, 207, 10},
    {app::IDC_FILE_PROGRESS, 11, 255, 182, 6},  {app::IDC_TOTAL_LABEL, 10, 264, 199, 11},
    {app::IDC_TOTAL_PROGRESS, 11, 277, 182, 6}, {app::IDC_MESSAGE_LABEL, 10, 241, 226, 50},
    {app::IDC_NEWS_PANE, 0, 69, 399, 164},      {kBannerId, 0, 0, 400, 69},
};

// MulDiv(value, numerator, denominator) for the non-negative values of a
// template: rounds halves up.
int MulDiv(int value, int numerator, int denominator) {
  // Doubling both parts lets whole numbers carry the half: 246 * 7 / 4 is 430.5, computed as (3444
  // + 4) / 8 = 431.
  return (2 * value * numerator + denominator) / (2 * denominator);
}

}  // namespace

// Position and size are rounded separately: x 10 with width 226 ends at 18 + 396 = 414, though 236
// units alone map to 413.
PixelRect MapDialogRect(int x, int y, int width, int height) {
  return {MulDiv(x, kBaseUnitX, 4), MulDiv(y, kBaseUnitY, 8), MulDiv(width, kBaseUnitX, 4),
          MulDiv(height, kBaseUnitY, 8)};
}

PixelRect ClientRect() { return MapDialogRect(0, 0, kDialogWidth, kDialogHeight); }

std::span<const TemplateControl> TemplateControls() { return kControls; }

PixelRect ControlRect(int id) {
  for (const TemplateControl& c : kControls) {
    if (c.id == id) return MapDialogRect(c.x, c.y, c.width, c.height);
  }
  return {};
}

}  // namespace ui_gtk
