// The main window's template (dialog 104) in dialog units, and their
// conversion to pixels the way the dialog font would place them.
//
// The template's font, MS Shell Dlg at 9 points on a 96 dpi screen, has
// base units of 7 x 14 pixels: x * 7 / 4 and y * 14 / 8, rounded as
// MulDiv rounds. That maps the template's 399 units of width to 698
// pixels, the banner's width, and its 69 units of banner height to 121
// pixels for the 120 of the banner bitmap.
#pragma once

#include <span>

namespace ui_gtk {

inline constexpr int kBaseUnitX = 7;
inline constexpr int kBaseUnitY = 14;

struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PixelRect&) const = default;
};

// MapDialogRect: dialog units to pixels.
PixelRect MapDialogRect(int x, int y, int width, int height);

// The client area: 399 x 302 dialog units.
PixelRect ClientRect();

struct TemplateControl {
  int id;  // -1 for the banner, which has none
  int x, y, width, height;
};

inline constexpr int kBannerId = -1;

// The controls of dialog 104 in template order, in dialog units.
std::span<const TemplateControl> TemplateControls();

// A control's pixel rectangle by id; an unknown id gives an empty rectangle.
PixelRect ControlRect(int id);

}  // namespace ui_gtk
