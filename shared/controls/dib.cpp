/*
 * Keeps an uncompressed bitmap that can be edited by pixel or palette entry, drawn on a device
 * context and written to disk. Create comes first: it fixes the row size and palette count on
 * which the later offset calculations rest. Colour access works on the pixel bytes at 24 bits and
 * goes through the palette at lower depths, where FindNearestIndex picks the entry to store.
 * Drawing builds a fresh image from the pixels on each call. The HSL functions are separate
 * integer arithmetic and use no bitmap.
 */
#include "shared/controls/dib.h"

#include "platform/files/files.h"

#include <QPainter>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

// The old picture is dropped before anything is checked, so a failed call leaves no block. After a
// failed allocation the width and height still report the requested size; test HasImage, not the
// size.
BYTE* CDib::Create(int width, int height, WORD bpp) {
    m_pBlock.reset();
    m_Header = DibInfoHeader{};
    m_dwRowSize = 0;
    m_wPaletteEntries = 0;
    if (width < 0 || height < 0) return nullptr;
    if (bpp <= 1)
        bpp = 1;
    else if (bpp <= 4)
        bpp = 4;
    else if (bpp <= 8)
        bpp = 8;
    else
        bpp = 24;
    m_Header.biSize = sizeof(DibInfoHeader);
    m_Header.biWidth = width;
    m_Header.biHeight = height;
    m_Header.biPlanes = 1;
    m_Header.biBitCount = bpp;
    m_Header.biCompression = 0;
    // Rows are padded to a multiple of 4 bytes: 10 pixels at 24 bits are 240 bits, (240 + 31) / 32
    // = 8 units, 32 bytes. The 64-bit product keeps a large width from overflowing.
    m_dwRowSize = static_cast<DWORD>(((static_cast<uint64_t>(width) * bpp + 31) / 32) * 4);
    m_Header.biSizeImage = static_cast<uint32_t>(height) * m_dwRowSize;
    m_wPaletteEntries = bpp == 1 ? 2 : bpp == 4 ? 16 : bpp == 8 ? 256 : 0;
    m_pBlock.reset(new (std::nothrow) BYTE[GetTotalSize()]);
    if (!m_pBlock) return nullptr;
    // The block carries its own copy of the header because SaveBitmapFile and CopyFrom take it as
    // one piece; the getters read m_Header.
    std::memcpy(m_pBlock.get(), &m_Header, sizeof m_Header);
    return m_pBlock.get();
}

BYTE* CDib::GetBits() const {
    return m_pBlock ? m_pBlock.get() + m_Header.biSize + GetPaletteBytes() : nullptr;
}

BOOL CDib::IsValidHeader() const {
    if (!m_pBlock) return FALSE;
    uint32_t size;
    std::memcpy(&size, m_pBlock.get(), 4);
    return size == 40;
}

// Row 0 is the top of the picture but the last row in memory: with height 10, y = 0 gives stored
// row 9. There is no range check, so callers must test the block and y first.
BYTE* CDib::Row(int y) const {
    return GetBits() + static_cast<size_t>(GetHeight() - y - 1) * m_dwRowSize;
}

QImage CDib::ToImage() const {
    if (!m_pBlock || GetWidth() == 0 || GetHeight() == 0) return {};
    QImage img(GetWidth(), GetHeight(), QImage::Format_RGB32);
    for (int y = 0; y < GetHeight(); ++y)
        for (int x = 0; x < GetWidth(); ++x) {
            const COLORREF c = GetPixelColor(x, y);
            img.setPixel(x, y, qRgb(GetRValue(c), GetGValue(c), GetBValue(c)));
        }
    return img;
}

int CDib::DrawAt(HDC hdc, int x, int y) const {
    CDC* dc = CDC::FromHandle(hdc);
    if (!m_pBlock || !dc || !dc->painter()) return 0;
    dc->painter()->drawImage(QPoint(x, y), ToImage());
    return 1;
}

int CDib::DrawStretched(HDC hdc, int x, int y, int width, int height) const {
    CDC* dc = CDC::FromHandle(hdc);
    if (!m_pBlock || !dc || !dc->painter()) return 0;
    dc->painter()->drawImage(QRect(x, y, width, height), ToImage());
    return 1;
}

void CDib::SetPaletteEntry(BYTE index, BYTE red, BYTE green, BYTE blue) {
    if (!m_pBlock || index >= m_wPaletteEntries) return;
    BYTE* e = Palette() + index * 4;
    e[0] = blue;
    e[1] = green;
    e[2] = red;
    e[3] = 0;
}
// The DWORD holds red in bits 16 to 23 and blue in the lowest byte, the reverse of a COLORREF.
void CDib::SetPaletteEntry(BYTE index, DWORD q) {
    SetPaletteEntry(index, static_cast<BYTE>(q >> 16), static_cast<BYTE>(q >> 8), static_cast<BYTE>(q));
}
void CDib::SetPaletteEntryColor(BYTE index, COLORREF c) {
    SetPaletteEntry(index, GetRValue(c), GetGValue(c), GetBValue(c));
}

DWORD CDib::GetPaletteEntry(BYTE index) const {
    if (!m_pBlock || index >= m_wPaletteEntries) return 0;
    const BYTE* e = Palette() + index * 4;
    return e[0] | (e[1] << 8) | (e[2] << 16) | (static_cast<DWORD>(e[3]) << 24);
}

// The leftmost pixel sits in the highest bits. At 1 bit, x = 10 is byte 1 shifted right by 5; at 4
// bits, x = 3 is the low half of byte 1. Outside the picture, or at 24 bits, the result is 0.
BYTE CDib::GetPixelIndex(int x, int y) const {
    if (!m_pBlock || !m_wPaletteEntries || x < 0 || y < 0 || x >= GetWidth() || y >= GetHeight()) return 0;
    const BYTE* row = Row(y);
    switch (GetBitsPerPixel()) {
    case 1:
        return (row[x / 8] >> (7 - x % 8)) & 1;
    case 4:
        return (row[x / 2] >> (x % 2 ? 0 : 4)) & 0xF;
    default:
        return row[x];
    }
}

// The pixel's own bits are cleared before the new ones go in, so its neighbours in the byte
// survive. An index too large for the depth is cut: 17 at 4 bits stores 1.
void CDib::SetPixelIndex(int x, int y, BYTE index) {
    if (!m_pBlock || !m_wPaletteEntries || x < 0 || y < 0 || x >= GetWidth() || y >= GetHeight()) return;
    BYTE* row = Row(y);
    switch (GetBitsPerPixel()) {
    case 1:
        row[x / 8] = static_cast<BYTE>((row[x / 8] & ~(0x80 >> (x % 8))) | ((index & 1) << (7 - x % 8)));
        break;
    case 4: {
        const int shift = x % 2 ? 0 : 4;
        row[x / 2] = static_cast<BYTE>((row[x / 2] & ~(0xF << shift)) | ((index & 0xF) << shift));
        break;
    }
    default:
        row[x] = index;
    }
}

COLORREF CDib::GetPixelColor(int x, int y) const {
    if (!m_pBlock || x < 0 || y < 0 || x >= GetWidth() || y >= GetHeight()) return 0;
    if (m_wPaletteEntries) return RgbQuadToColorRef(GetPaletteEntry(GetPixelIndex(x, y)) & 0xFFFFFF);
    const BYTE* p = Row(y) + x * 3;
    return RGB(p[2], p[1], p[0]);
}

void CDib::SetPixelColor(int x, int y, COLORREF c) {
    if (!m_pBlock || x < 0 || y < 0 || x >= GetWidth() || y >= GetHeight()) return;
    if (m_wPaletteEntries) {
        SetPixelIndex(x, y, FindNearestIndex(ColorRefToRgbQuad(c)));
        return;
    }
    BYTE* p = Row(y) + x * 3;
    p[0] = GetBValue(c);
    p[1] = GetGValue(c);
    p[2] = GetRValue(c);
}

BYTE CDib::FindNearestIndex(DWORD q) const {
    if (!m_pBlock || !m_wPaletteEntries) return 0;
    const int b = q & 0xFF, g = (q >> 8) & 0xFF, r = (q >> 16) & 0xFF;
    // Above the largest possible squared distance, 3 * 255 * 255 = 195075, so entry 0 always
    // replaces it. On equal distances the lowest index stays.
    long best = 200000;
    int found = 0;
    for (int i = 0; i < m_wPaletteEntries; ++i) {
        const BYTE* e = Palette() + i * 4;
        const long d = (e[0] - b) * (e[0] - b) + (e[1] - g) * (e[1] - g) + (e[2] - r) * (e[2] - r);
        if (d == 0) return static_cast<BYTE>(i);
        if (d < best) {
            best = d;
            found = i;
        }
    }
    return static_cast<BYTE>(found);
}

// Mixes each palette entry towards the colour: 100 tinted towards 200 at 25 percent gives (7500 +
// 5000) / 100 = 125. Entries are overwritten, so repeated calls add up. A 24-bit picture has no
// entries and doesn't change.
void CDib::TintPalette(COLORREF c, int percent) {
    if (!m_pBlock) return;
    percent = std::min(percent, 100);
    for (int i = 0; i < m_wPaletteEntries; ++i) {
        BYTE* e = Palette() + i * 4;
        e[0] = static_cast<BYTE>((e[0] * (100 - percent) + GetBValue(c) * percent) / 100);
        e[1] = static_cast<BYTE>((e[1] * (100 - percent) + GetGValue(c) * percent) / 100);
        e[2] = static_cast<BYTE>((e[2] * (100 - percent) + GetRValue(c) * percent) / 100);
    }
}

void CDib::MakeGreyPalette() {
    for (int i = 0; i < m_wPaletteEntries; ++i)
        SetPaletteEntry(static_cast<BYTE>(i), i, i, i);
}

// The value is a raw byte, not a pixel index: at 4 bits, 0x33 sets both pixels of each byte to 3.
// Row padding is filled too.
void CDib::FillBits(BYTE value) {
    if (m_pBlock) std::memset(GetBits(), value, m_Header.biSizeImage);
}

void CDib::CopyFrom(const CDib& other) {
    if (!other.m_pBlock) {
        m_pBlock.reset();
        return;
    }
    if (Create(other.GetWidth(), other.GetHeight(), other.GetBitsPerPixel()))
        std::memcpy(m_pBlock.get(), other.m_pBlock.get(), GetTotalSize());
}

int CDib::SaveBitmapFile(const std::string& name) const {
    if (name.empty() || !m_pBlock) return 0;
    BYTE head[14]{};
    // The offset counts the file header, the info header and the palette: at 4 bits, 14 + 40 + 64
    // = 118.
    const uint32_t file_size = GetTotalSize() + 14, offset = m_Header.biSize + GetPaletteBytes() + 14;
    head[0] = 'B';
    head[1] = 'M';
    std::memcpy(head + 2, &file_size, 4);
    std::memcpy(head + 10, &offset, 4);
    std::string bytes(reinterpret_cast<const char*>(head), sizeof head);
    bytes.append(reinterpret_cast<const char*>(m_pBlock.get()), GetTotalSize());
    // Creates the file or replaces an existing one as a whole.
    return hv::files::ReplaceFileContents(name, bytes, 0666) == ERROR_SUCCESS ? 1 : 0;
}

// Each divisor's half is added first to round to nearest. Pure green gives lightness 120,
// saturation 240 and, from rd = 40 and bd = 40, hue 80 + 40 - 40 = 80. Greys keep hue 160 and
// saturation 0. Null output pointers are skipped.
void CDib::RgbToHsl(COLORREF c, int* hue, int* sat, int* light) {
    const int r = GetRValue(c), g = GetGValue(c), b = GetBValue(c);
    const int mx = std::max({r, g, b}), mn = std::min({r, g, b});
    const int l = ((mx + mn) * 240 + 255) / 510;
    int h = 160, s = 0;
    if (mx != mn) {
        if (l <= 120)
            s = ((mx - mn) * 240 + (mx + mn) / 2) / (mx + mn);
        else
            s = ((mx - mn) * 240 + (510 - mx - mn) / 2) / (510 - mx - mn);
        const int d = mx - mn;
        const int rd = ((mx - r) * 40 + d / 2) / d, gd = ((mx - g) * 40 + d / 2) / d,
                  bd = ((mx - b) * 40 + d / 2) / d;
        if (r == mx)
            h = bd - gd;
        else if (g == mx)
            h = 80 + rd - bd;
        else
            h = 160 + gd - rd;
        if (h < 0) h += 240;
        if (h > 240) h -= 240;
    }
    if (hue) *hue = h;
    if (sat) *sat = s;
    if (light) *light = l;
}

// One wrap is enough for a hue within 240 of the scale; HslToRgb passes values from -80 to 320 for
// a hue of 0 to 240.
int CDib::HueToRgb(int n1, int n2, int hue) {
    if (hue < 0) hue += 240;
    if (hue > 240) hue -= 240;
    if (hue < 40) return n1 + ((n2 - n1) * hue + 20) / 40;
    if (hue < 120) return n2;
    if (hue < 160) return n1 + ((n2 - n1) * (160 - hue) + 20) / 40;
    return n1;
}

COLORREF CDib::HslToRgb(int hue, int sat, int light) {
    if (sat == 0) {
        const BYTE v = static_cast<BYTE>(light * 255 / 240);
        return RGB(v, v, v);
    }
    // m2 and m1 are the highest and lowest channel levels. Hue 80, saturation 240, lightness 120
    // gives m2 = 240 and m1 = 0, so green becomes 255 and red and blue 0.
    const int m2 = light <= 120 ? (light * (240 + sat) + 120) / 240 : light + sat - (light * sat + 120) / 240;
    const int m1 = 2 * light - m2;
    auto ch = [&](int h) {
        return static_cast<BYTE>(std::clamp((HueToRgb(m1, m2, h) * 255 + 120) / 240, 0, 255));
    };
    return RGB(ch(hue + 80), ch(hue), ch(hue - 80));
}
