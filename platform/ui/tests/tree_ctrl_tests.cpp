/*
 * Checks a tree control against the window that owns it: which notifications it sends and in what
 * order, how it fetches callback values, and how states, overlays and sorting behave. The parent
 * window turns the tree notifications it handles into short strings in one list, so a test can
 * compare a whole run of events at once. Items carry a small lParam, mostly a printable character,
 * and the strings name an item by it. The tests drive the tree through its own calls and look at
 * the Qt items behind it where the drawn result matters.
 */
#include "platform/testing/screenshots.h"
#include "platform/ui/testing/ui_testing.h"
#include "platform/ui/tree_ctrl.h"

#include <QApplication>
#include <QTreeWidget>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

class Window : public CWnd {
public:
    Window() { CreateEx(0, nullptr, "Tree", WS_OVERLAPPED | WS_VISIBLE, 40, 40, 260, 260, nullptr, 0); }
    // The notifications that reach the parent, in order.
    std::vector<std::string> heard;
    BOOL OnNotify(WPARAM wp, LPARAM lp, LRESULT* result) override {
        // The notification header stands first in these structures, so the code can be read before
        // the real type is known; TVN_GETDISPINFO casts the same pointer again to its own
        // structure.
        auto* nm = reinterpret_cast<NMTREEVIEW*>(lp);
        switch (nm->hdr.code) {
        case TVN_ITEMEXPANDING:
            // A result of 1 refuses the change, and the refused attempt is still recorded. With
            // veto left at 0, an item that carries data is not matched.
            heard.push_back((nm->action == TVE_EXPAND ? "expanding " : "collapsing ") +
                            Text(nm->itemNew.lParam));
            *result = nm->itemNew.lParam == veto ? 1 : 0;
            return TRUE;
        case TVN_ITEMEXPANDED:
            heard.push_back((nm->action == TVE_EXPAND ? "expanded " : "collapsed ") +
                            Text(nm->itemNew.lParam));
            return TRUE;
        case TVN_SELCHANGED:
            heard.push_back("selected " + Text(nm->itemNew.lParam) + " from " + Text(nm->itemOld.lParam));
            return TRUE;
        case TVN_DELETEITEM:
            heard.push_back("deleted " + Text(nm->itemOld.lParam));
            return TRUE;
        case TVN_GETDISPINFO: {
            auto* info = reinterpret_cast<NMTVDISPINFO*>(lp);
            // The mask 0x63 keeps the four bits for text (1), image (2), selected image (0x20) and
            // children (0x40). A request for all four is therefore heard as "asked 99", one for
            // the text alone as "asked 1".
            heard.push_back("asked " + std::to_string(info->item.mask & 0x63) + " " +
                            Text(info->item.lParam));
            // Just the requested fields are filled, and the text goes into the caller's buffer,
            // limited to cchTextMax.
            if (info->item.mask & TVIF_TEXT)
                snprintf(info->item.pszText, info->item.cchTextMax, "called back");
            if (info->item.mask & TVIF_IMAGE) info->item.iImage = 1;
            if (info->item.mask & TVIF_SELECTEDIMAGE) info->item.iSelectedImage = 0;
            if (info->item.mask & TVIF_CHILDREN) info->item.cChildren = 0;
            return TRUE;
        }
        default:
            return CWnd::OnNotify(wp, lp, result);
        }
    }
    // Zero becomes "-", which is how a selection change with no earlier item reads: "selected 1
    // from -".
    static std::string Text(LPARAM p) { return p ? std::string(1, static_cast<char>(p)) : "-"; }
    LPARAM veto = 0;
};

// Appends an item as its parent's last child. The children argument counts only when mask includes
// TVIF_CHILDREN, since the mask tells the control which fields to read.
HTREEITEM Insert(CTreeCtrl& tree, HTREEITEM parent, const char* text, char data, UINT mask = 0,
                 int children = 0) {
    TVINSERTSTRUCT insert{};
    insert.hParent = parent;
    insert.hInsertAfter = TVI_LAST;
    insert.item.mask = TVIF_TEXT | TVIF_PARAM | mask;
    insert.item.pszText = const_cast<LPSTR>(text);
    insert.item.lParam = data;
    insert.item.cChildren = children;
    return tree.InsertItem(&insert);
}

QImage Filled(QColor colour) {
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

TEST(TreeCtrl, NotifiesExpansionSelectionAndDeletion) {
    Window parent;
    CTreeCtrl tree;
    ASSERT_TRUE(
        tree.CreateEx(0, "SysTreeView32", "", WS_CHILD | WS_VISIBLE, 0, 0, 240, 240, parent.m_hWnd, 7));
    HTREEITEM a = Insert(tree, TVI_ROOT, "a", 'a');
    HTREEITEM a1 = Insert(tree, a, "a1", '1');
    // A child count of 1 shows the button of an item without children, whose owner fills it.
    HTREEITEM b = Insert(tree, TVI_ROOT, "b", 'b', TVIF_CHILDREN, 1);
    EXPECT_TRUE(tree.ItemHasChildren(b));
    EXPECT_EQ(tree.tree()->topLevelItem(1)->childIndicatorPolicy(), QTreeWidgetItem::ShowIndicator);
    // The branch is open before its child is selected, so the selection has no closed parent to
    // deal with.
    tree.Expand(a, TVE_EXPAND);
    tree.SelectItem(a1);
    // Set after a has been expanded. The attempt on b then leaves "expanding b" in the list with
    // no "expanded b" behind it.
    parent.veto = 'b';
    tree.Expand(b, TVE_EXPAND);
    EXPECT_EQ(tree.GetItemState(b, TVIS_EXPANDED), 0u); // refused
    tree.Expand(a, TVE_COLLAPSE);
    // A state change is no expansion: nobody hears it.
    tree.SetItemState(a, TVIS_EXPANDED, TVIS_EXPANDED);
    EXPECT_EQ(tree.GetItemState(a, TVIS_EXPANDED | TVIS_SELECTED), UINT(TVIS_EXPANDED));
    // The selection stays on a1 although its parent was collapsed in between, and the list holds
    // no further "selected" entry for that.
    EXPECT_EQ(tree.GetItemState(a1, TVIS_SELECTED), UINT(TVIS_SELECTED));
    // Children are reported before their parent, "deleted 1" and then "deleted a". Removing the
    // selected a1 adds no selection entry.
    tree.DeleteItem(a);
    tree.DeleteAllItems();
    EXPECT_EQ(parent.heard, (std::vector<std::string>{"expanding a", "expanded a", "selected 1 from -",
                                                      "expanding b", "collapsing a", "collapsed a",
                                                      "deleted 1", "deleted a", "deleted b"}));
}

TEST(TreeCtrl, CallbackValuesAreAskedOnceWhenNeeded) {
    Window parent;
    CTreeCtrl tree;
    ASSERT_TRUE(
        tree.CreateEx(0, "SysTreeView32", "", WS_CHILD | WS_VISIBLE, 0, 0, 240, 240, parent.m_hWnd, 7));
    CImageList images;
    images.Create(16, 16, ILC_COLOR32, 2, 1);
    images.Add(Filled(Qt::red));
    images.Add(Filled(Qt::blue));
    tree.SetImageList(&images);
    TVINSERTSTRUCT insert{};
    insert.hParent = TVI_ROOT;
    insert.hInsertAfter = TVI_LAST;
    insert.item.mask = TVIF_TEXT | TVIF_PARAM | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_CHILDREN;
    insert.item.pszText = LPSTR_TEXTCALLBACK;
    insert.item.iImage = insert.item.iSelectedImage = I_IMAGECALLBACK;
    insert.item.cChildren = I_CHILDRENCALLBACK;
    insert.item.lParam = 'c';
    HTREEITEM c = tree.InsertItem(&insert);
    // Inserting an item with callback values must not ask for them yet.
    EXPECT_TRUE(parent.heard.empty());
    // The first question fetches the four callback values together, 1 + 2 + 32 + 64 = 99. The
    // image and child queries below must then be answered from what was stored, so the list still
    // has one entry at the end.
    EXPECT_EQ(tree.GetItemText(c), "called back");
    // Both start at -1, which differs from the expected 1 and 0, so a value left unwritten would
    // show.
    int image = -1, selected = -1;
    tree.GetItemImage(c, image, selected);
    EXPECT_EQ(image, 1);
    EXPECT_EQ(selected, 0);
    EXPECT_FALSE(tree.ItemHasChildren(c));
    EXPECT_EQ(parent.heard, (std::vector<std::string>{"asked 99 c"}));
    // Drawing asks for a value not yet given, once.
    insert.item.mask = TVIF_TEXT | TVIF_PARAM;
    // The structure still holds LPSTR_TEXTCALLBACK from the first insertion. With the image and
    // children bits gone from the mask, the text is the one value left to ask for, hence "asked 1
    // d".
    insert.item.lParam = 'd';
    HTREEITEM d = tree.InsertItem(&insert);
    QApplication::processEvents();
    // Two forced paints, so that a request repeated on each drawing would add a second "asked 1
    // d".
    tree.tree()->viewport()->repaint();
    tree.tree()->viewport()->repaint();
    EXPECT_EQ(parent.heard, (std::vector<std::string>{"asked 99 c", "asked 1 d"}));
    EXPECT_EQ(tree.GetItemText(d), "called back");
}

TEST(TreeCtrl, StatesOverlaysAndSortingWithACallback) {
    Window parent;
    CTreeCtrl tree;
    ASSERT_TRUE(
        tree.CreateEx(0, "SysTreeView32", "", WS_CHILD | WS_VISIBLE, 0, 0, 240, 240, parent.m_hWnd, 7));
    CImageList images;
    images.Create(16, 16, ILC_COLOR32, 3, 1);
    images.Add(Filled(Qt::red));
    QImage corner(16, 16, QImage::Format_ARGB32);
    corner.fill(Qt::transparent);
    for (int y = 12; y < 16; ++y)
        for (int x = 0; x < 4; ++x)
            corner.setPixel(x, y, qRgb(0, 0, 255));
    // The corner picture is added as image 1 and registered as overlay 2. The two numbers are
    // separate: a state names the overlay number, the list maps it to the image, and an
    // unregistered overlay number gives -1.
    images.SetOverlayImage(images.Add(corner), 2);
    EXPECT_EQ(images.GetOverlayImage(2), 1);
    EXPECT_EQ(images.GetOverlayImage(1), -1);
    tree.SetImageList(&images);
    TVINSERTSTRUCT insert{};
    insert.hParent = TVI_ROOT;
    insert.hInsertAfter = TVI_LAST;
    insert.item.mask = TVIF_TEXT | TVIF_PARAM | TVIF_STATE;
    insert.item.state = TVIS_CUT | INDEXTOOVERLAYMASK(2);
    insert.item.stateMask = TVIS_CUT | TVIS_OVERLAYMASK;
    insert.item.pszText = const_cast<LPSTR>("linked");
    insert.item.lParam = 3;
    HTREEITEM linked = tree.InsertItem(&insert);
    // INDEXTOOVERLAYMASK puts the overlay number into bits 8 to 11, so overlay 2 reads back as 2
    // << 8 = 0x200.
    EXPECT_EQ(tree.GetItemState(linked, TVIS_CUT | TVIS_OVERLAYMASK), UINT(TVIS_CUT | 0x200));
    // The picture: the overlay in its corner, the whole faded (cut).
    const QImage shown = tree.tree()->topLevelItem(0)->icon(0).pixmap(16, 16).toImage();
    // The point (8, 2) lies outside the blue corner and shows the faded base image, with alpha 127
    // of 255; (1, 14) lies inside the corner, where blue must show.
    EXPECT_EQ(qAlpha(shown.pixel(8, 2)), 127);
    EXPECT_GT(qBlue(shown.pixel(1, 14)), 100);
    EXPECT_EQ(qBlue(shown.pixel(8, 2)), 0);
    // A state of 0 with both bits in the mask clears both. The icon has to be rebuilt at once, as
    // the next line reads it back opaque.
    tree.SetItemState(linked, 0, TVIS_CUT | TVIS_OVERLAYMASK);
    EXPECT_EQ(qAlpha(tree.tree()->topLevelItem(0)->icon(0).pixmap(16, 16).toImage().pixel(1, 14)), 255);

    Insert(tree, TVI_ROOT, "one", 1);
    HTREEITEM two = Insert(tree, TVI_ROOT, "two", 2);
    Insert(tree, two, "child", 9);
    tree.Expand(two, TVE_EXPAND);
    tree.SelectItem(two);
    // Forgets the expansion and selection above, so whatever is heard from here on comes from the
    // sort.
    parent.heard.clear();
    // By data, descending; the open state and the caret stay, nothing is heard.
    TVSORTCB sort{TVI_ROOT, [](LPARAM a, LPARAM b, LPARAM sign) { return int(sign * (a - b)); }, -1};
    // The third member, -1, reaches the comparison as sign: for data 2 and 1 it returns -1 * (2 -
    // 1) = -1, which puts 2 first. Data 3, 2, 1 gives linked, two, one.
    ASSERT_TRUE(tree.SortChildrenCB(&sort));
    std::vector<std::string> order;
    // Walks the top level alone, so "child" does not appear in the order.
    for (HTREEITEM h = tree.GetRootItem(); h; h = tree.GetNextSiblingItem(h))
        order.push_back(std::string(tree.GetItemText(h)));
    EXPECT_EQ(order, (std::vector<std::string>{"linked", "two", "one"}));
    EXPECT_EQ(tree.GetItemState(two, TVIS_EXPANDED | TVIS_SELECTED), UINT(TVIS_EXPANDED | TVIS_SELECTED));
    EXPECT_TRUE(parent.heard.empty());
    hv::testing::SaveScreenshot(parent.widget(), "sorted-with-overlay");
}

} // namespace
