// The GDI pie: a wedge of the ellipse in a rectangle, counter-clockwise from the radial
// through `from` to the one through `to` (the whole ellipse when they coincide), filled
// with a solid brush and outlined with a solid 1-pixel pen, both of `colour`.
#pragma once

#include "platform/ui/gdi.h"

namespace hv::ui {
BOOL DrawPie(CDC* dc, const RECT& box, POINT from, POINT to, COLORREF colour);
} // namespace hv::ui
