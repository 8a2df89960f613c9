// The class library's splitter as a grid of panes: rows share heights and columns share
// widths (a QSplitter is one-dimensional), laid out by the splitter's sizing rule; pane ids
// are 0xE900 + row x 16 + column. No shared scroll bars or size box. A bar is dragged with
// the left button: a tracker follows the mouse and the row or column before it takes the
// new size when the button is released.
//
// CHideSplitterWnd hides one row and one column and brings them back, replaces a pane's
// view by a view of another class on the same document, and swaps a pane's view with
// another existing view.
#pragma once

#include "platform/ui/docview.h"
#include "platform/ui/splitter_layout.h"

#include <vector>

class CSplitterWnd : public CWnd {
public:
    using CRowColInfo = hv::ui::SplitterRowColInfo;
    enum ESplitType { splitBox, splitBar, splitIntersection, splitBorder };

    // A grid of rows x columns (at most 16 each) as a child of `parent`.
    BOOL CreateStatic(CWnd* parent, int rows, int cols, UINT id = hv::ui::kFirstPaneId);
    // A view of the class in the cell, on the context's document, with its ideal size.
    virtual BOOL CreateView(int row, int col, const CRuntimeClass* cls, SIZE init, CCreateContext* context);
    CWnd* GetPane(int row, int col) const;
    static int IdFromRowCol(int row, int col) { return hv::ui::SplitterPaneId(row, col); }
    int GetRowCount() const { return m_nRows; }
    int GetColumnCount() const { return m_nCols; }
    void SetRowInfo(int row, int ideal, int min);
    void SetColumnInfo(int col, int ideal, int min);
    void GetRowInfo(int row, int& cur, int& min) const;
    void GetColumnInfo(int col, int& cur, int& min) const;
    virtual void RecalcLayout();
    virtual void GetInsideRect(RECT& r) const;
    // Draws one part of the splitter; without a context it invalidates the rectangle.
    virtual void OnDrawSplitter(CDC* dc, ESplitType type, const RECT& r);
    // Inverts the rectangle (client coordinates) on the screen surface, as a dragged bar's
    // tracker; a second call erases it.
    virtual void OnInvertTracker(const RECT& r);
    // The bar under a client point: a row bar (after row *index) or a column bar.
    bool HitBar(POINT p, bool* row_bar, int* index) const;
    bool IsTracking() const { return tracking_; }

    void OnSize(UINT type, int cx, int cy) override;
    void OnPaint() override;
    void OnLButtonDown(UINT flags, POINT p) override;
    void OnMouseMove(UINT flags, POINT p) override;
    void OnLButtonUp(UINT flags, POINT p) override;
    // Ends a drag without changing any size.
    void CancelTracking();

    int m_nRows = 0, m_nCols = 0, m_nMaxRows = 0, m_nMaxCols = 0;
    int m_cxSplitterGap = 7, m_cySplitterGap = 7;
    int m_cxBorder = 2, m_cyBorder = 2;
    std::vector<CRowColInfo> m_pRowInfo, m_pColInfo;

protected:
    // The rectangles of the bars between rows and between columns (client coordinates).
    RECT RowBarRect(int row) const;
    RECT ColumnBarRect(int col) const;

private:
    RECT TrackerAt(int position) const;
    int TrackerLimit(bool low) const;
    bool tracking_ = false;
    bool track_row_ = false;
    int track_index_ = 0;
    int track_offset_ = 0; // the mouse's distance from the bar's start
    int track_pos_ = 0;    // the tracker's start on its axis
};

// A splitter with flat bars and no border that leaves an 8-pixel strip at its top, with a
// two-line etched rule across it.
class CFlatSplitterWnd : public CSplitterWnd {
public:
    CFlatSplitterWnd();
    void GetInsideRect(RECT& r) const override;
    void OnPaint() override;
    BOOL OnEraseBkgnd(CDC* dc) override;
    void OnDrawSplitter(CDC* dc, ESplitType type, const RECT& r) override;
    void OnInvertTracker(const RECT& r) override;

    int m_cxSplitter = 4, m_cySplitter = 4;
    int m_nTopOffset = 8;
    BYTE m_bDrawTopRule = TRUE;
};

class CHideSplitterWnd : public CSplitterWnd {
public:
    // Hiding a second row (or column) while one is hidden, showing when none is, and
    // hiding the last one do nothing.
    void HideRow(int row);
    void ShowRow();
    void HideColumn(int col);
    void ShowColumn();
    BOOL ReplaceView(int row, int col, const CRuntimeClass* cls);
    BOOL SwitchView(int row, int col, CView* other);

    int m_nHiddenCol = -1;
    int m_nHiddenRow = -1;
};
