// The view form of the editable list: a view whose client is a CEditListCtrl (flat header,
// cell edits, F2, the column-click arrow), with tooltips showing the whole text of the cell
// under the mouse, a redraw lock and range selection. It needs no document. Notifications
// of the list go on to the view's parent. User-interface thread only.
#pragma once

#include "shared/lists/edit_list_ctrl.h"

class CFlatListView : public CView {
public:
    CFlatListView() = default;
    ~CFlatListView() override;

    // Creates the view, then the list filling it (`style` adds list styles to LVS_REPORT).
    BOOL Create(LPCTSTR class_name, LPCTSTR window_name, DWORD style, const RECT& r, CWnd* parent,
                UINT id) override;
    void OnDraw(CDC*) override {} // the list paints itself
    BOOL OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) override;

    CEditListCtrl& GetListCtrl() { return m_wndList; }
    // The row and column under a point of the list's client area (-1: none); `cell` gets
    // the cell's rectangle, clipped at the client's right edge.
    int HitTestCell(POINT point, int* column, RECT* cell = nullptr) const;
    CCellEdit* EditCell(int row, int column) { return m_wndList.EditCell(row, column); }
    // Redrawing off at the first lock, on again at the outermost release; an extra release
    // leaves the count at 0. Each view counts its own.
    void SetRedrawLock(BOOL release);
    // Selects (or deselects the selected of) the items first..last (last < 0: the last
    // item); the count visited, 0 when an index is out of range.
    int SelectItemRange(BOOL select, int first, int last);

private:
    CEditListCtrl m_wndList;
    QObject* m_tipFilter = nullptr;
    int m_nRedrawLock = 0;
};
