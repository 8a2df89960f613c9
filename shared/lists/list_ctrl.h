// The class library's report list and header controls on Qt's model/view widgets: a list
// control is a QTreeWidget without tree decoration whose rows carry the platform's item
// data, state bits, state image and small-icon index; its header is a QHeaderView whose
// painting and mouse handling a header object (CHeaderCtrl and the classes built on it)
// may take over. Rows are the platform's item indexes; columns its sub-items.
//
// Column clicks are offered to the list object first (reflection: OnChildNotify with
// LVN_COLUMNCLICK) and go on to the parent window as WM_NOTIFY when it does not handle them.
// GUI thread only.
#pragma once

#include "platform/ui/imagelist.h"
#include "platform/ui/owner_draw.h"
#include "platform/ui/wnd.h"

#include <QPointer>
#include <QTreeWidget>
#include <functional>
#include <string>
#include <vector>

class QPainter;
class QHeaderView;
class QMouseEvent;
class QStyleOptionViewItem;
class QModelIndex;

// ---- list view values ---------------------------------------------------------------------------------
#define LVS_SHOWSELALWAYS 0x0008
#define LVS_SORTASCENDING 0x0010
#define LVS_OWNERDRAWFIXED 0x0400
#define LVS_EDITLABELS 0x0200
#define LVS_EX_FULLROWSELECT 0x00000020

#define LVCFMT_LEFT 0x0000
#define LVCFMT_RIGHT 0x0001
#define LVCFMT_CENTER 0x0002
#define LVCFMT_JUSTIFYMASK 0x0003

#define LVIF_TEXT 0x0001
#define LVIF_IMAGE 0x0002
#define LVIF_PARAM 0x0004
#define LVIF_STATE 0x0008

#define LVIS_FOCUSED 0x0001
#define LVIS_SELECTED 0x0002
#define LVIS_CUT 0x0004
#define LVIS_DROPHILITED 0x0008
#define LVIS_OVERLAYMASK 0x0F00
#define LVIS_STATEIMAGEMASK 0xF000
#define INDEXTOSTATEIMAGEMASK(i) ((i) << 12)

#define LVNI_ALL 0x0000
#define LVNI_FOCUSED 0x0001
#define LVNI_SELECTED 0x0002

#define LVSIL_NORMAL 0
#define LVSIL_SMALL 1
#define LVSIL_STATE 2

#define LVIR_BOUNDS 0
#define LVIR_ICON 1
#define LVIR_LABEL 2

#define LVSCW_AUTOSIZE -1
#define LVSCW_AUTOSIZE_USEHEADER -2

#define LVN_FIRST (0u - 100u)
#define LVN_ITEMCHANGED (LVN_FIRST - 1)
#define LVN_BEGINLABELEDITA (LVN_FIRST - 5)
#define LVN_ENDLABELEDITA (LVN_FIRST - 6)
#define LVN_COLUMNCLICK (LVN_FIRST - 8)
#define NM_FIRST 0u
#define NM_DBLCLK (NM_FIRST - 3)

// ---- header values ----------------------------------------------------------------------------------------
#define HDS_BUTTONS 0x0002
#define HDS_DRAGDROP 0x0040

#define HDI_WIDTH 0x0001
#define HDI_TEXT 0x0002
#define HDI_FORMAT 0x0004
#define HDI_LPARAM 0x0008
#define HDI_BITMAP 0x0010
#define HDI_IMAGE 0x0020
#define HDI_ORDER 0x0080

#define HDF_LEFT 0x0000
#define HDF_RIGHT 0x0001
#define HDF_CENTER 0x0002
#define HDF_JUSTIFYMASK 0x0003
#define HDF_IMAGE 0x0800
#define HDF_BITMAP_ON_RIGHT 0x1000
#define HDF_BITMAP 0x2000
#define HDF_STRING 0x4000
#define HDF_OWNERDRAW 0x8000

#define HHT_NOWHERE 0x0001
#define HHT_ONHEADER 0x0002
#define HHT_ONDIVIDER 0x0004
#define HHT_ONDIVOPEN 0x0008

#define HDN_FIRST (0u - 300u)
#define HDN_BEGINDRAG (HDN_FIRST - 10)
#define HDN_ENDDRAG (HDN_FIRST - 11)


typedef struct tagLVITEMA {
    UINT mask;
    int iItem;
    int iSubItem;
    UINT state;
    UINT stateMask;
    LPSTR pszText;
    int cchTextMax;
    int iImage;
    LPARAM lParam;
} LVITEMA, LVITEM;

typedef struct tagLVCOLUMNA {
    UINT mask;
    int fmt;
    int cx;
    LPSTR pszText;
    int cchTextMax;
    int iSubItem;
} LVCOLUMNA, LVCOLUMN;
#define LVCF_FMT 0x0001
#define LVCF_WIDTH 0x0002
#define LVCF_TEXT 0x0004
#define LVCF_SUBITEM 0x0008

typedef struct tagNMLISTVIEW {
    NMHDR hdr;
    int iItem;
    int iSubItem;
    UINT uNewState;
    UINT uOldState;
    UINT uChanged;
    POINT ptAction;
    LPARAM lParam;
} NMLISTVIEW;

// NM_DBLCLK of a list: the row double-clicked (-1 off the rows) and where.
typedef struct tagNMITEMACTIVATE {
    NMHDR hdr;
    int iItem;
    int iSubItem;
    UINT uNewState;
    UINT uOldState;
    UINT uChanged;
    POINT ptAction;
    LPARAM lParam;
    UINT uKeyFlags;
} NMITEMACTIVATE;

typedef struct tagLVDISPINFOA {
    NMHDR hdr;
    LVITEMA item;
} NMLVDISPINFOA, NMLVDISPINFO;

typedef struct tagHDITEMA {
    UINT mask;
    int cxy;
    LPSTR pszText;
    HBITMAP hbm;
    int cchTextMax;
    int fmt;
    LPARAM lParam;
    int iImage;
    int iOrder;
} HDITEMA, HDITEM;

typedef struct tagHDHITTESTINFO {
    POINT pt;
    UINT flags;
    int iItem;
} HDHITTESTINFO;

typedef struct tagNMHEADERA {
    NMHDR hdr;
    int iItem;
    int iButton;
    HDITEMA* pitem;
} NMHEADERA, NMHEADER;

typedef struct tagMEASUREITEMSTRUCT {
    UINT CtlType;
    UINT CtlID;
    UINT itemID;
    UINT itemWidth;
    UINT itemHeight;
    ULONG_PTR itemData;
} MEASUREITEMSTRUCT, *LPMEASUREITEMSTRUCT;

typedef int (*PFNLVCOMPARE)(LPARAM, LPARAM, LPARAM);

// ---- header control -------------------------------------------------------------------------------------
// A header object attaches to the header widget of a list (Attach / SubclassWindow); the
// widget then asks it to paint and to handle the mouse. Items are logical column indexes;
// orders are display positions.
class CHeaderCtrl : public CWnd {
public:
    QHeaderView* header() const;

    int GetItemCount() const;
    BOOL GetItem(int index, HDITEM* item) const;
    BOOL SetItem(int index, const HDITEM* item);
    BOOL GetItemRect(int index, LPRECT r) const;
    int OrderToIndex(int order) const;
    BOOL GetOrderArray(int* order, int count) const;
    BOOL SetOrderArray(int count, const int* order);
    // HDM_HITTEST: the item under the point (client coordinates) or -1, with HHT_ flags.
    int HitTest(HDHITTESTINFO* info) const;
    CFont* GetFont() const { return nullptr; }

    // Hooks of the header widget. Paint: TRUE when the object painted the whole header.
    virtual BOOL PaintHeader(QPainter* painter);
    // Owner-drawn items (HDF_OWNERDRAW): called for them when PaintHeader does not paint.
    virtual void DrawItem(LPDRAWITEMSTRUCT dis);
    // Mouse: TRUE lets the widget's own handling run afterwards.
    virtual BOOL HeaderMousePress(UINT flags, POINT p);
    virtual BOOL HeaderMouseMove(UINT flags, POINT p);
    virtual BOOL HeaderMouseRelease(UINT flags, POINT p);
    virtual BOOL HeaderMouseDoubleClick(UINT flags, POINT p);
    // Items were inserted or removed (the widget's model changed).
    virtual void OnItemsInserted(int first, int last);
    virtual void OnItemsRemoved(int first, int last);
    // A column's width changed (by the user or in code).
    virtual void OnItemResized(int index, int old_width, int new_width);
};

// ---- list control ---------------------------------------------------------------------------------------
class CListCtrl : public CWnd {
public:
    CListCtrl();
    ~CListCtrl() override;

    QTreeWidget* tree() const;
    QWidget* CreateControlWidget(QWidget* parent) override;
    // Runs once the widget exists (in place of the template control or when created).
    virtual void PreSubclassWindow();

    // Columns
    int InsertColumn(int index, const LVCOLUMN* column);
    int InsertColumn(int index, LPCTSTR heading, int format = LVCFMT_LEFT, int width = -1, int sub_item = -1);
    BOOL DeleteColumn(int index);
    int GetColumnCountInList() const;
    int GetColumnWidth(int column) const;
    BOOL SetColumnWidth(int column, int width);
    int GetColumnFormat(int column) const;
    CHeaderCtrl* GetHeaderCtrl();
    HWND GetHeaderHwnd() const;

    // Rows
    int GetItemCount() const;
    int InsertItem(int index, LPCTSTR text, int image = -1);
    int InsertItem(const LVITEM* item);
    BOOL SetItem(const LVITEM* item);
    BOOL GetItem(LVITEM* item) const;
    BOOL DeleteItem(int row);
    BOOL DeleteAllItems();
    BOOL SetItemText(int row, int column, LPCTSTR text);
    CString GetItemText(int row, int column) const;
    BOOL SetItemData(int row, DWORD_PTR data);
    DWORD_PTR GetItemData(int row) const;
    BOOL SetItemState(int row, UINT state, UINT mask);
    UINT GetItemState(int row, UINT mask) const;
    int GetItemImage(int row) const;
    int GetNextItem(int start, int flags) const;
    int GetSelectedCount() const;
    BOOL SortItems(PFNLVCOMPARE compare, LPARAM data);
    BOOL EnsureVisible(int row, BOOL partial_ok);
    int GetTopIndex() const;
    int GetCountPerPage() const;
    BOOL GetItemRect(int row, LPRECT r, UINT code) const;
    int HitTest(POINT p, UINT* flags = nullptr) const;
    BOOL Scroll(SIZE size);
    void SetRedraw(BOOL redraw);

    // Image lists (not owned) and colours
    CImageList* SetImageList(CImageList* list, int type);
    CImageList* GetImageList(int type) const;
    COLORREF GetTextColor() const { return text_colour_; }
    COLORREF GetTextBkColor() const { return text_bk_colour_; }
    COLORREF GetBkColor() const { return bk_colour_; }
    virtual BOOL SetTextColor(COLORREF c);
    virtual BOOL SetTextBkColor(COLORREF c);
    virtual BOOL SetBkColor(COLORREF c);
    DWORD SetExtendedStyle(DWORD ex_style);
    DWORD GetExtendedStyle() const { return ex_style_; }

    // Rows drawn by the object (LVS_OWNERDRAWFIXED); the base draws nothing.
    virtual void DrawItem(LPDRAWITEMSTRUCT dis);
    // Sends a notification with this list as the sender to the parent window.
    LRESULT NotifyParent(NMHDR* header);

    // Internal, called by the widget.
    bool PaintRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index);
    void ColumnClicked(int column);
    void ApplyStyle();
    // Left button on the rows, after the widget's own handling (selection) ran.
    virtual void OnListLButtonDown(UINT flags, POINT p);
    // The rows scrolled (either scroll bar).
    virtual void OnViewScrolled() {}
    // WM_CONTEXTMENU: a screen point, or (-1, -1) when asked for by the keyboard.
    virtual void OnListContextMenu(POINT) {}
    // Row that had the focus when the last left click arrived (before the click moved it).
    int focused_before_click_ = -1;
    bool removing_column_ = false;

protected:
    CImageList* small_images_ = nullptr;
    CImageList* state_images_ = nullptr;
    CImageList* normal_images_ = nullptr;
    COLORREF text_colour_;
    COLORREF text_bk_colour_;
    COLORREF bk_colour_;
    DWORD ex_style_ = 0;

private:
    QPointer<QTreeWidget> view_;
    CHeaderCtrl* temp_header_ = nullptr;
};
