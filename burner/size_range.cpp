/*
 * Paints a capacity bar in which horizontal positions are scale units times width / m_nMax. Paint
 * works in layers, from background over ticks, labels and markers to the coloured zones, and later
 * layers cover earlier ones. The setters only store values, so a repaint has to be requested
 * separately.
 */
#include "burner/size_range.h"

#include <algorithm>
#include <cstdio>

BOOL CSizeRange::Attach(UINT control_id, CWnd* parent) {
    m_nControlId = int(control_id);
    return SubclassDlgItem(control_id, parent);
}

QWidget* CSizeRange::CreateControlWidget(QWidget* parent) {
    // The template's group box is replaced by a plain window that this object paints.
    return hv::ui::CreateControlOfClass("SizeRange", WS_CHILD | WS_VISIBLE, "", parent);
}

void CSizeRange::OnPaint() {
    CPaintDC dc(this);
    RECT r{};
    GetWindowRect(&r);
    Paint(&dc, r.right - r.left, r.bottom - r.top);
}

void CSizeRange::Paint(CDC* dc, int width, int height) {
    m_nWidth = width;
    m_nHeight = height;
    dc->FillSolidRect(RECT{0, 0, width, height}, GetSysColor(COLOR_BTNFACE));
    // Without a positive maximum there is no scale to divide by, and the bar stays an empty
    // background.
    if (m_nMax <= 0) return;
    const double scale = double(width) / double(m_nMax);

    if (m_nTickStep > 0) {
        // The right end gets no tick: a maximum of 750 with step 50 gives 15 ticks, from 0 to 700.
        const int count = m_nMax / m_nTickStep;
        for (int i = 0; i < count; ++i) {
            const int x = int(i * m_nTickStep * scale);
            dc->MoveTo(x, 0);
            dc->LineTo(x, int(height * 0.2));
        }
    }

    if (m_nLabelStep > 0) {
        CFont font;
        font.CreateFont(15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
        CFont* old = dc->SelectObject(&font);
        dc->SetBkMode(TRANSPARENT);
        UINT old_align = dc->SetTextAlign(TA_CENTER);
        for (int i = 0; i <= m_nMax / m_nLabelStep; ++i) {
            const int value = i * m_nLabelStep;
            const int x = int(value * scale);
            // Labels in the last 5 percent are left out, so at a width of 400 they stop before
            // 380.
            if (!(x < width * 0.95)) continue;
            dc->MoveTo(x, 0);
            dc->LineTo(x, int(height * 0.5));
            char text[64];
            std::snprintf(text, sizeof text, "%d%s", value, m_strUnit.c_str());
            // Centred on its line, but kept whole inside the bar ("0MB" at the left edge).
            const int half = static_cast<int>(dc->GetTextExtent(text).cx) / 2;
            dc->TextOut(std::max(half, std::min(x, width - half)), int(height * 0.6), text);
        }
        dc->SetTextAlign(old_align);
        dc->SelectObject(old);
    }

    for (const Marker& m : m_Markers) {
        CPen pen(m.solid ? PS_SOLID : PS_DOT, 2, m.colour);
        CPen* old = dc->SelectObject(&pen);
        const int x = int(m.position * scale);
        dc->MoveTo(x, 0);
        dc->LineTo(x, height);
        dc->SelectObject(old);
    }

    // The position may exceed the scale; the fill then ends at the right edge.
    const int pos = std::min(m_nPos, m_nMax);
    // Each zone is filled from its start to the position, over the zones before it. With starts 0
    // and 650 and position 700, the second colour covers 650 to 700, so zones must be added in
    // ascending order.
    for (const Range& r : m_Ranges) {
        if (pos < r.start) continue;
        const double x0 = scale * r.start;
        const double w = int(scale * pos) - x0;
        dc->FillSolidRect(int(x0 + 1), int(height * 0.1 + 1), int(w + 1), int(height * 0.3 + 1),
                          RGB(50, 50, 50));
        dc->FillSolidRect(int(x0), int(height * 0.1), int(w), int(height * 0.3), r.colour);
    }
}
