// The class library's tree control over a QTreeWidget: items with text, a normal and a
// selected image from an image list, a data value, a child count, states (cut, expanded,
// an overlay image) and text, images or child count given later through TVN_GETDISPINFO;
// an item handle is its QTreeWidgetItem, the root the tree's invisible root item.
//
// Notifications go first to the control's own CWnd (OnChildNotify: reflection) and, when
// it does not take them, to the nearest ancestor CWnd as WM_NOTIFY: TVN_ITEMEXPANDING and
// TVN_ITEMEXPANDED whenever an item opens or closes (by the user or by Expand; a non-zero
// answer to the first keeps the item as it was), TVN_SELCHANGED when the caret moves,
// TVN_DELETEITEM for every item deleted (children first) and TVN_GETDISPINFO the first time
// a callback value is needed, for drawing or for GetItem. Values given through
// TVN_GETDISPINFO are kept: each is asked once.
#pragma once

#include "platform/ui/ui.h"

#include <functional>
#include <memory>

class QObject;
class QTreeWidget;
class QTreeWidgetItem;

typedef struct HTREEITEM__* HTREEITEM;
#define TVI_ROOT reinterpret_cast<HTREEITEM>(static_cast<intptr_t>(-0x10000))
#define TVI_FIRST reinterpret_cast<HTREEITEM>(static_cast<intptr_t>(-0x0FFFF))
#define TVI_LAST reinterpret_cast<HTREEITEM>(static_cast<intptr_t>(-0x0FFFE))
#define TVI_SORT reinterpret_cast<HTREEITEM>(static_cast<intptr_t>(-0x0FFFD))
#define TVE_COLLAPSE 0x0001
#define TVE_EXPAND 0x0002
#define TVE_TOGGLE 0x0003
#define TVSIL_NORMAL 0

#define TVIF_TEXT 0x0001
#define TVIF_IMAGE 0x0002
#define TVIF_PARAM 0x0004
#define TVIF_STATE 0x0008
#define TVIF_HANDLE 0x0010
#define TVIF_SELECTEDIMAGE 0x0020
#define TVIF_CHILDREN 0x0040
#define TVIF_DI_SETITEM 0x1000

#define TVIS_SELECTED 0x0002
#define TVIS_CUT 0x0004
#define TVIS_BOLD 0x0010
#define TVIS_EXPANDED 0x0020
#define TVIS_OVERLAYMASK 0x0F00
#define INDEXTOOVERLAYMASK(i) ((i) << 8)

#define I_IMAGECALLBACK (-1)
#define I_CHILDRENCALLBACK (-1)
#define LPSTR_TEXTCALLBACK reinterpret_cast<LPSTR>(static_cast<intptr_t>(-1))

#define TVN_FIRST (0u - 400u)
#define TVN_SELCHANGED (TVN_FIRST - 2)
#define TVN_GETDISPINFO (TVN_FIRST - 3)
#define TVN_ITEMEXPANDING (TVN_FIRST - 5)
#define TVN_ITEMEXPANDED (TVN_FIRST - 6)
#define TVN_DELETEITEM (TVN_FIRST - 9)

struct TVITEM {
    UINT mask;
    HTREEITEM hItem;
    UINT state;
    UINT stateMask;
    LPSTR pszText;
    int cchTextMax;
    int iImage;
    int iSelectedImage;
    int cChildren;
    LPARAM lParam;
};
typedef TVITEM* LPTVITEM;
struct TVINSERTSTRUCT {
    HTREEITEM hParent;
    HTREEITEM hInsertAfter;
    TVITEM item;
};
struct NMTREEVIEW {
    NMHDR hdr;
    UINT action;
    TVITEM itemOld;
    TVITEM itemNew;
    POINT ptDrag;
};
typedef NMTREEVIEW* LPNMTREEVIEW;
struct NMTVDISPINFO {
    NMHDR hdr;
    TVITEM item;
};
typedef int (*PFNTVCOMPARE)(LPARAM first, LPARAM second, LPARAM sort_param);
struct TVSORTCB {
    HTREEITEM hParent;
    PFNTVCOMPARE lpfnCompare;
    LPARAM lParam;
};

class CTreeCtrl : public CWnd {
public:
    CTreeCtrl();
    ~CTreeCtrl() override;

    QTreeWidget* tree() const;
    CImageList* SetImageList(CImageList* list, int kind = TVSIL_NORMAL);
    CImageList* GetImageList(int kind = TVSIL_NORMAL) const;
    HTREEITEM InsertItem(LPCTSTR text, int image, int selected_image, HTREEITEM parent = TVI_ROOT,
                         HTREEITEM after = TVI_LAST);
    // Inserts what the structure's mask names (text, images, data, state, child count); an
    // image left out is 0, as the platform's control has it. LPSTR_TEXTCALLBACK,
    // I_IMAGECALLBACK and I_CHILDRENCALLBACK leave the value to TVN_GETDISPINFO.
    HTREEITEM InsertItem(const TVINSERTSTRUCT* insert);
    // Fills what the mask asks (TVIF_TEXT into pszText/cchTextMax, images, data, state,
    // children); a callback value is asked first.
    BOOL GetItem(TVITEM* item) const;
    // Sets what the mask names of item->hItem.
    BOOL SetItem(const TVITEM* item);
    UINT GetItemState(HTREEITEM item, UINT mask) const;
    BOOL SetItemState(HTREEITEM item, UINT state, UINT mask);
    // Whether the item shows an expand button (its child count, else its children).
    BOOL ItemHasChildren(HTREEITEM item) const;
    HTREEITEM GetFirstVisibleItem() const;
    // Deletes the item and its subtree; TVI_ROOT or null deletes every item.
    BOOL DeleteItem(HTREEITEM item);
    BOOL DeleteAllItems();
    BOOL SetItemData(HTREEITEM item, DWORD_PTR data);
    DWORD_PTR GetItemData(HTREEITEM item) const;
    CString GetItemText(HTREEITEM item) const;
    BOOL SetItemText(HTREEITEM item, LPCTSTR text);
    BOOL GetItemImage(HTREEITEM item, int& image, int& selected_image) const;
    // The item's rectangle in client coordinates (the text's with `text_only`); FALSE when
    // it is not shown.
    BOOL GetItemRect(HTREEITEM item, LPRECT rect, BOOL text_only) const;
    HTREEITEM GetRootItem() const;
    HTREEITEM GetParentItem(HTREEITEM item) const;
    HTREEITEM GetChildItem(HTREEITEM item) const;
    HTREEITEM GetNextSiblingItem(HTREEITEM item) const;
    HTREEITEM GetSelectedItem() const;
    BOOL SelectItem(HTREEITEM item);
    BOOL Expand(HTREEITEM item, UINT code);
    BOOL EnsureVisible(HTREEITEM item);
    // Sorts the item's children (TVI_ROOT: the top level) by text without regard to case.
    BOOL SortChildren(HTREEITEM item);
    // Sorts the children of sort->hParent by the callback's answer for their data values.
    BOOL SortChildrenCB(const TVSORTCB* sort);
    UINT GetCount() const;
    // Redraw on or off (off keeps the last picture until it is on again).
    void SetRedraw(BOOL redraw = TRUE);

    // For the items: the values a callback leaves open, asked once.
    void FillCallbacks(QTreeWidgetItem* item) const;

protected:
    void OnWidgetAttached() override;
    static QTreeWidgetItem* Item(HTREEITEM h) { return reinterpret_cast<QTreeWidgetItem*>(h); }
    static HTREEITEM Handle(QTreeWidgetItem* i) { return reinterpret_cast<HTREEITEM>(i); }

private:
    // The item a handle names, the invisible root for TVI_ROOT or null.
    QTreeWidgetItem* ItemOrRoot(HTREEITEM h) const;
    void ApplyImages(QTreeWidgetItem* item) const;
    void ApplyChildren(QTreeWidgetItem* item, int children) const;
    LRESULT Notify(NMHDR* header) const;
    void FillNotifyItem(QTreeWidgetItem* item, TVITEM* tv) const;
    void OnExpandChanged(QTreeWidgetItem* item, bool expanded);
    void OnCurrentChanged(QTreeWidgetItem* now, QTreeWidgetItem* before);
    // TVN_DELETEITEM for the subtree below `item` and the item itself (when not the root).
    void NotifyDeleted(QTreeWidgetItem* item, bool include_self) const;
    void SortChildrenBy(QTreeWidgetItem* parent,
                        const std::function<bool(QTreeWidgetItem*, QTreeWidgetItem*)>& less);

    CImageList* images_ = nullptr;
    int quiet_ = 0; // > 0 while the control itself moves items or states
    QTreeWidgetItem* root_ = nullptr;
    std::unique_ptr<QObject> connections_;
};
