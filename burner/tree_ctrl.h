// The tree control the burner lays the disc out in: items with text, a normal and a
// selected image from an image list, and a data value, over the template's tree widget.
#pragma once

#include "platform/ui/ui.h"

class QTreeWidget;
class QTreeWidgetItem;

// An opaque handle that is really the address of a QTreeWidgetItem; Item and Handle convert
// between the two.
typedef struct HTREEITEM__* HTREEITEM;
// The three TVI_ values are markers, not addresses, so they must be told apart before a handle
// goes through Item and is dereferenced.
#define TVI_ROOT reinterpret_cast<HTREEITEM>(static_cast<intptr_t>(-0x10000))
#define TVI_FIRST reinterpret_cast<HTREEITEM>(static_cast<intptr_t>(-0x0FFFF))
#define TVI_LAST reinterpret_cast<HTREEITEM>(static_cast<intptr_t>(-0x0FFFE))
#define TVE_EXPAND 0x0002
#define TVSIL_NORMAL 0

class CTreeCtrl : public CWnd {
public:
    QTreeWidget* tree() const;
    CImageList* SetImageList(CImageList* list, int kind = TVSIL_NORMAL);
    HTREEITEM InsertItem(LPCTSTR text, int image, int selected_image, HTREEITEM parent = TVI_ROOT,
                         HTREEITEM after = TVI_LAST);
    BOOL DeleteItem(HTREEITEM item);
    BOOL DeleteAllItems();
    BOOL SetItemData(HTREEITEM item, DWORD_PTR data);
    DWORD_PTR GetItemData(HTREEITEM item) const;
    CString GetItemText(HTREEITEM item) const;
    // Returns both image indexes through the reference parameters; the return value only tells
    // whether it worked.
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
    // A bare cast without any check: null stays null, and a marker becomes an invalid pointer.
    static QTreeWidgetItem* Item(HTREEITEM h) { return reinterpret_cast<QTreeWidgetItem*>(h); }
    static HTREEITEM Handle(QTreeWidgetItem* i) { return reinterpret_cast<HTREEITEM>(i); }
    void ApplyImages(QTreeWidgetItem* item, int image, int selected_image) const;
    // A plain pointer that the class does not delete when destroyed, so the list must outlive its
    // use here.
    CImageList* images_ = nullptr;
};
