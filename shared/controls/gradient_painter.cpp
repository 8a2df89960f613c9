/*
 * Paints a progress bar whose fill is a gradient made of solid colour bands, with optional text on
 * top. Position changes are clamped and can be vetoed; at paint time the position becomes a pixel
 * distance along the bar, which is then mapped to rectangles for the fill and for clipping the
 * text. The gradient code shares a length among colour segments by percentage weights and cuts
 * each segment into bands. Drawing normally goes to an off-screen image that reaches the target
 * when its object is destroyed, so the order in which scopes close matters. Small saver objects
 * put back the device state that text drawing changes.
 */
#include "shared/controls/gradient_painter.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
int Width(const RECT& r) {
    return r.right - r.left;
}
int Height(const RECT& r) {
    return r.bottom - r.top;
}

// One checked %d conversion ("%-+ 0#", width, precision, 'd' or 'i') written out here, since
// the text is a caller's and never reaches printf; capped at 63 characters.
std::string FormatOneInt(const std::string& spec, int value) {
    size_t k = 1;
    bool left = false, zero = false, plus = false, space = false;
    for (; k < spec.size() && std::strchr("-+ 0#", spec[k]); ++k) {
        left |= spec[k] == '-';
        zero |= spec[k] == '0';
        plus |= spec[k] == '+';
        space |= spec[k] == ' ';
    }
    // Reads digits from k onwards and leaves k after them, so the width call must come before the
    // precision call. The cap is applied at each digit, so a long run of digits cannot overflow n.
    const auto number = [&] {
        size_t n = 0;
        for (; k < spec.size() && std::isdigit(static_cast<unsigned char>(spec[k])); ++k)
            n = std::min<size_t>(n * 10 + static_cast<size_t>(spec[k] - '0'), 63);
        return n;
    };
    const size_t width = number();
    const bool hasPrecision = k < spec.size() && spec[k] == '.';
    if (hasPrecision) ++k;
    const size_t precision = hasPrecision ? number() : 1;
    // Widened so that negating the smallest int does not overflow.
    const long long v = value;
    // A precision of 0 with the value 0 prints no digits, as in printf; the sign and the fill
    // still apply.
    std::string digits = precision == 0 && v == 0 ? "" : std::to_string(v < 0 ? -v : v);
    if (digits.size() < precision) digits.insert(0, precision - digits.size(), '0');
    const std::string sign = v < 0 ? "-" : plus ? "+" : space ? " " : "";
    const size_t fill = width > sign.size() + digits.size() ? width - sign.size() - digits.size() : 0;
    // Left alignment is tested first and so wins over zero fill, and a given precision switches
    // zero fill off; both follow printf.
    if (left) return sign + digits + std::string(fill, ' ');
    if (zero && !hasPrecision) return sign + std::string(fill, '0') + digits;
    return std::string(fill, ' ') + sign + digits;
}
} // namespace

// ---- CGradientEngine ---------------------------------------------------------------------------
CGradientEngine::CGradientEngine() = default;
CGradientEngine::~CGradientEngine() = default;

// Gives the segments between neighbouring colours equal weights that add up to 100. With fewer
// than two colours there is no segment and the weights stay empty. The cached palette is dropped
// because it was built from the old colours.
void CGradientEngine::SetColors(std::initializer_list<COLORREF> colours) {
    m_Colors.assign(colours.begin(), colours.end());
    m_Weights.clear();
    if (m_Colors.size() >= 2)
        m_Weights.assign(m_Colors.size() - 1, 100.0 / static_cast<double>(m_Colors.size() - 1));
    m_Palette.clear();
}

// `count` includes the two named colours, so count - 2 further COLORREF arguments must follow. A
// count below 2 still stores both named colours.
void CGradientEngine::SetColors(int count, COLORREF first, COLORREF second, ...) {
    std::vector<COLORREF> colours{first, second};
    va_list args;
    va_start(args, second);
    for (int i = 2; i < count; ++i)
        colours.push_back(va_arg(args, COLORREF));
    va_end(args);
    m_Colors = std::move(colours);
    m_Weights.assign(m_Colors.size() - 1, 100.0 / static_cast<double>(m_Colors.size() - 1));
    m_Palette.clear();
}

// Takes one weight per segment, that is one fewer than the colours, so the colours must be set
// first; setting them again resets the weights. Each argument must really be a double: an int
// literal such as 1 would be read wrongly through va_arg. The values may have any scale, as they
// are normalised to percentages: 1.0 and 3.0 become 25 and 75.
void CGradientEngine::SetWeights(double first, ...) {
    if (m_Colors.size() < 2) return;
    const size_t n = m_Colors.size() - 1;
    m_Weights.assign(n, 0.0);
    m_Weights[0] = first;
    va_list args;
    va_start(args, first);
    for (size_t i = 1; i < n; ++i)
        m_Weights[i] = va_arg(args, double);
    va_end(args);
    NormalizeWeights();
}

void CGradientEngine::AddColor(COLORREF colour) {
    m_Colors.push_back(colour);
    if (m_Colors.size() >= 2) {
        // The new segment gets the average of the present weights, which add up to 100, and then
        // all are scaled back. Weights 25 and 75 gain a 50 and become about 16.7, 50 and 33.3.
        const double w = m_Weights.empty() ? 100.0 : 100.0 / static_cast<double>(m_Weights.size());
        m_Weights.push_back(w);
        NormalizeWeights();
    }
    m_Palette.clear();
}

// Reports -1 for both when there are no colours, and the same colour twice when there is one.
// Either pointer may be null.
void CGradientEngine::GetFirstColors(COLORREF* first, COLORREF* second) const {
    COLORREF a = static_cast<COLORREF>(-1), b = static_cast<COLORREF>(-1);
    if (!m_Colors.empty()) {
        a = m_Colors[0];
        b = m_Colors.size() > 1 ? m_Colors[1] : m_Colors[0];
    }
    if (first) *first = a;
    if (second) *second = b;
}

void CGradientEngine::NormalizeWeights() {
    double sum = 0;
    for (double w : m_Weights)
        sum += w;
    if (sum == 0) return; // all-zero weights stay as they are rather than becoming NaN
    for (double& w : m_Weights)
        w = w * 100.0 / sum;
}

// Builds the palette on first use and returns a reference to the cached vector, whose contents
// change when the colours are set again. It stays empty while palette use is off.
const std::vector<COLORREF>& CGradientEngine::GetPalette() {
    CreateGradientPalette();
    return m_Palette;
}

void CGradientEngine::CreateGradientPalette() {
    if (!m_bUsePalette || !m_Palette.empty()) return;
    GradientBandList bands;
    BuildBands(bands, 236, 0, 236, 236);
    for (const auto& b : bands)
        m_Palette.push_back(b.colour);
}

// Cuts a blend from a to b over `length` pixels into bands and appends the part between from and
// to. The band count is the largest channel difference, limited by max_steps and by one band per
// pixel. Black to red 10 over 4 pixels gives 4 bands with red 0, 2, 5 and 7: each band has the
// colour of its start, so b itself is left to the next segment.
void CGradientEngine::BuildTwoColourBands(GradientBandList& out, COLORREF a, COLORREF b, int length, int from,
                                          int to, unsigned max_steps) {
    if (to == -1) to = length;
    const int dr = GetRValue(b) - GetRValue(a), dg = GetGValue(b) - GetGValue(a),
              db = GetBValue(b) - GetBValue(a);
    const unsigned steps = static_cast<unsigned>(std::max({std::abs(dr), std::abs(dg), std::abs(db)}));
    unsigned n = std::min(steps, max_steps);
    n = std::min(n, static_cast<unsigned>(length));
    // Equal colours or a zero length would give no bands and a division by zero below; one band of
    // colour a covers both cases.
    if (n == 0) n = 1;
    const double ir = dr / static_cast<double>(n), ig = dg / static_cast<double>(n),
                 ib = db / static_cast<double>(n);
    const double width = length / static_cast<double>(n);
    for (unsigned i = 0; i < n; ++i) {
        int x0 = static_cast<int>(i * width);
        // The last band ends exactly at length, so rounding down the fractional widths cannot
        // leave a gap.
        int x1 = i == n - 1 ? length : static_cast<int>((i + 1) * width);
        // A band that ends exactly at `from` gets past this test and is added with length 0;
        // DrawGradient skips such bands.
        if (x1 < from) continue;
        x0 = std::max(x0, from);
        x1 = std::min(x1, to);
        const COLORREF c = RGB(static_cast<BYTE>((GetRValue(a) + static_cast<int>(i * ir)) & 0xFF),
                               static_cast<BYTE>((GetGValue(a) + static_cast<int>(i * ig)) & 0xFF),
                               static_cast<BYTE>((GetBValue(a) + static_cast<int>(i * ib)) & 0xFF));
        out.push_back({c, x1 - x0});
        if (x1 >= to) break;
    }
}

// Places each colour segment by the running sum of weights: weights 25 and 75 over 200 pixels give
// 0..50 and 50..200. A `to` of -1 means the full length. A single colour gives one band, and no
// colours give none.
void CGradientEngine::BuildBands(GradientBandList& out, int length, int from, int to, unsigned max_bands) {
    if (to == -1) to = length;
    if (m_Colors.empty()) return;
    if (m_Colors.size() == 1) {
        out.push_back({m_Colors[0], to - from});
        return;
    }
    const size_t segments = m_Colors.size() - 1;
    double before = 0;
    for (size_t i = 0; i < segments; ++i) {
        const double weight = i < m_Weights.size() ? m_Weights[i] : 0.0;
        const double after = before + weight;
        const int s = static_cast<int>(length * before / 100.0);
        // The last segment ends at length itself, since the summed weights may fall just short of
        // 100 in floating point.
        const int e = i == segments - 1 ? length : static_cast<int>(length * after / 100.0);
        before = after;
        if (e < from) continue;
        const int lo = std::max(s, from);
        const int hi = std::min(to, e);
        // The full segment length is passed along with the clipped range, both relative to the
        // segment start, so clipping does not shift the colours. The band limit is shared equally
        // among the segments, whatever their weights.
        BuildTwoColourBands(out, m_Colors[i], m_Colors[i + 1], e - s, lo - s, hi - s,
                            max_bands / static_cast<unsigned>(segments));
        if (hi == to) break;
    }
}

// Builds the bands as if the gradient were shifted forward by offset pixels and wrapped round. The
// whole length has to be built first, because the pixels moved to the front come from the far end;
// the from..to range is cut out afterwards.
void CGradientEngine::BuildRotatedBands(GradientBandList& out, int offset, int length, int from, int to,
                                        unsigned max_bands) {
    if (length != 0) {
        // Brings the offset into 0..length-1: for length 100, an offset of 130 becomes 30 and -30
        // becomes 70.
        offset %= length;
        while (offset < 0)
            offset += length;
    } else {
        offset = 0;
    }
    if (offset == 0 || m_Colors.size() < 2) {
        BuildBands(out, length, from, to, max_bands);
        return;
    }
    GradientBandList all;
    BuildBands(all, length, 0, -1, max_bands);
    if (to == -1) to = length;
    if (all.size() <= 1) {
        out.push_back({m_Colors[0], to - from});
        return;
    }
    // The last `offset` pixels move to the front.
    GradientBandList tail;
    int remaining = offset;
    size_t keep = all.size();
    while (remaining > 0 && keep > 0) {
        GradientBand& b = all[keep - 1];
        if (b.length <= remaining) {
            tail.insert(tail.begin(), b);
            remaining -= b.length;
            --keep;
        } else {
            // The band that straddles the cut is split: its last `remaining` pixels go to the
            // front and the shortened rest stays in `all`. With bands of 40 and 60 and an offset
            // of 30, the result is 30 of the second colour, 40 of the first, then 30 of the
            // second.
            tail.insert(tail.begin(), GradientBand{b.colour, remaining});
            b.length -= remaining;
            remaining = 0;
        }
    }
    GradientBandList rotated = std::move(tail);
    rotated.insert(rotated.end(), all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep));
    int pos = 0;
    for (const auto& b : rotated) {
        const int start = pos, end = pos + b.length;
        pos = end;
        if (end <= from) continue;
        if (start >= to) break;
        out.push_back({b.colour, std::min(end, to) - std::max(start, from)});
        if (end >= to) break;
    }
}

// Turns a distance range along the gradient into a rectangle. Direction 0 runs from the left, 1
// from the right, 2 from the top and 3 from the bottom. In a layout 100 wide starting at 0, the
// range 10..30 with direction 1 gives left 70 and right 90.
RECT CGradientEngine::GetBandRect(const RECT& layout, int from, int to) const {
    const bool vertical = m_nDirection == 2 || m_nDirection == 3;
    if (to == -1) to = vertical ? Height(layout) : Width(layout);
    RECT r = layout;
    switch (m_nDirection) {
    case 1:
        r.left = layout.left + Width(layout) - to;
        break;
    case 2:
        r.top = layout.top + from;
        break;
    case 3:
        r.top = layout.top + Height(layout) - to;
        break;
    default:
        r.left = layout.left + from;
        break;
    }
    if (vertical)
        r.bottom = r.top + (to - from);
    else
        r.right = r.left + (to - from);
    return r;
}

void CGradientEngine::DrawGradient(CDC* dc, const RECT& layout, int from, int to, int offset) {
    if (!dc) return;
    const bool palette = IsPaletteDevice(dc);
    int length = (m_nDirection == 2 || m_nDirection == 3) ? Height(layout) : Width(layout);
    if (to == -1) to = length;
    // Stretching comes after `to` has been defaulted, so a stretch above 1 lays the colours over a
    // longer run while painting still stops at the edge of the layout.
    length = static_cast<int>(length * m_fStretch);
    GradientBandList bands;
    BuildRotatedBands(bands, offset, length, from, to, palette ? 236u : UINT_MAX);
    int start = from;
    for (const auto& b : bands) {
        if (b.length > 0) dc->FillSolidRect(GetBandRect(layout, start, start + b.length), b.colour);
        start += b.length;
    }
}

// ---- CProgressPainter ------------------------------------------------------------------------------
CProgressPainter::CProgressPainter()
    : m_crBk(GetSysColor(COLOR_BTNFACE)), m_crBarText(GetSysColor(COLOR_CAPTIONTEXT)),
      m_crBkText(GetSysColor(COLOR_BTNTEXT)) {
    const COLORREF c = GetSysColor(COLOR_ACTIVECAPTION);
    SetColors(2, c, c);
}

CProgressPainter::~CProgressPainter() = default;

// The bounds may come in either order. The position is clamped to the new range through UpdatePos,
// where OnPosChanging can refuse the move and leave the old position outside the range; Draw
// checks for that before it paints the bar.
void CProgressPainter::SetRange(int a, int b) {
    m_nLower = std::min(a, b);
    m_nUpper = std::max(a, b);
    UpdatePos(m_nPos, FALSE);
}

void CProgressPainter::GetRange(int* lower, int* upper) const {
    if (lower) *lower = m_nLower;
    if (upper) *upper = m_nUpper;
}

int CProgressPainter::SetPos(int pos) {
    const int old = m_nPos;
    if (!SetSegmentPos(pos, FALSE)) UpdatePos(pos, FALSE);
    return old;
}

int CProgressPainter::OffsetPos(int delta) {
    const int old = m_nPos;
    if (!SetSegmentPos(delta, TRUE)) UpdatePos(m_nPos + delta, FALSE);
    return old;
}

int CProgressPainter::SetStep(int step) {
    const int old = m_nStep;
    m_nStep = step;
    return old;
}

int CProgressPainter::StepIt() {
    return OffsetPos(m_nStep);
}

// Clamps, then asks OnPosChanging. With force the hook is still called but its refusal is ignored.
// A value that clamps to the current position returns early and triggers neither hook, even with
// force.
void CProgressPainter::UpdatePos(int value, BOOL force) {
    value = std::clamp(value, m_nLower, m_nUpper);
    if (value == m_nPos) return;
    if (OnPosChanging(m_nPos, value) || force) {
        m_nPos = value;
        OnPosChanged(value);
    }
}

BOOL CProgressPainter::OnPosChanging(int, int) {
    return TRUE;
}
void CProgressPainter::OnPosChanged(int) {}

// A null or empty format, or mode 0, turns the text off. The default formats in FormatText are
// therefore not reached by passing an empty format here.
void CProgressPainter::SetTextFormat(const char* format, DWORD mode) {
    if (!format || !*format || mode == 0) {
        mode = 0;
        format = "";
    }
    ModifyStyle(GPS_TEXTMODE, mode & GPS_TEXTMODE);
    m_strFormat = format;
}

void CProgressPainter::SetClipRegion(const QRegion* region) {
    m_ClipRegion.reset();
    if (region) m_ClipRegion = *region;
}

// Moves a segment whose head is m_nPos and whose tail trails by m_nSegmentSize, and returns FALSE
// when the style has no moving segment so that the caller does a plain update. The virtual head
// may run past the upper bound by one segment size, which lets the tail slide out of the bar while
// m_nPos stays clamped.
BOOL CProgressPainter::SetSegmentPos(int value, BOOL relative) {
    if (!(GetStyle() & GPS_MOVINGSEGMENT)) return FALSE;
    if (relative) {
        int cur = m_nPos;
        // The head has run past the end: it goes on from where the tail says.
        if (cur == m_nUpper && cur - m_nTail < m_nSegmentSize) cur = m_nTail + m_nSegmentSize;
        value = std::abs(value) + cur;
    }
    // Past that point the segment starts again from the other side with the direction flipped.
    // With range 0..100 and size 20, a head of 125 becomes 125 - 120 = 5, and the tail is held at
    // 0.
    if (value > m_nUpper + m_nSegmentSize) {
        value -= m_nUpper - m_nLower + m_nSegmentSize;
        if (value > m_nUpper + m_nSegmentSize) value = m_nUpper + m_nSegmentSize;
        const DWORD style = GetStyle();
        ModifyStyle(style & GPS_BACKWARD, (style & GPS_BACKWARD) ? 0 : GPS_BACKWARD);
    }
    // The tail is stored before UpdatePos, so OnPosChanged sees both ends up to date. While the
    // head rests at the upper bound the tail still moves, but the clamped position is unchanged
    // and no hook is called.
    m_nTail = std::max(value - m_nSegmentSize, m_nLower);
    UpdatePos(value, FALSE);
    return TRUE;
}

double CProgressPainter::GetTextValue(const GradientDrawInfo& info) {
    switch (info.style & GPS_TEXTMODE) {
    case GPS_PERCENT:
        // An empty range shows 0 instead of dividing by zero.
        if (info.upper == info.lower) return 0;
        return (info.pos - info.lower) * 100.0 / (info.upper - info.lower);
    case GPS_VALUE:
        return info.pos;
    default:
        return 0;
    }
}

std::string CProgressPainter::FormatText(const GradientDrawInfo& info, const std::string& format,
                                         double value) {
    std::string f = format;
    if (f.empty()) {
        switch (info.style & GPS_TEXTMODE) {
        case GPS_PERCENT:
            f = "%d%%";
            break;
        case GPS_VALUE:
            f = "%d";
            break;
        default:
            return {};
        }
    }
    // The cast drops the fraction: position 1 in a range of 0..3 is 33.3 percent and shows as 33.
    return hv::controls::FormatIntSafely(f, static_cast<int>(value));
}

// Maps a distance range along the bar, held in extent.left and extent.right, to a rectangle;
// extent.top and extent.bottom are not used. A vertical bar grows from the bottom, a horizontal
// one from the left, and GPS_BACKWARD swaps the end. For a vertical bar from 0 to 100, the range
// 0..30 gives top 70 and bottom 100.
RECT CProgressPainter::GetExtentRect(const GradientDrawInfo& info, const RECT& extent) const {
    RECT r = info.bar;
    const int len = extent.right - extent.left;
    if (info.style & PBS_VERTICAL) {
        r.top = (info.style & GPS_BACKWARD) ? info.bar.top + extent.left
                                            : info.bar.top + Height(info.bar) - extent.right;
        r.bottom = r.top + len;
    } else {
        r.left = (info.style & GPS_BACKWARD) ? info.bar.left + Width(info.bar) - extent.right
                                             : info.bar.left + extent.left;
        r.right = r.left + len;
    }
    return r;
}

void CProgressPainter::Draw(CDC* dc, RECT rect, BOOL direct) {
    if (!dc || !dc->painter()) return;
    QPainter* target = dc->painter();
    target->save();
    // The region is kept relative to the top left corner of the bar rectangle, so it is moved to
    // where the bar is drawn this time.
    if (m_ClipRegion) target->setClipRegion(m_ClipRegion->translated(rect.left, rect.top));
    {
        GradientDrawInfo info;
        info.pos = m_nPos;
        info.lower = m_nLower;
        info.upper = m_nUpper;
        COffscreenDC off(dc, &rect, !m_pBkBrush && m_crBk == static_cast<COLORREF>(-1), m_bUsePalette,
                         !direct);
        info.dc = &off;
        if (m_pBkBrush)
            off.painter()->fillRect(QRect(rect.left, rect.top, Width(rect), Height(rect)), *m_pBkBrush);
        else if (m_crBk != static_cast<COLORREF>(-1))
            off.FillSolidRect(rect, m_crBk);

        RECT bar{rect.left + m_rcBorders.left, rect.top + m_rcBorders.top, rect.right - m_rcBorders.right,
                 rect.bottom - m_rcBorders.bottom};
        info.bar = bar;
        if (m_nLower != m_nUpper && m_nPos >= m_nLower && m_nPos <= m_nUpper) {
            const DWORD style = GetStyle();
            info.style = style;
            const int length = (style & PBS_VERTICAL) ? Height(bar) : Width(bar);
            const long long range = static_cast<long long>(m_nUpper) - m_nLower;
            RECT whole{0, 0, length, 0};
            // Position 50 in a range of 0..200 on a bar of 400 pixels fills 100. The 64-bit
            // arithmetic keeps the product from overflowing with large ranges.
            RECT filled{0, 0, static_cast<int>((static_cast<long long>(m_nPos) - m_nLower) * length / range),
                        0};
            if (style & GPS_MOVINGSEGMENT)
                filled.left = static_cast<int>((static_cast<long long>(m_nTail) - m_nLower) * length / range);
            if (m_pBarBrush) {
                const RECT r = GetExtentRect(info, filled);
                off.painter()->fillRect(QRect(r.left, r.top, Width(r), Height(r)), *m_pBarBrush);
            } else {
                // With GPS_GRADIENTONFILL all the colours are squeezed into the filled part;
                // otherwise they span the whole bar and the fill uncovers them as it grows.
                const RECT g = (style & GPS_GRADIENTONFILL) ? filled : whole;
                // The gradient direction has to agree with the end that GetExtentRect measures
                // from, or the bands would run against the fill.
                if (style & PBS_VERTICAL)
                    SetDirectionMode((style & GPS_BACKWARD) ? 2 : 3);
                else
                    SetDirectionMode((style & GPS_BACKWARD) ? 1 : 0);
                // The gradient offset is in range units: 25 in a range of 0..100 over 200 pixels
                // shifts the colours by 50 pixels.
                const int offset =
                    static_cast<int>((g.right - g.left) * static_cast<long long>(m_nGradientOffset) / range);
                DrawGradient(&off, GetExtentRect(info, g), filled.left - g.left, filled.right - g.left,
                             offset);
            }
            DrawText(info, whole, filled);
        }
    }
    target->restore();
}

// Finds one reference point for the text and draws the text there through one or two clips. The
// saver objects put the font, colour, mode and alignment back when the method returns.
void CProgressPainter::DrawText(const GradientDrawInfo& info, const RECT& whole, const RECT& filled) {
    if (!(info.style & GPS_TEXTMODE) || !info.dc) return;
    const std::string text = FormatText(info, m_strFormat, GetTextValue(info));
    if (text.empty()) return;
    CDC* dc = info.dc;
    CFontSaver font(dc);
    CTextColorSaver colour(dc);
    CBkModeSaver mode(dc);
    CTextAlignSaver align(dc);
    if (m_pFont) font.Select(m_pFont);
    colour.Set(m_crBarText);
    mode.Set(TRANSPARENT);
    align.Set(TA_CENTER | TA_BOTTOM);

    // The escapement is in tenths of a degree.
    const int angle = hv::controls::FontEscapement(m_pFont) / 10;
    const SIZE extent = dc->GetTextExtent(text);
    SIZE box, adjust;
    hv::controls::TextBoxForAngle(angle, extent.cx, extent.cy, &box, &adjust);

    const bool at_end = (info.style & GPS_TEXTATEND) != 0;
    const RECT R = at_end ? GetExtentRect(info, filled) : info.bar;
    if (at_end) {
        const int box_len = (info.style & PBS_VERTICAL) ? box.cy : box.cx;
        // Text that follows the end of the bar is left out while the filled part is too short to
        // hold it.
        if (box_len > filled.right - filled.left) return;
    }
    // The adjustments are doubled because x and y halve them below. For left alignment with a box
    // 40 wide, x becomes (W + 40 - W) / 2 = 20, so the centred text starts at the left edge.
    if (info.style & GPS_ALIGNLEFT) adjust.cx += box.cx - Width(R);
    if (info.style & GPS_ALIGNRIGHT) adjust.cx += Width(R) - box.cx;
    if (info.style & GPS_ALIGNTOP) adjust.cy += box.cy - Height(R);
    if (info.style & GPS_ALIGNBOTTOM) adjust.cy += Height(R) - box.cy;
    const int x = (Width(R) + adjust.cx) / 2 + R.left;
    const int y = (Height(R) + adjust.cy) / 2 + R.top;

    // The reference point becomes the text origin.
    m_ptTextOrigin = POINT{x, y};
    m_nTextAngle = angle;
    const POINT origin{0, 0};
    if (at_end) {
        colour.Set(m_crBarText);
        DrawClippedText(info, filled, text, origin);
    } else {
        // The text is drawn over the whole bar in the background colour, then again in the bar
        // colour clipped to the filled part, so a letter crossing the edge changes colour there.
        // Equal colours need one pass.
        colour.Set(m_crBkText);
        DrawClippedText(info, whole, text, origin);
        if (m_crBkText != m_crBarText) {
            colour.Set(m_crBarText);
            DrawClippedText(info, filled, text, origin);
        }
    }
}

void CProgressPainter::DrawClippedText(const GradientDrawInfo& info, const RECT& extent,
                                       const std::string& text, POINT window_origin) {
    const RECT r = GetExtentRect(info, extent);
    if (IsRectEmpty(&r) || !info.dc || !info.dc->painter()) return;
    QPainter* p = info.dc->painter();
    p->save();
    // The clip is set before the translation and rotation, so it stays an upright rectangle in bar
    // coordinates. Intersecting keeps any clip already on the painter.
    p->setClipRect(QRect(r.left - window_origin.x, r.top - window_origin.y, Width(r), Height(r)),
                   Qt::IntersectClip);
    p->translate(m_ptTextOrigin.x, m_ptTextOrigin.y);
    // Escapement angles run counter-clockwise while QPainter turns clockwise, hence the minus
    // sign.
    if (m_nTextAngle) p->rotate(-m_nTextAngle);
    // The origin is the text's reference point (its alignment is centre and bottom).
    info.dc->TextOut(0, 0, text);
    p->restore();
}

// ---- helpers ------------------------------------------------------------------------------------
namespace hv::controls {
// Gives the bounding box of text turned by a right angle, and twice the shift from the centre to
// its centre-bottom reference point. For angle 0 with a height of 10 in a bar 20 high, y is (20 +
// 10) / 2 = 15, so the text covers 5..15. Other angles give zeros, which puts the reference point
// at the centre.
void TextBoxForAngle(int angle, int cx, int cy, SIZE* box, SIZE* adjust) {
    SIZE b{0, 0}, a{0, 0};
    switch (angle) {
    case 0:
        b = {cx, cy};
        a = {0, cy};
        break;
    case 90:
        b = {cy, cx};
        a = {cy, 0};
        break;
    case 180:
        b = {cx, cy};
        a = {0, -cy};
        break;
    case 270:
        b = {cy, cx};
        a = {-cy, 0};
        break;
    default:
        break;
    }
    if (box) *box = b;
    if (adjust) *adjust = a;
}

// Replaces each accepted %d or %i with the same value, so a format with several conversions needs
// no further arguments. "%5d of 100%%" with 42 gives "   42 of 100%".
std::string FormatIntSafely(const std::string& format, int value) {
    std::string out;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        size_t j = i + 1;
        if (j < format.size() && format[j] == '%') {
            out += '%';
            i = j;
            continue;
        }
        while (j < format.size() && std::string_view("-+ 0#").find(format[j]) != std::string_view::npos)
            ++j;
        while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j])))
            ++j;
        if (j < format.size() && format[j] == '.') {
            ++j;
            while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j])))
                ++j;
        }
        if (j < format.size() && (format[j] == 'd' || format[j] == 'i') && j - i < 16) {
            out += FormatOneInt(format.substr(i, j - i + 1), value);
            i = j;
        } else {
            // i stays on the percent sign, so the characters after it are copied as ordinary text:
            // "%s" comes out as "%s".
            out += '%'; // not a conversion we format: shown as written
        }
    }
    return out;
}

int FontEscapement(const CFont* font) {
    return font ? font->GetEscapement() : 0;
}

// Returns the clip bounds in the painter's logical coordinates, or the whole device mapped back
// through the inverse transform when nothing is clipped. Without a painter the box is empty.
RECT ClipBoxOf(CDC* dc) {
    QPainter* p = dc ? dc->painter() : nullptr;
    if (!p) return RECT{0, 0, 0, 0};
    QRect r;
    if (p->hasClipping())
        r = p->clipBoundingRect().toAlignedRect();
    else if (p->device())
        r = p->transform().inverted().mapRect(QRect(0, 0, p->device()->width(), p->device()->height()));
    // Adding the width gives the exclusive edge that RECT uses; QRect::right() is one less.
    return RECT{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}
} // namespace hv::controls

// ---- COffscreenDC ----------------------------------------------------------------------------------
namespace hv::controls {
// Chooses the painter to draw with, and has to run before the CDC base is built, because that base
// receives use_. Without buffering use_ is the target's own painter, which may be null.
OffscreenStorage::OffscreenStorage(CDC* target, const RECT* area, bool buffered) {
    area_ = (area && !IsRectEmpty(area)) ? *area : ClipBoxOf(target);
    // A null area means the clip box, but an empty one stays empty, which also turns buffering
    // off.
    if (area && IsRectEmpty(area)) area_ = *area;
    QPainter* tp = target ? target->painter() : nullptr;
    buffered_ = buffered && tp && !IsRectEmpty(&area_);
    if (buffered_) {
        buffer_ = std::make_unique<QImage>(Width(area_), Height(area_), QImage::Format_ARGB32_Premultiplied);
        // A new QImage has undefined contents. Clearing it to transparent also lets the target
        // show through wherever nothing is drawn.
        buffer_->fill(Qt::transparent);
        own_painter_ = std::make_unique<QPainter>(buffer_.get());
        own_painter_->setFont(tp->font());
        own_painter_->translate(-area_.left, -area_.top); // callers draw in the target's coordinates
        use_ = own_painter_.get();
    } else {
        use_ = tp;
    }
}
} // namespace hv::controls

COffscreenDC::COffscreenDC(CDC* target, const RECT* area, BOOL, BOOL use_palette)
    : OffscreenStorage(target, area, true), CDC(use_), m_pTarget(target), m_bUsePalette(use_palette) {
    CopyState();
}
COffscreenDC::COffscreenDC(CDC* target)
    : OffscreenStorage(target, nullptr, true), CDC(use_), m_pTarget(target) {
    CopyState();
}
// Unlike the other constructors, this one fills the area with the target's background colour, so
// the copy covers what was there.
COffscreenDC::COffscreenDC(CDC* target, const RECT* area)
    : OffscreenStorage(target, area, true), CDC(use_), m_pTarget(target) {
    CopyState();
    if (painter() && target) FillSolidRect(area_, target->GetBkColor());
}
COffscreenDC::COffscreenDC(CDC* target, const RECT* area, BOOL, BOOL use_palette, BOOL buffered)
    : OffscreenStorage(target, area, buffered != FALSE), CDC(use_), m_pTarget(target),
      m_bUsePalette(use_palette) {
    CopyState();
}

// Lets drawing start with the target's font, colours and background mode. Text alignment is not
// copied, so callers set it themselves.
void COffscreenDC::CopyState() {
    if (!m_pTarget) return;
    SelectObject(m_pTarget->GetCurrentFont());
    SetTextColor(m_pTarget->GetTextColor());
    SetBkColor(m_pTarget->GetBkColor());
    SetBkMode(m_pTarget->GetBkMode());
}

COffscreenDC::~COffscreenDC() {
    if (buffered_ && own_painter_) {
        // Painting on the image must end before the image is drawn. The target painter is known to
        // exist here, since buffered_ is set only when there was one.
        own_painter_->end();
        QPainter* tp = m_pTarget->painter();
        tp->save();
        tp->setCompositionMode(QPainter::CompositionMode_SourceOver);
        tp->drawImage(QPoint(area_.left, area_.top), *buffer_);
        tp->restore();
    }
}

// ---- savers -----------------------------------------------------------------------------------------
CFontSaver::~CFontSaver() {
    if (m_bSaved && m_pDC) m_pDC->SelectObject(m_pOld);
}
// Only the first call records the old font, so repeated selections still restore the original. A
// flag marks this instead of a special pointer value, because the previous font may itself be
// null.
void CFontSaver::Select(CFont* font) {
    if (!m_pDC) return;
    CFont* old = m_pDC->SelectObject(font);
    if (!m_bSaved) {
        m_pOld = old;
        m_bSaved = true;
    }
}
CBkModeSaver::~CBkModeSaver() {
    if (m_nOld && m_pDC) m_pDC->SetBkMode(m_nOld);
}
// Zero stands for nothing saved, as it is not a valid background mode.
void CBkModeSaver::Set(int mode) {
    if (!m_pDC) return;
    const int old = m_pDC->SetBkMode(mode);
    if (!m_nOld) m_nOld = old;
}
CTextColorSaver::~CTextColorSaver() {
    if (m_crOld != static_cast<COLORREF>(-1) && m_pDC) m_pDC->SetTextColor(m_crOld);
}
// May be called several times, as DrawText does; the first colour replaced is the one restored.
// The value -1 marks that nothing has been saved yet.
void CTextColorSaver::Set(COLORREF colour) {
    if (!m_pDC) return;
    const COLORREF old = m_pDC->SetTextColor(colour);
    if (m_crOld == static_cast<COLORREF>(-1)) m_crOld = old;
}
CTextAlignSaver::~CTextAlignSaver() {
    if (m_nOld != static_cast<UINT>(-1) && m_pDC) m_pDC->SetTextAlign(m_nOld);
}
void CTextAlignSaver::Set(UINT align) {
    if (!m_pDC) return;
    const UINT old = m_pDC->SetTextAlign(align);
    if (m_nOld == static_cast<UINT>(-1)) m_nOld = old;
}
