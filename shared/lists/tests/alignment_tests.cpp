#include "shared/lists/edit_list_ctrl.h"
#include "shared/lists/row_list_ctrl.h"
#include "shared/lists/tests/lists_test_support.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QTreeWidget>

using namespace hv::lists::testing;

namespace {

// The horizontal extent of the dark pixels of an image area (the text drawn there);
// {-1, -1} when nothing is drawn.
std::pair<int, int> Ink(const QImage& image, const QRect& area) {
    int left = -1, right = -1;
    for (int x = std::max(0, area.left()); x <= std::min(image.width() - 1, area.right()); ++x)
        for (int y = std::max(0, area.top()); y <= std::min(image.height() - 1, area.bottom()); ++y)
            if (qGray(image.pixel(x, y)) < 128) {
                if (left < 0) left = x;
                right = x;
                break;
            }
    return {left, right};
}

QRect CellRect(QTreeWidget* t, int row, int column) {
    const QRect r = t->visualItemRect(t->topLevelItem(row));
    return QRect(t->header()->sectionViewportPosition(column), r.top(), t->header()->sectionSize(column),
                 r.height());
}

enum Where { kLeft, kRight, kCentre };

// Checks that the text of each cell lies at the edge or centre its column asks for.
void ExpectAligned(QTreeWidget* t, const std::vector<Where>& columns, const char* state) {
    const QImage image = t->viewport()->grab().toImage();
    for (int row = 0; row < t->topLevelItemCount(); ++row)
        for (int c = 0; c < static_cast<int>(columns.size()); ++c) {
            const QRect cell = CellRect(t, row, c);
            const auto [left, right] = Ink(image, cell.adjusted(1, 2, -1, -2));
            SCOPED_TRACE(std::string(state) + " row " + std::to_string(row) + " column " + std::to_string(c));
            ASSERT_GE(left, 0) << "no text drawn";
            switch (columns[static_cast<size_t>(c)]) {
            case kLeft:
                EXPECT_LT(left - cell.left(), 12);
                break;
            case kRight:
                EXPECT_LT(cell.right() - right, 12);
                EXPECT_GT(left - cell.left(), 40);
                break;
            case kCentre:
                EXPECT_LE(std::abs((left + right) / 2 - cell.center().x()), 4);
                break;
            }
        }
}

TEST(CellAlignment, CellsFollowTheirColumnsFormat) {
    TestParent parent(560, 320);
    CListCtrl list;
    ASSERT_TRUE(list.CreateEx(0, "SysListView32", "", WS_CHILD | WS_VISIBLE | LVS_REPORT, 10, 10, 520, 260,
                              parent.m_hWnd, 1400));
    QTreeWidget* t = list.tree();
    list.InsertColumn(0, "Name", LVCFMT_LEFT, 120);
    list.InsertItem(0, "before");
    list.InsertColumn(1, "Size", LVCFMT_RIGHT, 150);
    list.InsertColumn(2, "Kind", LVCFMT_CENTER, 150);
    list.SetItemText(0, 1, "42");
    list.SetItemText(0, 2, "mid");
    list.InsertItem(1, "after");
    list.SetItemText(1, 1, "1234");
    list.SetItemText(1, 2, "x");
    Settle();
    ExpectAligned(t, {kLeft, kRight, kCentre}, "added");

    // A right-aligned column inserted at 0 becomes the leftmost: left, and the others shift.
    list.InsertColumn(0, "No.", LVCFMT_RIGHT, 100);
    list.SetItemText(0, 0, "7");
    list.SetItemText(1, 0, "8");
    Settle();
    ExpectAligned(t, {kLeft, kLeft, kRight, kCentre}, "inserted at 0");
    hv::testing::SaveScreenshot(parent.widget(), "aligned_report_list");

    list.DeleteColumn(1);
    Settle();
    ExpectAligned(t, {kLeft, kRight, kCentre}, "deleted");
    // The header's texts sit where the cells' do.
    const QImage header = t->header()->grab().toImage();
    const int size_column = t->header()->sectionViewportPosition(1) + t->header()->sectionSize(1);
    const auto [hl, hr] = Ink(header, QRect(t->header()->sectionViewportPosition(1), 2,
                                            t->header()->sectionSize(1), header.height() - 4));
    EXPECT_LT(size_column - hr, 14);
    EXPECT_GT(hl, 0);
}

TEST(CellAlignment, EditAndOwnerDrawnRowsAgree) {
    TestParent parent(560, 320);
    CEditListCtrl list;
    ASSERT_TRUE(list.CreateEx(0, "SysListView32", "", WS_CHILD | WS_VISIBLE | LVS_REPORT | LVS_EDITLABELS, 10,
                              10, 520, 260, parent.m_hWnd, 1401));
    list.InsertColumn(0, "No.", LVCFMT_RIGHT, 100);
    list.InsertColumn(1, "Size", LVCFMT_RIGHT, 150);
    list.InsertItem(0, "7");
    list.SetItemText(0, 1, "42");
    Settle();
    for (int column : {0, 1}) {
        list.EditCell(0, column);
        Settle();
        QLineEdit* edit = nullptr;
        for (QLineEdit* e : list.tree()->findChildren<QLineEdit*>())
            if (e->isVisible()) edit = e;
        ASSERT_NE(edit, nullptr);
        EXPECT_EQ(edit->alignment() & Qt::AlignHorizontal_Mask, column == 0 ? Qt::AlignLeft : Qt::AlignRight);
        QTest::keyClick(edit, Qt::Key_Escape);
        Settle();
    }

    CRowListCtrl rows;
    ASSERT_TRUE(rows.CreateEx(0, "SysListView32", "", WS_CHILD | WS_VISIBLE | LVS_REPORT, 10, 10, 520, 260,
                              parent.m_hWnd, 1402));
    rows.InsertColumn(0, "Name", LVCFMT_LEFT, 120);
    rows.InsertColumn(1, "Size", LVCFMT_RIGHT, 150);
    rows.InsertColumn(2, "Kind", LVCFMT_CENTER, 150);
    rows.InsertItem(0, "row");
    rows.SetItemText(0, 1, "42");
    rows.SetItemText(0, 2, "mid");
    for (BOOL owner_drawn : {FALSE, TRUE}) {
        rows.EnableFullRowDraw(owner_drawn);
        Settle();
        ExpectAligned(rows.tree(), {kLeft, kRight, kCentre}, owner_drawn ? "owner-drawn" : "plain");
    }
}

} // namespace

namespace {
// The widths a dialog gives its columns are design-font pixels: in the desktop's wider font
// the headings and cells still show whole (a properties list's "Encryption Algorithm" and a
// long path, a size in bytes), and the last column's text is reached by scrolling.
TEST(ColumnWidths, GrowToHoldTheirHeadingsAndCells) {
    TestParent parent(600, 260);
    CListCtrl list;
    ASSERT_TRUE(list.CreateEx(0, "SysListView32", "", WS_CHILD | WS_VISIBLE | LVS_REPORT, 10, 10, 570, 220,
                              parent.m_hWnd, 1401));
    QTreeWidget* t = list.tree();
    list.InsertColumn(0, "Property", LVCFMT_LEFT, 60);
    list.InsertColumn(1, "Value", LVCFMT_LEFT, 80);
    list.InsertColumn(2, "Size in bytes of the volume", LVCFMT_RIGHT, 30);
    const std::vector<std::vector<std::string>> rows = {
        {"Encryption Algorithm", "AES-Twofish-Serpent", "1573440000 Bytes"},
        {"Password Changed", "/home/someone/Documents/disks/a rather long name.hvd", "12"},
        {"Mode", "XTS", ""}};
    for (size_t r = 0; r < rows.size(); ++r) {
        list.InsertItem(static_cast<int>(r), rows[r][0].c_str());
        for (int c = 1; c < 3; ++c)
            list.SetItemText(static_cast<int>(r), c, rows[r][static_cast<size_t>(c)].c_str());
    }
    Settle();
    const QFontMetrics fm(t->font());
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE("column " + std::to_string(c));
        EXPECT_GT(t->header()->sectionSize(c),
                  QFontMetrics(t->header()->font()).horizontalAdvance(t->headerItem()->text(c)));
        for (int r = 0; r < t->topLevelItemCount(); ++r)
            EXPECT_GT(t->header()->sectionSize(c), fm.horizontalAdvance(t->topLevelItem(r)->text(c)) + 4)
                << t->topLevelItem(r)->text(c).toStdString();
    }
    // What the list draws: each cell's ink stays inside its column (an elided or cut text
    // would reach the column's edge).
    t->scrollToItem(t->topLevelItem(0));
    const QImage image = t->viewport()->grab().toImage();
    for (int c = 0; c < 2; ++c) {
        const QRect cell = CellRect(t, 0, c);
        const auto [left, right] = Ink(image, cell.adjusted(0, 2, 0, -2));
        ASSERT_GE(left, 0);
        EXPECT_LT(right, cell.right() - 2) << "column " << c;
    }
    hv::testing::SaveScreenshot(parent.widget(), "grown_columns");
    // A text wider than the list widens its column only to the list's width.
    list.InsertItem(3, std::string(200, 'W').c_str());
    EXPECT_LE(t->header()->sectionSize(0), t->width());
    EXPECT_GT(t->header()->sectionSize(0), t->width() / 2);
    // A width the program sets later still holds, as the user's does.
    list.SetColumnWidth(1, 50);
    EXPECT_EQ(t->header()->sectionSize(1), 50);
}
} // namespace
