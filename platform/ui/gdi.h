// Drawing with the platform's semantics on QPainter: device contexts with a selected font,
// pen and text colour, lines that leave out their end pixel, the raster operation R2_NOT,
// 3-D rectangles, edges and frame controls in the classic look, focus rectangles,
// disabled (embossed) pictures, and text with the usual DrawText flags.
//
// System colours come from a table that holds the classic platform values unless a
// program or test replaces them, so that pixel tests are stable on every machine.
#pragma once

#include "platform/ui/cstring.h"
#include "platform/ui/win_types.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QPainter;
class QPaintDevice;
class QImage;
class QRegion;
class QFont;
class QColor;
class CWnd;
class CDC;

// ---- colours and metrics --------------------------------------------------------------------
DWORD GetSysColor(int index);
namespace hv::ui {
// Replaces one entry of the system colour table (tests, themes); returns the old value.
COLORREF SetSysColorValue(int index, COLORREF colour);
void ResetSysColors();
QColor ToQColor(COLORREF c);
COLORREF FromQColor(const QColor& c);
// A font by the platform's description; faces the machine lacks fall back to the UI font.
QFont MakeFont(int height, int weight, BOOL italic, BOOL underline, LPCTSTR face);
// Average character width and height of a font, as the dialog-unit conversion uses them.
SIZE DialogBaseUnits(const QFont& font);
} // namespace hv::ui

// ---- text flags, raster operations, edges, frame controls ---------------------------------------
#define DT_TOP 0x00000000
#define DT_LEFT 0x00000000
#define DT_CENTER 0x00000001
#define DT_RIGHT 0x00000002
#define DT_VCENTER 0x00000004
#define DT_BOTTOM 0x00000008
#define DT_WORDBREAK 0x00000010
#define DT_SINGLELINE 0x00000020
#define DT_EXPANDTABS 0x00000040
#define DT_NOCLIP 0x00000100
#define DT_CALCRECT 0x00000400
#define DT_NOPREFIX 0x00000800
#define DT_EDITCONTROL 0x00002000
#define DT_PATH_ELLIPSIS 0x00004000
#define DT_END_ELLIPSIS 0x00008000
#define DT_WORD_ELLIPSIS 0x00040000

#define R2_BLACK 1
#define R2_NOT 6
#define R2_XORPEN 7
#define R2_COPYPEN 13
#define R2_WHITE 16

#define TRANSPARENT 1
#define OPAQUE 2

#define PS_SOLID 0
#define PS_DASH 1
#define PS_DOT 2
#define PS_NULL 5

#define FW_NORMAL 400
#define FW_BOLD 700
#define ANSI_CHARSET 0
#define DEFAULT_CHARSET 1
#define OUT_DEFAULT_PRECIS 0
#define CLIP_DEFAULT_PRECIS 0
#define DEFAULT_QUALITY 0
#define PROOF_QUALITY 2
#define DEFAULT_PITCH 0
#define FF_DONTCARE 0

#define BDR_RAISEDOUTER 0x0001
#define BDR_SUNKENOUTER 0x0002
#define BDR_RAISEDINNER 0x0004
#define BDR_SUNKENINNER 0x0008
#define EDGE_RAISED (BDR_RAISEDOUTER | BDR_RAISEDINNER)
#define EDGE_SUNKEN (BDR_SUNKENOUTER | BDR_SUNKENINNER)
#define EDGE_ETCHED (BDR_SUNKENOUTER | BDR_RAISEDINNER)
#define EDGE_BUMP (BDR_RAISEDOUTER | BDR_SUNKENINNER)
#define BF_LEFT 0x0001
#define BF_TOP 0x0002
#define BF_RIGHT 0x0004
#define BF_BOTTOM 0x0008
#define BF_RECT (BF_LEFT | BF_TOP | BF_RIGHT | BF_BOTTOM)
#define BF_MIDDLE 0x0800
#define BF_SOFT 0x1000
#define BF_ADJUST 0x2000
#define BF_FLAT 0x4000
#define BF_MONO 0x8000

#define DFC_CAPTION 1
#define DFC_MENU 2
#define DFC_SCROLL 3
#define DFC_BUTTON 4
#define DFCS_CAPTIONCLOSE 0x0000
#define DFCS_SCROLLUP 0x0000
#define DFCS_SCROLLDOWN 0x0001
#define DFCS_SCROLLLEFT 0x0002
#define DFCS_SCROLLRIGHT 0x0003
#define DFCS_BUTTONCHECK 0x0000
#define DFCS_BUTTONRADIO 0x0004
#define DFCS_BUTTONPUSH 0x0010
#define DFCS_INACTIVE 0x0100
#define DFCS_PUSHED 0x0200
#define DFCS_CHECKED 0x0400
#define DFCS_FLAT 0x4000
#define DFCS_MONO 0x8000

#define DSS_NORMAL 0x0000
#define DSS_DISABLED 0x0020

#define OUT_TT_PRECIS 4

// Text alignment of TextOut: the reference point is the left, right or centre, and the
// top, bottom or baseline of the text.
#define TA_LEFT 0
#define TA_TOP 0
#define TA_RIGHT 2
#define TA_CENTER 6
#define TA_BOTTOM 8
#define TA_BASELINE 24

// Brush styles and stock objects
#define BS_SOLID 0
#define BS_NULL 1
#define BS_HOLLOW BS_NULL
#define WHITE_BRUSH 0
#define BLACK_BRUSH 4
#define NULL_BRUSH 5
#define HOLLOW_BRUSH NULL_BRUSH

// Region combination modes and results
#define RGN_AND 1
#define RGN_OR 2
#define RGN_XOR 3
#define RGN_DIFF 4
#define RGN_COPY 5
#define RGN_ERROR 0
#define NULLREGION 1
#define SIMPLEREGION 2
#define COMPLEXREGION 3

// Raster operations of BitBlt (only copying is supported)
#define SRCCOPY 0x00CC0020u

#define LF_FACESIZE 32
typedef struct tagLOGFONTA {
    LONG lfHeight;
    LONG lfWidth;
    LONG lfEscapement;
    LONG lfOrientation;
    LONG lfWeight;
    BYTE lfItalic;
    BYTE lfUnderline;
    BYTE lfStrikeOut;
    BYTE lfCharSet;
    BYTE lfOutPrecision;
    BYTE lfClipPrecision;
    BYTE lfQuality;
    BYTE lfPitchAndFamily;
    CHAR lfFaceName[LF_FACESIZE];
} LOGFONTA, LOGFONT, *LPLOGFONT;

typedef struct tagLOGBRUSH {
    UINT lbStyle;
    COLORREF lbColor;
    ULONG_PTR lbHatch;
} LOGBRUSH;

// A rectangle with the class library's helpers.
class CRect : public RECT {
public:
    CRect() : RECT{0, 0, 0, 0} {}
    CRect(int l, int t, int r, int b) : RECT{l, t, r, b} {}
    CRect(const RECT& r) : RECT(r) {}
    CRect(POINT p, SIZE s) : RECT{p.x, p.y, p.x + s.cx, p.y + s.cy} {}
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    SIZE Size() const { return SIZE{Width(), Height()}; }
    POINT TopLeft() const { return POINT{left, top}; }
    POINT BottomRight() const { return POINT{right, bottom}; }
    POINT CenterPoint() const { return POINT{(left + right) / 2, (top + bottom) / 2}; }
    BOOL IsRectEmpty() const { return right <= left || bottom <= top; }
    BOOL IsRectNull() const { return left == 0 && top == 0 && right == 0 && bottom == 0; }
    BOOL PtInRect(POINT p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
    void SetRect(int l, int t, int r, int b) { left = l, top = t, right = r, bottom = b; }
    void SetRectEmpty() { SetRect(0, 0, 0, 0); }
    void OffsetRect(int dx, int dy) { left += dx, right += dx, top += dy, bottom += dy; }
    void InflateRect(int dx, int dy) { left -= dx, right += dx, top -= dy, bottom += dy; }
    void DeflateRect(int dx, int dy) { InflateRect(-dx, -dy); }
    void NormalizeRect();
    BOOL IntersectRect(const RECT* a, const RECT* b) { return ::IntersectRect(this, a, b); }
    operator LPRECT() { return this; }
    operator LPCRECT() const { return this; }
};

// ---- GDI objects -------------------------------------------------------------------------------
class CGdiObject {
public:
    virtual ~CGdiObject() = default;
};

class CFont : public CGdiObject {
public:
    CFont();
    ~CFont() override;
    // The platform's CreateFont arguments; the face falls back to the UI font when missing.
    BOOL CreateFont(int height, int width, int escapement, int orientation, int weight, BYTE italic,
                    BYTE underline, BYTE strike_out, BYTE charset, BYTE out_precision, BYTE clip_precision,
                    BYTE quality, BYTE pitch_and_family, LPCTSTR face);
    BOOL CreatePointFont(int tenths_of_point, LPCTSTR face);
    BOOL CreateFontIndirect(const LOGFONT* lf);
    BOOL DeleteObject();
    HFONT GetSafeHandle() const;
    // The description the font was made from (a font made from a QFont: its Qt values).
    int GetLogFont(LOGFONT* lf) const;
    // Angle of the text's base line in tenths of a degree, as given at creation.
    int GetEscapement() const { return escapement_; }
    const QFont* font() const { return font_.get(); }
    void SetFromQFont(const QFont& f);
    static CFont* FromHandle(HFONT h) { return reinterpret_cast<CFont*>(h); }

private:
    std::unique_ptr<QFont> font_;
    int escapement_ = 0;
    int width_ = 0;
    BYTE charset_ = 0, out_precision_ = 0, clip_precision_ = 0, quality_ = 0, pitch_ = 0;
};

// A solid brush or the null (hollow) brush.
class CBrush : public CGdiObject {
public:
    CBrush() = default;
    explicit CBrush(COLORREF colour) { CreateSolidBrush(colour); }
    BOOL CreateSolidBrush(COLORREF colour);
    // WHITE_BRUSH, BLACK_BRUSH or NULL_BRUSH.
    BOOL CreateStockObject(int index);
    BOOL DeleteObject();
    int GetLogBrush(LOGBRUSH* lb) const;
    bool created() const { return created_; }
    bool is_null() const { return style_ == BS_NULL; }
    COLORREF colour() const { return colour_; }

private:
    bool created_ = false;
    UINT style_ = BS_SOLID;
    COLORREF colour_ = 0;
};

// A region of pixels (rectangles combined).
class CRgn : public CGdiObject {
public:
    CRgn();
    ~CRgn() override;
    BOOL CreateRectRgn(int left, int top, int right, int bottom);
    BOOL CreateRectRgnIndirect(LPCRECT r);
    // Combines a and b into this region (which must exist); the kind of the result.
    int CombineRgn(const CRgn* a, const CRgn* b, int mode);
    BOOL PtInRegion(int x, int y) const;
    int GetRgnBox(LPRECT r) const;
    BOOL DeleteObject();
    bool created() const { return region_ != nullptr; }
    const QRegion* region() const { return region_.get(); }

private:
    std::unique_ptr<QRegion> region_;
};

class CPen : public CGdiObject {
public:
    CPen() = default;
    CPen(int style, int width, COLORREF colour) { CreatePen(style, width, colour); }
    BOOL CreatePen(int style, int width, COLORREF colour);
    BOOL DeleteObject() { created_ = false; return TRUE; }
    int style() const { return style_; }
    int width() const { return width_; }
    COLORREF colour() const { return colour_; }
    bool created() const { return created_; }

private:
    int style_ = PS_SOLID, width_ = 1;
    COLORREF colour_ = 0;
    bool created_ = false;
};

class CBitmap : public CGdiObject {
public:
    CBitmap();
    ~CBitmap() override;
    BOOL LoadBitmap(UINT id); // from the current resource library
    BOOL Attach(HBITMAP h);   // takes ownership
    HBITMAP Detach();
    BOOL DeleteObject();
    // A bitmap of the given size for drawing through a memory context (starts black).
    BOOL CreateCompatibleBitmap(CDC* dc, int cx, int cy);
    HBITMAP GetSafeHandle() const { return handle_; }
    operator HBITMAP() const { return handle_; }
    SIZE GetSize() const;

private:
    HBITMAP handle_ = nullptr;
};

// ---- device contexts ------------------------------------------------------------------------------------
// A CDC draws through a QPainter it either owns (on an image or during a widget's paint)
// or borrows. It keeps the platform's state: selected font and pen, text and background
// colours, background mode, raster operation and the current position.
class CDC {
public:
    CDC();
    explicit CDC(QPainter* painter); // borrows the painter
    explicit CDC(QPaintDevice* device); // paints on the device until destroyed
    virtual ~CDC();
    CDC(const CDC&) = delete;
    CDC& operator=(const CDC&) = delete;

    QPainter* painter() const { return painter_; }
    HDC GetSafeHdc() const { return reinterpret_cast<HDC>(const_cast<CDC*>(this)); }
    static CDC* FromHandle(HDC h) { return reinterpret_cast<CDC*>(h); }

    // Selection returns the previous object (nullptr for the default).
    CFont* SelectObject(CFont* font);
    CPen* SelectObject(CPen* pen);
    CBrush* SelectObject(CBrush* brush);
    // A memory context draws on the selected bitmap; the previous one is returned.
    CBitmap* SelectObject(CBitmap* bitmap);
    CFont* GetCurrentFont() const { return font_; }
    CPen* GetCurrentPen() const { return pen_; }
    CBrush* GetCurrentBrush() const { return brush_; }
    // A memory context: draws on nothing until a bitmap is selected.
    BOOL CreateCompatibleDC(CDC* dc);
    // Copies a block of `source` (a memory context or one on an image) here.
    BOOL BitBlt(int x, int y, int cx, int cy, CDC* source, int src_x, int src_y, DWORD rop);
    // The clipping of the context, in its coordinates: its box, or the whole device.
    int GetClipBox(LPRECT r) const;
    int ExcludeClipRect(int left, int top, int right, int bottom);
    int IntersectClipRect(int left, int top, int right, int bottom);
    // nullptr removes the clipping.
    int SelectClipRgn(const CRgn* region);
    UINT SetTextAlign(UINT align);
    UINT GetTextAlign() const { return text_align_; }
    COLORREF SetTextColor(COLORREF c);
    COLORREF GetTextColor() const { return text_colour_; }
    COLORREF SetBkColor(COLORREF c);
    COLORREF GetBkColor() const { return bk_colour_; }
    int SetBkMode(int mode);
    int GetBkMode() const { return bk_mode_; }
    int SetROP2(int mode);
    int GetROP2() const { return rop2_; }
    POINT SetViewportOrg(int x, int y);
    POINT GetViewportOrg() const { return origin_; }

    // Lines: from the current position up to, not including, the end point.
    POINT MoveTo(int x, int y);
    BOOL LineTo(int x, int y);
    BOOL Polyline(const POINT* points, int count);
    BOOL Polygon(const POINT* points, int count); // outline with the pen, no fill
    void SetPixel(int x, int y, COLORREF c);
    COLORREF GetPixel(int x, int y) const;

    void FillSolidRect(const RECT& r, COLORREF c);
    void FillRect(LPCRECT r, const CBrush* brush);
    // Outline with the pen (the right and bottom edges excluded), interior with the brush
    // (the default brush is white, the default pen black).
    BOOL Rectangle(int left, int top, int right, int bottom);
    BOOL Rectangle(LPCRECT r) { return Rectangle(r->left, r->top, r->right, r->bottom); }
    void FillSolidRect(int x, int y, int cx, int cy, COLORREF c);
    void Draw3dRect(const RECT& r, COLORREF top_left, COLORREF bottom_right);
    void Draw3dRect(int x, int y, int cx, int cy, COLORREF top_left, COLORREF bottom_right);
    void FrameRect(const RECT& r, COLORREF c);
    // Dotted outline drawn by inversion: a second call removes it.
    void DrawFocusRect(const RECT& r);
    BOOL DrawEdge(LPRECT r, UINT edge, UINT flags);
    BOOL DrawFrameControl(LPRECT r, UINT type, UINT state);

    BOOL DrawIcon(int x, int y, HICON icon);
    BOOL DrawIcon(POINT p, HICON icon) { return DrawIcon(p.x, p.y, icon); }
    // Icon or bitmap at a size (0: its own), DSS_DISABLED draws it embossed.
    BOOL DrawState(POINT p, SIZE size, HICON icon, UINT flags);
    BOOL DrawState(POINT p, SIZE size, HBITMAP bitmap, UINT flags);
    BOOL DrawBitmap(int x, int y, HBITMAP bitmap);

    virtual BOOL TextOut(int x, int y, const std::string& text);
    virtual SIZE GetTextExtent(const std::string& text) const;
    SIZE GetTextExtent(LPCTSTR text, int count) const;
    // Returns the height of the text drawn (or measured with DT_CALCRECT, which also
    // updates the rectangle).
    int DrawText(const std::string& text, LPRECT r, UINT format);
    int DrawText(LPCTSTR text, int count, LPRECT r, UINT format);

private:
    void ApplyFont() const;
    void ApplyRop() const;
    void PlotLine(int x0, int y0, int x1, int y1);
    QFont CurrentQFont() const;

    QPainter* painter_ = nullptr;
    bool owns_painter_ = false;
    CFont* font_ = nullptr;
    CPen* pen_ = nullptr;
    CBrush* brush_ = nullptr;
    CBitmap* bitmap_ = nullptr;
    bool memory_ = false;
    UINT text_align_ = TA_LEFT;
    COLORREF text_colour_ = 0;
    COLORREF bk_colour_ = 0xFFFFFF;
    int bk_mode_ = OPAQUE;
    int rop2_ = R2_COPYPEN;
    POINT pos_{0, 0};
    POINT origin_{0, 0};
};

// Paints a window during its paint handler (CWnd::OnPaint).
class CPaintDC : public CDC {
public:
    explicit CPaintDC(CWnd* wnd);
};

// ---- the screen ---------------------------------------------------------------------------------------
namespace hv::ui {
// What GetDC(NULL) draws on. A real display gets a transparent overlay window across the
// screen, since drawing on the desktop itself has no counterpart here; tests install an
// image. Flush shows what was drawn; Wait lets the display catch up.
class ScreenSurface {
public:
    virtual ~ScreenSurface() = default;
    virtual QPaintDevice* Device() = 0;
    virtual void Flush() {}
    virtual void Wait(int milliseconds);
    virtual RECT Bounds() const = 0;
};
// Installs a surface (nullptr restores the overlay); returns the previous one. Not owned.
ScreenSurface* SetScreenSurface(ScreenSurface* surface);
ScreenSurface* CurrentScreenSurface();
// A surface over an image, for tests: Flush calls the observer with the image.
class ImageSurface : public ScreenSurface {
public:
    explicit ImageSurface(QImage* image) : image_(image) {}
    QPaintDevice* Device() override;
    void Flush() override;
    void Wait(int) override {}
    RECT Bounds() const override;
    std::function<void(const QImage&)> on_flush;

private:
    QImage* image_;
};
} // namespace hv::ui

// A device context on the screen surface (hwnd must be nullptr); ReleaseDC ends it.
HDC GetDC(HWND hwnd);
int ReleaseDC(HWND hwnd, HDC dc);
void GdiFlush();

// The system's window animation between two rectangles. This desktop has no caption
// animation: the call draws nothing and is recorded, so callers' tests can see it.
#define IDANI_OPEN 1
#define IDANI_CAPTION 3
BOOL DrawAnimatedRects(HWND hwnd, int animation, const RECT* from, const RECT* to);
namespace hv::ui {
struct AnimatedRectsCall {
    HWND hwnd;
    int animation;
    RECT from, to;
};
// The calls made since the last Clear (GUI thread only).
std::vector<AnimatedRectsCall>& AnimatedRectsCalls();
} // namespace hv::ui
