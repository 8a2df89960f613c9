/*
 * Lays out child views in a grid and lets the user resize rows and columns by dragging the bars
 * between them. A pane's control id says which cell it sits in, so moving a pane means giving it
 * another id and running RecalcLayout. Wanted sizes go into nIdealSize; RecalcLayout passes the
 * tables through LayoutRowCol and then places the panes by nCurSize, which the bar rectangles and
 * hit tests read too. A drag moves only the tracker until the button is released. Hiding lowers a
 * count and uses the table entry just past it to remember a size.
 */
#include "shared/periphery/splitter.h"

#include "platform/ui/hwnd.h"

#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <memory>
#include <typeinfo>

using hv::ui::SplitterPaneId;

namespace {
QWidget* PaneWidget(const CSplitterWnd* s, int id) { return hv::ui::WidgetOf(::GetDlgItem(s->m_hWnd, id)); }
// An empty cell gives a null pane, which is passed over here so the hide and show loops need no
// check.
void SetId(CWnd* pane, int id) {
    if (pane) hv::ui::SetControlId(pane->widget(), id);
}
} // namespace

BOOL CSplitterWnd::CreateStatic(CWnd* parent, int rows, int cols, UINT id) {
    // Ids step by 16 from row to row, so columns 0 to 15 keep the cells apart: row 0, column 15 is
    // 0xE90F and row 1, column 0 is 0xE910.
    if (rows < 1 || cols < 1 || rows > 16 || cols > 16) return FALSE;
    m_nRows = m_nMaxRows = rows;
    m_nCols = m_nMaxCols = cols;
    // The tables are filled before the window is created, so a size message during creation would
    // find them ready.
    m_pRowInfo.assign(static_cast<size_t>(rows), CRowColInfo{});
    m_pColInfo.assign(static_cast<size_t>(cols), CRowColInfo{});
    RECT r{0, 0, 0, 0};
    if (parent) parent->GetClientRect(&r);
    return CreateEx(0, nullptr, "", WS_CHILD | WS_VISIBLE, r, parent, id);
}

// Refuses an occupied cell. Sizes belong to whole rows and columns, so the view created last in a
// row sets that row's ideal height. No layout is run here; call RecalcLayout once the cells are
// filled.
BOOL CSplitterWnd::CreateView(int row, int col, const CRuntimeClass* cls, SIZE init, CCreateContext* context) {
    if (row < 0 || col < 0 || row >= m_nRows || col >= m_nCols || GetPane(row, col)) return FALSE;
    CCreateContext ctx = context ? *context : CCreateContext{};
    ctx.m_pNewViewClass = cls;
    m_pColInfo[static_cast<size_t>(col)].nIdealSize = init.cx;
    m_pRowInfo[static_cast<size_t>(row)].nIdealSize = init.cy;
    CView* view = hv::ui::CreateViewFromContext(&ctx, this, static_cast<UINT>(IdFromRowCol(row, col)),
                                                RECT{0, 0, init.cx, init.cy});
    return view != nullptr;
}

CWnd* CSplitterWnd::GetPane(int row, int col) const {
    HWND h = ::GetDlgItem(m_hWnd, IdFromRowCol(row, col));
    return h ? CWnd::FromHandle(h) : nullptr;
}

void CSplitterWnd::SetRowInfo(int row, int ideal, int min) {
    if (row < 0 || row >= m_nMaxRows) return;
    m_pRowInfo[static_cast<size_t>(row)].nIdealSize = ideal;
    m_pRowInfo[static_cast<size_t>(row)].nMinSize = min;
}

void CSplitterWnd::SetColumnInfo(int col, int ideal, int min) {
    if (col < 0 || col >= m_nMaxCols) return;
    m_pColInfo[static_cast<size_t>(col)].nIdealSize = ideal;
    m_pColInfo[static_cast<size_t>(col)].nMinSize = min;
}

// There is no range check, so the row must lie within the table. `cur` is the result of the latest
// layout, not the wanted size.
void CSplitterWnd::GetRowInfo(int row, int& cur, int& min) const {
    cur = m_pRowInfo[static_cast<size_t>(row)].nCurSize;
    min = m_pRowInfo[static_cast<size_t>(row)].nMinSize;
}

void CSplitterWnd::GetColumnInfo(int col, int& cur, int& min) const {
    cur = m_pColInfo[static_cast<size_t>(col)].nCurSize;
    min = m_pColInfo[static_cast<size_t>(col)].nMinSize;
}

// The layout, the bar rectangles and the tracker all start from this virtual method, so an
// override shifts them together.
void CSplitterWnd::GetInsideRect(RECT& r) const {
    GetClientRect(&r);
    r.left += m_cxBorder;
    r.top += m_cyBorder;
    r.right -= m_cxBorder;
    r.bottom -= m_cyBorder;
}

void CSplitterWnd::RecalcLayout() {
    if (!m_hWnd) return;
    RECT inside{};
    GetInsideRect(inside);
    // Must run before the loops below read nCurSize. With a client 300 high, borders of 2 and gaps
    // of 7, three rows share 296 - 14 = 282; ideal heights 60 and 70 leave 152 for the last.
    hv::ui::LayoutRowCol(m_pRowInfo.data(), m_nRows, inside.bottom - inside.top, m_cySplitterGap);
    hv::ui::LayoutRowCol(m_pColInfo.data(), m_nCols, inside.right - inside.left, m_cxSplitterGap);
    int y = inside.top;
    for (int row = 0; row < m_nRows; ++row) {
        const int cy = m_pRowInfo[static_cast<size_t>(row)].nCurSize;
        int x = inside.left;
        for (int col = 0; col < m_nCols; ++col) {
            const int cx = m_pColInfo[static_cast<size_t>(col)].nCurSize;
            // An empty cell is skipped but keeps its room, since x moves on either way.
            if (QWidget* w = PaneWidget(this, IdFromRowCol(row, col))) {
                const QRect target(x, y, cx, cy);
                if (w->geometry() != target) w->setGeometry(target); // unchanged panes are not moved
            }
            x += cx + m_cxSplitterGap;
        }
        y += cy + m_cySplitterGap;
    }
    // The bars are painted by this window itself, so it is redrawn whenever the layout has run.
    Invalidate();
}

void CSplitterWnd::OnSize(UINT type, int cx, int cy) {
    CWnd::OnSize(type, cx, cy);
    RecalcLayout();
}

// Adds the heights up to and including `row`, plus one gap for each row before it: with heights 60
// and 70, border 2 and gap 7, bar 1 runs from 2 + 60 + 70 + 7 = 139 to 146.
RECT CSplitterWnd::RowBarRect(int row) const {
    RECT inside{};
    GetInsideRect(inside);
    int y = inside.top;
    for (int r = 0; r <= row && r < m_nRows; ++r) y += m_pRowInfo[static_cast<size_t>(r)].nCurSize;
    y += row * m_cySplitterGap;
    return RECT{inside.left, y, inside.right, y + m_cySplitterGap};
}

RECT CSplitterWnd::ColumnBarRect(int col) const {
    RECT inside{};
    GetInsideRect(inside);
    int x = inside.left;
    for (int c = 0; c <= col && c < m_nCols; ++c) x += m_pColInfo[static_cast<size_t>(c)].nCurSize;
    x += col * m_cxSplitterGap;
    return RECT{x, inside.top, x + m_cxSplitterGap, inside.bottom};
}

// Row bars are tried first, so a row bar wins where two bars cross. The right and bottom edges are
// outside, and the outputs stay untouched when nothing is hit.
bool CSplitterWnd::HitBar(POINT p, bool* row_bar, int* index) const {
    auto inside = [&](const RECT& r) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; };
    for (int row = 0; row + 1 < m_nRows; ++row)
        if (inside(RowBarRect(row))) {
            *row_bar = true;
            *index = row;
            return true;
        }
    for (int col = 0; col + 1 < m_nCols; ++col)
        if (inside(ColumnBarRect(col))) {
            *row_bar = false;
            *index = col;
            return true;
        }
    return false;
}

void CSplitterWnd::OnDrawSplitter(CDC* dc, ESplitType type, const RECT& r) {
    // This test comes before the one for splitBorder, so without a context even the border's
    // rectangle is invalidated.
    if (!dc) {
        InvalidateRect(&r, FALSE);
        return;
    }
    if (type == splitBorder) return;
    RECT face = r;
    if (type == splitBox) {
        // Each frame is one pixel wide and the rectangle shrinks after it, so a 20 x 20 box ends
        // with a 16 x 16 fill.
        dc->Draw3dRect(face, GetSysColor(COLOR_BTNFACE), GetSysColor(COLOR_WINDOWFRAME));
        InflateRect(&face, -1, -1);
        dc->Draw3dRect(face, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW));
        InflateRect(&face, -1, -1);
    }
    dc->FillSolidRect(face, GetSysColor(COLOR_BTNFACE));
}

void CSplitterWnd::OnPaint() {
    CPaintDC dc(this);
    RECT client{};
    GetClientRect(&client);
    OnDrawSplitter(&dc, splitBorder, client);
    for (int row = 0; row + 1 < m_nRows; ++row) OnDrawSplitter(&dc, splitBar, RowBarRect(row));
    for (int col = 0; col + 1 < m_nCols; ++col) OnDrawSplitter(&dc, splitBar, ColumnBarRect(col));
    // Each bar spans the whole inside, so bars overlap where they cross; the crossings are painted
    // last, with the column bar's sides and the row bar's top and bottom.
    for (int row = 0; row + 1 < m_nRows; ++row)
        for (int col = 0; col + 1 < m_nCols; ++col) {
            const RECT a = RowBarRect(row), b = ColumnBarRect(col);
            OnDrawSplitter(&dc, splitIntersection, RECT{b.left, a.top, b.right, a.bottom});
        }
}

void CSplitterWnd::OnInvertTracker(const RECT& r) {
    RECT screen = r;
    ClientToScreen(&screen);
    hv::ui::ScreenSurface* surface = hv::ui::CurrentScreenSurface();
    // Without a surface the drag still works unseen, because its position is kept in track_pos_.
    if (!surface || !surface->Device()) return;
    {
        QPainter p(surface->Device());
        // White through XOR inverts every pixel, as a white pattern with PATINVERT does.
        p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
        p.fillRect(QRect(screen.left, screen.top, screen.right - screen.left, screen.bottom - screen.top), Qt::white);
    }
    surface->Flush();
}

// ---- dragging a bar --------------------------------------------------------------------------------
RECT CSplitterWnd::TrackerAt(int position) const {
    RECT inside{};
    GetInsideRect(inside);
    return track_row_ ? RECT{inside.left, position, inside.right, position + m_cySplitterGap}
                      : RECT{position, inside.top, position + m_cxSplitterGap, inside.bottom};
}

// The tracker stays between the start of the row (column) before the bar and the end of
// the one after it.
int CSplitterWnd::TrackerLimit(bool low) const {
    // For bar 0 at 62 between heights of 60 and 70, the limits are 62 - 60 = 2 and 62 + 70 = 132.
    const RECT bar = track_row_ ? RowBarRect(track_index_) : ColumnBarRect(track_index_);
    const auto& info = track_row_ ? m_pRowInfo : m_pColInfo;
    const int start = track_row_ ? bar.top : bar.left;
    if (low) return start - info[static_cast<size_t>(track_index_)].nCurSize;
    return start + info[static_cast<size_t>(track_index_ + 1)].nCurSize;
}

void CSplitterWnd::OnLButtonDown(UINT flags, POINT p) {
    bool row_bar = false;
    int index = 0;
    // A second press during a drag goes to the base class and leaves the drag's state alone.
    if (tracking_ || !HitBar(p, &row_bar, &index)) return CWnd::OnLButtonDown(flags, p);
    tracking_ = true;
    track_row_ = row_bar;
    track_index_ = index;
    const RECT bar = row_bar ? RowBarRect(index) : ColumnBarRect(index);
    track_pos_ = row_bar ? bar.top : bar.left;
    // Keeps the grabbed point under the mouse: a press at 64 on a bar starting at 62 gives 2, so a
    // move to 94 puts the tracker at 92.
    track_offset_ = (row_bar ? p.y : p.x) - track_pos_;
    OnInvertTracker(TrackerAt(track_pos_));
}

void CSplitterWnd::OnMouseMove(UINT flags, POINT p) {
    if (!tracking_) {
        bool row_bar = false;
        int index = 0;
        if (QWidget* w = widget()) {
            if (HitBar(p, &row_bar, &index)) w->setCursor(row_bar ? Qt::SplitVCursor : Qt::SplitHCursor);
            else w->unsetCursor();
        }
        return CWnd::OnMouseMove(flags, p);
    }
    const int wanted = std::clamp((track_row_ ? p.y : p.x) - track_offset_, TrackerLimit(true), TrackerLimit(false));
    if (wanted == track_pos_) return;
    // The old tracker is erased before track_pos_ changes, since a second XOR restores the pixels
    // only over the same rectangle.
    OnInvertTracker(TrackerAt(track_pos_));
    track_pos_ = wanted;
    OnInvertTracker(TrackerAt(track_pos_));
}

void CSplitterWnd::OnLButtonUp(UINT flags, POINT p) {
    if (!tracking_) return CWnd::OnLButtonUp(flags, p);
    // Takes in the release point itself, in case no move was reported there.
    OnMouseMove(flags, p);
    // Erases the tracker and clears tracking_, but leaves track_row_, track_index_ and track_pos_
    // for the steps below.
    CancelTracking();
    // The row (column) before the bar takes the room up to the tracker; the one after keeps
    // the rest, as the sizing rule gives the last one what is left.
    auto& info = track_row_ ? m_pRowInfo : m_pColInfo;
    // The limit and the old size come from the last layout, so both are read before RecalcLayout
    // replaces them.
    const int start = TrackerLimit(true);
    const int old_size = info[static_cast<size_t>(track_index_)].nCurSize;
    const int new_size = track_pos_ - start;
    info[static_cast<size_t>(track_index_)].nIdealSize = new_size;
    // Skipped when the row after the bar is the last. With heights 60, 70 and 152 and bar 0 moved
    // from 62 to 92, row 0 gets 90 and row 1 gets 70 - (90 - 60) = 40.
    if (track_index_ + 1 < (track_row_ ? m_nRows : m_nCols) - 1)
        info[static_cast<size_t>(track_index_ + 1)].nIdealSize =
            info[static_cast<size_t>(track_index_ + 1)].nCurSize - (new_size - old_size);
    RecalcLayout();
}

void CSplitterWnd::CancelTracking() {
    if (!tracking_) return;
    OnInvertTracker(TrackerAt(track_pos_));
    tracking_ = false;
}

// ---- flat splitter ----------------------------------------------------------------------------------
CFlatSplitterWnd::CFlatSplitterWnd() {
    m_cxBorder = m_cyBorder = 0;
    m_cxSplitterGap = m_cySplitterGap = 4;
}

// With no border and an offset of 8, a client 300 high leaves the panes 8 to 300.
void CFlatSplitterWnd::GetInsideRect(RECT& r) const {
    CSplitterWnd::GetInsideRect(r);
    r.top += m_nTopOffset;
}

BOOL CFlatSplitterWnd::OnEraseBkgnd(CDC* dc) {
    RECT r{};
    GetClientRect(&r);
    // Only the top strip is filled here; TRUE reports the background as erased.
    r.bottom = r.top + m_nTopOffset;
    dc->FillSolidRect(r, GetSysColor(COLOR_BTNFACE));
    return TRUE;
}

void CFlatSplitterWnd::OnDrawSplitter(CDC* dc, ESplitType type, const RECT& r) {
    // Flat: bars and intersections are plain faces; the split box keeps its frames.
    CSplitterWnd::OnDrawSplitter(dc, type, r);
}

void CFlatSplitterWnd::OnPaint() {
    CPaintDC dc(this);
    RECT r{};
    GetClientRect(&r);
    // Bars, gaps and the top strip are flat faces; the panes cover the rest.
    dc.FillSolidRect(r, GetSysColor(COLOR_BTNFACE));
    for (int row = 0; row + 1 < m_nRows; ++row) OnDrawSplitter(&dc, splitBar, RowBarRect(row));
    for (int col = 0; col + 1 < m_nCols; ++col) OnDrawSplitter(&dc, splitBar, ColumnBarRect(col));
    // Drawn last, as the full fill would cover it. The two lines take y = 0 and 1, inside the
    // strip that no pane covers.
    if (m_bDrawTopRule) {
        dc.FillSolidRect(r.left, r.top, r.right - r.left, 1, GetSysColor(COLOR_BTNSHADOW));
        dc.FillSolidRect(r.left, r.top + 1, r.right - r.left, 1, GetSysColor(COLOR_BTNHIGHLIGHT));
    }
}

void CFlatSplitterWnd::OnInvertTracker(const RECT& r) { CSplitterWnd::OnInvertTracker(r); }

// ---- hiding -------------------------------------------------------------------------------------------
// A hidden row's panes are parked at the row just past the count (the column form of the
// parking id); the row-major form 0xE900 + column x 16 + count would collide with a shown
// pane whenever there are more columns than rows.
void CHideSplitterWnd::HideRow(int row) {
    if (m_nHiddenRow != -1 || m_nRows < 2 || row < 0 || row >= m_nRows) return;
    m_nHiddenRow = row;
    const int saved = m_pRowInfo[static_cast<size_t>(row)].nCurSize;
    for (int col = 0; col < m_nCols; ++col) {
        // The pointer is taken before any id changes, because the row below is about to take over
        // this id. Hiding row 1 of 3 renumbers row 2 as 1 and parks the hidden pane at row 3.
        CWnd* pane = GetPane(row, col);
        if (pane) pane->ShowWindow(SW_HIDE);
        for (int r = row + 1; r < m_nRows; ++r) SetId(GetPane(r, col), SplitterPaneId(r - 1, col));
        SetId(pane, SplitterPaneId(m_nRows, col));
    }
    --m_nRows;
    // This entry now lies past the shown rows, where the layout does not reach, so it holds the
    // height until ShowRow reads it.
    m_pRowInfo[static_cast<size_t>(m_nRows)].nCurSize = saved;
    RecalcLayout();
}

void CHideSplitterWnd::ShowRow() {
    if (m_nHiddenRow == -1) return;
    const int row = m_nHiddenRow;
    m_nHiddenRow = -1;
    // Must be read before the count grows, as the index is the lowered count.
    const int remembered = m_pRowInfo[static_cast<size_t>(m_nRows)].nCurSize;
    ++m_nRows;
    for (int col = 0; col < m_nCols; ++col) {
        CWnd* parked = GetPane(m_nRows, col); // parked past the whole count
        if (parked) parked->ShowWindow(SW_SHOWNA);
        // Goes from the last row back, so each pane moves to an id that is already free; the other
        // direction would give two panes one id and make the next lookup ambiguous.
        for (int r = m_nRows - 2; r >= row; --r) SetId(GetPane(r, col), SplitterPaneId(r + 1, col));
        SetId(parked, SplitterPaneId(row, col));
    }
    // The rows below the returning one take the heights their panes had one place higher.
    for (int r = m_nRows - 1; r > row; --r)
        m_pRowInfo[static_cast<size_t>(r)].nIdealSize = m_pRowInfo[static_cast<size_t>(r - 1)].nCurSize;
    m_pRowInfo[static_cast<size_t>(row)].nIdealSize = remembered;
    RecalcLayout();
}

// Works like HideRow along the other axis. With two columns, hiding column 0 turns 0xE901 into
// 0xE900 in row 0 and parks the hidden pane at 0xE902.
void CHideSplitterWnd::HideColumn(int col) {
    if (m_nHiddenCol != -1 || m_nCols < 2 || col < 0 || col >= m_nCols) return;
    m_nHiddenCol = col;
    const int saved = m_pColInfo[static_cast<size_t>(col)].nCurSize;
    for (int row = 0; row < m_nRows; ++row) {
        CWnd* pane = GetPane(row, col);
        if (pane) pane->ShowWindow(SW_HIDE);
        for (int c = col + 1; c < m_nCols; ++c) SetId(GetPane(row, c), SplitterPaneId(row, c - 1));
        SetId(pane, SplitterPaneId(row, m_nCols));
    }
    --m_nCols;
    m_pColInfo[static_cast<size_t>(m_nCols)].nCurSize = saved;
    RecalcLayout();
}

void CHideSplitterWnd::ShowColumn() {
    if (m_nHiddenCol == -1) return;
    const int col = m_nHiddenCol;
    m_nHiddenCol = -1;
    const int remembered = m_pColInfo[static_cast<size_t>(m_nCols)].nCurSize;
    ++m_nCols;
    for (int row = 0; row < m_nRows; ++row) {
        // The parking column is the full count, so this lookup is right only after the increment
        // above.
        CWnd* parked = GetPane(row, m_nCols);
        if (parked) parked->ShowWindow(SW_SHOWNA);
        for (int c = m_nCols - 2; c >= col; --c) SetId(GetPane(row, c), SplitterPaneId(row, c + 1));
        SetId(parked, SplitterPaneId(row, col));
    }
    for (int c = m_nCols - 1; c > col; --c)
        m_pColInfo[static_cast<size_t>(c)].nIdealSize = m_pColInfo[static_cast<size_t>(c - 1)].nCurSize;
    m_pColInfo[static_cast<size_t>(col)].nIdealSize = remembered;
    RecalcLayout();
}

BOOL CHideSplitterWnd::ReplaceView(int row, int col, const CRuntimeClass* cls) {
    auto* view = dynamic_cast<CView*>(GetPane(row, col));
    if (!view || !cls) return FALSE;
    {
        // A temporary object tells the exact type of the class: the present view's own type is
        // refused, and so is a class that is no view. It is freed at the end of the block.
        std::unique_ptr<CObject> probe(cls->CreateObject());
        if (!probe || typeid(*probe) == typeid(*view)) return FALSE;
        if (!dynamic_cast<CView*>(probe.get())) return FALSE;
    }
    // Document, id and sizes are read now because the view no longer exists after DestroyWindow.
    CDocument* doc = view->GetDocument();
    const int id = view->GetDlgCtrlID();
    int height = 0, min_height = 0, width = 0, min_width = 0;
    GetRowInfo(row, height, min_height);
    GetColumnInfo(col, width, min_width);
    view->DestroyWindow(); // deletes the view
    CCreateContext context{cls, doc};
    if (!CreateView(row, col, cls, SIZE{width, height}, &context)) return FALSE;
    SetId(GetPane(row, col), id);
    SetRowInfo(row, height, min_height);
    SetColumnInfo(col, width, min_width);
    RecalcLayout();
    return TRUE;
}

BOOL CHideSplitterWnd::SwitchView(int row, int col, CView* other) {
    CWnd* current = GetPane(row, col);
    if (!current || !other || current == other) return FALSE;
    const int id = current->GetDlgCtrlID();
    const int other_id = other->GetDlgCtrlID();
    current->ShowWindow(SW_HIDE);
    other->ShowWindow(SW_SHOW);
    // Exchanging the ids is what puts `other` into the cell. The former view lives on, hidden
    // under the other id, and a later call can bring it back.
    SetId(other, id);
    SetId(current, other_id);
    RecalcLayout();
    return TRUE;
}
