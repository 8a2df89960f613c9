/*
 * Turns the two points into a start angle and a positive sweep about the box's centre, then has
 * QPainter draw the wedge, with the painter's state saved and restored around it.
 */
#include "platform/ui/gdi_pie.h"

#include <QPainter>

#include <cmath>

namespace hv::ui {

BOOL DrawPie(CDC* dc, const RECT& box, POINT from, POINT to, COLORREF colour) {
    QPainter* painter = dc ? dc->painter() : nullptr;
    if (!painter) return FALSE;
    const double cx = (box.left + box.right) / 2.0, cy = (box.top + box.bottom) / 2.0;
    // Angles as the eye sees them: counter-clockwise from three o'clock, in degrees.
    const double start = std::atan2(cy - from.y, from.x - cx) * 180.0 / M_PI;
    const double end = std::atan2(cy - to.y, to.x - cx) * 180.0 / M_PI;
    // From twelve o'clock (90) to three (0) gives -90, which the loop turns into a sweep of 270.
    double span = end - start;
    while (span <= 0) span += 360.0;
    if (from.x == to.x && from.y == to.y) span = 360.0;
    const QColor c(static_cast<int>(colour & 0xFF), static_cast<int>((colour >> 8) & 0xFF), static_cast<int>((colour >> 16) & 0xFF));
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setPen(QPen(c, 1));
    painter->setBrush(c);
    // A 1-pixel outline reaches one pixel past the rectangle's size, so both sides are shortened
    // by one.
    const QRect rect(box.left, box.top, box.right - box.left - 1, box.bottom - box.top - 1);
    painter->drawPie(rect, static_cast<int>(std::lround(start * 16)), static_cast<int>(std::lround(span * 16)));
    painter->restore();
    return TRUE;
}

} // namespace hv::ui
