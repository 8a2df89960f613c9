// A device-independent bitmap in one memory block: the 40-byte header, the palette
// (4 bytes per entry: blue, green, red, 0) and the pixel rows, stored bottom-up.
#pragma once

#include "platform/ui/gdi.h"
#include "platform/ui/win_types.h"

#include <QImage>
#include <cstdint>
#include <memory>
#include <string>

#pragma pack(push, 1)
struct DibInfoHeader {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};
#pragma pack(pop)
static_assert(sizeof(DibInfoHeader) == 40);

class CDib {
public:
    CDib() = default;
    virtual ~CDib() = default;
    CDib(const CDib&) = delete;
    CDib& operator=(const CDib&) = delete;

    // Rounds the depth up to 1, 4 or 8, anything above 8 to 24; the pixels are not
    // initialised. Returns the block, or nullptr.
    BYTE* Create(int width, int height, WORD bits_per_pixel);
    BYTE* GetBits() const;
    const BYTE* GetBlock() const { return m_pBlock.get(); }
    int GetWidth() const { return m_Header.biWidth; }
    int GetHeight() const { return m_Header.biHeight; }
    DWORD GetRowSize() const { return m_dwRowSize; }
    WORD GetBitsPerPixel() const { return m_Header.biBitCount; }
    WORD GetPaletteEntries() const { return m_wPaletteEntries; }
    DWORD GetPaletteBytes() const { return m_wPaletteEntries * 4u; }
    DWORD GetTotalSize() const { return m_Header.biSize + m_Header.biSizeImage + GetPaletteBytes(); }
    BOOL HasImage() const { return m_pBlock != nullptr; }
    BOOL IsValidHeader() const;

    // The picture as an image (top row first); a null image when empty.
    QImage ToImage() const;
    int DrawAt(HDC dc, int x, int y) const;
    int DrawStretched(HDC dc, int x, int y, int width, int height) const;

    void SetPaletteEntry(BYTE index, BYTE red, BYTE green, BYTE blue);
    void SetPaletteEntry(BYTE index, DWORD rgb_quad);
    void SetPaletteEntryColor(BYTE index, COLORREF colour);
    DWORD GetPaletteEntry(BYTE index) const;
    BYTE GetPixelIndex(int x, int y) const;
    void SetPixelIndex(int x, int y, BYTE index);
    COLORREF GetPixelColor(int x, int y) const;
    void SetPixelColor(int x, int y, COLORREF colour);
    BYTE FindNearestIndex(DWORD rgb_quad) const;
    void TintPalette(COLORREF colour, int percent);
    void MakeGreyPalette();
    void FillBits(BYTE value);
    void CopyFrom(const CDib& other);
    // Writes a .bmp file (14-byte file header, then the block); 0 on failure.
    int SaveBitmapFile(const std::string& file_name) const;

    // Hue, saturation and lightness on the 0..240 scale of the colour dialog.
    static void RgbToHsl(COLORREF colour, int* hue, int* saturation, int* lightness);
    static COLORREF HslToRgb(int hue, int saturation, int lightness);
    static int HueToRgb(int n1, int n2, int hue);
    static DWORD ColorRefToRgbQuad(COLORREF c) {
        return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
    }
    static COLORREF RgbQuadToColorRef(DWORD q) {
        return ((q & 0xFF) << 16) | (q & 0xFF00) | ((q >> 16) & 0xFF);
    }

private:
    BYTE* Palette() const { return m_pBlock ? m_pBlock.get() + sizeof(DibInfoHeader) : nullptr; }
    BYTE* Row(int y) const; // y from the top
    std::unique_ptr<BYTE[]> m_pBlock;
    DibInfoHeader m_Header{};
    DWORD m_dwRowSize = 0;
    WORD m_wPaletteEntries = 0;
};
