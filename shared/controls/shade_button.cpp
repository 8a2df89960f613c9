/*
 * Generates the shaded face of a button as an 8-bit image and draws it. SetShade builds a palette
 * from shadow through face to highlight colour, fills the pixels with indexes into that ramp, then
 * makes a lighter copy by tinting only the palette. PaintFace picks one of the two images by hover
 * state. A pixel value is thus a brightness: 0 is shadow, about 128 the face colour and 255 the
 * highlight.
 */
#include "shared/controls/shade_button.h"

#include "platform/win32/win32.h"

#include <algorithm>

namespace hv::controls {
// Two ramps of 128 steps share the 256 entries. The first puts S at 0 and F at 128; the second
// starts at 128 again, so that entry ends up one step lighter than F, and entry 255 is exactly L.
void BuildShadePalette(CDib& face, COLORREF S, COLORREF F, COLORREF L) {
    auto mix = [](COLORREF a, COLORREF b, int i) {
        return RGB(static_cast<BYTE>((GetRValue(a) * (128 - i) + GetRValue(b) * i) / 128),
                   static_cast<BYTE>((GetGValue(a) * (128 - i) + GetGValue(b) * i) / 128),
                   static_cast<BYTE>((GetBValue(a) * (128 - i) + GetBValue(b) * i) / 128));
    };
    for (int i = 0; i <= 128; ++i)
        face.SetPaletteEntryColor(static_cast<BYTE>(i), mix(S, F, i));
    for (int i = 1; i <= 128; ++i)
        face.SetPaletteEntryColor(static_cast<BYTE>(i + 127), mix(F, L, i));
}

BOOL GenerateShadeTexture(CDib& face, int type, BYTE granularity) {
    const int W = face.GetWidth(), H = face.GetHeight(), g = granularity;
    if (!face.HasImage() || face.GetBitsPerPixel() != 8) return FALSE;
    // Stored row r (0 is the bottom row of the picture) is pixel row H - 1 - r.
    auto set = [&](int x, int r, int v) { face.SetPixelIndex(x, H - 1 - r, static_cast<BYTE>(v)); };
    auto get = [&](int x, int r) { return static_cast<int>(face.GetPixelIndex(x, H - 1 - r)); };
    // noise() minus g spreads evenly around zero. For g = 8, d is 16 and 32767 / 16 is 2047, so a
    // draw of 0 to 32767 gives 0 to 16, and less g, -8 to 8. For g = 0, d is 1, which avoids a
    // division by zero.
    const int d = g ? 2 * g : 1;
    auto noise = [&] { return crt_rand() / (32767 / d); };

    // These are the sizes at which a divisor below would be zero: for type 7 a width under 6 or a
    // height under 2, for type 8 an empty side or one above 32767.
    const bool too_small = (type == 7 && (std::min(W / 6, 16) == 0 || H * H / 4 == 0)) ||
                           (type == 8 && (W <= 0 || H <= 0 || 32767 / W == 0 || 32767 / H == 0));
    if (too_small) {
        face.FillBits(128);
        return FALSE;
    }
    switch (type) {
    case 1: {
        // Each direction gets half the range left after the noise margins. With g = 8, k is 119,
        // so the two shades, the margin and the noise stay within 0 to 255; set() would wrap
        // anything beyond that.
        const int k = (255 - 2 * g) / 2;
        for (int r = 0; r < H; ++r)
            for (int x = 0; x < W; ++x)
                set(x, r, k * r / H + g + (W - x) * k / W + noise() - g);
        break;
    }
    case 2:
        for (int r = 0; r < H; ++r)
            for (int x = 0; x < W; ++x)
                set(x, r, (255 - 2 * g) * r / H + g + noise() - g);
        break;
    case 3:
        for (int r = 0; r < H; ++r)
            for (int x = 0; x < W; ++x)
                set(x, r, (W - x) * (255 - 2 * g) / W + g + noise() - g);
        break;
    case 4:
    case 7: {
        // Type 7 adds noise twice, so it narrows the shade by twice the margin.
        const int gb = type == 7 ? 2 * g : g;
        for (int r = 0; r < H; ++r)
            for (int x = 0; x < W; ++x) {
                // t runs from -127 to about 127, and its cube keeps the middle flat and bends the
                // ends sharply. At t = 127 the cube over 16384 is 125; with g = 8 in type 4 that
                // gives 120 * 125 / 128 + 128 = 245 before noise.
                const int t = r * 255 / H - 127;
                set(x, r, (128 - gb) * (t * t * t / 16384) / 128 + 128 + noise() - g);
            }
        if (type == 7) {
            const int e = std::min(W / 6, 16), k = H * H / 4;
            for (int r = 0; r < H; ++r)
                for (int x = 0; x < W; ++x) {
                    const int dy = r - H / 2, dx = x - W / 2;
                    // The edge bands are e pixels wide at the middle row and narrow to nothing at
                    // top and bottom, where dy * dy nears k. For W = 96, e is 16: the leftmost
                    // pixel of the middle row becomes 247 with g = 8 and the rightmost 16, a lit
                    // left side and a shadowed right one.
                    const int u = W / 2 - e + dy * dy * e / k;
                    if (dx > u) set(x, r, (((W - x) * 128) / e & 0xFF) + g);
                    if (dx + u < 0) set(x, r, 255 - g - (((x * 128) / e) & 0xFF));
                }
            for (int r = 0; r < H; ++r)
                for (int x = 0; x < W; ++x)
                    set(x, r, get(x, r) + noise() - g);
        }
        break;
    }
    case 5:
        for (int r = 0; r < H; ++r)
            for (int x = 0; x < W; ++x) {
                const int t = (W - x) * 255 / W - 127;
                set(x, r, (128 - g) * (t * t * t / 16384) / 128 + 128 + noise() - g);
            }
        break;
    case 6:
        for (int r = 0; r < H; ++r)
            for (int x = 0; x < W; ++x) {
                const int a = r * 255 / H - 127, t = (W - x) * 255 / W - 127;
                const int s = a * a * a / 16384 + t * t * t / 16384;
                // Two cubes added can pass the range near the corners, so the sum is clamped with
                // g left free on both sides for the noise.
                const int v = std::clamp((128 - g) * s / 128 + 128, g, 255 - g);
                set(x, r, v + noise() - g);
            }
        break;
    case 8: {
        face.FillBits(0);
        for (int n = 0; n < 200; ++n) {
            const int x0 = crt_rand() / (32767 / W);
            const int y0 = crt_rand() / (32767 / H);
            const int length = (crt_rand() / (32767 / std::min(W, H))) / 2;
            // Scratch brightness is 0 to 40, and the 40 subtracted in k below reserves room for
            // it. With g = 8, k is 99, so scratch, both shades and noise together stay under 256.
            const int index = crt_rand() / (32767 / 40);
            for (int i = 0; i < length; ++i) {
                // Pixel coordinates from the top; the setter clips what falls outside.
                if (x0 - i > 0 && y0 + i < H) face.SetPixelIndex(x0 - i, y0 + i, static_cast<BYTE>(index));
                if (x0 + i < W && y0 - i > 0)
                    face.SetPixelIndex(W - x0 + i, y0 - i, static_cast<BYTE>(index));
            }
        }
        const int k = (255 - 2 * g - 40) / 2;
        for (int r = 0; r < H; ++r)
            for (int x = 0; x < W; ++x) {
                // The shade is added on top of the scratches already in the image, so they must be
                // drawn first.
                const int v = get(x, r) + k * r / H + (W - x) * k / W;
                set(x, r, v + noise());
            }
        break;
    }
    default:
        for (int r = 0; r < H; ++r)
            for (int x = 0; x < W; ++x)
                set(x, r, noise() - g + 128);
        break;
    }
    return TRUE;
}
} // namespace hv::controls

CShadeButton::CShadeButton() = default;
CShadeButton::~CShadeButton() = default;

// The images take the window's size at the time of the call, so the button must already have its
// final size.
void CShadeButton::SetShade(int type, BYTE granularity, BYTE highlight, BYTE colouring, COLORREF colour) {
    RECT r{};
    GetWindowRect(&r);
    const int W = r.right - r.left, H = r.bottom - r.top;
    if (!m_dNormal.Create(W, H, 8)) return;
    hv::controls::BuildShadePalette(m_dNormal, GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNFACE),
                                    GetSysColor(COLOR_BTNHIGHLIGHT));
    m_dNormal.TintPalette(colour, colouring);
    hv::controls::GenerateShadeTexture(m_dNormal, type, granularity);
    // The copy must come after texture and tint: both faces then share the same noise, and only
    // their palettes differ.
    m_dHighlight.CopyFrom(m_dNormal);
    m_dHighlight.TintPalette(GetSysColor(COLOR_BTNHIGHLIGHT), highlight);
    Invalidate();
}

int CShadeButton::PaintFace(CDC* dc, const RECT*) {
    if (m_bHover) {
        // The pressed face moves one pixel right and down, and only while the mouse is over the
        // button.
        const int o = m_bPressed ? 1 : 0;
        m_dHighlight.DrawAt(dc->GetSafeHdc(), o, o);
    } else {
        m_dNormal.DrawAt(dc->GetSafeHdc(), 0, 0);
    }
    return 0;
}

int CShadeButton::PaintBorder(CDC* dc, const RECT* rect) {
    return CIconButton::PaintBorder(dc, rect);
}
