// What the drawing sources share and no caller needs.
#pragma once

#include "platform/ui/gdi.h"

#include <QRect>
#include <QRegion>

namespace hv::ui::detail {

// The kind of a region as the platform names it.
inline int RegionKind(const QRegion& r) {
    return r.isEmpty() ? NULLREGION : r.rectCount() == 1 ? SIMPLEREGION : COMPLEXREGION;
}

// Fills `r` with the region's bounding box (empty for an empty region) and gives its kind.
inline int BoxOf(const QRegion& region, LPRECT r) {
    const QRect b = region.boundingRect();
    *r = b.isEmpty() ? RECT{0, 0, 0, 0} : RECT{b.left(), b.top(), b.right() + 1, b.bottom() + 1};
    return RegionKind(region);
}

} // namespace hv::ui::detail
