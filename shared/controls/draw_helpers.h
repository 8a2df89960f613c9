// Colour conversions between RGB and hue-lightness-saturation (each 0..255 in one word:
// hue low byte, lightness second, saturation third), a lightness and saturation adjuster,
// and scoped pen selection.
#pragma once

#include "platform/ui/gdi.h"
#include "platform/ui/win_types.h"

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
