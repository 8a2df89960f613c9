// The capacity bar: a horizontal scale with ticks, labels, dotted markers and coloured
// zones, filled up to a position (in the scale's units, MB in the burner).
#pragma once

#include "platform/ui/ui.h"

#include <string>
#include <vector>

class CSizeRange : public CWnd {
public:
    struct Marker {
        int position;
        COLORREF colour;
        BYTE solid;
    };
    struct Range {
        int start;
        COLORREF colour;
    };

    BOOL Attach(UINT control_id, CWnd* parent);
    void SetMax(int value) { m_nMax = value; }
    void SetTickStep(int value) { m_nTickStep = value; }
    void SetLabelStep(int value) { m_nLabelStep = value; }
    void SetUnit(LPCTSTR text) { m_strUnit = text ? text : ""; }
    void SetPos(int value) { m_nPos = value; }
    int GetPos() const { return m_nPos; }
    void ClearMarkers() { std::vector<Marker>().swap(m_Markers); }
    void ClearRanges() { std::vector<Range>().swap(m_Ranges); }
    void AddMarker(int position, COLORREF colour, BYTE solid) {
        m_Markers.push_back({position, colour, solid});
    }
    void AddRange(int start, COLORREF colour) { m_Ranges.push_back({start, colour}); }

    // Draws the bar for a window of width x height (what the paint handler does).
    void Paint(CDC* dc, int width, int height);
    void OnPaint() override;
    BOOL OnEraseBkgnd(CDC*) override { return TRUE; }
    QWidget* CreateControlWidget(QWidget* parent) override;

    int m_nMax = 0;
    int m_nTickStep = 0;
    int m_nLabelStep = 0;
    int m_nControlId = 0;
    std::string m_strUnit;
    std::vector<Marker> m_Markers;
    std::vector<Range> m_Ranges;
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nPos = 0;
};
