/*
 * Carries out a cursor's inserts, image reads and steps by passing them to its tree control. The
 * control's wrappers pair the resulting handle with the same tree, so calls chain, and a null
 * handle makes the cursor test false, which ends a walk.
 */
#include "shared/shell/tree_cursor.h"

CTreeCursor CTreeCursor::InsertChild(LPCTSTR text, int image, HTREEITEM after) {
    if (!m_pTree) return {};
    TVINSERTSTRUCT insert{};
    insert.hParent = m_hTreeItem;
    insert.hInsertAfter = after;
    insert.item.mask = TVIF_TEXT;
    insert.item.pszText = const_cast<LPSTR>(text);
    // Without the two mask bits the control ignores the zeroed image fields.
    if (image != -1) {
        insert.item.mask |= TVIF_IMAGE | TVIF_SELECTEDIMAGE;
        insert.item.iImage = insert.item.iSelectedImage = image;
    }
    return m_pTree->InsertItem(&insert);
}

int CTreeCursor::GetImage() const {
    // TVI_ROOT is a marker and not an item with an image of its own, so it answers 0 like a null
    // cursor.
    if (!m_pTree || !m_hTreeItem || m_hTreeItem == TVI_ROOT) return 0;
    TVITEM item{};
    item.mask = TVIF_HANDLE | TVIF_IMAGE;
    item.hItem = m_hTreeItem;
    m_pTree->GetItem(&item);
    return item.iImage;
}

int CTreeCursor::CountChildren() const {
    int count = 0;
    // Counts direct children only, by walking the sibling chain.
    for (CTreeCursor c = GetChild(); c; c = c.GetNextSibling())
        ++count;
    return count;
}

CTreeCursor CTreeCursor::GetChild() const {
    // A null item has no children (the control would answer its first top-level item).
    if (!m_pTree || !m_hTreeItem) return {};
    return m_pTree->GetChildItem(m_hTreeItem == TVI_ROOT ? nullptr : m_hTreeItem);
}

CTreeCursor CTreeCursor::GetNextSibling() const {
    if (!m_pTree || !m_hTreeItem || m_hTreeItem == TVI_ROOT) return {};
    return m_pTree->GetNextSiblingItem(m_hTreeItem);
}

CTreeCursor CCursorTreeCtrl::InsertItem(LPCTSTR text, HTREEITEM parent, HTREEITEM after) {
    TVINSERTSTRUCT insert{};
    insert.hParent = parent;
    insert.hInsertAfter = after;
    insert.item.mask = TVIF_TEXT;
    insert.item.pszText = const_cast<LPSTR>(text);
    return InsertItem(&insert);
}
