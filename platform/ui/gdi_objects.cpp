// The drawing objects: fonts, brushes, regions, pens and bitmaps.
#include "platform/ui/gdi.h"

#include "platform/ui/gdi_internal.h"
#include "platform/ui/resources.h"

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QRegion>
#include <algorithm>
#include <cstring>

namespace hv::ui {
QFont MakeFont(int height, int weight, BOOL italic, BOOL underline, LPCTSTR face) {
    QFont f = qApp ? QApplication::font() : QFont();
    const std::string name = face ? face : "";
    // An empty or null face, or one of these dialog font names, keeps the application's own font
    // family.
    if (!name.empty() && name != "MS Shell Dlg" && name != "MS Shell Dlg 2" && name != "MS Sans Serif" &&
        name != "System")
        f.setFamily(QString::fromStdString(name));
    // A weight of zero or less means normal, 400; others are held to 100..900, so 50 becomes 100.
    f.setWeight(QFont::Weight(weight <= 0 ? 400 : std::clamp(weight, 100, 900)));
    f.setItalic(italic != 0);
    f.setUnderline(underline != 0);
    f.setStyleStrategy(QFont::PreferAntialias);
    if (height < 0) {
        f.setPixelSize(std::min(-height, 1024));
    } else if (height > 0) {
        // A positive height is the character cell: the largest font whose line fits in it.
        const int cell = std::min(height, 1024);
        int px = cell;
        f.setPixelSize(px);
        const int h = QFontMetrics(f).height();
        // A first guess by proportion saves steps: with a cell of 20 and a line height of 24, px
        // becomes 20 * 20 / 24 = 16. The loop below then takes off single pixels while the line is
        // still too high.
        if (h > cell) px = std::max(1, px * cell / h);
        f.setPixelSize(px);
        while (px > 1 && QFontMetrics(f).height() > cell) f.setPixelSize(--px);
    } else {
        // A zero height asks for the default size.
        f.setPixelSize(13);
    }
    return f;
}

SIZE DialogBaseUnits(const QFont& font) {
    QFontMetrics fm(font);
    const int w = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Half of w / 26, rounded up, is the average width of the 52 letters: w = 390 gives 15, then
    // (15 + 1) / 2 = 8 for an average of 7.5.
    return SIZE{(w / 26 + 1) / 2, fm.height()};
}
} // namespace hv::ui

CFont::CFont() = default;
CFont::~CFont() = default;

BOOL CFont::CreateFont(int height, int width, int escapement, int, int weight, BYTE italic, BYTE underline,
                       BYTE strike_out, BYTE charset, BYTE out_precision, BYTE clip_precision, BYTE quality,
                       BYTE pitch_and_family, LPCTSTR face) {
    if (font_) return FALSE; // the platform refuses to create over an existing font
    // Width, escapement, character set, precisions, quality and pitch don't reach the QFont; they
    // are kept below so that GetLogFont can report them.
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
    // The extra zero byte ends the name even when lfFaceName fills all its LF_FACESIZE bytes with
    // no terminator.
    char face[LF_FACESIZE + 1] = {};
    memcpy(face, lf->lfFaceName, LF_FACESIZE);
    return CreateFont(lf->lfHeight, lf->lfWidth, lf->lfEscapement, lf->lfOrientation, lf->lfWeight, lf->lfItalic,
                      lf->lfUnderline, lf->lfStrikeOut, lf->lfCharSet, lf->lfOutPrecision, lf->lfClipPrecision,
                      lf->lfQuality, lf->lfPitchAndFamily, face[0] ? face : nullptr);
}

int CFont::GetLogFont(LOGFONT* lf) const {
    if (!lf || !font_) return 0;
    *lf = LOGFONT{};
    // Heights are character heights (negative), as the platform reports them.
    lf->lfHeight = -(font_->pixelSize() > 0 ? font_->pixelSize() : MulDiv(font_->pointSize(), 96, 72));
    lf->lfWidth = width_;
    // CreateFont drops the orientation it is given, so the escapement is reported for both.
    lf->lfEscapement = lf->lfOrientation = escapement_;
    // Weights at the ends are folded: 900 reads back as FW_BOLD and 300 as FW_NORMAL, while 600
    // stays 600.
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
    // Copying at most LF_FACESIZE - 1 bytes leaves the last one zero from the clearing above, so a
    // long name is cut but still terminated.
    memcpy(lf->lfFaceName, face.data(), std::min<size_t>(face.size(), LF_FACESIZE - 1));
    return sizeof(LOGFONT);
}

BOOL CFont::CreatePointFont(int tenths, LPCTSTR face) {
    if (font_) return FALSE;
    // Tenths of a point become pixels at 96 dpi: 90 gives 90 * 96 / 720 = 12, negated because
    // MakeFont takes a negative height as the pixel size.
    QFont f = hv::ui::MakeFont(-MulDiv(tenths, 96, 720), 400, FALSE, FALSE, face);
    font_ = std::make_unique<QFont>(f);
    return TRUE;
}

BOOL CFont::DeleteObject() {
    if (!font_) return FALSE;
    font_.reset();
    return TRUE;
}

// The handle is this object's own address, so it must not be used after the CFont is gone.
HFONT CFont::GetSafeHandle() const { return font_ ? reinterpret_cast<HFONT>(const_cast<CFont*>(this)) : nullptr; }
// Replaces a font already held, where the Create methods refuse.
void CFont::SetFromQFont(const QFont& f) { font_ = std::make_unique<QFont>(f); }

BOOL CBrush::CreateSolidBrush(COLORREF colour) {
    if (created_) return FALSE;
    created_ = true;
    style_ = BS_SOLID;
    colour_ = colour;
    return TRUE;
}
BOOL CBrush::CreateStockObject(int index) {
    if (created_) return FALSE;
    switch (index) {
    case WHITE_BRUSH: colour_ = 0xFFFFFF, style_ = BS_SOLID; break;
    case BLACK_BRUSH: colour_ = 0, style_ = BS_SOLID; break;
    case NULL_BRUSH: colour_ = 0, style_ = BS_NULL; break;
    // An unknown index leaves the brush uncreated, so another create call can still succeed.
    default: return FALSE;
    }
    created_ = true;
    return TRUE;
}
BOOL CBrush::DeleteObject() {
    if (!created_) return FALSE;
    // Only the flag is cleared; it is what lets the brush be created again.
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
    // Right and bottom are exclusive here but QRect's corner points are inclusive, hence the - 1:
    // (0, 0, 10, 5) covers x 0..9 and y 0..4.
    region_ = std::make_unique<QRegion>(QRect(QPoint(l, t), QPoint(r - 1, b - 1)).normalized());
    // Without width or height the region is empty yet exists, so it can still serve as the target
    // of CombineRgn.
    if (r <= l || b <= t) *region_ = QRegion();
    return TRUE;
}
BOOL CRgn::CreateRectRgnIndirect(LPCRECT r) { return r && CreateRectRgn(r->left, r->top, r->right, r->bottom); }
// The target must have been created beforehand, and may also be one of the sources, since each
// result is computed before it is assigned. `b` is ignored for RGN_COPY.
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
    return hv::ui::detail::RegionKind(*region_);
}
BOOL CRgn::PtInRegion(int x, int y) const { return region_ && region_->contains(QPoint(x, y)); }
int CRgn::GetRgnBox(LPRECT r) const {
    if (!region_ || !r) return RGN_ERROR;
    return hv::ui::detail::BoxOf(*region_, r);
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

// Unlike the other objects, a pen may be created again over itself; a width below 1 becomes 1.
BOOL CPen::CreatePen(int style, int width, COLORREF colour) {
    style_ = style;
    width_ = std::max(1, width);
    colour_ = colour;
    created_ = true;
    return TRUE;
}

CBitmap::CBitmap() = default;
// The bitmap owns its handle, whether loaded, created or attached, and deletes it here unless
// Detach gave it away first.
CBitmap::~CBitmap() { DeleteObject(); }
BOOL CBitmap::LoadBitmap(UINT id) {
    if (handle_) return FALSE;
    handle_ = ::LoadBitmap(nullptr, id);
    return handle_ != nullptr;
}
BOOL CBitmap::Attach(HBITMAP h) {
    if (handle_ || !h) return FALSE;
    handle_ = h;
    return TRUE;
}
// Ownership passes to the caller, who must now delete the handle.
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
BOOL CBitmap::CreateCompatibleBitmap(CDC*, int cx, int cy) {
    if (handle_ || cx <= 0 || cy <= 0) return FALSE;
    QImage img(cx, cy, QImage::Format_ARGB32_Premultiplied);
    // QImage memory starts uninitialised, so it is filled, with opaque black.
    img.fill(Qt::black);
    handle_ = hv::ui::BitmapFromImage(img);
    return handle_ != nullptr;
}
SIZE CBitmap::GetSize() const {
    const QImage* img = hv::ui::ImageOfBitmap(handle_);
    return img ? SIZE{img->width(), img->height()} : SIZE{0, 0};
}
