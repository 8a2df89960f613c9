// The drawing engine of the gradient progress bar: colour stops turned into bands of solid
// colour, a progress painter that draws background, bar and text into a rectangle with or
// without a window, an off-screen device context and scoped device-context savers.
#pragma once

#include "platform/ui/gdi.h"
#include "platform/ui/win_types.h"

#include <QBrush>
#include <QImage>
#include <QPainter>
#include <QRegion>

#include <climits>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Style bits read through CProgressPainter::GetStyle (PBS_VERTICAL is the progress bar's own).
#define GPS_ALIGNLEFT 0x0010
#define GPS_ALIGNRIGHT 0x0020
#define GPS_ALIGNTOP 0x0040
#define GPS_ALIGNBOTTOM 0x0080
#define GPS_PERCENT 0x0100
#define GPS_VALUE 0x0200
#define GPS_TEXTMODE 0x0300
#define GPS_TEXTATEND 0x1000
#define GPS_GRADIENTONFILL 0x2000
#define GPS_BACKWARD 0x4000
#define GPS_MOVINGSEGMENT 0x8000

// A run of solid colour along the gradient axis.
struct GradientBand {
    COLORREF colour;
    int length;
    bool operator==(const GradientBand&) const = default;
};
using GradientBandList = std::vector<GradientBand>;

class CGradientEngine {
public:
    CGradientEngine();
    virtual ~CGradientEngine();

    // Fills the part [from, to) of the layout's axis (to -1: all of it) with the bands,
    // shifted by `offset` pixels with wrap-around.
    virtual void DrawGradient(CDC* dc, const RECT& layout, int from, int to, int offset);
    virtual void BuildRotatedBands(GradientBandList& out, int offset, int length, int from, int to,
                                   unsigned max_bands);
    virtual void BuildBands(GradientBandList& out, int length, int from, int to, unsigned max_bands);
    virtual void BuildTwoColourBands(GradientBandList& out, COLORREF a, COLORREF b, int length, int from,
                                     int to, unsigned max_steps);

    // count colours follow (count >= 2); equal weights.
    void SetColors(int count, COLORREF first, COLORREF second, ...);
    void SetColors(std::initializer_list<COLORREF> colours);
    // One weight per segment (stops - 1 values).
    void SetWeights(double first, ...);
    void AddColor(COLORREF colour);
    void GetFirstColors(COLORREF* first, COLORREF* second) const;
    void NormalizeWeights();
    void SetStretch(float stretch) { m_fStretch = stretch < 1.0f ? 1.0f : stretch; }
    float GetStretch() const { return m_fStretch; }
    void SetDirectionMode(int mode) { m_nDirection = mode; }
    int GetDirectionMode() const { return m_nDirection; }
    BOOL GetPaletteFlag() const { return m_bUsePalette; }
    // The 236-entry logical palette for palette displays, built on first use; empty when
    // the palette flag is off. True-colour displays never select it.
    const std::vector<COLORREF>& GetPalette();
    const std::vector<COLORREF>& GetColorStops() const { return m_Colors; }
    const std::vector<double>& GetWeights() const { return m_Weights; }
    // The rectangle of the axis part [from, to) in the current direction mode.
    RECT GetBandRect(const RECT& layout, int from, int to) const;

    BOOL m_bUsePalette = FALSE;

protected:
    void CreateGradientPalette();
    // Palette displays do not exist here; kept as the one switch the band limit follows.
    static bool IsPaletteDevice(CDC*) { return false; }

    std::vector<COLORREF> m_Colors;
    std::vector<COLORREF> m_Palette;
    std::vector<double> m_Weights;
    int m_nDirection = 0;
    float m_fStretch = 1.0f;
};

// The information the text operations get.
struct GradientDrawInfo {
    CDC* dc = nullptr;
    DWORD style = 0;
    RECT bar{};
    int pos = 0;
    int lower = 0;
    int upper = 0;
};

class CProgressPainter : public CGradientEngine {
public:
    CProgressPainter();
    ~CProgressPainter() override;

    virtual DWORD GetStyle() const { return m_dwStyle; }
    virtual void ModifyStyle(DWORD remove, DWORD add) { m_dwStyle = (m_dwStyle & ~remove) | add; }
    // Extents: left and right hold start and end along the bar axis.
    virtual void DrawText(const GradientDrawInfo& info, const RECT& whole, const RECT& filled);
    virtual void DrawClippedText(const GradientDrawInfo& info, const RECT& extent, const std::string& text,
                                 POINT window_origin);
    virtual BOOL SetSegmentPos(int value, BOOL relative);
    virtual std::string FormatText(const GradientDrawInfo& info, const std::string& format, double value);
    virtual double GetTextValue(const GradientDrawInfo& info);
    virtual BOOL OnPosChanging(int old_pos, int new_pos);
    virtual void OnPosChanged(int new_pos);

    void SetRange(int a, int b);
    void GetRange(int* lower, int* upper) const;
    int GetPos() const { return m_nPos; }
    int SetPos(int pos);
    int OffsetPos(int delta);
    int SetStep(int step);
    int StepIt();
    void UpdatePos(int value, BOOL force);
    void SetBarColors(COLORREF a, COLORREF b) { SetColors(2, a, b); }
    void SetTextFormat(const char* format, DWORD mode);
    void HideText() { SetTextFormat(nullptr, GPS_TEXTMODE); }
    std::string GetTextFormat() const { return m_strFormat; }
    void SetFont(CFont* font) { m_pFont = font; }
    CFont* GetFont() const { return m_pFont; }
    // Brushes are borrowed: the caller keeps them alive while the painter may draw.
    void SetBarBrush(const QBrush* brush) { m_pBarBrush = brush; }
    void SetBackgroundBrush(const QBrush* brush) { m_pBkBrush = brush; }
    void SetBkColor(COLORREF colour) { m_crBk = colour; }
    COLORREF GetBkColor() const { return m_crBk; }
    void SetTextColors(COLORREF bar_text, COLORREF background_text) {
        m_crBarText = bar_text;
        m_crBkText = background_text;
    }
    void SetBorders(const RECT& borders) { m_rcBorders = borders; }
    // The painter keeps a copy; nullptr removes the region.
    void SetClipRegion(const QRegion* region);
    DWORD HasGradientOnFill() const { return GetStyle() & GPS_GRADIENTONFILL; }
    void SetMovingSegment(BOOL on) { on ? ModifyStyle(0, 0xA000) : ModifyStyle(0xA000, 0); }
    void SetSegmentSize(int size) { m_nSegmentSize = size; }
    int GetSegmentTail() const { return m_nTail; }
    int GetGradientOffset() const { return m_nGradientOffset; }
    void SetGradientOffset(int offset) { m_nGradientOffset = offset; }
    // Paints everything into rect; direct paints without the off-screen buffer.
    void Draw(CDC* dc, RECT rect, BOOL direct);

    RECT GetExtentRect(const GradientDrawInfo& info, const RECT& extent) const;

protected:
    const QBrush* m_pBarBrush = nullptr;
    COLORREF m_crBk;
    const QBrush* m_pBkBrush = nullptr;
    COLORREF m_crBarText;
    COLORREF m_crBkText;
    int m_nTail = 0;
    int m_nSegmentSize = 40;
    int m_nStep = 10;
    int m_nLower = 0;
    int m_nUpper = 100;
    RECT m_rcBorders{0, 0, 0, 0};
    std::string m_strFormat;
    CFont* m_pFont = nullptr;
    DWORD m_dwStyle = 0x00F0;
    std::optional<QRegion> m_ClipRegion;
    int m_nPos = 0;
    int m_nGradientOffset = 0;

private:
    POINT m_ptTextOrigin{0, 0};
    int m_nTextAngle = 0;
};

namespace hv::controls {
// The text box and the reference adjustment of a text of extent (cx, cy) drawn at an angle
// in degrees (0, 90, 180, 270; others give zeros).
void TextBoxForAngle(int angle, int cx, int cy, SIZE* box, SIZE* adjust);
// printf-style formatting of one integer that only honours %d/%i (with flags, width and
// precision) and %%; any other conversion is copied as text, so a format from outside
// can never read arguments that are not there.
std::string FormatIntSafely(const std::string& format, int value);
// The escapement of a font in tenths of a degree (0 without a font).
int FontEscapement(const CFont* font);
// The area a device context may draw in (its clip box), in its coordinates.
RECT ClipBoxOf(CDC* dc);
} // namespace hv::controls

namespace hv::controls {
// The buffer of an off-screen context, made before the context itself.
class OffscreenStorage {
protected:
    OffscreenStorage(CDC* target, const RECT* area, bool buffered);
    std::unique_ptr<QImage> buffer_;
    std::unique_ptr<QPainter> own_painter_;
    QPainter* use_ = nullptr;
    RECT area_{};
    bool buffered_ = false;
};
} // namespace hv::controls

// Draws into a buffer and copies it to the target when destroyed. The buffer starts
// transparent, so what the target holds shows through where nothing is drawn, as if its
// pixels had been copied in first.
class COffscreenDC : private hv::controls::OffscreenStorage, public CDC {
public:
    COffscreenDC(CDC* target, const RECT* area, BOOL copy_background, BOOL use_palette);
    explicit COffscreenDC(CDC* target);
    COffscreenDC(CDC* target, const RECT* area);
    // buffered FALSE draws straight into the target (what a printing target does).
    COffscreenDC(CDC* target, const RECT* area, BOOL copy_background, BOOL use_palette, BOOL buffered);
    ~COffscreenDC() override;
    BOOL IsBuffered() const { return buffered_; }
    RECT GetArea() const { return area_; }

private:
    void CopyState();
    CDC* m_pTarget = nullptr;
    BOOL m_bUsePalette = FALSE;
};

// Scoped savers: each keeps the value found at its first change and puts it back.
class CGdiStateSaver {
public:
    explicit CGdiStateSaver(CDC* dc) : m_pDC(dc) {}
    virtual ~CGdiStateSaver() = default;
    CGdiStateSaver(const CGdiStateSaver&) = delete;
    CGdiStateSaver& operator=(const CGdiStateSaver&) = delete;

protected:
    CDC* m_pDC;
};

class CFontSaver : public CGdiStateSaver {
public:
    using CGdiStateSaver::CGdiStateSaver;
    ~CFontSaver() override;
    void Select(CFont* font);

private:
    CFont* m_pOld = nullptr;
    bool m_bSaved = false;
};

class CBkModeSaver : public CGdiStateSaver {
public:
    using CGdiStateSaver::CGdiStateSaver;
    ~CBkModeSaver() override;
    void Set(int mode);

private:
    int m_nOld = 0;
};

class CTextColorSaver : public CGdiStateSaver {
public:
    using CGdiStateSaver::CGdiStateSaver;
    ~CTextColorSaver() override;
    void Set(COLORREF colour);

private:
    COLORREF m_crOld = static_cast<COLORREF>(-1);
};

class CTextAlignSaver : public CGdiStateSaver {
public:
    using CGdiStateSaver::CGdiStateSaver;
    ~CTextAlignSaver() override;
    void Set(UINT align);

private:
    UINT m_nOld = static_cast<UINT>(-1);
};
