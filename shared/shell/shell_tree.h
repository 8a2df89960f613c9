// The shell namespace as a tree: the desktop, its places, the drives and folders (and, when
// asked, files), with the shell's small icons, the share and link overlays, the cut look of
// hidden objects, the shell's names and order, loaded as items are opened. Each item owns a
// CShellItemData record in its data value.
#pragma once

#include "shared/shell/loading_tree.h"
#include "shared/shell/pidl.h"

class CShellContextMenu;

class CShellTreeCtrl : public CLoadingTreeCtrl {
public:
    CShellTreeCtrl();
    ~CShellTreeCtrl() override;

    // The attributes (TVIF_TEXT, TVIF_IMAGE, TVIF_SELECTEDIMAGE, TVIF_CHILDREN) given when
    // the tree asks for them instead of at insertion.
    void SetCallbackMask(int mask) { m_callbackMask = mask & 0x63; }
    int GetCallbackMask() const { return m_callbackMask; }
    // The shell's small icons become the tree's images.
    void InitImageList();
    // The folder's contents as root items; null: the desktop itself as the one root item.
    void ShowFolder(LPCITEMIDLIST list, int flags);
    CTreeCursor AddRootItem(LPCITEMIDLIST list, int flags);
    // The children of an absolute folder list below `parent`; FALSE when it cannot be bound.
    BOOL FillFolder(HTREEITEM parent, LPCITEMIDLIST list, int flags);
    CTreeCursor InsertShellItem(HTREEITEM parent, IShellFolder* folder, LPCITEMIDLIST parent_list,
                                LPCITEMIDLIST relative, int flags);
    CPidl GetItemPidl(HTREEITEM item) const;
    // The item's context menu into `menu`; FALSE for an item without a shell object.
    BOOL PrepareContextMenu(HTREEITEM item, CShellContextMenu& menu);

protected:
    BOOL LoadChildren(HTREEITEM item) override;
    BOOL OnChildNotify(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;
    void FillItemInfo(TVITEM* item);
    static int CompareItems(LPARAM first, LPARAM second, LPARAM unused);
    static CShellItemData* DataOf(LPARAM param) { return reinterpret_cast<CShellItemData*>(param); }

private:
    CDesktopFolderRef m_desktop;
    int m_callbackMask = 0;
};
