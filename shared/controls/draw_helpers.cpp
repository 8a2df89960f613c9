#include "shared/controls/draw_helpers.h"

#include <algorithm>

HLSCOLOR RgbToHls(COLORREF rgb) {
    const float r = GetRValue(rgb), g = GetGValue(rgb), b = GetBValue(rgb);
    const float mx = std::max({r, g, b}), mn = std::min({r, g, b});
    const float L = (mx + mn) / 510.0f;
    float H = 0, S = 0;
    if (mx != mn) {
        S = L <= 0.5f ? (mx - mn) / (mx + mn) : (mx - mn) / (510.0f - mx - mn);
        const float rr = (mx - r) / (mx - mn), gg = (mx - g) / (mx - mn), bb = (mx - b) / (mx - mn);
        if (b == mx)
            H = (gg + 4.0f - rr) * 60.0f;
        else if (g == mx)
            H = (rr + 2.0f - bb) * 60.0f;
        else
            H = (bb + 6.0f - gg) * 60.0f;
        if (H > 360.0f) H -= 360.0f;
    }
    return HLS(static_cast<int>(H * 255.0f / 360.0f), static_cast<int>(L * 255.0f),
               static_cast<int>(S * 255.0f));
}

namespace {
float HueValue(float m1, float m2, float h) {
    while (h < 0)
        h += 360.0f;
    while (h >= 360.0f)
        h -= 360.0f;
    if (h < 60.0f) return m1 + (m2 - m1) * h / 60.0f;
    if (h < 180.0f) return m2;
    if (h < 240.0f) return m1 + (m2 - m1) * (240.0f - h) / 60.0f;
    return m1;
}
} // namespace

COLORREF HlsToRgb(HLSCOLOR hls) {
    const float s = HLS_S(hls) / 255.0f, l = HLS_L(hls) / 255.0f;
    if (s == 0) return RGB(HLS_L(hls), HLS_L(hls), HLS_L(hls));
    const float m2 = l <= 0.5f ? l + s * l : l + s - l * s;
    const float m1 = 2.0f * l - m2;
    const float h = HLS_H(hls) * 360.0f / 255.0f;
    return RGB(static_cast<BYTE>(HueValue(m1, m2, h + 120.0f) * 255.0f),
               static_cast<BYTE>(HueValue(m1, m2, h) * 255.0f),
               static_cast<BYTE>(HueValue(m1, m2, h - 120.0f) * 255.0f));
}

COLORREF AdjustColor(COLORREF rgb, int lp, int sp) {
    const HLSCOLOR hls = RgbToHls(rgb);
    int l = HLS_L(hls), s = HLS_S(hls);
    if (lp > 0)
        l += (255 - l) * lp / 100;
    else if (lp < 0)
        l = l * (lp + 100) / 100;
    if (sp > 0)
        s += (255 - s) * sp / 100;
    else if (sp < 0)
        s = s * (sp + 100) / 100;
    return HlsToRgb(HLS(HLS_H(hls), std::clamp(l, 0, 255), std::clamp(s, 0, 255)));
}

CPenSelector::CPenSelector(HDC dc, COLORREF colour) : m_pDC(CDC::FromHandle(dc)), m_pen(PS_SOLID, 1, colour) {
    m_pOld = m_pDC ? m_pDC->SelectObject(&m_pen) : nullptr;
}
CPenSelector::~CPenSelector() {
    if (m_pDC) m_pDC->SelectObject(m_pOld);
}
void CPenSelector::SetColor(COLORREF colour) {
    m_pen.CreatePen(PS_SOLID, 1, colour);
    if (m_pDC) m_pDC->SelectObject(&m_pen);
}
