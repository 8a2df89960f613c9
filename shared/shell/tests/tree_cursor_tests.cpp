/*
 * Builds a small tree in a live control through cursors, then walks it back to check images, child
 * counts, order and selection. The steps share one tree, so later figures rest on earlier inserts:
 * the root has two children after a and b, and three once c is added. Cursors without a tree or
 * without an item are tried as well.
 */
#include "shared/shell/tree_cursor.h"

#include "platform/testing/screenshots.h"
#include "platform/ui/testing/ui_testing.h"

#include <QTreeWidget>
#include <gtest/gtest.h>

namespace {

class Window : public CWnd {
public:
    Window() { CreateEx(0, nullptr, "Tree", WS_OVERLAPPED | WS_VISIBLE, 40, 40, 300, 300, nullptr, 0); }
};

TEST(TreeCursor, WalksAndBuildsThroughCursors) {
    Window parent;
    CCursorTreeCtrl tree;
    ASSERT_TRUE(
        tree.CreateEx(0, "SysTreeView32", "", WS_CHILD | WS_VISIBLE, 0, 0, 280, 280, parent.m_hWnd, 100));
    CImageList images;
    images.Create(16, 16, ILC_COLOR32, 2, 1);
    QImage red(16, 16, QImage::Format_ARGB32);
    red.fill(Qt::red);
    images.Add(red);
    // The same picture goes in twice so that image 1, given to item a, exists beside image 0.
    images.Add(red);
    tree.SetImageList(&images);

    CTreeCursor root = tree.GetRootCursor();
    CTreeCursor a = root.InsertChild("a", 1);
    CTreeCursor b = root.InsertChild("b");
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(a.GetImage(), 1);
    EXPECT_EQ(b.GetImage(), 0); // no image fields: the control's default
    int image = -1, selected = -1;
    tree.GetItemImage(a, image, selected);
    // InsertChild writes its one image argument to both the normal and the selected image.
    EXPECT_EQ(selected, 1);
    CTreeCursor a1 = a.InsertChild("a1");
    // TVI_FIRST puts a2 ahead of a1 although it is inserted later.
    a.InsertChild("a2", -1, TVI_FIRST);
    EXPECT_EQ(root.CountChildren(), 2);
    EXPECT_EQ(a.CountChildren(), 2);
    EXPECT_EQ(b.CountChildren(), 0);
    EXPECT_EQ(a1.CountChildren(), 0);
    EXPECT_EQ(tree.GetItemText(a.GetChild()), "a2");
    EXPECT_EQ(tree.GetItemText(a.GetChild().GetNextSibling()), "a1");
    EXPECT_FALSE(a.GetChild().GetNextSibling().GetNextSibling());
    EXPECT_EQ(static_cast<HTREEITEM>(root.GetChild()), static_cast<HTREEITEM>(a));

    // A null cursor converts to a null item and has nothing below it.
    CTreeCursor none;
    EXPECT_EQ(static_cast<HTREEITEM>(none), nullptr);
    EXPECT_EQ(none.CountChildren(), 0);
    EXPECT_FALSE(none.InsertChild("x"));
    CTreeCursor null_item(nullptr, &tree);
    // Here the tree is set and only the item is null, so the item check in GetChild has to stop
    // the count.
    EXPECT_EQ(null_item.CountChildren(), 0);

    // Self-assignment keeps the cursor.
    CTreeCursor& same = a;
    a = same;
    EXPECT_EQ(tree.GetItemText(a), "a");

    CTreeCursor c = tree.InsertItem("c");
    EXPECT_EQ(root.CountChildren(), 3);
    EXPECT_EQ(c.GetImage(), 0);
    tree.SelectItem(c);
    EXPECT_EQ(static_cast<HTREEITEM>(tree.GetSelectedItem()), static_cast<HTREEITEM>(c));
    EXPECT_EQ(static_cast<HTREEITEM>(tree.GetFirstVisibleItem()), static_cast<HTREEITEM>(a));
    EXPECT_EQ(tree.GetChildItem(a).GetNextSibling().CountChildren(), 0);
}

} // namespace
