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

class QPainter;
class QPaintDevice;
class QImage;
class QFont;
class QColor;
class CWnd;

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
    BOOL DeleteObject();
    HFONT GetSafeHandle() const;
    const QFont* font() const { return font_.get(); }
    void SetFromQFont(const QFont& f);

private:
    std::unique_ptr<QFont> font_;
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
    CFont* GetCurrentFont() const { return font_; }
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
