/*
 * Carries out GDI-style drawing with Qt: a device context turns its calls into QPainter
 * operations, using the font, pen, brush and bitmap objects selected into it. It holds those
 * objects by pointer and reads them at each drawing call. Coordinates are logical and are shifted
 * by the viewport origin. Drawing on the screen has its own path: GetDC opens a context on the
 * current screen surface, and ReleaseDC or GdiFlush flushes that surface so that the result
 * appears. Edges and controls take their colours from one table that is shared by all contexts and
 * guarded by a mutex.
 */
#include "platform/ui/gdi.h"

#include "platform/ui/resources.h"
#include "platform/ui/wnd.h"

#include <QApplication>
#include <QBitmap>
#include <QElapsedTimer>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <QWidget>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>

// ---- system colours ------------------------------------------------------------------------------
namespace {
// The classic platform scheme.
constexpr COLORREF Rgb(unsigned r, unsigned g, unsigned b) { return r | (g << 8) | (b << 16); }
// The position in the table is the platform's COLOR_ index, so the order must not change and an
// entry without a use still needs its place.
constexpr std::array<COLORREF, 31> kClassicColours = {
    Rgb(192, 192, 192), // SCROLLBAR
    Rgb(0, 128, 128),   // BACKGROUND
    Rgb(0, 0, 128),     // ACTIVECAPTION
    Rgb(128, 128, 128), // INACTIVECAPTION
    Rgb(192, 192, 192), // MENU
    Rgb(255, 255, 255), // WINDOW
    Rgb(0, 0, 0),       // WINDOWFRAME
    Rgb(0, 0, 0),       // MENUTEXT
    Rgb(0, 0, 0),       // WINDOWTEXT
    Rgb(255, 255, 255), // CAPTIONTEXT
    Rgb(192, 192, 192), // ACTIVEBORDER
    Rgb(192, 192, 192), // INACTIVEBORDER
    Rgb(128, 128, 128), // APPWORKSPACE
    Rgb(0, 0, 128),     // HIGHLIGHT
    Rgb(255, 255, 255), // HIGHLIGHTTEXT
    Rgb(192, 192, 192), // BTNFACE
    Rgb(128, 128, 128), // BTNSHADOW
    Rgb(128, 128, 128), // GRAYTEXT
    Rgb(0, 0, 0),       // BTNTEXT
    Rgb(192, 192, 192), // INACTIVECAPTIONTEXT
    Rgb(255, 255, 255), // BTNHIGHLIGHT
    Rgb(0, 0, 0),       // 3DDKSHADOW
    Rgb(223, 223, 223), // 3DLIGHT
    Rgb(0, 0, 0),       // INFOTEXT
    Rgb(255, 255, 225), // INFOBK
    Rgb(180, 180, 180), // (unused)
    Rgb(0, 0, 255),     // HOTLIGHT
    Rgb(16, 132, 208),  // GRADIENTACTIVECAPTION
    Rgb(181, 181, 181), // GRADIENTINACTIVECAPTION
    Rgb(0, 0, 128),     // MENUHILIGHT
    Rgb(192, 192, 192), // MENUBAR
};
// Guards the contents of g_colours. The size of the array is fixed, so the range checks may read
// it before the lock is taken.
std::mutex g_colour_mutex;
// The working copy that SetSysColorValue changes; kClassicColours stays untouched so that
// ResetSysColors can copy it back.
std::array<COLORREF, 31> g_colours = kClassicColours;
} // namespace

// An index outside the table answers 0, which is also the value of black, so the result alone does
// not show that the index was bad.
DWORD GetSysColor(int index) {
    if (index < 0 || index >= static_cast<int>(g_colours.size())) return 0;
    std::lock_guard lock(g_colour_mutex);
    return g_colours[static_cast<size_t>(index)];
}

namespace hv::ui {
// The swap stores the new colour and leaves the old one in the parameter, which is returned so
// that a caller can restore it. An index out of range changes nothing and returns 0. Nothing is
// repainted here; new colours show when something is next drawn with them.
COLORREF SetSysColorValue(int index, COLORREF colour) {
    if (index < 0 || index >= static_cast<int>(g_colours.size())) return 0;
    std::lock_guard lock(g_colour_mutex);
    std::swap(g_colours[static_cast<size_t>(index)], colour);
    return colour;
}
void ResetSysColors() {
    std::lock_guard lock(g_colour_mutex);
    g_colours = kClassicColours;
}
// A COLORREF holds red in its lowest byte, so 0x0000FF is pure red. The bytes are taken apart one
// by one because QRgb has red and blue the other way round.
QColor ToQColor(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }
// The alpha of the colour is dropped, since a COLORREF has no place for it.
COLORREF FromQColor(const QColor& c) {
    return RGB(static_cast<BYTE>(c.red()), static_cast<BYTE>(c.green()), static_cast<BYTE>(c.blue()));
}

// Starts from the application's font, so whatever is not set here follows the application. The
// sign of the height picks the meaning: negative is the character height in pixels, positive is
// the height of a whole line, and zero gives 13 pixels. Sizes are capped at 1024 pixels.
QFont MakeFont(int height, int weight, BOOL italic, BOOL underline, LPCTSTR face) {
    QFont f = qApp ? QApplication::font() : QFont();
    const std::string name = face ? face : "";
    // These generic dialog faces, like an empty or null name, keep the family of the application's
    // font; another name is handed to Qt as the family.
    if (!name.empty() && name != "MS Shell Dlg" && name != "MS Shell Dlg 2" && name != "MS Sans Serif" &&
        name != "System")
        f.setFamily(QString::fromStdString(name));
    // A weight of 0 or less means normal (400); others are forced into 100 to 900, the span of the
    // usual font weights.
    f.setWeight(QFont::Weight(weight <= 0 ? 400 : std::clamp(weight, 100, 900)));
    f.setItalic(italic != 0);
    f.setUnderline(underline != 0);
    f.setStyleStrategy(QFont::PreferAntialias);
    if (height < 0) {
        f.setPixelSize(std::min(-height, 1024));
    } else if (height > 0) {
        // A positive height is the character cell: the largest font whose line fits in it.
        const int cell = std::min(height, 1024);
        // The first try uses the cell height as the pixel size, which usually gives a line that is
        // too tall. For a cell of 16 and a measured line of 19, the estimate becomes 16 * 16 / 19
        // = 13.
        int px = cell;
        f.setPixelSize(px);
        const int h = QFontMetrics(f).height();
        if (h > cell) px = std::max(1, px * cell / h);
        // The scaled size is only an estimate, because line heights are rounded. The loop after it
        // steps down one pixel at a time until the line fits, and stops at 1.
        f.setPixelSize(px);
        while (px > 1 && QFontMetrics(f).height() > cell) f.setPixelSize(--px);
    } else {
        f.setPixelSize(13);
    }
    return f;
}

// The width is the average over the 52 letters, rounded to the nearest pixel: w / 26 is twice the
// average, and adding 1 before halving rounds it. A total of 338 gives 13, then 14 / 2 = 7, for a
// true average of 6.5.
SIZE DialogBaseUnits(const QFont& font) {
    QFontMetrics fm(font);
    const int w = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return SIZE{(w / 26 + 1) / 2, fm.height()};
}
} // namespace hv::ui

using hv::ui::ToQColor;

// ---- objects ---------------------------------------------------------------------------------------
CFont::CFont() = default;
CFont::~CFont() = default;

// The QFont carries the size, weight, face and line styles. Width, escapement, character set,
// precisions, quality and pitch are only stored, so that GetLogFont can hand them back. The
// orientation has no field of its own.
BOOL CFont::CreateFont(int height, int width, int escapement, int, int weight, BYTE italic, BYTE underline,
                       BYTE strike_out, BYTE charset, BYTE out_precision, BYTE clip_precision, BYTE quality,
                       BYTE pitch_and_family, LPCTSTR face) {
    if (font_) return FALSE; // the platform refuses to create over an existing font
    QFont f = hv::ui::MakeFont(height, weight, italic, underline, face);
    f.setStrikeOut(strike_out != 0);
    font_ = std::make_unique<QFont>(f);
    escapement_ = escapement;
    width_ = width;
    charset_ = charset, out_precision_ = out_precision, clip_precision_ = clip_precision;
    quality_ = quality, pitch_ = pitch_and_family;
    return TRUE;
}

BOOL CFont::CreateFontIndirect(const LOGFONT* lf) {
    if (!lf) return FALSE;
    // The buffer is one byte longer than the name field and starts zeroed, so a name that fills
    // the field without a terminator still ends properly.
    char face[LF_FACESIZE + 1] = {};
    memcpy(face, lf->lfFaceName, LF_FACESIZE);
    return CreateFont(lf->lfHeight, lf->lfWidth, lf->lfEscapement, lf->lfOrientation, lf->lfWeight, lf->lfItalic,
                      lf->lfUnderline, lf->lfStrikeOut, lf->lfCharSet, lf->lfOutPrecision, lf->lfClipPrecision,
                      lf->lfQuality, lf->lfPitchAndFamily, face[0] ? face : nullptr);
}

// Rebuilds the description from the QFont and the stored fields. Returns the structure's size, or
// 0 without a font or a target. A font sized in points has no pixel size and is converted at 96
// dots per inch, so 9 points are reported as -12.
int CFont::GetLogFont(LOGFONT* lf) const {
    if (!lf || !font_) return 0;
    *lf = LOGFONT{};
    // Heights are character heights (negative), as the platform reports them.
    lf->lfHeight = -(font_->pixelSize() > 0 ? font_->pixelSize() : MulDiv(font_->pointSize(), 96, 72));
    lf->lfWidth = width_;
    lf->lfEscapement = lf->lfOrientation = escapement_;
    // Weights at the ends are folded into the two common values: 900 is reported as FW_BOLD and
    // 300 as FW_NORMAL, while one in between, such as 600, comes back as it is.
    lf->lfWeight = font_->weight() >= QFont::Bold ? FW_BOLD : font_->weight() <= QFont::Normal ? FW_NORMAL
                                                                                              : font_->weight();
    lf->lfItalic = font_->italic();
    lf->lfUnderline = font_->underline();
    lf->lfStrikeOut = font_->strikeOut();
    lf->lfCharSet = charset_;
    lf->lfOutPrecision = out_precision_;
    lf->lfClipPrecision = clip_precision_;
    lf->lfQuality = quality_;
    lf->lfPitchAndFamily = pitch_;
    const std::string face = font_->family().toStdString();
    // At most LF_FACESIZE - 1 bytes are copied into the zeroed structure, so the last byte stays
    // as the terminator and a longer name is cut.
    memcpy(lf->lfFaceName, face.data(), std::min<size_t>(face.size(), LF_FACESIZE - 1));
    return sizeof(LOGFONT);
}

BOOL CFont::CreatePointFont(int tenths, LPCTSTR face) {
    if (font_) return FALSE;
    // The size is in tenths of a point at 96 dots per inch: 90 gives 90 * 96 / 720 = 12, passed as
    // a negative height so that it counts as a character height and not as a line height.
    QFont f = hv::ui::MakeFont(-MulDiv(tenths, 96, 720), 400, FALSE, FALSE, face);
    font_ = std::make_unique<QFont>(f);
    return TRUE;
}

BOOL CFont::DeleteObject() {
    if (!font_) return FALSE;
    font_.reset();
    return TRUE;
}

// The handle is the address of this CFont itself, not of the QFont inside. It stays meaningful
// only while the object lives at that address, and it is null while no font has been created.
HFONT CFont::GetSafeHandle() const { return font_ ? reinterpret_cast<HFONT>(const_cast<CFont*>(this)) : nullptr; }
// Replaces a font that is already there, unlike the Create functions, which refuse in that case.
void CFont::SetFromQFont(const QFont& f) { font_ = std::make_unique<QFont>(f); }

BOOL CBrush::CreateSolidBrush(COLORREF colour) {
    if (created_) return FALSE;
    created_ = true;
    style_ = BS_SOLID;
    colour_ = colour;
    return TRUE;
}
// The created flag is set only after the index was recognised, so a refused index leaves the brush
// free for another create call. NULL_BRUSH gives a brush that counts as created but paints
// nothing.
BOOL CBrush::CreateStockObject(int index) {
    if (created_) return FALSE;
    switch (index) {
    case WHITE_BRUSH: colour_ = 0xFFFFFF, style_ = BS_SOLID; break;
    case BLACK_BRUSH: colour_ = 0, style_ = BS_SOLID; break;
    case NULL_BRUSH: colour_ = 0, style_ = BS_NULL; break;
    default: return FALSE;
    }
    created_ = true;
    return TRUE;
}
BOOL CBrush::DeleteObject() {
    if (!created_) return FALSE;
    created_ = false;
    return TRUE;
}
int CBrush::GetLogBrush(LOGBRUSH* lb) const {
    if (!lb || !created_) return 0;
    *lb = LOGBRUSH{style_, colour_, 0};
    return sizeof(LOGBRUSH);
}

CRgn::CRgn() = default;
CRgn::~CRgn() = default;
BOOL CRgn::CreateRectRgn(int l, int t, int r, int b) {
    if (region_) return FALSE;
    // QRect takes the corner points as inclusive while the arguments exclude the right and bottom
    // edges, hence the - 1: (0, 0, 10, 5) covers 10 by 5 pixels.
    region_ = std::make_unique<QRegion>(QRect(QPoint(l, t), QPoint(r - 1, b - 1)).normalized());
    // An empty or reversed rectangle becomes an empty region that still exists, so it can be used
    // in CombineRgn and creating again is refused.
    if (r <= l || b <= t) *region_ = QRegion();
    return TRUE;
}
BOOL CRgn::CreateRectRgnIndirect(LPCRECT r) { return r && CreateRectRgn(r->left, r->top, r->right, r->bottom); }
static int RegionKind(const QRegion& r) {
    return r.isEmpty() ? NULLREGION : r.rectCount() == 1 ? SIMPLEREGION : COMPLEXREGION;
}
// The result goes into this region, which must have been created before. Each operation finishes
// its result before it is assigned, so this region may also be one of the sources. RGN_COPY reads
// only the first source, and b may then be null.
int CRgn::CombineRgn(const CRgn* a, const CRgn* b, int mode) {
    if (!region_ || !a || !a->region_ || (mode != RGN_COPY && (!b || !b->region_))) return RGN_ERROR;
    switch (mode) {
    case RGN_AND: *region_ = *a->region_ & *b->region_; break;
    case RGN_OR: *region_ = *a->region_ | *b->region_; break;
    case RGN_XOR: *region_ = *a->region_ ^ *b->region_; break;
    case RGN_DIFF: *region_ = *a->region_ - *b->region_; break;
    case RGN_COPY: *region_ = *a->region_; break;
    default: return RGN_ERROR;
    }
    return RegionKind(*region_);
}
BOOL CRgn::PtInRegion(int x, int y) const { return region_ && region_->contains(QPoint(x, y)); }
// Adds 1 to the right and bottom because QRect reports the last pixel inside, while a RECT holds
// the first one outside. An empty region gives a rectangle of zeros and NULLREGION.
int CRgn::GetRgnBox(LPRECT r) const {
    if (!region_ || !r) return RGN_ERROR;
    const QRect b = region_->boundingRect();
    *r = b.isEmpty() ? RECT{0, 0, 0, 0} : RECT{b.left(), b.top(), b.right() + 1, b.bottom() + 1};
    return RegionKind(*region_);
}
BOOL CRgn::DeleteObject() {
    if (!region_) return FALSE;
    region_.reset();
    return TRUE;
}

void CRect::NormalizeRect() {
    if (left > right) std::swap(left, right);
    if (top > bottom) std::swap(top, bottom);
}

// A width below 1 becomes 1, so a pen of width 0 draws lines one pixel wide. Calling it again
// replaces the values of the pen.
BOOL CPen::CreatePen(int style, int width, COLORREF colour) {
    style_ = style;
    width_ = std::max(1, width);
    colour_ = colour;
    created_ = true;
    return TRUE;
}

CBitmap::CBitmap() = default;
CBitmap::~CBitmap() { DeleteObject(); }
BOOL CBitmap::LoadBitmap(UINT id) {
    if (handle_) return FALSE;
    handle_ = ::LoadBitmap(nullptr, id);
    return handle_ != nullptr;
}
// From here on this object owns the handle and deletes it in DeleteObject or the destructor,
// unless Detach gives it up first. It refuses when it already holds one, so no handle is lost.
BOOL CBitmap::Attach(HBITMAP h) {
    if (handle_ || !h) return FALSE;
    handle_ = h;
    return TRUE;
}
HBITMAP CBitmap::Detach() {
    HBITMAP h = handle_;
    handle_ = nullptr;
    return h;
}
BOOL CBitmap::DeleteObject() {
    if (!handle_) return FALSE;
    ::DeleteObject(handle_);
    handle_ = nullptr;
    return TRUE;
}
// The context argument has no influence: the bitmap is always 32-bit with premultiplied alpha and
// starts as opaque black. Sizes of zero or less are refused.
BOOL CBitmap::CreateCompatibleBitmap(CDC*, int cx, int cy) {
    if (handle_ || cx <= 0 || cy <= 0) return FALSE;
    QImage img(cx, cy, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::black);
    handle_ = hv::ui::BitmapFromImage(img);
    return handle_ != nullptr;
}
SIZE CBitmap::GetSize() const {
    const QImage* img = hv::ui::ImageOfBitmap(handle_);
    return img ? SIZE{img->width(), img->height()} : SIZE{0, 0};
}

// ---- device context ---------------------------------------------------------------------------------
CDC::CDC() = default;
CDC::CDC(QPainter* painter) : painter_(painter) {}
// The painter made here belongs to the context, which ends and deletes it in the destructor. The
// device must therefore outlive the context.
CDC::CDC(QPaintDevice* device) : painter_(new QPainter(device)), owns_painter_(true) {}
CDC::~CDC() {
    if (owns_painter_) {
        painter_->end();
        delete painter_;
    }
}

// The context keeps only the pointer, so the object must live as long as it is selected. The old
// pointer is returned so that the caller can select it again; pens and brushes work the same way.
CFont* CDC::SelectObject(CFont* font) {
    CFont* old = font_;
    font_ = font;
    return old;
}
CPen* CDC::SelectObject(CPen* pen) {
    CPen* old = pen_;
    pen_ = pen;
    return old;
}
CBrush* CDC::SelectObject(CBrush* brush) {
    CBrush* old = brush_;
    brush_ = brush;
    return old;
}
// A bitmap is painted through a QPainter of its own, so each change ends the old painter and opens
// one on the new image. Painter settings such as the clip are lost with it; the viewport origin is
// applied again. With a null bitmap, or one without an image, the context has no painter and its
// drawing calls do nothing.
CBitmap* CDC::SelectObject(CBitmap* bitmap) {
    if (!memory_) return nullptr; // only memory contexts take bitmaps
    CBitmap* old = bitmap_;
    // The painter must end before it is deleted and before the old bitmap's image is used
    // elsewhere, because an image can have only one active painter.
    if (owns_painter_) {
        painter_->end();
        delete painter_;
    }
    painter_ = nullptr;
    owns_painter_ = false;
    bitmap_ = bitmap;
    if (QImage* img = bitmap ? hv::ui::MutableImageOfBitmap(bitmap->GetSafeHandle()) : nullptr) {
        painter_ = new QPainter(img);
        owns_painter_ = true;
        painter_->translate(origin_.x, origin_.y);
    }
    return old;
}
// Only marks the context as a memory context. It has no painter until a bitmap is selected, so
// drawing before that has no effect.
BOOL CDC::CreateCompatibleDC(CDC*) {
    if (painter_ || memory_) return FALSE;
    memory_ = true;
    return TRUE;
}
// Only plain copies are done, and only from a context that paints on an image, such as a memory
// context with a bitmap. The block is copied out first, so source and target may overlap in the
// same image.
BOOL CDC::BitBlt(int x, int y, int cx, int cy, CDC* source, int sx, int sy, DWORD rop) {
    if (!painter_ || !source || !source->painter_ || rop != SRCCOPY) return FALSE;
    auto* img = dynamic_cast<QImage*>(source->painter_->device());
    if (!img) return FALSE;
    // The source's logical coordinates shifted by its origin give its pixels.
    const QImage block = img->copy(sx + source->origin_.x, sy + source->origin_.y, cx, cy);
    painter_->save();
    // Source mode replaces the target pixels together with their alpha; the default mode would
    // blend transparent parts with what is already there. The save and restore keep this mode from
    // reaching later drawing.
    painter_->setCompositionMode(QPainter::CompositionMode_Source);
    painter_->drawImage(x, y, block);
    painter_->restore();
    return TRUE;
}
namespace {
// Without a clip the whole device counts as the clip, expressed in logical coordinates: for an
// origin of (10, 10) and a device of 100 by 50 the region starts at (-10, -10). The clip functions
// can then combine it directly with their logical rectangles.
QRegion ClipOf(QPainter* p, POINT origin) {
    if (p->hasClipping()) return p->clipRegion();
    const QPaintDevice* d = p->device();
    return QRegion(-origin.x, -origin.y, d->width(), d->height());
}
int KindOf(const QRegion& r) { return r.isEmpty() ? NULLREGION : r.rectCount() == 1 ? SIMPLEREGION : COMPLEXREGION; }
} // namespace
int CDC::GetClipBox(LPRECT r) const {
    if (!r || !painter_) return RGN_ERROR;
    const QRegion clip = ClipOf(painter_, origin_);
    const QRect b = clip.boundingRect();
    *r = b.isEmpty() ? RECT{0, 0, 0, 0} : RECT{b.left(), b.top(), b.right() + 1, b.bottom() + 1};
    return KindOf(clip);
}
// Takes the rectangle out of the present clip, or out of the whole device when there is none, and
// sets the remainder as the new clip. Successive calls therefore add up.
int CDC::ExcludeClipRect(int l, int t, int r, int b) {
    if (!painter_) return RGN_ERROR;
    const QRegion clip = ClipOf(painter_, origin_) - QRegion(l, t, r - l, b - t);
    painter_->setClipRegion(clip);
    return KindOf(clip);
}
int CDC::IntersectClipRect(int l, int t, int r, int b) {
    if (!painter_) return RGN_ERROR;
    const QRegion clip = ClipOf(painter_, origin_) & QRegion(l, t, r - l, b - t);
    painter_->setClipRegion(clip);
    return KindOf(clip);
}
// A null or uncreated region switches clipping off, which undoes earlier ExcludeClipRect and
// IntersectClipRect calls. Otherwise the region replaces the clip and is not intersected with it.
int CDC::SelectClipRgn(const CRgn* region) {
    if (!painter_) return RGN_ERROR;
    if (!region || !region->region()) {
        painter_->setClipping(false);
        return SIMPLEREGION;
    }
    painter_->setClipRegion(*region->region());
    return KindOf(*region->region());
}
// The swap leaves the old value in the parameter, and returning it lets the caller put it back
// later. The next four setters work the same way.
UINT CDC::SetTextAlign(UINT align) {
    std::swap(align, text_align_);
    return align;
}
COLORREF CDC::SetTextColor(COLORREF c) {
    std::swap(c, text_colour_);
    return c;
}
COLORREF CDC::SetBkColor(COLORREF c) {
    std::swap(c, bk_colour_);
    return c;
}
int CDC::SetBkMode(int mode) {
    std::swap(mode, bk_mode_);
    return mode;
}
int CDC::SetROP2(int mode) {
    std::swap(mode, rop2_);
    return mode;
}
POINT CDC::SetViewportOrg(int x, int y) {
    POINT old = origin_;
    origin_ = POINT{x, y};
    if (painter_) {
        // The transform is reset first because translate adds to what is there; without it a
        // second call would shift from the previous origin instead of from the device's corner.
        painter_->resetTransform();
        painter_->translate(x, y);
    }
    return old;
}

// The selected font, or a regular one of 13 pixels when none is selected or the selected one was
// not created. Measuring and drawing both start here, so that text extents match what is painted.
QFont CDC::CurrentQFont() const {
    if (font_ && font_->font()) return *font_->font();
    return hv::ui::MakeFont(13, 400, FALSE, FALSE, nullptr);
}

void CDC::ApplyFont() const {
    if (painter_) painter_->setFont(CurrentQFont());
}

// Inverting and XOR modes map to Qt raster operations; all others paint normally. R2_BLACK and
// R2_WHITE are handled by PlotLine through the colour. Whoever calls this must set SourceOver
// again afterwards, or later drawing would also be inverted.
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

// Draws one line with the selected pen, or with a black one-pixel pen when there is none. Lines
// wider than one pixel go to Qt with square ends; thin ones are plotted here without their end
// point. LineTo, Polyline and Polygon all come through here, so a thin line joined to the next
// paints the shared point once.
void CDC::PlotLine(int x0, int y0, int x1, int y1) {
    if (!painter_) return;
    const int width = pen_ && pen_->created() ? pen_->width() : 1;
    if (pen_ && pen_->created() && pen_->style() == PS_NULL) return;
    ApplyRop();
    const QColor colour = rop2_ == R2_BLACK ? QColor(Qt::black) : rop2_ == R2_WHITE ? QColor(Qt::white)
                                                                                   : PenColour(*this, pen_);
    painter_->setRenderHint(QPainter::Antialiasing, false);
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
    // For (0, 0) to (3, 1), dx is 3, dy is -1 and err starts at 2. The loop plots (0, 0), (1, 0)
    // and (2, 1) and stops on reaching (3, 1). A line whose ends are equal plots nothing.
    int err = dx + dy;
    int x = x0, y = y0;
    while (!(x == x1 && y == y1)) {
        painter_->fillRect(x, y, 1, 1, colour);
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
    painter_->setCompositionMode(QPainter::CompositionMode_SourceOver);
}

POINT CDC::MoveTo(int x, int y) {
    POINT old = pos_;
    pos_ = POINT{x, y};
    return old;
}

BOOL CDC::LineTo(int x, int y) {
    PlotLine(pos_.x, pos_.y, x, y);
    pos_ = POINT{x, y};
    return TRUE;
}

BOOL CDC::Polyline(const POINT* points, int count) {
    if (!points || count < 2) return FALSE;
    for (int i = 1; i < count; ++i) PlotLine(points[i - 1].x, points[i - 1].y, points[i].x, points[i].y);
    return TRUE;
}

BOOL CDC::Polygon(const POINT* points, int count) {
    if (!points || count < 2) return FALSE;
    for (int i = 0; i < count; ++i) {
        const POINT& a = points[i];
        // The remainder wraps the last point round to the first, so the caller need not repeat the
        // starting point to close the outline.
        const POINT& b = points[(i + 1) % count];
        PlotLine(a.x, a.y, b.x, b.y);
    }
    return TRUE;
}

void CDC::SetPixel(int x, int y, COLORREF c) {
    if (!painter_) return;
    painter_->fillRect(x, y, 1, 1, ToQColor(c));
}

// Readable only when the context paints on an image. Without a painter, on another device or
// outside the image the answer is 0xFFFFFFFF, which no real COLORREF equals.
COLORREF CDC::GetPixel(int x, int y) const {
    if (!painter_) return 0xFFFFFFFF;
    auto* img = dynamic_cast<QImage*>(painter_->device());
    if (!img || !img->rect().contains(x + origin_.x, y + origin_.y)) return 0xFFFFFFFF;
    return hv::ui::FromQColor(img->pixelColor(x + origin_.x, y + origin_.y));
}

void CDC::FillSolidRect(int x, int y, int cx, int cy, COLORREF c) {
    if (!painter_) return;
    QRect r(x, y, cx, cy);
    painter_->setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter_->fillRect(r.normalized(), ToQColor(c));
    // Draw3dRect, DrawEdge and the check box drawing use this function too, so they also leave the
    // background colour changed. Text drawn in OPAQUE mode afterwards shows it unless SetBkColor
    // is called again.
    bk_colour_ = c; // as the platform's helper, which draws with the background colour
}

void CDC::FillRect(LPCRECT r, const CBrush* brush) {
    if (!painter_ || !r || !brush || !brush->created() || brush->is_null()) return;
    painter_->setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter_->fillRect(QRect(r->left, r->top, r->right - r->left, r->bottom - r->top).normalized(),
                       ToQColor(brush->colour()));
}

// The right and bottom edges are exclusive. The inside is filled first, white when no brush is
// selected, then the outline is drawn around it: for (0, 0, 10, 10) the fill covers 1 to 8 and the
// outline lies on 0 and 9. With a null pen the fill takes the whole area.
BOOL CDC::Rectangle(int l, int t, int r, int b) {
    if (!painter_) return FALSE;
    if (r < l) std::swap(l, r);
    if (b < t) std::swap(t, b);
    // A rectangle less than two pixels wide or high has no room for two opposite edges, so nothing
    // is drawn, yet the call counts as successful.
    if (r - l < 2 || b - t < 2) return TRUE;
    const bool null_pen = pen_ && pen_->created() && pen_->style() == PS_NULL;
    const int inset = null_pen ? 0 : 1;
    if (!brush_ || !brush_->created()) {
        painter_->fillRect(QRect(l + inset, t + inset, r - l - 2 * inset, b - t - 2 * inset), Qt::white);
    } else if (!brush_->is_null()) {
        painter_->fillRect(QRect(l + inset, t + inset, r - l - 2 * inset, b - t - 2 * inset),
                           ToQColor(brush_->colour()));
    }
    if (!null_pen) {
        // Five points close the outline. Since thin lines leave out their end point, each corner
        // is plotted once, which matters when the drawing mode inverts.
        const POINT pts[5] = {{l, t}, {r - 1, t}, {r - 1, b - 1}, {l, b - 1}, {l, t}};
        Polyline(pts, 5);
    }
    return TRUE;
}

void CDC::FillSolidRect(const RECT& r, COLORREF c) {
    FillSolidRect(r.left, r.top, r.right - r.left, r.bottom - r.top, c);
}

// The top and left lines stop one pixel short and the right and bottom lines run the full length,
// so the top right and bottom left corners get the second colour.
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

// Inverts every second pixel along the border, so drawing the same rectangle a second time removes
// it again. That works only if no pixel is touched twice in one call.
void CDC::DrawFocusRect(const RECT& r) {
    if (!painter_ || IsRectEmpty(&r)) return;
    painter_->setCompositionMode(QPainter::RasterOp_NotDestination);
    auto dot = [&](int x, int y) { painter_->fillRect(x, y, 1, 1, Qt::black); };
    for (int x = r.left; x < r.right; x += 2) {
        dot(x, r.top);
        // In a rectangle one pixel high the top and bottom rows are the same; without this test
        // each dot would be inverted twice and vanish. The test in the second loop does the same
        // for a width of one.
        if (r.bottom - 1 > r.top) dot(x, r.bottom - 1);
    }
    // The vertical sides start at top + 2 and stop before the bottom row, because the horizontal
    // loop has already inverted its dots in those rows.
    for (int y = r.top + 2; y < r.bottom - 1; y += 2) {
        dot(r.left, y);
        if (r.right - 1 > r.left) dot(r.right - 1, y);
    }
    painter_->setCompositionMode(QPainter::CompositionMode_SourceOver);
}

// An edge is up to two rings of one pixel, the outer one first. With BF_ADJUST the caller gets
// back what is left inside: a sunken edge on (0, 0, 20, 20) with all sides returns (2, 2, 18, 18).
// Without that flag the rectangle is not changed.
BOOL CDC::DrawEdge(LPRECT rc, UINT edge, UINT flags) {
    if (!rc) return FALSE;
    RECT r = *rc;
    // Draws one ring on the sides asked for and then shrinks r on those sides only, so that the
    // next ring or the middle fill starts inside it. Bottom and right are painted last and win the
    // shared corners.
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

// Works on a copy of the rectangle, so the caller's is not changed even where DrawEdge adjusts it.
// Types other than buttons, caption buttons and scroll arrows return FALSE and draw nothing.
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
        // The low five bits of the state hold the kind of control; flags such as pushed, checked
        // and inactive lie above them and must be masked off before comparing.
        if ((state & 0x1F) == DFCS_BUTTONPUSH) {
            DrawEdge(&r, (state & DFCS_PUSHED) ? EDGE_SUNKEN : EDGE_RAISED,
                     BF_RECT | BF_MIDDLE | ((state & DFCS_FLAT) ? BF_FLAT : 0));
            return TRUE;
        }
        // Check boxes and radio buttons: a 13-pixel box centred vertically at the left.
        const int size = std::min<int>(13, std::min(r.right - r.left, r.bottom - r.top));
        RECT box{r.left, r.top + (r.bottom - r.top - size) / 2, 0, 0};
        box.right = box.left + size;
        box.bottom = box.top + size;
        const COLORREF inside = (state & (DFCS_INACTIVE | DFCS_PUSHED)) ? GetSysColor(COLOR_BTNFACE)
                                                                       : GetSysColor(COLOR_WINDOW);
        if ((state & 0x1F) == DFCS_BUTTONRADIO) {
            painter_->setRenderHint(QPainter::Antialiasing, true);
            painter_->setPen(ToQColor(GetSysColor(COLOR_BTNSHADOW)));
            painter_->setBrush(ToQColor(inside));
            // The half-pixel offset puts the circle's line through pixel centres, which keeps the
            // smoothed one-pixel outline even.
            painter_->drawEllipse(QRectF(box.left + 0.5, box.top + 0.5, size - 1, size - 1));
            if (state & DFCS_CHECKED) {
                painter_->setBrush(ToQColor(fg));
                painter_->setPen(Qt::NoPen);
                painter_->drawEllipse(QRectF(box.left + size / 2.0 - 2, box.top + size / 2.0 - 2, 4, 4));
            }
            painter_->setBrush(QBrush());
            // Smoothing is switched off again so that later drawing with this painter keeps its
            // hard pixel edges.
            painter_->setRenderHint(QPainter::Antialiasing, false);
        } else {
            RECT b = box;
            DrawEdge(&b, EDGE_SUNKEN, BF_RECT | BF_ADJUST);
            FillSolidRect(b, inside);
            if (state & DFCS_CHECKED) {
                // The tick is made of seven columns, each one pixel wide and three high. Measured
                // from y they start at 2, 3, 4 on the way down and then at 3, 2, 1, 0 on the way
                // up.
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
        DrawEdge(&r, (state & DFCS_PUSHED) ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT | BF_MIDDLE | BF_ADJUST);
        const int cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
        // The glyph reaches a quarter of the shorter inner side from the centre, but at least 2
        // pixels. A 16 by 16 button has 12 by 12 left inside its raised edge, so s is 3.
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

BOOL CDC::DrawIcon(int x, int y, HICON icon) {
    const QImage* img = hv::ui::ImageOfIcon(icon);
    if (!img || !painter_) return FALSE;
    painter_->setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter_->drawImage(x, y, *img);
    return TRUE;
}

BOOL CDC::DrawBitmap(int x, int y, HBITMAP bitmap) {
    const QImage* img = hv::ui::ImageOfBitmap(bitmap);
    if (!img || !painter_) return FALSE;
    painter_->setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter_->drawImage(x, y, *img);
    return TRUE;
}

// Draws a picture in its normal or disabled look. A size with a zero or negative side means the
// picture's own size; otherwise it is stretched without keeping its proportions.
static void DrawImageState(QPainter* p, POINT at, SIZE size, const QImage& src, UINT flags) {
    QImage img = src;
    if (size.cx > 0 && size.cy > 0 && img.size() != QSize(size.cx, size.cy))
        img = img.scaled(size.cx, size.cy, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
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
            // Only pixels that are at least half opaque and darker than grey 192 belong to the
            // shape, so a light grey or white background inside the picture drops out.
            if (qAlpha(c) >= 128 && qGray(c) < 192) shape.setPixel(x, y, 0xFF000000u);
        }
    auto tinted = [&](COLORREF colour) {
        QImage t = shape;
        QPainter tp(&t);
        // SourceIn keeps the alpha of the shape and replaces its colour, so the fill reaches only
        // the pixels marked above.
        tp.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tp.fillRect(t.rect(), ToQColor(colour));
        return t;
    };
    // The highlight copy must come first; the shadow copy then covers it where they overlap and
    // leaves only a light rim at the lower right.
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

SIZE CDC::GetTextExtent(const std::string& text) const {
    QFontMetrics fm(CurrentQFont());
    return SIZE{fm.horizontalAdvance(QString::fromStdString(text)), fm.height()};
}

// The count is the length in bytes, so the text need not end with a zero. A null text measures as
// empty: width 0 and the height of one line.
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
    // The alignment values share bits: TA_BASELINE includes the TA_BOTTOM bit and TA_CENTER the
    // TA_RIGHT bit. The larger value is therefore compared in full and tested first, or centred
    // text would be taken for right-aligned.
    if ((text_align_ & TA_BASELINE) == TA_BASELINE) y -= fm.ascent();
    else if (text_align_ & TA_BOTTOM) y -= fm.height();
    painter_->setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (bk_mode_ == OPAQUE) painter_->fillRect(x, y, w, fm.height(), ToQColor(bk_colour_));
    painter_->setPen(ToQColor(text_colour_));
    // After the alignment y is the top of the line, while drawText expects the base line, so the
    // ascent is added back.
    painter_->drawText(x, y + fm.ascent(), s);
    return TRUE;
}

namespace {
// Removes the marks for underlined access keys: "&File" becomes "File", "A && B" becomes "A & B",
// and a single & at the very end is dropped.
QString StripPrefix(const QString& s) {
    QString out;
    for (int i = 0; i < s.size(); ++i) {
        if (s[i] == '&' && i + 1 < s.size()) ++i;
        else if (s[i] == '&') continue;
        out += s[i];
    }
    return out;
}

// Shortens the text one character at a time until it fits together with the dots. When not even
// the dots fit, they are returned alone and may be wider than the limit.
QString EndEllipsis(const QFontMetrics& fm, QString s, int width) {
    if (fm.horizontalAdvance(s) <= width) return s;
    const QString dots = QStringLiteral("...");
    while (!s.isEmpty() && fm.horizontalAdvance(s + dots) > width) s.chop(1);
    return s + dots;
}

// Fills each line with whole words and measures without the spaces at the ends, so a trailing
// space never forces a break. If seven characters fit, "one two six" gives "one two " and "six";
// DrawText removes the spaces left at the line ends. An empty paragraph still yields one empty
// line, which keeps blank lines in the text.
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
        if (line.isEmpty() || fm.horizontalAdvance(candidate.trimmed()) <= width) {
            line = candidate;
        } else {
            lines << line;
            line = word;
        }
        // Cuts a word that is wider than the line on its own: if four characters fit, "abcdefghij"
        // becomes "abcd", "efgh" and "ij". At least one character is cut off each time, so the
        // loop ends even when the width is tiny.
        while (break_words && fm.horizontalAdvance(line.trimmed()) > width && line.trimmed().size() > 1) {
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

// Splits the text into lines, then measures or paints them. The result is the height of the lines,
// also when there is no painter, so it can be used for layout alone. Empty text still counts as
// one line.
int CDC::DrawText(const std::string& text, LPRECT r, UINT format) {
    if (!r) return 0;
    const QFont font = CurrentQFont();
    QFontMetrics fm(font);
    QString s = QString::fromStdString(text);
    // Carriage returns go first so that a line end of two characters counts once. Prefixes and
    // tabs are also resolved before measuring, since they change the widths.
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
        // Only whole lines count: a height of 40 with lines of 16 shows two. The inner limit
        // prevents a division by zero for a font without height.
        int fit = std::max(1, (r->bottom - r->top) / std::max(1, lh));
        if (lines.size() > fit) lines = lines.mid(0, fit);
    }
    int max_w = 0;
    for (const QString& l : lines) max_w = std::max(max_w, fm.horizontalAdvance(l));
    const int height = lh * static_cast<int>(lines.size());
    if (format & DT_CALCRECT) {
        // Wrapped text keeps the given width unless a line came out wider, as a single long word
        // can. Unwrapped text gets exactly the width of its longest line.
        if (!(format & DT_WORDBREAK) || max_w > width) r->right = r->left + max_w;
        r->bottom = r->top + height;
        return height;
    }
    if (!painter_) return height;
    int y = r->top;
    // Vertical alignment applies to single-line text only; several lines start at the top whatever
    // the flags say.
    if (format & DT_SINGLELINE) {
        if (format & DT_VCENTER) y = r->top + (r->bottom - r->top - lh) / 2;
        else if (format & DT_BOTTOM) y = r->bottom - lh;
    }
    // The save and the restore further down confine the font and the clip set here to this call,
    // so the caller's own clip is in force again afterwards.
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
    // The border width is read from a property of the widget. With a border of 2, a widget of 100
    // by 60 gives a client area of 96 by 56 whose origin is at (2, 2).
    const int border = w ? w->property("hvBorder").toInt() : 0;
    if (border > 0) {
        // The origin must be set before the clip, because the clip rectangle is given in logical
        // coordinates that start inside the border.
        SetViewportOrg(border, border);
        painter()->setClipRect(0, 0, w->width() - 2 * border, w->height() - 2 * border);
    }
}

// ---- screen ---------------------------------------------------------------------------------------------
namespace hv::ui {
// Keeps handling events while it waits, so timers, painting and input handlers can run before it
// returns, and callers must allow for that. Without an application object it returns at once.
void ScreenSurface::Wait(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        if (qApp) QCoreApplication::processEvents(QEventLoop::AllEvents, std::max<int>(1, ms - int(t.elapsed())));
        else break;
    }
}

QPaintDevice* ImageSurface::Device() { return image_; }
// Passes the finished image to the callback if one is set, which lets the owner look at each
// flushed state.
void ImageSurface::Flush() {
    if (on_flush) on_flush(*image_);
}
RECT ImageSurface::Bounds() const { return RECT{0, 0, image_->width(), image_->height()}; }

namespace {
// The frames of desktop drawing shown in a click-through window above everything else:
// its image starts black, inverted pixels become visible lines.
class OverlayWidget : public QWidget {
public:
    OverlayWidget()
        : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool |
                               Qt::WindowTransparentForInput) {
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_ShowWithoutActivating);
        QScreen* s = QGuiApplication::primaryScreen();
        setGeometry(s ? s->geometry() : QRect(0, 0, 1024, 768));
        // Made once at the size of the screen and never replaced, so the pointer that
        // OverlaySurface::Device returns stays usable. Black stands for nothing drawn.
        image = QImage(size(), QImage::Format_RGB32);
        image.fill(0);
    }
    QImage image;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // The mask leaves out the black pixels, so only what was drawn is painted. It shows as
        // black whatever its colour in the image, and the rest of the window stays transparent.
        const QImage mask = image.createMaskFromColor(0xFF000000u, Qt::MaskOutColor);
        p.setClipRegion(QRegion(QBitmap::fromImage(mask)));
        p.fillRect(rect(), Qt::black);
    }
};

class OverlaySurface : public ScreenSurface {
public:
    QPaintDevice* Device() override {
        Ensure();
        return &widget_->image;
    }
    // Shows the present state of the image at once and hides the window when the image is black
    // again, for example after an inverted frame was drawn a second time. Events are processed
    // here, so other handlers may run during the call.
    void Flush() override {
        Ensure();
        if (!widget_->isVisible()) widget_->show();
        widget_->update();
        QCoreApplication::processEvents();
        // Hide the overlay again once nothing is drawn on it.
        bool empty = true;
        const QImage& img = widget_->image;
        for (int y = 0; y < img.height() && empty; ++y) {
            const QRgb* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
            for (int x = 0; x < img.width(); ++x)
                if (line[x] & 0xFFFFFF) {
                    empty = false;
                    break;
                }
        }
        if (empty) widget_->hide();
    }
    RECT Bounds() const override {
        QScreen* s = QGuiApplication::primaryScreen();
        const QRect g = s ? s->geometry() : QRect(0, 0, 1024, 768);
        return RECT{g.left(), g.top(), g.right() + 1, g.bottom() + 1};
    }

private:
    // The window is made on first use, not with the surface, because a QWidget can exist only
    // after the application object.
    void Ensure() {
        if (!widget_) widget_ = new OverlayWidget;
    }
    OverlayWidget* widget_ = nullptr;
};

ScreenSurface* g_surface = nullptr;
} // namespace

// Returns the previous surface so that the caller can put it back; null selects the overlay. The
// surface is not owned and must stay alive while it is set. Change it only when no screen context
// is open, since ReleaseDC flushes whichever surface is current at that time.
ScreenSurface* SetScreenSurface(ScreenSurface* surface) {
    std::swap(surface, g_surface);
    return surface;
}

ScreenSurface* CurrentScreenSurface() {
    if (g_surface) return g_surface;
    static OverlaySurface overlay;
    return &overlay;
}
} // namespace hv::ui

// The context is allocated here and must go to ReleaseDC, which deletes it. For a window handle
// the answer is null, so callers must check the result.
HDC GetDC(HWND hwnd) {
    if (hwnd) return nullptr; // only the screen is drawn on outside paint handlers
    auto* dc = new CDC(hv::ui::CurrentScreenSurface()->Device());
    return dc->GetSafeHdc();
}

int ReleaseDC(HWND, HDC dc) {
    if (!dc) return 0;
    // Deleting the context ends its painter, which has to happen before the flush reads or shows
    // the image it was painting on.
    delete CDC::FromHandle(dc);
    hv::ui::CurrentScreenSurface()->Flush();
    return 1;
}

// Makes drawing visible while a screen context is still open, as an animation needs between its
// steps.
void GdiFlush() { hv::ui::CurrentScreenSurface()->Flush(); }
