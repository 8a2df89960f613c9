/*
 * Drives the icon list box, the flat column header, the in-place cell edit, the file dialogs and
 * the folder browser through synthetic mouse and key events, then checks what each one reports
 * back: state, notifications or painted pixels. The header and cell tests share the three-column,
 * three-row list that FillEditList builds, so its widths and texts are the source of many expected
 * numbers. Dialog calls block, so each modal test first registers a WhenModal callback that
 * inspects the dialog and closes it, and checks the results once DoModal or Browse has returned.
 * Tests that swap process-wide state, such as the working folder or the drive table, put the old
 * value back at their end.
 */
#include "platform/shell/shell.h"
#include "platform/testing/sandbox.h"
#include "platform/shell/icons.h"
#include "shared/lists/edit_list_ctrl.h"
#include "shared/lists/file_dialogs.h"
#include "shared/lists/folder_browser.h"
#include "shared/lists/icon_list_box.h"
#include "shared/shell/pidl.h"
#include "platform/files/drives.h"
#include "shared/lists/tests/lists_test_support.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPushButton>
#include <QTreeView>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>
#include <memory>
#include <gtest/gtest.h>

using namespace hv::lists::testing;
namespace uit = hv::ui::testing;

// ---- icon list box
// -------------------------------------------------------------------------------------------
class DblClickParent : public TestParent {
public:
    // The counter is tied to control id 1200, the id the test gives its list box. With another id
    // the notification would not be counted, and the check for one double-click would fail.
    DblClickParent() {
        OnNotifyId(1200, LBN_DBLCLK, [this] { ++double_clicks; });
    }
    int double_clicks = 0;
};

// Follows three items through one long scenario, so later steps depend on earlier ones: item 2 is
// disabled before the double-clicks, and the value 42 set on item 0 is looked for again after the
// moves.
TEST(IconListBox, ModesDisabledItemsAndMoves) {
    DblClickParent parent;
    CIconListBox box;
    ASSERT_TRUE(box.CreateEx(0, "ListBox", "", WS_CHILD | WS_VISIBLE | LBS_NOTIFY, 10, 10, 300, 260,
                             parent.m_hWnd, 1200));
    CImageList images;
    images.Create(16, 16, ILC_COLOR32 | ILC_MASK, 2, 1);
    QImage red(16, 16, QImage::Format_ARGB32);
    red.fill(Qt::red);
    QImage blue(16, 16, QImage::Format_ARGB32);
    blue.fill(Qt::blue);
    images.Add(red);
    images.Add(blue);
    box.SetImageList(&images);
    EXPECT_EQ(box.AddItem("Temporary files", 0), 0);
    EXPECT_EQ(box.AddItem("Recent documents of every program that keeps a list of them, which wraps", 1), 1);
    EXPECT_EQ(box.AddItem("Browser cache", 1), 2);
    EXPECT_EQ(box.SetItemData(0, 42), 0);
    EXPECT_EQ(box.GetItemData(0), 42);
    // Only indexes 0 to 2 exist here. Reading outside them gives -1 and writing gives LB_ERR, both
    // above the end (7) and below zero (-1).
    EXPECT_EQ(box.GetItemValue(7), -1);
    EXPECT_EQ(box.SetItemValue(7, 1), LB_ERR);
    EXPECT_EQ(box.SetItemValue(-1, 1), LB_ERR);
    EXPECT_EQ(box.EnableItem(2, FALSE), 0);
    EXPECT_FALSE(box.IsItemEnabled(2));
    EXPECT_TRUE(box.IsItemEnabled(0));

    // A wrapped text makes a taller item.
    MEASUREITEMSTRUCT one{0, 0, 0, 300, 0, 0}, two{0, 0, 1, 160, 0, 0};
    // MeasureItem reads the item index and width from the structure and fills in the height, which
    // starts at 0. The short text is measured at width 300 and the long one at 160, so the long
    // one has to wrap.
    box.MeasureItem(&one);
    box.MeasureItem(&two);
    EXPECT_GT(two.itemHeight, one.itemHeight);

    box.SetCurSel(1);
    for (BYTE mode : {0, 1, 2}) {
        box.SetSelectionMode(mode);
        Settle();
        hv::testing::SaveScreenshot(parent.widget(), "icon_list_box_mode" + std::to_string(mode));
    }
    // The loop above ended in mode 2, and after asking for 3 the mode still reads 2. The check
    // holds whether a value past 2 is ignored or cut down to 2.
    box.SetSelectionMode(3);
    EXPECT_EQ(box.GetSelectionMode(), 2);

    // A double-click on a disabled item does not reach the parent; on an enabled one it does.
    auto* list = qobject_cast<QListWidget*>(box.widget());
    const QRect disabled_rect = list->visualItemRect(list->item(2));
    // Plays one whole double-click: a full first click, then a second press, the double-click
    // event and its release. The last press and the double-click are sent directly, so the result
    // does not depend on the time between clicks, and sendEvent returns only after delivery, so
    // the counter can be read at once.
    auto double_click = [list](QPoint p) {
        QWidget* vp = list->viewport();
        QTest::mousePress(vp, Qt::LeftButton, {}, p);
        QTest::mouseRelease(vp, Qt::LeftButton, {}, p);
        QMouseEvent press(QEvent::MouseButtonPress, p, vp->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton,
                          {});
        QApplication::sendEvent(vp, &press);
        QMouseEvent dbl(QEvent::MouseButtonDblClick, p, vp->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton,
                        {});
        QApplication::sendEvent(vp, &dbl);
        QTest::mouseRelease(vp, Qt::LeftButton, {}, p);
    };
    double_click(disabled_rect.center());
    EXPECT_EQ(parent.double_clicks, 0);
    double_click(list->visualItemRect(list->item(0)).center());
    EXPECT_EQ(parent.double_clicks, 1);

    // Moves keep the record; moving the last item down changes nothing.
    EXPECT_EQ(box.MoveDown(0), 1);
    CString text;
    box.GetText(1, text);
    EXPECT_EQ(text, "Temporary files");
    // The value was stored with SetItemData and is read with GetItemValue, so both names reach the
    // same value, and it has travelled with the item from index 0 to 1.
    EXPECT_EQ(box.GetItemValue(1), 42);
    EXPECT_EQ(box.GetCurSel(), 1);
    EXPECT_EQ(box.MoveDown(2), 2);
    // Each move returns the item's resulting index. The order is now Recent, Temporary, Browser;
    // MoveTop(2) makes it Browser, Recent, Temporary, so the disabled item is at 0, and
    // MoveBottom(0) takes it back to 2. MoveUp(0) has nowhere to go and returns 0, while index 9
    // does not exist and gives -1.
    EXPECT_EQ(box.MoveTop(2), 0);
    EXPECT_FALSE(box.IsItemEnabled(0));
    EXPECT_EQ(box.MoveBottom(0), 2);
    EXPECT_EQ(box.MoveUp(0), 0);
    EXPECT_EQ(box.MoveItem(9, 0), -1);
    box.ResetContent();
    EXPECT_EQ(box.GetCount(), 0);
}

// ---- flat header
// -------------------------------------------------------------------------------------------
namespace {
// A list that receives its header's notifications, logs their codes in order of arrival and
// answers the begin and end of a drag with values the test can change. Zero lets the drag go on
// and nonzero vetoes that stage. Returning TRUE marks the notification as handled, so the answer
// in result counts.
class VetoList : public CEditListCtrl {
public:
    BOOL OnNotify(WPARAM, LPARAM lp, LRESULT* result) override {
        auto* h = reinterpret_cast<NMHDR*>(lp);
        codes.push_back(h->code);
        *result = h->code == HDN_BEGINDRAG ? veto_begin : h->code == HDN_ENDDRAG ? veto_end : 0;
        return TRUE;
    }
    std::vector<UINT> codes;
    LRESULT veto_begin = 0, veto_end = 0;
};

// The widths 120, 80 and 100 put the column edges at 120, 200 and 300, and the pixel and hit tests
// below rely on these numbers. Changing a width, an alignment or a cell text here means changing
// their expectations too. InsertItem supplies the text of column 0; the other two need
// SetItemText.
void FillEditList(CEditListCtrl& list) {
    list.InsertColumn(0, "Method", LVCFMT_LEFT, 120);
    list.InsertColumn(1, "Passes", LVCFMT_RIGHT, 80);
    list.InsertColumn(2, "Pattern", LVCFMT_CENTER, 100);
    const char* rows[][3] = {{"Zeros", "1", "00"}, {"Random", "3", "rnd"}, {"Gutmann", "35", "mixed"}};
    for (int r = 0; r < 3; ++r) {
        list.InsertItem(r, rows[r][0]);
        list.SetItemText(r, 1, rows[r][1]);
        list.SetItemText(r, 2, rows[r][2]);
    }
}

// Takes the logical column index, which stays with a column when it is dragged elsewhere, so the
// point follows the column. In the starting order column 1 begins at 120 and is 80 wide, which
// gives x = 160.
QPoint SectionCentre(QHeaderView* h, int logical) {
    return QPoint(h->sectionViewportPosition(logical) + h->sectionSize(logical) / 2, h->height() / 2);
}

// Moves in four equal steps between press and release, so the header sees a gradual drag and not
// one jump. The move events are built by hand to carry the left button as held down, since a move
// without it is only hovering.
void Drag(QHeaderView* h, QPoint from, QPoint to) {
    QWidget* vp = h->viewport();
    QTest::mousePress(vp, Qt::LeftButton, {}, from);
    for (int i = 1; i <= 4; ++i) {
        const QPoint p = from + (to - from) * i / 4;
        QMouseEvent move(QEvent::MouseMove, p, vp->mapToGlobal(p), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(vp, &move);
    }
    QTest::mouseRelease(vp, Qt::LeftButton, {}, to);
    Settle();
}

// Gives the list control id 1300, which the cell edit test expects back as the wp of its
// notifications. A failed ASSERT in this helper leaves only the helper, so the calling test would
// still go on.
void MakeEditList(CEditListCtrl& list, TestParent& parent, DWORD extra = 0) {
    ASSERT_TRUE(list.CreateEx(0, "SysListView32", "", WS_CHILD | WS_VISIBLE | LVS_REPORT | extra, 10, 10, 440,
                              260, parent.m_hWnd, 1300));
    FillEditList(list);
}

// Lists logical column indexes from left to right: {1, 2, 0} means that column 0 now stands last.
std::vector<int> Order(CHeaderCtrl& h) {
    std::vector<int> order(static_cast<size_t>(h.GetItemCount()));
    h.GetOrderArray(order.data(), h.GetItemCount());
    return order;
}
} // namespace

// Creates its list without columns, unlike the tests that use MakeEditList, because the first
// picture must show an empty header. The columns are added only after that picture has been
// checked.
TEST(FlatHeader, PaintsFlatWithSortArrowAndFrame) {
    TestParent parent;
    CEditListCtrl list;
    ASSERT_TRUE(list.CreateEx(0, "SysListView32", "", WS_CHILD | WS_VISIBLE | LVS_REPORT, 10, 10, 440, 260,
                              parent.m_hWnd, 1300));
    CFlatHeaderCtrl& header = list.m_wndFlatHeader;
    ASSERT_NE(header.m_hWnd, nullptr);
    QHeaderView* h = header.header();
    {
        // A QImage made from a size and format starts with undefined pixels, so finding the face
        // colour shows that PaintHeaderOn filled the background itself. The inner scope ends the
        // CDC, and with it the painting, before the pixels are read.
        QImage empty(h->viewport()->size(), QImage::Format_RGB32);
        {
            CDC dc(static_cast<QPaintDevice*>(&empty));
            header.PaintHeaderOn(&dc);
        }
        for (int x = 0; x < empty.width(); x += 7)
            ASSERT_EQ(empty.pixel(x, empty.height() / 2), hv::ui::ToQColor(GetSysColor(COLOR_BTNFACE)).rgb());
    }
    FillEditList(list);
    list.SetItemState(1, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    // Column clicks move the arrow: ascending, then descending, then ascending elsewhere.
    auto click = [&](int column) {
        QTest::mouseClick(h->viewport(), Qt::LeftButton, {}, SectionCentre(h, column));
        Settle();
    };
    // Starts as FALSE so that the first check for TRUE can pass only if GetSortColumn really wrote
    // the direction.
    BOOL ascending = FALSE;
    click(1);
    EXPECT_EQ(header.GetSortColumn(&ascending), 1);
    EXPECT_TRUE(ascending);
    click(1);
    EXPECT_EQ(header.GetSortColumn(&ascending), 1);
    EXPECT_FALSE(ascending);
    click(0);
    EXPECT_EQ(header.GetSortColumn(&ascending), 0);
    EXPECT_TRUE(ascending);
    EXPECT_EQ(list.GetItemText(0, 0), "Zeros"); // the rows themselves stay

    QImage img(h->viewport()->size(), QImage::Format_RGB32);
    {
        CDC dc(static_cast<QPaintDevice*>(&img));
        header.PaintHeaderOn(&dc);
    }
    const QRgb light = hv::ui::ToQColor(GetSysColor(COLOR_BTNHIGHLIGHT)).rgb();
    const QRgb shadow = hv::ui::ToQColor(GetSysColor(COLOR_BTNSHADOW)).rgb();
    // The frame spans the items plus one pixel; the last item has no divider after it.
    EXPECT_EQ(img.pixel(0, 0), light);
    // The three columns end at 120 + 80 + 100 = 300, so x = 300 is the one extra pixel of the
    // frame.
    EXPECT_EQ(img.pixel(300, img.height() - 1), shadow);
    // A divider is two pixels wide, a shadow line and a light line beside it. Column 0 covers x =
    // 0 to 119, so the shadow takes its last pixel and the light the first pixel of column 1.
    EXPECT_EQ(img.pixel(119, img.height() / 2), shadow); // divider after column 0
    EXPECT_EQ(img.pixel(120, img.height() / 2), light);
    EXPECT_NE(img.pixel(310, img.height() / 2), shadow);
    // The arrow of column 0 (left-justified) lies right of its text.
    bool arrow = false;
    // Looks for shadow-coloured pixels where only the arrow should put them: x stops at 113, short
    // of the divider at 119, and the two top and bottom rows are left out because the frame runs
    // there.
    for (int x = 20; x < 114 && !arrow; ++x)
        for (int y = 2; y < img.height() - 2; ++y)
            if (img.pixel(x, y) == shadow) arrow = true;
    EXPECT_TRUE(arrow);
    // The header on screen is that very picture, copied in one piece from its off-screen buffer.
    Settle();
    // The grabbed image is converted to RGB32 because the comparison needs both images in the same
    // format. A single differing pixel fails it, so pending repaints are settled first.
    EXPECT_EQ(h->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32), img);
    hv::testing::SaveScreenshot(parent.widget(), "flat_header_sorted");
    EXPECT_FALSE(header.SetFlatProperty(9, 1));
    // MAKELONG packs two numbers into one value, here 10 in the low word and 6 in the high word.
    // It comes after the picture comparison, so a changed arrow cannot disturb that check.
    EXPECT_TRUE(header.SetFlatProperty(FH_PROPERTY_ARROW, MAKELONG(10, 6)));
}

// Width limits belong to a column and hold however its width is changed. Each step builds on the
// widths left by the one before: column 0 ends at 200 and column 1 at 5.
TEST(FlatHeader, WidthLimitsClampAndFixItems) {
    TestParent parent;
    CEditListCtrl list;
    MakeEditList(list, parent);
    CFlatHeaderCtrl& header = list.m_wndFlatHeader;
    HDWIDTHLIMITS limits{};
    // Column 2 never had limits set and reads back as 0 and -1. Since limits starts zeroed, the -1
    // must have been written by the call. Indexes 3 and -1 are outside the three columns and give
    // FALSE.
    EXPECT_TRUE(header.GetWidthLimits(2, &limits));
    EXPECT_EQ(limits.nMinWidth, 0);
    EXPECT_EQ(limits.nMaxWidth, -1);
    EXPECT_FALSE(header.GetWidthLimits(3, &limits));
    EXPECT_FALSE(header.GetWidthLimits(-1, &limits));

    HDWIDTHLIMITS range{50, 200};
    EXPECT_TRUE(header.SetWidthLimits(0, &range));
    // Resizes through the Qt header itself and not through the list, so the limits must also catch
    // changes that arrive from the view: 20 is raised to 50 and 400 is lowered to 200.
    header.header()->resizeSection(0, 20);
    EXPECT_EQ(list.GetColumnWidth(0), 50);
    header.header()->resizeSection(0, 400);
    EXPECT_EQ(list.GetColumnWidth(0), 200);
    // Equal limits fix the width, and they take effect at once: column 1 drops from 80 to 5
    // without a resize request.
    HDWIDTHLIMITS fixed{5, 5};
    EXPECT_TRUE(header.SetWidthLimits(1, &fixed));
    EXPECT_EQ(list.GetColumnWidth(1), 5);
    // Pressing on the fixed item's divider starts no resize.
    QHeaderView* h = header.header();
    // Column 0 is now 200 wide and column 1 is 5, so the divider lies at x = 205. A resize that
    // followed the drag of 40 pixels would leave the column 45 wide.
    const int divider = h->sectionViewportPosition(1) + h->sectionSize(1);
    QTest::mousePress(h->viewport(), Qt::LeftButton, {}, QPoint(divider, h->height() / 2));
    QMouseEvent move(QEvent::MouseMove, QPoint(divider + 40, h->height() / 2),
                     h->viewport()->mapToGlobal(QPoint(divider + 40, 5)), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(h->viewport(), &move);
    QTest::mouseRelease(h->viewport(), Qt::LeftButton, {}, QPoint(divider + 40, h->height() / 2));
    EXPECT_EQ(list.GetColumnWidth(1), 5);
    // Limits follow deletion.
    list.DeleteColumn(0);
    // The former column 1 has moved to index 0 and brought its maximum of 5 along. Two columns
    // remain, so index 2 is now out of range.
    EXPECT_TRUE(header.GetWidthLimits(0, &limits));
    EXPECT_EQ(limits.nMaxWidth, 5);
    EXPECT_FALSE(header.GetWidthLimits(2, &limits));
}

// Runs a series of drags on one list, where each starts from the order the previous one left. The
// notification codes are compared as whole lists, so an extra or missing report fails as well as a
// wrong order.
TEST(FlatHeader, ScriptedDragReordersAndHooksVeto) {
    TestParent parent;
    VetoList list;
    MakeEditList(list, parent);
    CFlatHeaderCtrl& header = list.m_wndFlatHeader;
    QHeaderView* h = header.header();

    // Without drag-and-drop style nothing moves.
    Drag(h, SectionCentre(h, 0),
         QPoint(h->sectionViewportPosition(2) + h->sectionSize(2) - 3, h->height() / 2));
    EXPECT_EQ(Order(header), (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(list.codes.empty());

    header.ModifyStyle(0, HDS_DRAGDROP);
    // Dropping after the last column places the column last.
    Drag(h, SectionCentre(h, 0),
         QPoint(h->sectionViewportPosition(2) + h->sectionSize(2) - 3, h->height() / 2));
    // Column 0 was taken from x = 60 to x = 297, close to the right edge of the last column, so it
    // lands behind that column. The columns now stand at 0 to 80, 80 to 180 and 180 to 300.
    EXPECT_EQ(Order(header), (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(list.codes, (std::vector<UINT>{HDN_BEGINDRAG, HDN_ENDDRAG}));
    // Once a drag is over, the header holds no picture window and its drop position is back at -1.
    EXPECT_EQ(header.GetDragWnd(), nullptr);
    EXPECT_EQ(header.GetDropPosition(), -1);

    // A drop where it started moves nothing.
    Drag(h, SectionCentre(h, 2), SectionCentre(h, 2) + QPoint(10, 0));
    EXPECT_EQ(Order(header), (std::vector<int>{1, 2, 0}));

    // Vetoed begin: no picture, no move, but the end is still reported.
    list.codes.clear();
    list.veto_begin = 1;
    Drag(h, SectionCentre(h, 0), QPoint(2, h->height() / 2));
    EXPECT_EQ(Order(header), (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(list.codes, (std::vector<UINT>{HDN_BEGINDRAG, HDN_ENDDRAG}));
    list.veto_begin = 0;
    list.veto_end = 1;
    Drag(h, SectionCentre(h, 0), QPoint(2, h->height() / 2));
    EXPECT_EQ(Order(header), (std::vector<int>{1, 2, 0}));
    list.veto_end = 0;
    // The same drag as the two vetoed ones, now with both answers at zero. That it works shows the
    // vetoes held the column back, and not the choice of points.
    Drag(h, SectionCentre(h, 0), QPoint(2, h->height() / 2));
    EXPECT_EQ(Order(header), (std::vector<int>{0, 1, 2}));

    // The markers while a drag is held.
    const QPoint from = SectionCentre(h, 0);
    // Presses and moves without releasing, because the drop position and the picture window exist
    // only during a drag. The Drag helper cannot be used here, since it releases before it
    // returns.
    QTest::mousePress(h->viewport(), Qt::LeftButton, {}, from);
    const QPoint to(h->sectionViewportPosition(2) + h->sectionSize(2) - 3, h->height() / 2);
    QMouseEvent move(QEvent::MouseMove, to, h->viewport()->mapToGlobal(to), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(h->viewport(), &move);
    // Drop positions count the gaps between columns: with three columns, 0 is before the first and
    // 3 is after the last.
    EXPECT_EQ(header.GetDropPosition(), 3);
    ASSERT_NE(header.GetDragWnd(), nullptr);
    Settle();
    hv::testing::SaveScreenshot(parent.widget(), "flat_header_drag");
    hv::testing::SaveScreenshot(header.GetDragWnd()->widget(), "flat_header_drag_picture");
    {
        // The picture: the dragged item in a raised frame on the face colour.
        const QImage picture = header.GetDragWnd()->widget()->grab().toImage();
        ASSERT_FALSE(picture.isNull());
        EXPECT_EQ(picture.pixel(0, 0), hv::ui::ToQColor(header.m_cr3DHighLight).rgb());
        EXPECT_EQ(picture.pixel(picture.width() - 1, picture.height() - 1),
                  hv::ui::ToQColor(header.m_cr3DShadow).rgb());
        // One pixel in from the right edge, halfway down, lies inside the frame and clear of the
        // text, so it shows the plain face colour.
        EXPECT_EQ(picture.pixel(picture.width() - 2, picture.height() / 2),
                  hv::ui::ToQColor(header.m_cr3DFace).rgb());
        bool text = false;
        for (int x = 1; x < picture.width() - 1 && !text; ++x)
            text = picture.pixel(x, picture.height() / 2) == hv::ui::ToQColor(header.m_crText).rgb();
        EXPECT_TRUE(text) << "the item's text";
    }
    QTest::mouseRelease(h->viewport(), Qt::LeftButton, {}, to);
    EXPECT_EQ(Order(header), (std::vector<int>{1, 2, 0}));
    // With FALSE the second argument is a divider index and not a point, so it comes back as it
    // was given.
    EXPECT_EQ(header.SetHotDivider(FALSE, 1), 1);
}

// ---- cell edit
// ----------------------------------------------------------------------------------------------
namespace {
// Finds the first edit that is a direct child of the viewport, visible or not. VisibleEdit skips
// hidden ones and is the one to use once an edit has been closed, when a hidden one may still be a
// child.
QLineEdit* OpenEdit(CEditListCtrl& list) {
    return list.tree()->viewport()->findChild<QLineEdit*>(QString(), Qt::FindDirectChildrenOnly);
}
QLineEdit* VisibleEdit(CEditListCtrl& list) {
    for (QLineEdit* e :
         list.tree()->viewport()->findChildren<QLineEdit*>(QString(), Qt::FindDirectChildrenOnly))
        if (e->isVisible()) return e;
    return nullptr;
}
// Takes the height from the row's rectangle and the horizontal centre from the header section, so
// the point stays right when columns are resized.
QPoint CellCentre(CEditListCtrl& list, int row, int column) {
    RECT r{};
    list.GetItemRect(row, &r, LVIR_BOUNDS);
    QHeaderView* h = list.tree()->header();
    return QPoint(h->sectionViewportPosition(column) + h->sectionSize(column) / 2, (r.top + r.bottom) / 2);
}
} // namespace

// One list goes through a whole editing session. The notices the parent collects are never
// cleared, so the expected counts grow: one end report after Return, two after Escape.
TEST(CellEdit, ClickEditsCommitsCancelsAndMovesOn) {
    TestParent parent;
    CEditListCtrl list;
    MakeEditList(list, parent, LVS_EDITLABELS);
    QWidget* vp = list.tree()->viewport();
    // The parent's answer decides whether a click may open an edit: 2 for the begin notice allows
    // it, and other notices get 0. It must be in place before the clicks.
    parent.answer = [](const Notice& n) -> LRESULT { return n.code == LVN_BEGINLABELEDITA ? 2 : 0; };

    // First click selects, the second on a cell of that row asks to edit it.
    QTest::mouseClick(vp, Qt::LeftButton, {}, CellCentre(list, 1, 1));
    Settle();
    EXPECT_TRUE(parent.Of(LVN_BEGINLABELEDITA).empty());
    EXPECT_TRUE(list.GetItemState(1, LVIS_FOCUSED));
    QTest::mouseClick(vp, Qt::LeftButton, {}, CellCentre(list, 1, 1));
    Settle();
    auto begins = parent.Of(LVN_BEGINLABELEDITA);
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_EQ(begins[0].item, 1);
    EXPECT_EQ(begins[0].sub_item, 1);
    EXPECT_EQ(begins[0].text, "3");
    QLineEdit* edit = OpenEdit(list);
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->text(), "3");
    EXPECT_EQ(hv::ui::ControlId(edit), IDC_CELL_EDIT);
    EXPECT_EQ(edit->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
    ASSERT_TRUE(edit->hasFocus());
    // The edit opened holding "3", yet typing "7" commits "7" and not "37" or "73", so the opening
    // text is replaced by the first key.
    QTest::keyClicks(edit, "7");
    hv::testing::SaveScreenshot(parent.widget(), "cell_edit_open");
    QTest::keyClick(edit, Qt::Key_Return);
    Settle();
    auto ends = parent.Of(LVN_ENDLABELEDITA);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_TRUE(ends[0].has_text);
    EXPECT_EQ(ends[0].text, "7");
    // The report carries two ids: id_from names the edit control, while wp is 1300, the id of the
    // list, so the parent can tell which list it came from.
    EXPECT_EQ(ends[0].id_from, static_cast<UINT_PTR>(IDC_CELL_EDIT));
    EXPECT_EQ(ends[0].wp, 1300u);
    EXPECT_EQ(VisibleEdit(list), nullptr);

    // Escape reports no text.
    list.EditCell(0, 0);
    ASSERT_NE(VisibleEdit(list), nullptr);
    QTest::keyClicks(VisibleEdit(list), "typed");
    QTest::keyClick(VisibleEdit(list), Qt::Key_Escape);
    Settle();
    ends = parent.Of(LVN_ENDLABELEDITA);
    ASSERT_EQ(ends.size(), 2u);
    // A cancelled edit is still reported, but without a text. This is how the parent tells it from
    // an edit that was committed empty.
    EXPECT_FALSE(ends[1].has_text);
    EXPECT_EQ(ends[1].item, 0);

    // Down reports and opens the cell below; the parent's row hook moves it along.
    list.m_fnRowAfterEdit = [](int row) { return row == 0 ? 1 : row; };
    list.EditCell(0, 2);
    QTest::keyClick(VisibleEdit(list), Qt::Key_Down);
    Settle();
    begins = parent.Of(LVN_BEGINLABELEDITA);
    EXPECT_EQ(begins.back().item, 2); // the row went to 1, so below it is 2
    EXPECT_EQ(begins.back().sub_item, 2);
    EXPECT_EQ(begins.back().id_from, static_cast<UINT_PTR>(IDC_CELL_EDIT));
    ASSERT_NE(VisibleEdit(list), nullptr);
    EXPECT_EQ(VisibleEdit(list)->text(), "mixed");
    list.m_fnRowAfterEdit = nullptr;
    // Tab in the last column asks for a column that does not exist: editing ends.
    QTest::keyClick(VisibleEdit(list), Qt::Key_Tab);
    Settle();
    EXPECT_EQ(VisibleEdit(list), nullptr);

    // Only the answer 2 opens an edit; narrow and missing columns never do.
    parent.answer = [](const Notice&) -> LRESULT { return 1; };
    list.SetFocus();
    QTest::mouseClick(vp, Qt::LeftButton, {}, CellCentre(list, 2, 0));
    Settle();
    EXPECT_EQ(VisibleEdit(list), nullptr);
    // EditCell returns nullptr when it opens nothing, so callers must check the result. Column 3
    // and row 7 do not exist, and column 2, which could be edited at width 100, is refused at
    // width 4.
    EXPECT_EQ(list.EditCell(0, 3), nullptr);
    EXPECT_EQ(list.EditCell(7, 0), nullptr);
    list.SetColumnWidth(2, 4);
    EXPECT_EQ(list.EditCell(0, 2), nullptr);

    // A point on the boundary belongs to the left column.
    int column = -1;
    RECT r{};
    list.GetItemRect(0, &r, LVIR_BOUNDS);
    // Column 0 is 120 wide. Offset 120 still counts as column 0 and offset 121 is the first of
    // column 1, while the return value is the row.
    EXPECT_EQ(list.HitTestCell(POINT{r.left + 120, r.top + 2}, &column), 0);
    EXPECT_EQ(column, 0);
    EXPECT_EQ(list.HitTestCell(POINT{r.left + 121, r.top + 2}, &column), 0);
    EXPECT_EQ(column, 1);
}

// ---- file dialogs and the folder browser
// ---------------------------------------------------------------------
namespace {
// Builds a fresh folder tree and returns its root. The folders come first because opening an
// output file does not create missing ones, and each temporary stream closes at the end of its
// statement, so the files are complete on return.
std::string MakeTree() {
    const std::string root = hv::testing::MakeTempDir("tree");
    std::filesystem::create_directories(root + "/docs/reports");
    std::filesystem::create_directories(root + "/music");
    for (const char* f : {"/docs/a.txt", "/docs/b.txt", "/docs/c.log", "/music/song.ogg"})
        std::ofstream(root + f) << "x";
    return root;
}

// Types names into the dialog's name field and accepts. The field is found by the object name Qt's
// own file dialog gives it, which a native dialog would not have.
void AcceptWith(QWidget* w, const QString& names) {
    auto* dlg = qobject_cast<QFileDialog*>(w);
    ASSERT_NE(dlg, nullptr);
    auto* edit = dlg->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(edit, nullptr);
    edit->setText(names);
    // QFileDialog declares accept as protected, so it is called through the QDialog base, where it
    // is public; being virtual, the call still runs the file dialog's version.
    static_cast<QDialog*>(dlg)->accept(); // QFileDialog's own accept reads the name field
}
} // namespace

// A filter is a row of label and pattern pairs split by bars. "*.*" becomes "*", since a literal
// "*.*" would leave out names without a dot. Patterns split by semicolons, with or without a
// blank, are joined by blanks and replace a pattern list already in the label or are added to a
// label without one.
TEST(FileDialogs, FilterStringsConvert) {
    EXPECT_EQ(hv::lists::ConvertFileFilter("Text Files (*.txt)|*.txt|All Files (*.*)|*.*||"),
              (std::vector<std::string>{"Text Files (*.txt)", "All Files (*)"}));
    EXPECT_EQ(hv::lists::ConvertFileFilter("Logs|*.log;*.txt|Reports (*.htm)|*.htm; *.html|"),
              (std::vector<std::string>{"Logs (*.log *.txt)", "Reports (*.htm *.html)"}));
    EXPECT_TRUE(hv::lists::ConvertFileFilter("").empty());
    EXPECT_TRUE(hv::lists::ConvertFileFilter("no bar").empty());
}

TEST(FileDialogs, MultiSelectionAndSaveReturnTheChosenPaths) {
    const std::string root = MakeTree();
    MFileDlg open(TRUE, nullptr, (root + "/docs/hidden-name.txt").c_str(),
                  OFN_ALLOWMULTISELECT | OFN_FILEMUSTEXIST, "Text Files (*.txt)|*.txt|All Files (*.*)|*.*||");
    open.m_ofn.lpstrInitialDir = nullptr;
    // The dialog record keeps only a pointer to the folder name, so this string must live until
    // DoModal has returned.
    std::string initial_dir = root + "/docs";
    open.m_ofn.lpstrInitialDir = initial_dir.c_str();
    uit::WhenModal("mfiledlg_multi", [](QWidget* w) {
        auto* dlg = qobject_cast<QFileDialog*>(w);
        ASSERT_NE(dlg, nullptr);
        EXPECT_EQ(dlg->findChild<QLineEdit*>("fileNameEdit")->text(), "");
        EXPECT_EQ(dlg->nameFilters(), (QStringList{"Text Files (*.txt)", "All Files (*)"}));
        uit::SaveModalScreenshot(w);
        AcceptWith(w, "\"a.txt\" \"b.txt\"");
    });
    ASSERT_EQ(open.DoModal(), IDOK);
    std::vector<std::string> paths;
    // The position moves on with each GetNextPathName call and becomes null after the last path,
    // which ends the loop. The paths are then sorted so that the check does not depend on their
    // order.
    for (POSITION pos = open.GetStartPosition(); pos;)
        paths.push_back(open.GetNextPathName(pos));
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{root + "/docs/a.txt", root + "/docs/b.txt"}));

    CFileDialogEx save(FALSE, "htm", (root + "/docs/report").c_str(), OFN_OVERWRITEPROMPT,
                       "HTML (*.htm)|*.htm|All Files (*.*)|*.*||");
    uit::WhenModal("filedialogex_save", [](QWidget* w) {
        EXPECT_EQ(qobject_cast<QFileDialog*>(w)->findChild<QLineEdit*>("fileNameEdit")->text(), "report");
        uit::SaveModalScreenshot(w);
        AcceptWith(w, "shred-report");
    });
    ASSERT_EQ(save.DoModal(), IDOK);
    // The typed name has no extension, so the default "htm" is added: "shred-report" becomes
    // "shred-report.htm". The folder comes from the path given to the constructor, whose last part
    // alone was shown as the name.
    EXPECT_EQ(save.GetPathName(), root + "/docs/shred-report.htm");
    EXPECT_EQ(save.GetFileExt(), "htm");
    // The record used for the run has the larger size, while the public m_ofn keeps the size of
    // the older layout.
    EXPECT_EQ(save.GetRunRecordSize(), static_cast<DWORD>(OPENFILENAME_SIZE_EX));
    EXPECT_EQ(save.m_ofn.lStructSize, static_cast<DWORD>(OPENFILENAME_SIZE_VERSION_400));

    CFileDialogEx cancelled(TRUE, nullptr, nullptr, 0, nullptr);
    uit::WhenModal("filedialogex_cancel", [](QWidget* w) { qobject_cast<QDialog*>(w)->reject(); });
    EXPECT_EQ(cancelled.DoModal(), IDCANCEL);
}

// A dialog given no folder (importing or exporting a disk, a report) opens in the user's
// documents, whatever the program's working folder is ("/" when the desktop started it).
TEST(FileDialogs, WithoutAFolderStartInTheUsersDocuments) {
    const std::string documents = hv::shell::SpecialFolderPath(CSIDL_PERSONAL);
    ASSERT_FALSE(documents.empty());
    std::filesystem::create_directories(documents);
    const std::filesystem::path before = std::filesystem::current_path();
    // Moves away from the documents folder so that a dialog falling back on the working folder
    // would show "/" and fail. The working folder belongs to the whole process, so it is put back
    // after the loop.
    std::filesystem::current_path("/");
    for (BOOL open : {TRUE, FALSE}) {
        SCOPED_TRACE(open ? "open" : "save");
        MFileDlg dialog(open, "*.HVD", open ? nullptr : "export.HVD", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                        "Secure Disks (*.HVD)|*.HVD||");
        std::string shown;
        uit::WhenModal(open ? "open_in_documents" : "save_in_documents", [&shown](QWidget* w) {
            shown = qobject_cast<QFileDialog*>(w)->directory().absolutePath().toStdString();
            // The detail view's date column holds a date with its time whole.
            auto* view = w->findChild<QTreeView*>(QStringLiteral("treeView"));
            ASSERT_NE(view, nullptr);
            // A date with two digits in day, month and hour gives a long text in the short format,
            // so a column that holds it with 8 pixels to spare also has room for shorter dates.
            const QDateTime late(QDate(2026, 12, 15), QTime(23, 40, 45));
            EXPECT_GT(view->header()->sectionSize(3),
                      QFontMetrics(view->font()).horizontalAdvance(QLocale().toString(late, QLocale::ShortFormat)) + 8);
            uit::SaveModalScreenshot(w);
            qobject_cast<QDialog*>(w)->reject();
        });
        EXPECT_EQ(dialog.DoModal(), IDCANCEL);
        // Both paths are resolved before they are compared, so a symbolic link on the way to the
        // folder makes no difference.
        EXPECT_EQ(std::filesystem::weakly_canonical(shown), std::filesystem::weakly_canonical(documents));
    }
    std::filesystem::current_path(before);
}

// A save dialog given a file name (exporting a disk under its own name) shows that name in
// its name box, ready to be confirmed or changed; the multi-selection dialog starts with its
// own empty buffer, whatever name it was given.
TEST(FileDialogs, ASaveDialogShowsTheNameItWasGiven) {
    const std::string documents = hv::shell::SpecialFolderPath(CSIDL_PERSONAL);
    ASSERT_FALSE(documents.empty());
    std::filesystem::create_directories(documents);
    struct Row {
        bool multi;
        const char* shown;
    } rows[] = {{false, "export.HVD"}, {true, ""}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.multi ? "multiple selection" : "save");
        std::unique_ptr<CFileDialog> dialog;
        if (row.multi)
            dialog = std::make_unique<MFileDlg>(FALSE, "*.HVD", "export.HVD", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                                                "Secure Disks (*.HVD)|*.HVD||");
        else
            dialog = std::make_unique<CFileDialog>(FALSE, "*.HVD", "export.HVD",
                                                   OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                                                   "Secure Disks (*.HVD)|*.HVD||");
        // A marker that no name field would hold. The multiple-selection row expects an empty
        // name, and without the marker a field that was not found would pass as empty.
        std::string name = "<none>";
        uit::WhenModal(row.multi ? "save_multi_selection_name" : "save_with_a_name", [&name](QWidget* w) {
            uit::ProcessEvents(50); // the dialog's own start-up (its folder, its hook) is done
            if (auto* edit = w->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                name = edit->text().toStdString();
            uit::SaveModalScreenshot(w);
            qobject_cast<QDialog*>(w)->reject();
        });
        EXPECT_EQ(dialog->DoModal(), IDCANCEL);
        EXPECT_EQ(name, row.shown);
    }
}

namespace {
// Records each path it is asked about, writes the status text and refuses paths that contain
// "music". The whole path is searched, so a root folder with that word in its name would have
// everything below it refused.
class JudgingBrowser : public CFolderBrowser {
public:
    BOOL OnSelectionChanged(LPCTSTR path, CString& status) override {
        seen.push_back(path);
        status = std::string("Selected: ") + path;
        return std::string(path).find("music") == std::string::npos;
    }
    std::vector<std::string> seen;
};
} // namespace

// With neither root nor initial folder the browser opens on the desktop's places with the
// home folder selected; Computer, a folder without a path, is no answer.
TEST(FolderBrowser, StartsOnTheDesktopWithTheHomeFolderSelected) {
    const std::string dir = hv::testing::MakeTempDir("browser");
    // Describes a machine with a single mounted file system, so the places listed do not depend on
    // the drives of the computer running the test. The sources in use before are kept and put back
    // at the end.
    std::ofstream(dir + "/mountinfo") << "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
    hv::files::DriveTableSources sources;
    sources.mountinfo = dir + "/mountinfo";
    sources.sysfs = dir;
    const hv::files::DriveTableSources previous = hv::files::SetDriveTableSources(sources);
    const std::string home = getenv("HOME");
    std::filesystem::create_directories(home + "/Documents");
    std::filesystem::create_directories(hv::shell::SpecialFolderPath(CSIDL_DESKTOP));

    JudgingBrowser browser;
    browser.m_strPath = "before";
    uit::WhenModal("folder_browser_desktop", [&](QWidget* w) {
        auto* tree = w->findChild<QTreeWidget*>("hvFolderTree");
        ASSERT_TRUE(tree);
        ASSERT_EQ(tree->topLevelItemCount(), 1);
        QTreeWidgetItem* desktop = tree->topLevelItem(0);
        EXPECT_EQ(desktop->text(0), "Desktop");
        EXPECT_TRUE(desktop->isExpanded());
        QStringList places;
        for (int i = 0; i < desktop->childCount(); ++i)
            places << desktop->child(i)->text(0);
        EXPECT_EQ(places, (QStringList{"Documents", "Home", "Computer"}));
        EXPECT_EQ(uit::SelectedFolder(w), home);
        EXPECT_EQ(tree->currentItem()->text(0), "Home");
        uit::SaveModalScreenshot(w);
        tree->setCurrentItem(desktop->child(2));
        EXPECT_EQ(uit::SelectedFolder(w), "");
        w->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    // Confirmed with OK, yet Browse returns FALSE, because Computer has no path. Its name is still
    // written to m_strPath, so after FALSE that member need not hold its old value; a cancelled
    // dialog does leave it alone.
    EXPECT_FALSE(browser.Browse(nullptr));
    EXPECT_EQ(browser.m_strPath, "Computer");
    ASSERT_GE(browser.seen.size(), 2u);
    // The hook is asked about the folder selected at opening and not only about later choices. For
    // Computer it receives an empty path.
    EXPECT_EQ(browser.seen.front(), home);
    EXPECT_EQ(browser.seen.back(), "");
    // The call hands over an item list that the caller must free with the shell's allocator, and
    // the allocator itself is released afterwards.
    LPITEMIDLIST computer = nullptr;
    ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, &computer), S_OK);
    EXPECT_EQ(browser.m_nImage, hv::shell::SmallIconIndex(computer, SHGFI_SMALLICON));
    IMalloc* malloc = nullptr;
    SHGetMalloc(&malloc);
    malloc->Free(computer);
    malloc->Release();

    // Accepted as it opens: the home folder, with its icon.
    uit::WhenModal("folder_browser_desktop_accepted", [](QWidget* w) {
        w->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    // m_strPath still holds "Computer" from the first run, but the dialog opens on the home folder
    // again, so the last result is not used as the starting point.
    ASSERT_TRUE(browser.Browse(nullptr));
    EXPECT_EQ(browser.m_strPath, home);
    CPidl home_list;
    home_list.Attach(PidlFromPath(home.c_str(), nullptr));
    EXPECT_EQ(browser.m_nImage, hv::shell::SmallIconIndex(home_list, SHGFI_SMALLICON));
    hv::files::SetDriveTableSources(previous);
}

TEST(FolderBrowser, ChoosesFoldersWithHookAndStatusLine) {
    const std::string root = MakeTree();
    JudgingBrowser browser;
    browser.m_strCaption = "Folder Selection";
    browser.m_strInstruction = "Select directory:";
    browser.m_strRoot = root;
    // The trailing slash and blanks are there on purpose: the selected folder and the status line
    // must show the path without them.
    browser.m_strInitial = root + "/docs/  ";
    browser.m_bStatusText = TRUE;
    uit::WhenModal("folder_browser", [&](QWidget* w) {
        EXPECT_EQ(w->windowTitle(), "Folder Selection");
        auto* tree = w->findChild<QTreeView*>("hvFolderTree");
        auto* status = w->findChild<QLabel*>("hvFolderStatus");
        auto* ok = w->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
        ASSERT_TRUE(tree && status && ok);
        EXPECT_EQ(status->text().toStdString(), "Selected: " + root + "/docs");
        EXPECT_EQ(uit::SelectedFolder(w), root + "/docs");
        uit::SaveModalScreenshot(w);
        // Selecting a refused folder succeeds; only the OK button is disabled. Moving on to an
        // allowed folder enables it again, so the hook's answer applies to the current selection
        // alone.
        EXPECT_TRUE(uit::SelectFolder(w, root + "/music"));
        EXPECT_FALSE(ok->isEnabled());
        EXPECT_TRUE(uit::SelectFolder(w, root + "/docs/reports"));
        EXPECT_TRUE(ok->isEnabled());
        ok->click();
    });
    ASSERT_TRUE(browser.Browse(nullptr));
    EXPECT_EQ(browser.m_strPath, root + "/docs/reports");
    EXPECT_EQ(browser.m_nImage, hv::shell::SmallIconIndexOfPath(root + "/docs/reports", SHGFI_SMALLICON));
    EXPECT_EQ(browser.m_nImage,
              hv::shell::SmallIconIndexOfPath(root + "/docs", SHGFI_SMALLICON)); // a folder's
    // At least three calls are expected: docs at opening, then music and docs/reports.
    ASSERT_GE(browser.seen.size(), 3u);
    EXPECT_EQ(browser.seen.front(), root + "/docs");

    // The answering helper: a folder the browser allows is chosen, one it refuses cancels.
    JudgingBrowser answered;
    answered.m_strRoot = root;
    uit::WhenModal("folder_browser_helper", uit::ChooseFolder(root + "/docs"));
    ASSERT_TRUE(answered.Browse(nullptr));
    EXPECT_EQ(answered.m_strPath, root + "/docs");
    uit::WhenModal("folder_browser_helper_refused", uit::ChooseFolder(root + "/music"));
    EXPECT_FALSE(answered.Browse(nullptr));
    // The refused run was cancelled, so the path chosen in the run before is still there.
    EXPECT_EQ(answered.m_strPath, root + "/docs");

    CFolderBrowser plain("Select directory", "Select directory for file search");
    plain.m_strPath = "unchanged";
    uit::WhenModal("folder_browser_cancel", [](QWidget* w) { qobject_cast<QDialog*>(w)->reject(); });
    EXPECT_FALSE(plain.Browse(nullptr));
    EXPECT_EQ(plain.m_strPath, "unchanged");

    CFolderBrowser missing;
    missing.m_strRoot = root + "/no-such-folder";
    // No WhenModal callback is registered for this call, because a root that does not exist makes
    // Browse return FALSE before a dialog opens.
    EXPECT_FALSE(missing.Browse(nullptr)); // no dialog shown

    CFolderBrowser at_root;
    // Here the slash is the whole path and must survive the trimming that removes a trailing one
    // from a longer path.
    at_root.m_strInitial = "/";
    uit::WhenModal("folder_browser_root", [](QWidget* w) {
        EXPECT_EQ(uit::SelectedFolder(w), "/");
        uit::SaveModalScreenshot(w);
        qobject_cast<QDialog*>(w)->accept();
    });
    EXPECT_TRUE(at_root.Browse(nullptr));
    EXPECT_EQ(at_root.m_strPath, "/");

    // A root of "/" lists the file system's folders at the top.
    CFolderBrowser file_system;
    // With a root given, the tree's top level holds that folder's own subfolders, and not the
    // single Desktop item seen when no root is set.
    file_system.m_strRoot = "/";
    file_system.m_strPath = "kept";
    uit::WhenModal("folder browser cancelled", [](QWidget* w) {
        auto* tree = w->findChild<QTreeWidget*>("hvFolderTree");
        ASSERT_TRUE(tree);
        QStringList top;
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            top << tree->topLevelItem(i)->text(0);
        EXPECT_TRUE(top.contains("etc"));
        EXPECT_TRUE(top.contains("usr"));
        qobject_cast<QDialog*>(w)->reject();
    });
    EXPECT_FALSE(file_system.Browse(nullptr));
    EXPECT_EQ(file_system.m_strPath, "kept");
}
