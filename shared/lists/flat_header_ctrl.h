// A flat column header: items painted flat with etched dividers and one frame around them,
// a sort arrow on one column, per-column minimum and maximum widths, a pressed look, and
// live column reordering with a floating picture of the dragged column and red drop
// markers. It attaches to the header a list already has. GUI thread only.
#pragma once

#include "shared/lists/list_ctrl.h"

#include <vector>

class CFlatHeaderCtrl;

// The floating picture of a dragged column; it deletes itself when its window is gone.
class CFlatHeaderDragWnd : public CWnd {
public:
    CFlatHeaderDragWnd() = default;
    virtual BOOL Create(RECT rect, CFlatHeaderCtrl* header, int item);
    using CWnd::Create;
    virtual void DrawContent(CDC* dc);
    void OnPaint() override;
    BOOL OnEraseBkgnd(CDC*) override { return TRUE; }
    void PostNcDestroy() override { delete this; }

private:
    CFlatHeaderCtrl* m_pFlatHeader = nullptr;
    int m_nItem = -1;
};

struct HDWIDTHLIMITS {
    int nMinWidth;
    int nMaxWidth;
};

#define FH_PROPERTY_SPACING 1
#define FH_PROPERTY_ARROW 2
#define FH_PROPERTY_STATICBORDER 3

class CFlatHeaderCtrl : public CHeaderCtrl {
public:
    CFlatHeaderCtrl();
    ~CFlatHeaderCtrl() override;

    BOOL SetFlatProperty(int which, DWORD value);
    BOOL GetWidthLimits(int item, HDWIDTHLIMITS* out) const;
    BOOL SetWidthLimits(int item, const HDWIDTHLIMITS* in);
    void SetSortColumn(int column, BOOL ascending);
    int GetSortColumn(BOOL* ascending = nullptr) const;
    // HDM_SETHOTDIVIDER: from a screen point (by_point) or a display position; returns it.
    int SetHotDivider(BOOL by_point, LPARAM value);
    int GetDropPosition() const { return m_nDropPos; }
    BOOL IsDragging() const { return m_bDragging; }
    CFlatHeaderDragWnd* GetDragWnd() const { return m_pDragWnd; }
    // Paints one item into rect; the drag picture uses it too.
    virtual void DrawHeaderItem(CDC* dc, RECT rect, const HDITEM& item, BOOL sorted, BOOL ascending);
    void DrawItem(LPDRAWITEMSTRUCT) override {}

    BOOL PaintHeader(QPainter* painter) override;
    // Paints the whole header on a device context (PaintHeader gives it an off-screen one).
    void PaintHeaderOn(CDC* dc);
    BOOL HeaderMousePress(UINT flags, POINT p) override;
    BOOL HeaderMouseMove(UINT flags, POINT p) override;
    BOOL HeaderMouseRelease(UINT flags, POINT p) override;
    BOOL HeaderMouseDoubleClick(UINT flags, POINT p) override;
    void OnItemsInserted(int first, int last) override;
    void OnItemsRemoved(int first, int last) override;
    void OnItemResized(int index, int old_width, int new_width) override;
    void OnSysColorChange();

    COLORREF m_cr3DHighLight;
    COLORREF m_cr3DShadow;
    COLORREF m_cr3DFace;
    COLORREF m_crText;
    COLORREF m_crDropMarker = RGB(255, 0, 0);

protected:
    friend class CFlatHeaderDragWnd;
    void HitTestAt(POINT p);
    bool OverFixedDivider() const;
    int DrawImage(CDC* dc, RECT rect, const HDITEM& item, bool right);
    int DrawBitmap(CDC* dc, RECT rect, const HDITEM& item, bool right);
    int DrawText(CDC* dc, RECT rect, const HDITEM& item);
    int DrawArrow(CDC* dc, RECT rect, BOOL ascending, bool right);
    void ApplyResizeModes();

    int m_iSpacing = 6;
    SIZE m_sizeArrow{8, 8};
    BOOL m_bStaticBorder = FALSE;
    int m_iHotIndex = -1;
    int m_iHotOrder = 0;
    BOOL m_bResizing = FALSE;
    BOOL m_bHotResizable = TRUE;
    HDHITTESTINFO m_hdhti{};
    HDITEM m_hditemHot{};
    char m_szHotItemText[80] = {};
    int m_nDropPos = -1;
    BOOL m_bDragging = FALSE;
    CFlatHeaderDragWnd* m_pDragWnd = nullptr;
    UINT m_nClickFlags = 0;
    POINT m_ptClickPoint{0, 0};
    BOOL m_bSortAscending = FALSE;
    int m_iSortColumn = -1;
    std::vector<HDWIDTHLIMITS> m_arrayHdrItemLimits;
    bool clamping_ = false;
};
