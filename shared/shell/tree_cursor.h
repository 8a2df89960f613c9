// Walking and building a tree control through cursors: a cursor pairs an item with its
// tree, so navigation reads as a chain (first child, then next sibling).
#pragma once

#include "platform/ui/tree_ctrl.h"

class CCursorTreeCtrl;

class CTreeCursor {
public:
    CTreeCursor() = default;
    CTreeCursor(HTREEITEM item, CCursorTreeCtrl* tree) : m_hTreeItem(item), m_pTree(tree) {}
    CTreeCursor(const CTreeCursor&) = default;
    CTreeCursor& operator=(const CTreeCursor& other) {
        if (&other != this) {
            m_hTreeItem = other.m_hTreeItem;
            m_pTree = other.m_pTree;
        }
        return *this;
    }
    operator HTREEITEM() const { return m_hTreeItem; }

    // A new child (image -1: no image fields, the control's defaults apply).
    CTreeCursor InsertChild(LPCTSTR text, int image = -1, HTREEITEM after = TVI_LAST);
    int GetImage() const;
    int CountChildren() const;
    CTreeCursor GetChild() const;
    CTreeCursor GetNextSibling() const;

private:
    HTREEITEM m_hTreeItem = nullptr;
    CCursorTreeCtrl* m_pTree = nullptr;
};

class CCursorTreeCtrl : public CTreeCtrl {
public:
    using CTreeCtrl::InsertItem;
    CTreeCursor InsertItem(const TVINSERTSTRUCT* insert) { return {CTreeCtrl::InsertItem(insert), this}; }
    CTreeCursor InsertItem(LPCTSTR text, HTREEITEM parent = TVI_ROOT, HTREEITEM after = TVI_LAST);
    CTreeCursor GetChildItem(HTREEITEM item) { return {CTreeCtrl::GetChildItem(item), this}; }
    CTreeCursor GetNextSiblingItem(HTREEITEM item) { return {CTreeCtrl::GetNextSiblingItem(item), this}; }
    CTreeCursor GetFirstVisibleItem() { return {CTreeCtrl::GetFirstVisibleItem(), this}; }
    CTreeCursor GetSelectedItem() { return {CTreeCtrl::GetSelectedItem(), this}; }
    // The cursor of the root (the tree's invisible root item).
    CTreeCursor GetRootCursor() { return {TVI_ROOT, this}; }
};
