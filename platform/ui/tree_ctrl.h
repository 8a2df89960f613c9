// The class library's tree control over a QTreeWidget: items with text, a normal and a
// selected image from an image list, and a data value; an item handle is its
// QTreeWidgetItem, the root the tree's invisible root item.
#pragma once

#include "platform/ui/ui.h"

class QTreeWidget;
class QTreeWidgetItem;

typedef struct HTREEITEM__* HTREEITEM;
#define TVI_ROOT reinterpret_cast<HTREEITEM>(static_cast<intptr_t>(-0x10000))
#define TVI_FIRST reinterpret_cast<HTREEITEM>(static_cast<intptr_t>(-0x0FFFF))
#define TVI_LAST reinterpret_cast<HTREEITEM>(static_cast<intptr_t>(-0x0FFFE))
#define TVE_EXPAND 0x0002
#define TVSIL_NORMAL 0

#define TVIF_TEXT 0x0001
#define TVIF_IMAGE 0x0002
#define TVIF_PARAM 0x0004
#define TVIF_STATE 0x0008
#define TVIF_HANDLE 0x0010
#define TVIF_SELECTEDIMAGE 0x0020
#define TVIF_CHILDREN 0x0040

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
struct TVINSERTSTRUCT {
    HTREEITEM hParent;
    HTREEITEM hInsertAfter;
    TVITEM item;
};

class CTreeCtrl : public CWnd {
public:
    QTreeWidget* tree() const;
    CImageList* SetImageList(CImageList* list, int kind = TVSIL_NORMAL);
    HTREEITEM InsertItem(LPCTSTR text, int image, int selected_image, HTREEITEM parent = TVI_ROOT,
                         HTREEITEM after = TVI_LAST);
    // Inserts what the structure's mask names (text, images, data); an image left out is 0,
    // as the platform's control has it.
    HTREEITEM InsertItem(const TVINSERTSTRUCT* insert);
    // Fills what the mask asks (TVIF_TEXT into pszText/cchTextMax, images, data, children).
    BOOL GetItem(TVITEM* item) const;
    HTREEITEM GetFirstVisibleItem() const;
    BOOL DeleteItem(HTREEITEM item);
    BOOL DeleteAllItems();
    BOOL SetItemData(HTREEITEM item, DWORD_PTR data);
    DWORD_PTR GetItemData(HTREEITEM item) const;
    CString GetItemText(HTREEITEM item) const;
    BOOL GetItemImage(HTREEITEM item, int& image, int& selected_image) const;
    HTREEITEM GetRootItem() const;
    HTREEITEM GetParentItem(HTREEITEM item) const;
    HTREEITEM GetChildItem(HTREEITEM item) const;
    HTREEITEM GetNextSiblingItem(HTREEITEM item) const;
    HTREEITEM GetSelectedItem() const;
    BOOL SelectItem(HTREEITEM item);
    BOOL Expand(HTREEITEM item, UINT code);
    BOOL SortChildren(HTREEITEM item);
    UINT GetCount() const;

private:
    static QTreeWidgetItem* Item(HTREEITEM h) { return reinterpret_cast<QTreeWidgetItem*>(h); }
    static HTREEITEM Handle(QTreeWidgetItem* i) { return reinterpret_cast<HTREEITEM>(i); }
    void ApplyImages(QTreeWidgetItem* item, int image, int selected_image) const;
    CImageList* images_ = nullptr;
};
