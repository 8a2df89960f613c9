// A report list with the flat header whose cells can be edited in place: a click on a cell
// of the focused row, or F2, asks the parent (LVN_BEGINLABELEDITA, answer 2 allows it) and
// opens a CCellEdit over the cell; the edit reports its text (LVN_ENDLABELEDITA) when it
// loses the focus, and Tab, Up and Down carry the editing on to the neighbouring cell.
#pragma once

#include "shared/lists/flat_header_ctrl.h"

#include <functional>

#define IDC_CELL_EDIT 30000

class CEditListCtrl;

class CCellEdit : public CEdit {
public:
    CCellEdit(CEditListCtrl* list, int row, int column, const CString& text);
    BOOL Create(DWORD style, const RECT& rect, CWnd* parent_for_id, UINT id);
    using CWnd::Create;
    BOOL PreTranslateMessage(MSG* msg) override;
    void OnKillFocus(HWND next) override;
    void PostNcDestroy() override { delete this; }

    int GetRow() const { return m_nRow; }
    int GetColumn() const { return m_nColumn; }

private:
    void Grow(int needed_width);
    void GiveFocusToList();

    CEditListCtrl* m_pList;
    int m_nRow;
    int m_nColumn;
    CString m_strInitText;
    BOOL m_bEscape = FALSE;
    BOOL m_bMoveOn = FALSE;
    int m_nNextRow;
    int m_nNextColumn;
    bool m_bEnded = false;
};

class CEditListCtrl : public CListCtrl {
public:
    CEditListCtrl() = default;
    ~CEditListCtrl() override;

    void PreSubclassWindow() override;
    BOOL OnChildNotify(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;
    BOOL PreTranslateMessage(MSG* msg) override;
    void OnListLButtonDown(UINT flags, POINT p) override;
    void OnViewScrolled() override;

    // The row under point (or -1) and, through column, the column; display order counts.
    int HitTestCell(POINT point, int* column) const;
    // Opens a cell edit over the cell; nullptr when the cell cannot be shown or is too narrow.
    CCellEdit* EditCell(int row, int column);
    // WM_CONTEXTMENU at a screen point; (-1, -1) for the keyboard.
    void OnListContextMenu(POINT screen) override;

    // Sends an edit notification to the parent window with the cell's text.
    LRESULT SendEditNotify(UINT code, int row, int column, const char* text, UINT_PTR id_from, WPARAM wp);

    // Where an edited row went after the parent took its new text (it may re-sort): given
    // the row, its new index. Unset means the row stays where it was.
    std::function<int(int row)> m_fnRowAfterEdit;

    CFlatHeaderCtrl m_wndFlatHeader;
    UINT m_nContextMenu = 0;

protected:
    int m_nLastClickedRow = -1;
};
