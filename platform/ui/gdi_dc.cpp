// The device context: drawing on widgets, images and memory bitmaps through QPainter.
#include "platform/ui/gdi.h"

#include "platform/ui/gdi_internal.h"
#include "platform/ui/resources.h"
#include "platform/ui/wnd.h"

#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QRegion>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <utility>

using hv::ui::ToQColor;

// Carries out device-context drawing on a QPainter that is borrowed, owned, or absent until a
// memory context gets a bitmap. Selected objects, colours, alignment, origin and raster operation
// live in the context and reach the painter only when a drawing call needs them. Thin outlines go
// through PlotLine, which draws each line without its end pixel. Edges and frame controls are
// built from FillSolidRect, which also changes the background colour that opaque text is painted
// on. Methods that switch the composition mode for inversion put source-over back afterwards,
// because some fills rely on finding it.
CDC::CDC() = default;
CDC::CDC(QPainter* painter) : painter_(painter) {}
CDC::CDC(QPaintDevice* device) : painter_(new QPainter(device)), owns_painter_(true) {}
// Only an owned painter is ended and deleted here; a borrowed one stays active for its owner.
CDC::~CDC() {
    if (owns_painter_) {
        painter_->end();
        delete painter_;
    }
}

// Selected objects are held as plain pointers and read when something is drawn. They must outlive
// their selection, and a pen changed after being selected affects the next line.
CFont* CDC::SelectObject(CFont* font) { return std::exchange(font_, font); }
CPen* CDC::SelectObject(CPen* pen) { return std::exchange(pen_, pen); }
CBrush* CDC::SelectObject(CBrush* brush) { return std::exchange(brush_, brush); }
// Moves a memory context to another bitmap by closing the old painter and opening one on the new
// image. A null bitmap, or one without an image, leaves the context with no painter, so drawing
// calls return early. Clipping belongs to the painter and is lost with it.
CBitmap* CDC::SelectObject(CBitmap* bitmap) {
    if (!memory_) return nullptr; // only memory contexts take bitmaps
    CBitmap* old = bitmap_;
    if (owns_painter_) {
        painter_->end();
        delete painter_;
    }
    // Cleared before the lookup, so that a failed one does not leave a pointer to the deleted
    // painter.
    painter_ = nullptr;
    owns_painter_ = false;
    bitmap_ = bitmap;
    if (QImage* img = bitmap ? hv::ui::MutableImageOfBitmap(bitmap->GetSafeHandle()) : nullptr) {
        painter_ = new QPainter(img);
        owns_painter_ = true;
        // A new painter starts without a translation, so an origin set earlier, even before any
        // bitmap was selected, has to be applied again.
        painter_->translate(origin_.x, origin_.y);
    }
    return old;
}
// Turns a default-constructed context into a memory context. It fails on one that already has a
// painter or was already turned, and the argument is not used.
BOOL CDC::CreateCompatibleDC(CDC*) {
    if (painter_ || memory_) return FALSE;
    memory_ = true;
    return TRUE;
}
// Works only when the source paints on a QImage, since the pixels are read straight from it. The
// block is copied first, so source and target may overlap on one image. With a source origin of
// (10, 5), source point (2, 3) reads pixel (12, 8).
BOOL CDC::BitBlt(int x, int y, int cx, int cy, CDC* source, int sx, int sy, DWORD rop) {
    if (!painter_ || !source || !source->painter_ || rop != SRCCOPY) return FALSE;
    auto* img = dynamic_cast<QImage*>(source->painter_->device());
    if (!img) return FALSE;
    // The source's logical coordinates shifted by its origin give its pixels.
    const QImage block = img->copy(sx + source->origin_.x, sy + source->origin_.y, cx, cy);
    painter_->save();
    // Source mode overwrites the target pixels, alpha included, where the usual mode would blend
    // transparent parts. The save and restore around it bring the earlier mode back.
    painter_->setCompositionMode(QPainter::CompositionMode_Source);
    painter_->drawImage(x, y, block);
    painter_->restore();
    return TRUE;
}
namespace {
// Gives the clip in logical coordinates. With no clip set it is the whole device shifted back by
// the origin: a 100 by 50 device with origin (5, 5) gives the box from (-5, -5) to (95, 45).
QRegion ClipOf(QPainter* p, POINT origin) {
    if (p->hasClipping()) return p->clipRegion();
    const QPaintDevice* d = p->device();
    return QRegion(-origin.x, -origin.y, d->width(), d->height());
}
// Replaces the painter's clip, so callers must pass the complete new region and not just the
// change to it.
int ClipTo(QPainter* p, const QRegion& clip) {
    p->setClipRegion(clip);
    return hv::ui::detail::RegionKind(clip);
}
} // namespace
int CDC::GetClipBox(LPRECT r) const {
    if (!r || !painter_) return RGN_ERROR;
    return hv::ui::detail::BoxOf(ClipOf(painter_, origin_), r);
}
int CDC::ExcludeClipRect(int l, int t, int r, int b) {
    if (!painter_) return RGN_ERROR;
    // Right and bottom are exclusive, while QRegion takes a width and height, hence the
    // subtractions.
    return ClipTo(painter_, ClipOf(painter_, origin_) - QRegion(l, t, r - l, b - t));
}
int CDC::IntersectClipRect(int l, int t, int r, int b) {
    if (!painter_) return RGN_ERROR;
    return ClipTo(painter_, ClipOf(painter_, origin_) & QRegion(l, t, r - l, b - t));
}
int CDC::SelectClipRgn(const CRgn* region) {
    if (!painter_) return RGN_ERROR;
    if (!region || !region->region()) {
        painter_->setClipping(false);
        return SIMPLEREGION;
    }
    return ClipTo(painter_, *region->region());
}
UINT CDC::SetTextAlign(UINT align) { return std::exchange(text_align_, align); }
COLORREF CDC::SetTextColor(COLORREF c) { return std::exchange(text_colour_, c); }
COLORREF CDC::SetBkColor(COLORREF c) { return std::exchange(bk_colour_, c); }
int CDC::SetBkMode(int mode) { return std::exchange(bk_mode_, mode); }
int CDC::SetROP2(int mode) { return std::exchange(rop2_, mode); }
// Sets the origin absolutely: the reset drops the previous translation, so repeated calls do not
// add up. Without a painter the origin is only stored, and selecting a bitmap applies it later.
POINT CDC::SetViewportOrg(int x, int y) {
    POINT old = origin_;
    origin_ = POINT{x, y};
    if (painter_) {
        painter_->resetTransform();
        painter_->translate(x, y);
    }
    return old;
}

// A selected font that has not been created counts as none, and the default font is used.
// Measuring and drawing both start here, so they agree on the font.
QFont CDC::CurrentQFont() const {
    if (font_ && font_->font()) return *font_->font();
    return hv::ui::MakeFont(13, 400, FALSE, FALSE, nullptr);
}

void CDC::ApplyFont() const {
    if (painter_) painter_->setFont(CurrentQFont());
}

// Black and white operations take the default branch because PlotLine expresses them through the
// colour. The mode stays set on the painter, so the caller must put it back.
void CDC::ApplyRop() const {
    if (!painter_) return;
    switch (rop2_) {
    case R2_NOT: painter_->setCompositionMode(QPainter::RasterOp_NotDestination); break;
    case R2_XORPEN: painter_->setCompositionMode(QPainter::RasterOp_SourceXorDestination); break;
    default: painter_->setCompositionMode(QPainter::CompositionMode_SourceOver); break;
    }
}

static QColor PenColour(const CDC& dc, const CPen* pen) {
    (void)dc;
    if (pen && pen->created()) return ToQColor(pen->colour());
    return Qt::black;
}

// Draws one segment with the selected pen, or with a black one-pixel pen when none is selected or
// created. A null pen draws nothing.
void CDC::PlotLine(int x0, int y0, int x1, int y1) {
    if (!painter_) return;
    const int width = pen_ && pen_->created() ? pen_->width() : 1;
    if (pen_ && pen_->created() && pen_->style() == PS_NULL) return;
    ApplyRop();
    const QColor colour = rop2_ == R2_BLACK ? QColor(Qt::black) : rop2_ == R2_WHITE ? QColor(Qt::white)
                                                                                   : PenColour(*this, pen_);
    painter_->setRenderHint(QPainter::Antialiasing, false);
    // Wide lines are handed to Qt in one call, with square caps reaching half the width past both
    // ends. Omitting the end pixel applies to the one-pixel path below.
    if (width > 1) {
        QPen p(colour, width, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin);
        painter_->setPen(p);
        painter_->drawLine(x0, y0, x1, y1);
        painter_->setCompositionMode(QPainter::CompositionMode_SourceOver);
        return;
    }
    // Bresenham, without the end point, one pixel at a time so that inversion flips each
    // pixel of the line exactly once.
    int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
    int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
    // dy is held negative, so err balances both axes. From (0, 0) to (3, 1), dx is 3, dy is -1 and
    // err starts at 2; the pixels drawn are (0, 0), (1, 0) and (2, 1), and the loop stops on
    // reaching (3, 1). A line whose ends coincide draws nothing.
    int err = dx + dy;
    int x = x0, y = y0;
    while (!(x == x1 && y == y1)) {
        painter_->fillRect(x, y, 1, 1, colour);
        // Taken once before err changes, so both tests judge the same value and one pass can step
        // in x and y together for a diagonal move.
        const int e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
    // SetPixel and Rectangle fill without choosing a mode themselves, so an inverting mode left
    // here would spoil their colours.
    painter_->setCompositionMode(QPainter::CompositionMode_SourceOver);
}

POINT CDC::MoveTo(int x, int y) {
    POINT old = pos_;
    pos_ = POINT{x, y};
    return old;
}

// The current position moves to the end point even if nothing was drawn, so the next segment
// starts on the pixel this one left out.
BOOL CDC::LineTo(int x, int y) {
    PlotLine(pos_.x, pos_.y, x, y);
    pos_ = POINT{x, y};
    return TRUE;
}

// Each segment leaves out its end point and the next one draws it, so joints are inverted only
// once; the last point stays undrawn. The current position is neither used nor changed.
BOOL CDC::Polyline(const POINT* points, int count) {
    if (!points || count < 2) return FALSE;
    for (int i = 1; i < count; ++i) PlotLine(points[i - 1].x, points[i - 1].y, points[i].x, points[i].y);
    return TRUE;
}

BOOL CDC::Polygon(const POINT* points, int count) {
    if (!points || count < 2) return FALSE;
    for (int i = 0; i < count; ++i) {
        const POINT& a = points[i];
        // The modulo joins the last point back to the first, so the closing edge supplies the
        // pixel an open polyline would omit.
        const POINT& b = points[(i + 1) % count];
        PlotLine(a.x, a.y, b.x, b.y);
    }
    return TRUE;
}

void CDC::SetPixel(int x, int y, COLORREF c) {
    if (!painter_) return;
    painter_->fillRect(x, y, 1, 1, ToQColor(c));
}

// Pixels can be read only when the device is a QImage. The origin is added because the image is
// addressed in device pixels. The failure value cannot be mistaken for a colour, whose top byte is
// zero.
COLORREF CDC::GetPixel(int x, int y) const {
    if (!painter_) return 0xFFFFFFFF;
    auto* img = dynamic_cast<QImage*>(painter_->device());
    if (!img || !img->rect().contains(x + origin_.x, y + origin_.y)) return 0xFFFFFFFF;
    return hv::ui::FromQColor(img->pixelColor(x + origin_.x, y + origin_.y));
}

// Besides filling, this changes the background colour. Draw3dRect, FrameRect and DrawEdge inherit
// that effect, so set the background colour after them if opaque text follows.
void CDC::FillSolidRect(int x, int y, int cx, int cy, COLORREF c) {
    if (!painter_) return;
    QRect r(x, y, cx, cy);
    painter_->setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter_->fillRect(r.normalized(), ToQColor(c));
    bk_colour_ = c; // as the platform's helper, which draws with the background colour
}

// A missing or uncreated brush means no fill here, whereas Rectangle falls back to white. The
// background colour is left alone.
void CDC::FillRect(LPCRECT r, const CBrush* brush) {
    if (!painter_ || !r || !brush || !brush->created() || brush->is_null()) return;
    painter_->setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter_->fillRect(QRect(r->left, r->top, r->right - r->left, r->bottom - r->top).normalized(),
                       ToQColor(brush->colour()));
}

BOOL CDC::Rectangle(int l, int t, int r, int b) {
    if (!painter_) return FALSE;
    if (r < l) std::swap(l, r);
    if (b < t) std::swap(t, b);
    // Anything under two pixels in either direction draws nothing, yet counts as success.
    if (r - l < 2 || b - t < 2) return TRUE;
    const bool null_pen = pen_ && pen_->created() && pen_->style() == PS_NULL;
    // The interior leaves a one-pixel margin for the outline, or fills the full area when the null
    // pen draws none. For (0, 0, 10, 5) with a pen, the fill starts at (1, 1) and is 8 by 3, and
    // the outline covers columns 0 to 9 and rows 0 to 4.
    const int inset = null_pen ? 0 : 1;
    if (!brush_ || !brush_->created()) {
        painter_->fillRect(QRect(l + inset, t + inset, r - l - 2 * inset, b - t - 2 * inset), Qt::white);
    } else if (!brush_->is_null()) {
        painter_->fillRect(QRect(l + inset, t + inset, r - l - 2 * inset, b - t - 2 * inset),
                           ToQColor(brush_->colour()));
    }
    if (!null_pen) {
        // The first corner is repeated so that the end point Polyline omits is one already drawn,
        // and each outline pixel is touched once under inversion.
        const POINT pts[5] = {{l, t}, {r - 1, t}, {r - 1, b - 1}, {l, b - 1}, {l, t}};
        Polyline(pts, 5);
    }
    return TRUE;
}

void CDC::FillSolidRect(const RECT& r, COLORREF c) {
    FillSolidRect(r.left, r.top, r.right - r.left, r.bottom - r.top, c);
}

// The top and left runs stop one pixel short, which gives the top-right and bottom-left corners to
// the second colour. With cx of 10 the top run covers nine pixels and the right column takes the
// tenth.
void CDC::Draw3dRect(int x, int y, int cx, int cy, COLORREF tl, COLORREF br) {
    FillSolidRect(x, y, cx - 1, 1, tl);
    FillSolidRect(x, y, 1, cy - 1, tl);
    FillSolidRect(x + cx - 1, y, 1, cy, br);
    FillSolidRect(x, y + cy - 1, cx, 1, br);
}

void CDC::Draw3dRect(const RECT& r, COLORREF tl, COLORREF br) {
    Draw3dRect(r.left, r.top, r.right - r.left, r.bottom - r.top, tl, br);
}

void CDC::FrameRect(const RECT& r, COLORREF c) { Draw3dRect(r, c, c); }

void CDC::DrawFocusRect(const RECT& r) {
    if (!painter_ || IsRectEmpty(&r)) return;
    // Inversion ignores the source colour, so the black passed below has no effect on the result.
    painter_->setCompositionMode(QPainter::RasterOp_NotDestination);
    auto dot = [&](int x, int y) { painter_->fillRect(x, y, 1, 1, Qt::black); };
    for (int x = r.left; x < r.right; x += 2) {
        dot(x, r.top);
        // In a rectangle one pixel high the bottom row is the top row, and a second dot would
        // invert the pixel back.
        if (r.bottom - 1 > r.top) dot(x, r.bottom - 1);
    }
    // The sides start two rows down and stop before the bottom row, because the horizontal runs
    // already dotted those rows and a second inversion would erase the corners. A 7 by 5 rectangle
    // at the origin gets top dots at x 0, 2, 4 and 6, and side dots at y 2 only.
    for (int y = r.top + 2; y < r.bottom - 1; y += 2) {
        dot(r.left, y);
        if (r.right - 1 > r.left) dot(r.right - 1, y);
    }
    painter_->setCompositionMode(QPainter::CompositionMode_SourceOver);
}

// Works on a copy and writes it back only with BF_ADJUST. The shrinking does not depend on a
// painter, so the inner rectangle comes out the same without one.
BOOL CDC::DrawEdge(LPRECT rc, UINT edge, UINT flags) {
    if (!rc) return FALSE;
    RECT r = *rc;
    // Paints a ring one pixel wide on the requested sides, then shrinks r on those sides so that
    // the next ring falls inside it. Bottom and right come last and take the shared corners. A
    // full sunken edge with BF_ADJUST turns (0, 0, 13, 13) into (2, 2, 11, 11).
    auto side = [&](COLORREF tl, COLORREF br) {
        const int w = r.right - r.left, h = r.bottom - r.top;
        if (w <= 0 || h <= 0) return;
        if (flags & BF_TOP) FillSolidRect(r.left, r.top, w, 1, tl);
        if (flags & BF_LEFT) FillSolidRect(r.left, r.top, 1, h, tl);
        if (flags & BF_BOTTOM) FillSolidRect(r.left, r.bottom - 1, w, 1, br);
        if (flags & BF_RIGHT) FillSolidRect(r.right - 1, r.top, 1, h, br);
        if (flags & BF_LEFT) ++r.left;
        if (flags & BF_TOP) ++r.top;
        if (flags & BF_RIGHT) --r.right;
        if (flags & BF_BOTTOM) --r.bottom;
    };
    // Flat and mono edges use one colour for the outer ring whether raised or sunken, and the
    // button face for the inner ring.
    if (flags & (BF_FLAT | BF_MONO)) {
        const COLORREF c = (flags & BF_MONO) ? GetSysColor(COLOR_WINDOWFRAME) : GetSysColor(COLOR_BTNSHADOW);
        if (edge & (BDR_RAISEDOUTER | BDR_SUNKENOUTER)) side(c, c);
        if (edge & (BDR_RAISEDINNER | BDR_SUNKENINNER))
            side(GetSysColor(COLOR_BTNFACE), GetSysColor(COLOR_BTNFACE));
    } else {
        if (edge & BDR_RAISEDOUTER) side(GetSysColor(COLOR_3DLIGHT), GetSysColor(COLOR_3DDKSHADOW));
        else if (edge & BDR_SUNKENOUTER) side(GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT));
        if (edge & BDR_RAISEDINNER) side(GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW));
        else if (edge & BDR_SUNKENINNER) side(GetSysColor(COLOR_3DDKSHADOW), GetSysColor(COLOR_3DLIGHT));
    }
    if (flags & BF_MIDDLE) FillSolidRect(r, GetSysColor(COLOR_BTNFACE));
    if (flags & BF_ADJUST) *rc = r;
    return TRUE;
}

// The caller's rectangle is never changed, since the edges adjust only local copies. Types without
// a case, such as DFC_MENU, return FALSE.
BOOL CDC::DrawFrameControl(LPRECT rc, UINT type, UINT state) {
    if (!rc || !painter_) return FALSE;
    RECT r = *rc;
    const COLORREF fg = (state & DFCS_INACTIVE) ? GetSysColor(COLOR_GRAYTEXT) : GetSysColor(COLOR_BTNTEXT);
    auto glyph_pen = [&](const std::vector<QPoint>& pts, bool fill) {
        painter_->setRenderHint(QPainter::Antialiasing, false);
        painter_->setPen(ToQColor(fg));
        painter_->setBrush(fill ? QBrush(ToQColor(fg)) : QBrush());
        painter_->drawPolygon(pts.data(), static_cast<int>(pts.size()));
        painter_->setBrush(QBrush());
    };
    switch (type) {
    case DFC_BUTTON: {
        // The low five bits hold the kind of button; masking removes state bits such as pushed or
        // checked before the comparison.
        if ((state & 0x1F) == DFCS_BUTTONPUSH) {
            DrawEdge(&r, (state & DFCS_PUSHED) ? EDGE_SUNKEN : EDGE_RAISED,
                     BF_RECT | BF_MIDDLE | ((state & DFCS_FLAT) ? BF_FLAT : 0));
            return TRUE;
        }
        // Check boxes and radio buttons: a 13-pixel box centred vertically at the left.
        const int size = std::min<int>(13, std::min(r.right - r.left, r.bottom - r.top));
        // In an area 20 pixels high a 13-pixel box starts (20 - 13) / 2 = 3 rows down. Smaller
        // areas shrink the box to their shorter side.
        RECT box{r.left, r.top + (r.bottom - r.top - size) / 2, 0, 0};
        box.right = box.left + size;
        box.bottom = box.top + size;
        const COLORREF inside = (state & (DFCS_INACTIVE | DFCS_PUSHED)) ? GetSysColor(COLOR_BTNFACE)
                                                                       : GetSysColor(COLOR_WINDOW);
        if ((state & 0x1F) == DFCS_BUTTONRADIO) {
            painter_->setRenderHint(QPainter::Antialiasing, true);
            painter_->setPen(ToQColor(GetSysColor(COLOR_BTNSHADOW)));
            painter_->setBrush(ToQColor(inside));
            // The half-pixel shift centres the one-pixel pen on pixel centres, so the smoothed
            // circle stays within the box.
            painter_->drawEllipse(QRectF(box.left + 0.5, box.top + 0.5, size - 1, size - 1));
            if (state & DFCS_CHECKED) {
                painter_->setBrush(ToQColor(fg));
                painter_->setPen(Qt::NoPen);
                painter_->drawEllipse(QRectF(box.left + size / 2.0 - 2, box.top + size / 2.0 - 2, 4, 4));
            }
            painter_->setBrush(QBrush());
            painter_->setRenderHint(QPainter::Antialiasing, false);
        } else {
            RECT b = box;
            DrawEdge(&b, EDGE_SUNKEN, BF_RECT | BF_ADJUST);
            FillSolidRect(b, inside);
            if (state & DFCS_CHECKED) {
                // The tick consists of columns three pixels high. For a 13-pixel box at the origin
                // b starts at (2, 2), so x is 3 and y is 5: columns 3 to 5 begin at rows 7, 8 and
                // 9, and columns 6 to 9 climb through rows 8, 7, 6 and 5.
                const int x = b.left + 1, y = b.top + 3;
                for (int i = 0; i < 3; ++i) {
                    FillSolidRect(x + i, y + 2 + i, 1, 3, fg);
                }
                for (int i = 0; i < 4; ++i) FillSolidRect(x + 3 + i, y + 3 - i, 1, 3, fg);
            }
        }
        return TRUE;
    }
    case DFC_CAPTION:
    case DFC_SCROLL: {
        // BF_ADJUST moves r inside the edge, so the glyph is centred on the face and sized from
        // it.
        DrawEdge(&r, (state & DFCS_PUSHED) ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT | BF_MIDDLE | BF_ADJUST);
        const int cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
        // A 16-pixel button has a 12-pixel face, so s is 3 and the up arrow spans (5, 9), (11, 9)
        // and (8, 7). The minimum of 2 keeps s / 2 at least 1, without which the arrow would
        // collapse to a line.
        const int s = std::max(2, std::min(r.right - r.left, r.bottom - r.top) / 4);
        if (type == DFC_CAPTION) {
            painter_->setPen(QPen(ToQColor(fg), 2));
            painter_->drawLine(cx - s, cy - s, cx + s, cy + s);
            painter_->drawLine(cx - s, cy + s, cx + s, cy - s);
            return TRUE;
        }
        switch (state & 0x1F) {
        case DFCS_SCROLLUP: glyph_pen({{cx - s, cy + s / 2}, {cx + s, cy + s / 2}, {cx, cy - s / 2}}, true); break;
        case DFCS_SCROLLDOWN: glyph_pen({{cx - s, cy - s / 2}, {cx + s, cy - s / 2}, {cx, cy + s / 2}}, true); break;
        case DFCS_SCROLLLEFT: glyph_pen({{cx + s / 2, cy - s}, {cx + s / 2, cy + s}, {cx - s / 2, cy}}, true); break;
        default: glyph_pen({{cx - s / 2, cy - s}, {cx - s / 2, cy + s}, {cx + s / 2, cy}}, true); break;
        }
        return TRUE;
    }
    default: return FALSE;
    }
}

static BOOL DrawImageAt(QPainter* p, int x, int y, const QImage* img) {
    if (!img || !p) return FALSE;
    p->setCompositionMode(QPainter::CompositionMode_SourceOver);
    p->drawImage(x, y, *img);
    return TRUE;
}

BOOL CDC::DrawIcon(int x, int y, HICON icon) { return DrawImageAt(painter_, x, y, hv::ui::ImageOfIcon(icon)); }

BOOL CDC::DrawBitmap(int x, int y, HBITMAP bitmap) {
    return DrawImageAt(painter_, x, y, hv::ui::ImageOfBitmap(bitmap));
}

static void DrawImageState(QPainter* p, POINT at, SIZE size, const QImage& src, UINT flags) {
    QImage img = src;
    // Scaling needs both sizes positive; a zero in either one keeps the picture's own size.
    if (size.cx > 0 && size.cy > 0 && img.size() != QSize(size.cx, size.cy))
        img = img.scaled(size.cx, size.cy, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // A fixed 32-bit format gives the pixel tests below an alpha value for any source; pictures
    // without alpha count as opaque.
    img = img.convertToFormat(QImage::Format_ARGB32);
    if (!(flags & DSS_DISABLED)) {
        p->drawImage(at.x, at.y, img);
        return;
    }
    // Embossed: the picture's dark shape in the highlight colour one pixel down and
    // right, then in the shadow colour in place.
    QImage shape(img.size(), QImage::Format_ARGB32);
    shape.fill(Qt::transparent);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb c = img.pixel(x, y);
            // Only pixels that are at least half opaque and darker than light grey join the shape.
            // Grey 128 is kept, while grey 192, the classic button face, is left out along with
            // the background.
            if (qAlpha(c) >= 128 && qGray(c) < 192) shape.setPixel(x, y, 0xFF000000u);
        }
    auto tinted = [&](COLORREF colour) {
        QImage t = shape;
        QPainter tp(&t);
        // SourceIn keeps the alpha of the shape and replaces its colour, so the fill tints only
        // the marked pixels.
        tp.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tp.fillRect(t.rect(), ToQColor(colour));
        return t;
    };
    // The highlight must go first: the shadow then covers it where they overlap, leaving a light
    // rim at the lower right.
    p->drawImage(at.x + 1, at.y + 1, tinted(GetSysColor(COLOR_BTNHIGHLIGHT)));
    p->drawImage(at.x, at.y, tinted(GetSysColor(COLOR_BTNSHADOW)));
}

BOOL CDC::DrawState(POINT p, SIZE size, HICON icon, UINT flags) {
    const QImage* img = hv::ui::ImageOfIcon(icon);
    if (!img || !painter_) return FALSE;
    DrawImageState(painter_, p, size, *img, flags);
    return TRUE;
}

BOOL CDC::DrawState(POINT p, SIZE size, HBITMAP bitmap, UINT flags) {
    const QImage* img = hv::ui::ImageOfBitmap(bitmap);
    if (!img || !painter_) return FALSE;
    DrawImageState(painter_, p, size, *img, flags);
    return TRUE;
}

// Measures the string as a single line and needs no painter. Ampersands count as ordinary
// characters, unlike in DrawText without DT_NOPREFIX.
SIZE CDC::GetTextExtent(const std::string& text) const {
    QFontMetrics fm(CurrentQFont());
    return SIZE{fm.horizontalAdvance(QString::fromStdString(text)), fm.height()};
}

// Null text measures as empty, with zero width and the height of the font. The count must not be
// negative, since only DrawText reads that as zero-terminated.
SIZE CDC::GetTextExtent(LPCTSTR text, int count) const {
    return GetTextExtent(std::string(text ? text : "", text ? static_cast<size_t>(count) : 0));
}

BOOL CDC::TextOut(int x, int y, const std::string& text) {
    if (!painter_) return FALSE;
    ApplyFont();
    QFontMetrics fm(painter_->font());
    const QString s = QString::fromStdString(text);
    const int w = fm.horizontalAdvance(s);
    // The reference point by the alignment: x at the left, centre or right; y at the top,
    // base line or bottom.
    if ((text_align_ & TA_CENTER) == TA_CENTER) x -= w / 2;
    else if (text_align_ & TA_RIGHT) x -= w;
    // TA_BASELINE (24) contains the TA_BOTTOM bit (8), just as TA_CENTER (6) contains TA_RIGHT
    // (2). The fuller value is therefore compared first; otherwise baseline text would be placed
    // as bottom text.
    if ((text_align_ & TA_BASELINE) == TA_BASELINE) y -= fm.ascent();
    else if (text_align_ & TA_BOTTOM) y -= fm.height();
    painter_->setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (bk_mode_ == OPAQUE) painter_->fillRect(x, y, w, fm.height(), ToQColor(bk_colour_));
    painter_->setPen(ToQColor(text_colour_));
    // By now y is the top of the text, while Qt expects the base line. With baseline alignment at
    // 50 and an ascent of 12, y became 38 and returns to 50 here.
    painter_->drawText(x, y + fm.ascent(), s);
    return TRUE;
}

namespace {
// Each ampersand is skipped and the character after it copied unseen, so "&File" gives "File" and
// "A&&B" gives "A&B". One at the very end is dropped.
QString StripPrefix(const QString& s) {
    QString out;
    for (int i = 0; i < s.size(); ++i) {
        if (s[i] == '&' && i + 1 < s.size()) ++i;
        else if (s[i] == '&') continue;
        out += s[i];
    }
    return out;
}

// Shortens the text one character at a time until it fits together with the dots. If nothing fits,
// the dots alone are returned, even when wider than the space.
QString EndEllipsis(const QFontMetrics& fm, QString s, int width) {
    if (fm.horizontalAdvance(s) <= width) return s;
    const QString dots = QStringLiteral("...");
    while (!s.isEmpty() && fm.horizontalAdvance(s + dots) > width) s.chop(1);
    return s + dots;
}

// Fills lines greedily with words that carry their trailing spaces. An empty paragraph yields one
// empty line, so blank lines keep their height.
QStringList WrapParagraph(const QFontMetrics& fm, const QString& para, int width, bool break_words) {
    QStringList lines;
    QString line;
    int i = 0;
    const int n = static_cast<int>(para.size());
    while (i < n) {
        // The next word with the spaces after it.
        int j = i;
        while (j < n && para[j] != ' ') ++j;
        while (j < n && para[j] == ' ') ++j;
        const QString word = para.mid(i, j - i);
        const QString candidate = line + word;
        // Trimming before measuring keeps trailing spaces from forcing a break. The first word on
        // a line is accepted whatever its width, which avoids an empty line before a long word.
        if (line.isEmpty() || fm.horizontalAdvance(candidate.trimmed()) <= width) {
            line = candidate;
        } else {
            lines << line;
            line = word;
        }
        while (break_words && fm.horizontalAdvance(line.trimmed()) > width && line.trimmed().size() > 1) {
            // Finds the longest prefix that fits, but at least one character so that the loop
            // advances. With 10-pixel characters and a width of 50, a 12-letter word splits into
            // 5, 5 and 2.
            int k = static_cast<int>(line.size());
            while (k > 1 && fm.horizontalAdvance(line.left(k)) > width) --k;
            lines << line.left(k);
            line = line.mid(k);
        }
        i = j;
    }
    lines << line;
    return lines;
}
} // namespace

int CDC::DrawText(LPCTSTR text, int count, LPRECT r, UINT format) {
    if (!text || !r) return 0;
    const std::string s = count < 0 ? std::string(text) : std::string(text, static_cast<size_t>(count));
    return DrawText(s, r, format);
}

// Prefixes and tabs are resolved first, then the text is split into lines, trimmed and shortened,
// so that measuring and drawing see the same lines. The height is returned even without a painter.
int CDC::DrawText(const std::string& text, LPRECT r, UINT format) {
    if (!r) return 0;
    const QFont font = CurrentQFont();
    QFontMetrics fm(font);
    QString s = QString::fromStdString(text);
    s.remove('\r');
    if (!(format & DT_NOPREFIX)) s = StripPrefix(s);
    if (format & DT_EXPANDTABS) s.replace('\t', QStringLiteral("        "));
    const int width = r->right - r->left;
    const int lh = fm.height();

    QStringList lines;
    if (format & DT_SINGLELINE) {
        lines << QString(s).replace('\n', ' ');
    } else {
        for (const QString& para : s.split('\n')) {
            if (format & DT_WORDBREAK) lines << WrapParagraph(fm, para, width, (format & DT_EDITCONTROL) != 0);
            else lines << para;
        }
    }
    for (QString& l : lines) {
        if (format & DT_WORDBREAK) {
            while (l.endsWith(' ')) l.chop(1);
        }
        if (format & (DT_END_ELLIPSIS | DT_WORD_ELLIPSIS | DT_PATH_ELLIPSIS)) l = EndEllipsis(fm, l, width);
    }
    // An edit control shows no line that is only partly visible (but always the first).
    if ((format & DT_EDITCONTROL) && !(format & DT_CALCRECT)) {
        // A height of 50 with 16-pixel lines shows 3 lines. The inner maximum prevents division by
        // zero.
        int fit = std::max(1, (r->bottom - r->top) / std::max(1, lh));
        if (lines.size() > fit) lines = lines.mid(0, fit);
    }
    int max_w = 0;
    for (const QString& l : lines) max_w = std::max(max_w, fm.horizontalAdvance(l));
    const int height = lh * static_cast<int>(lines.size());
    if (format & DT_CALCRECT) {
        // Wrapped text keeps the given width unless an unbreakable word is wider; other text sets
        // the width to its longest line, which may shrink the rectangle.
        if (!(format & DT_WORDBREAK) || max_w > width) r->right = r->left + max_w;
        r->bottom = r->top + height;
        return height;
    }
    if (!painter_) return height;
    int y = r->top;
    // Vertical alignment applies to single-line text only; several lines start at the top.
    if (format & DT_SINGLELINE) {
        if (format & DT_VCENTER) y = r->top + (r->bottom - r->top - lh) / 2;
        else if (format & DT_BOTTOM) y = r->bottom - lh;
    }
    // The font, pen, mode and narrowed clip set below last only until the matching restore. The
    // clip is intersected with the current one, so text cannot escape a clip set earlier.
    painter_->save();
    painter_->setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter_->setFont(font);
    if (!(format & DT_NOCLIP))
        painter_->setClipRect(QRect(r->left, r->top, width, r->bottom - r->top), Qt::IntersectClip);
    for (const QString& l : lines) {
        const int w = fm.horizontalAdvance(l);
        int x = r->left;
        if (format & DT_CENTER) x = r->left + (width - w) / 2;
        else if (format & DT_RIGHT) x = r->right - w;
        if (bk_mode_ == OPAQUE) painter_->fillRect(x, y, w, lh, ToQColor(bk_colour_));
        painter_->setPen(ToQColor(text_colour_));
        painter_->drawText(x, y + fm.ascent(), l);
        y += lh;
    }
    painter_->restore();
    return height;
}

CPaintDC::CPaintDC(CWnd* wnd) : CDC(static_cast<QPaintDevice*>(wnd ? wnd->widget() : nullptr)) {
    // A bordered window paints its client area inside the border.
    QWidget* w = wnd ? wnd->widget() : nullptr;
    const int border = w ? w->property("hvBorder").toInt() : 0;
    if (border > 0) {
        // The origin must move before the clip is set, because the clip is given in logical
        // coordinates. With a border of 2 on a 100 by 60 widget, (0, 0) lands on pixel (2, 2) and
        // the clip is 96 by 56. A later SetViewportOrg replaces this shift and does not add to it.
        SetViewportOrg(border, border);
        painter()->setClipRect(0, 0, w->width() - 2 * border, w->height() - 2 * border);
    }
}
