// Colour conversions between RGB and hue-lightness-saturation (each 0..255 in one word:
// hue low byte, lightness second, saturation third), a lightness and saturation adjuster,
// an off-screen memory context, scoped pen and brush selection, and small buttons drawn
// and tracked inside another control (inner buttons).
#pragma once

#include "platform/ui/gdi.h"
#include "platform/ui/win_types.h"
#include "platform/ui/wnd.h"

#include <QPointer>

class QTimer;

typedef DWORD HLSCOLOR;
#define HLS(h, l, s)                                                                                         \
    (static_cast<HLSCOLOR>(static_cast<BYTE>(h) | (static_cast<WORD>(static_cast<BYTE>(l)) << 8) |           \
                           (static_cast<DWORD>(static_cast<BYTE>(s)) << 16)))
#define HLS_H(hls) static_cast<BYTE>(hls)
#define HLS_L(hls) static_cast<BYTE>((hls) >> 8)
#define HLS_S(hls) static_cast<BYTE>((hls) >> 16)

HLSCOLOR RgbToHls(COLORREF rgb);
COLORREF HlsToRgb(HLSCOLOR hls);
COLORREF AdjustColor(COLORREF rgb, int lightness_percent, int saturation_percent);

class CPenSelector {
public:
    CPenSelector(HDC dc, COLORREF colour);
    ~CPenSelector();
    CPenSelector(const CPenSelector&) = delete;
    CPenSelector& operator=(const CPenSelector&) = delete;
    void SetColor(COLORREF colour);
    COLORREF GetColor() const { return m_pen.colour(); }

private:
    CDC* m_pDC;
    CPen m_pen;
    CPen* m_pOld;
};

// Scoped selection of a solid brush (or the null brush for the colour -1).
class CBrushSelector {
public:
    CBrushSelector(HDC dc, COLORREF colour);
    ~CBrushSelector();
    CBrushSelector(const CBrushSelector&) = delete;
    CBrushSelector& operator=(const CBrushSelector&) = delete;
    void SetColor(COLORREF colour);
    COLORREF GetColor() const;

private:
    void Make(COLORREF colour);
    CDC* m_pDC;
    CBrush m_brush;
    CBrush* m_pOld;
};

// Draws into a bitmap in the target's coordinates and copies the area to the target when
// destroyed. An empty area means the target's clip box.
class CMemoryDC : public CDC {
public:
    CMemoryDC(HDC target, const RECT* area);
    ~CMemoryDC() override;
    RECT GetArea() const { return m_rcArea; }

private:
    HDC m_hTarget;
    CBitmap m_bitmap;
    RECT m_rcArea{};
    CBitmap* m_pOldBitmap = nullptr;
};

// Inner-button flags: the low byte is the kind.
#define IBS_UP 1
#define IBS_DOWN 2
#define IBS_SPIN 5
#define IBS_ELLIPSIS 7
#define IBS_CLOSE 8
#define IBS_KINDMASK 0x00FF
#define IBS_DISABLED 0x0100
#define IBS_OUTLINE 0x0200
#define IBS_NONCLIENT 0x0400
#define IBS_FLAT 0x0800
#define IBS_PRESSED 0x1000
#define IBS_PRESSEDLOWER 0x2000
#define IBS_HOT 0x4000
#define IBS_NOFRAME 0x8000

// The id of the timer that clears a flat button's hot state once the mouse has left.
#define IBS_HOTTIMER 54321

// A small button drawn inside another control (its host), which paints it from its own
// paint handler; the button keeps its flags and rectangle in the host's coordinates.
class CInnerButton {
public:
    virtual ~CInnerButton();
    // Paints with the stored flags, or with `flags` when it is not 0.
    virtual void Draw(CDC* dc, WORD flags = 0);
    // Follows the pressed left button until it is released: the pressed look while the
    // point is over the button (for a spin button, the half first pressed); with a repeat
    // code, a WM_COMMAND to the host's parent every 100 ms while over it. Returns the kind
    // with IBS_PRESSED or IBS_PRESSEDLOWER on a click, else 0 (also when refused: disabled,
    // or another window has the mouse captured).
    int TrackInnerButton(CWnd* host, POINT point, DWORD repeat_code);
    // Hot tracking of a flat button from the host's mouse moves.
    void UpdateInnerButtonHot(CWnd* host, POINT point);
    // What the hot timer does: a mouse that left the host without a move over it still
    // ends the hot state through a mouse move posted to the host.
    void OnHotTimer(CWnd* host);

    WORD m_wFlags = 0;
    RECT m_rect{};

private:
    QPointer<QTimer> m_hotTimer;
};

namespace hv::controls {
// Where the tracking loop of an inner button takes its messages from (mouse moves,
// button and key messages, repeat-timer ticks). The default follows the host's events in
// a local event loop; tests give a scripted sequence.
class TrackMessageSource {
public:
    virtual ~TrackMessageSource() = default;
    // The next message; FALSE when the loop must end (the host is gone).
    virtual BOOL Next(HWND host, MSG* msg) = 0;
    virtual void StartTimer(UINT_PTR id, UINT elapse_ms) = 0;
    virtual void StopTimer(UINT_PTR id) = 0;
};
// Installs a source (nullptr restores the default); returns the previous one. Not owned.
TrackMessageSource* SetTrackMessageSource(TrackMessageSource* source);
} // namespace hv::controls
