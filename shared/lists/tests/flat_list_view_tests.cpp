/*
 * Exercises a CFlatListView that lives in a TestParent window and holds five rows and three
 * columns, built afresh for each test. Centre turns a cell into a viewport point, which Tip and
 * the hit tests then use. The tests drive the view by mouse position, direct calls or keys, and
 * read the outcome from the Qt tree widget, from return values or from the notices the parent
 * recorded. Results that arrive through events need Settle or ProcessEvents first.
 */
#include "shared/lists/flat_list_view.h"
#include "shared/lists/tests/lists_test_support.h"

#include <QHeaderView>
#include <QHelpEvent>
#include <QLineEdit>
#include <QToolTip>
#include <QTreeWidget>

using namespace hv::lists::testing;

namespace {

class FlatListViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        view = new CFlatListView;
        ASSERT_TRUE(view->Create(nullptr, "", WS_CHILD | WS_VISIBLE | LVS_EDITLABELS, RECT{10, 10, 330, 210},
                                 &parent, 1500));
        CEditListCtrl& list = view->GetListCtrl();
        list.InsertColumn(0, "Name", LVCFMT_LEFT, 120);
        list.InsertColumn(1, "Size", LVCFMT_RIGHT, 120);
        list.InsertColumn(2, "Note", LVCFMT_LEFT, 200); // beyond the client's right edge
        for (int i = 0; i < 5; ++i) {
            list.InsertItem(i, ("file " + std::to_string(i)).c_str());
            list.SetItemText(i, 1, std::to_string(100 * i).c_str());
        }
        list.SetItemText(0, 2, "a note longer than its column can show");
        Settle();
    }
    void TearDown() override { view->DestroyWindow(); }

    // The point is at mid-height but only 20 pixels into the column. Column 2 spans 240 to 440, so
    // its middle at 340 would miss the 320 pixel wide view, while 260 hits the visible part.
    QPoint Centre(int row, int column) {
        RECT r{};
        view->GetListCtrl().GetItemRect(row, &r, LVIR_BOUNDS);
        QHeaderView* h = view->GetListCtrl().tree()->header();
        return QPoint(h->sectionViewportPosition(column) + 20, (r.top + r.bottom) / 2);
    }

    // Sending the help event directly avoids the hover delay. QToolTip is shared by the
    // application, so a tip still fading from an earlier cell would be returned here too.
    QString Tip(int row, int column) {
        QWidget* vp = view->GetListCtrl().tree()->viewport();
        const QPoint at = Centre(row, column);
        QHelpEvent e(QEvent::ToolTip, at, vp->mapToGlobal(at));
        QCoreApplication::sendEvent(vp, &e);
        Settle();
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    }

    TestParent parent{420, 260};
    CFlatListView* view = nullptr;
};

TEST_F(FlatListViewTest, TipsShowTheCellUnderTheMouse) {
    EXPECT_EQ(Tip(0, 2), "a note longer than its column can show");
    hv::testing::SaveScreenshot(parent.widget(), "flat_list_view");
    // The tip is a top-level window of its own, found by the name of Qt's private class.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->inherits("QTipLabel") && w->isVisible()) hv::testing::SaveScreenshot(w, "flat_list_view_tip");
    EXPECT_EQ(Tip(3, 1), "300"); // the next cell replaces the tip
    EXPECT_EQ(Tip(3, 0), "file 3");
    Tip(2, 2); // an empty cell has none: the tip goes (after Qt's short fade)
    hv::ui::testing::ProcessEvents(600);
    EXPECT_FALSE(QToolTip::isVisible());
}

TEST_F(FlatListViewTest, HitTestCellClipsAtTheClientEdge) {
    int column = -1;
    RECT cell{};
    const QPoint at = Centre(1, 2);
    EXPECT_EQ(view->HitTestCell(POINT{at.x(), at.y()}, &column, &cell), 1);
    EXPECT_EQ(column, 2);
    QTreeWidget* t = view->GetListCtrl().tree();
    // Two columns of 120 pixels come before this one; its uncut right edge would be at 440.
    EXPECT_EQ(cell.left, 240);
    EXPECT_EQ(cell.right, t->viewport()->width());
    RECT row{};
    view->GetListCtrl().GetItemRect(1, &row, LVIR_BOUNDS);
    EXPECT_EQ(cell.top, row.top);
    EXPECT_EQ(cell.bottom, row.bottom);
    const QPoint first = Centre(1, 0);
    EXPECT_EQ(view->HitTestCell(POINT{first.x(), first.y()}, &column, &cell), 1);
    EXPECT_EQ(cell.left, 0);
    EXPECT_EQ(cell.right, 120);
    EXPECT_EQ(view->HitTestCell(POINT{5, t->viewport()->height() - 2}, &column, &cell), -1);
}

TEST_F(FlatListViewTest, RedrawLockNestsPerView) {
    QTreeWidget* t = view->GetListCtrl().tree();
    CFlatListView* other = new CFlatListView;
    ASSERT_TRUE(other->Create(nullptr, "", WS_CHILD | WS_VISIBLE, RECT{10, 220, 330, 250}, &parent, 1501));
    QTreeWidget* o = other->GetListCtrl().tree();
    // The steps build on each other, and both views are checked after each. Two locks need two
    // releases before the first view draws again. The extra release must not be saved up: the lock
    // that follows it stops drawing at once.
    struct Step {
        CFlatListView* view;
        BOOL release;
        bool first_draws, other_draws;
    } steps[] = {
        {view, FALSE, false, true},   {view, FALSE, false, true}, {view, TRUE, false, true},
        {other, FALSE, false, false}, {view, TRUE, true, false},  {other, TRUE, true, true},
        {view, TRUE, true, true}, // an extra release
        {view, FALSE, false, true},   {view, TRUE, true, true},
    };
    for (const Step& s : steps) {
        s.view->SetRedrawLock(s.release);
        EXPECT_EQ(t->updatesEnabled(), s.first_draws) << &s - steps;
        EXPECT_EQ(o->updatesEnabled(), s.other_draws) << &s - steps;
    }
    other->DestroyWindow();
}

TEST_F(FlatListViewTest, SelectItemRange) {
    CEditListCtrl& list = view->GetListCtrl();
    // The selection carries over from case to case, and visited is the expected return value. A
    // last of -1 means the final row. Deselecting counts only selected rows: 0 to -1 covers five
    // rows but gives 3, as only 1, 2 and 3 were selected.
    struct Case {
        BOOL select;
        int first, last, visited;
        std::vector<int> selected;
    } cases[] = {
        {TRUE, 1, 3, 3, {1, 2, 3}}, {FALSE, 0, -1, 3, {}},
        {TRUE, 3, -1, 2, {3, 4}},   {TRUE, 0, 5, 0, {3, 4}}, // last out of range
        {TRUE, 5, 5, 0, {3, 4}},                             // first out of range
        {TRUE, -1, 2, 0, {3, 4}},                            // a negative first visits nothing
        {FALSE, 0, 3, 1, {4}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(view->SelectItemRange(c.select, c.first, c.last), c.visited) << c.first << ".." << c.last;
        std::vector<int> selected;
        for (int i = list.GetNextItem(-1, LVNI_SELECTED); i >= 0; i = list.GetNextItem(i, LVNI_SELECTED))
            selected.push_back(i);
        EXPECT_EQ(selected, c.selected) << c.first << ".." << c.last;
        EXPECT_TRUE(list.tree()->updatesEnabled());
    }
}

TEST_F(FlatListViewTest, EditsThroughTheListsHooks) {
    // The parent answers the begin notice with 2 and other notices with 0; EditCell must still
    // return an editor after that answer.
    parent.answer = [](const Notice& n) -> LRESULT { return n.code == LVN_BEGINLABELEDITA ? 2 : 0; };
    CCellEdit* edit = view->EditCell(2, 1);
    ASSERT_NE(edit, nullptr);
    auto* line = qobject_cast<QLineEdit*>(edit->widget());
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text(), "200");
    line->setText("250");
    QTest::keyClick(line, Qt::Key_Return);
    Settle();
    const auto ends = parent.Of(LVN_ENDLABELEDITA);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].text, "250");
    EXPECT_EQ(ends[0].item, 2);
    EXPECT_EQ(ends[0].sub_item, 1);
}

} // namespace
