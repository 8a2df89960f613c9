// A sortable report list that draws its rows itself: the selection highlight covers the
// whole row from the label to the window's right edge, the state image and small icon are
// drawn beside it, and texts that do not fit end in "...".
#pragma once

#include "shared/lists/sort_list_ctrl.h"

#include <string>
#include <vector>

class CRowListCtrl : public CSortListCtrl {
public:
    struct ColumnPercent {
        int index;
        const char* heading;
        int format;
        int percent;
        int sub_item;
    };

    CRowListCtrl() = default;

    BOOL CreateEx(DWORD ex_style, LPCTSTR class_name, LPCTSTR window_name, DWORD style, int x, int y, int cx,
                  int cy, HWND parent, UINT id) override;
    using CWnd::CreateEx;

    // Switches the list's own row drawing on or off; TRUE when the style changed.
    BOOL EnableFullRowDraw(BOOL enable);
    BOOL SetOwnerDrawRows(BOOL enable) { return EnableFullRowDraw(enable); }
    BOOL IsFullRowDraw() const { return m_bFullRowDraw; }

    int InsertColumn(int index, const LVCOLUMN* column);
    int InsertColumn(int index, LPCTSTR heading, int format = LVCFMT_LEFT, int width = -1, int sub_item = -1);
    int InsertColumnPercent(const ColumnPercent& column);
    void InsertRows(const std::vector<std::string>& texts, const std::vector<UINT>& images);
    int SetColumnTexts(int column, const std::vector<std::string>& texts);
    int SetItemsData(const std::vector<UINT>& values);

    BOOL SetTextColor(COLORREF c) override;
    BOOL SetTextBkColor(COLORREF c) override;
    BOOL SetBkColor(COLORREF c) override;
    void DrawItem(LPDRAWITEMSTRUCT dis) override;
    void OnSize(UINT type, int cx, int cy) override;
    void OnSetFocus(HWND old) override;
    void OnKillFocus(HWND next) override;

    // Shortens text so that margin + its extent fits width, ending it in "...".
    static std::string FitText(CDC* dc, const std::string& text, int width, int margin);

    BOOL m_bHighlightToEdge = TRUE;

protected:
    COLORREF m_clrText = GetSysColor(COLOR_WINDOWTEXT);
    COLORREF m_clrTextBk = GetSysColor(COLOR_WINDOW);
    COLORREF m_clrBk = GetSysColor(COLOR_WINDOW);
    int m_nRowColumns = 0;
    int m_nClientWidth = 0;
    BOOL m_bFullRowDraw = FALSE;
};
