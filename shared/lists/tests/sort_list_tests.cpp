/*
 * Drives the sort list, key-data list and row list controls as a user would and checks what they
 * show, store and report. The text comparison is checked on its own first; the list tests then
 * create a real control inside a TestParent window, fill it, and send it Qt mouse events or direct
 * calls. Clicks go through the same header and viewport widgets that are on screen, and Settle()
 * runs before results that depend on queued events. The column-width test also reads the registry
 * hive from outside the process with sqlite3, so the stored bytes are checked as well as the round
 * trip.
 */
#include "platform/registry/registry.h"
#include "platform/testing/sandbox.h"
#include "shared/lists/key_data_list.h"
#include "shared/lists/sort_list_ctrl.h"
#include "shared/lists/tests/lists_test_support.h"

#include <QHeaderView>
#include <QTreeWidget>
#include <gtest/gtest.h>

using namespace hv::lists::testing;
using hv::lists::CompareSortTexts;

// Runs each pair and triple of the samples through the comparison: a text equals itself, swapping
// the arguments negates the result, and "less" is transitive. Sorting a column that mixes numbers,
// dates and plain texts depends on these rules, because a rule set that fails for one mixed triple
// gives an order that varies with the starting order.
TEST(SortTexts, OrdersNumbersDatesAndTextsAsAStrictWeakOrder) {
    // The samples sit at the borders between kinds: a number with leading zeros, digits followed
    // by a letter, numbers too long for 64 bits, and texts with slashes that resemble dates.
    const std::vector<std::string> texts = {"",
                                            "0",
                                            "9",
                                            "10",
                                            "007",
                                            "abc",
                                            "1a",
                                            "31/12/2003",
                                            "01/01/2003",
                                            "01/02/2003",
                                            "B",
                                            "b",
                                            "99999999999999999999999",
                                            "100000000000000000000000",
                                            "1/1/2003",
                                            "ab/cd/efgh",
                                            "12"};
    for (const auto& a : texts) {
        EXPECT_EQ(CompareSortTexts(a, a), 0) << a;
        for (const auto& b : texts) {
            // Compares the values themselves and not just their signs, so both directions must
            // return the same magnitude.
            EXPECT_EQ(CompareSortTexts(a, b), -CompareSortTexts(b, a)) << a << " / " << b;
            for (const auto& c : texts)
                if (CompareSortTexts(a, b) < 0 && CompareSortTexts(b, c) < 0) {
                    EXPECT_LT(CompareSortTexts(a, c), 0) << a << " < " << b << " < " << c;
                }
        }
    }
    // Expected results are exactly -1, 0 or 1. "007" equals "7" because numbers compare by value,
    // and "01/02/2003" follows "31/01/2003" because the month outweighs the day, although a plain
    // text comparison would say the opposite.
    struct Case {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"9", "10", -1},
        {"007", "7", 0},
        {"99999999999999999999999", "100000000000000000000000", -1},
        {"31/12/2003", "01/01/2003", 1},
        {"01/02/2003", "31/01/2003", 1},
        {"10", "abc", -1}, // numbers before texts
        {"31/12/2003", "abc", -1},
        {"apple", "banana", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CompareSortTexts(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

namespace {
// "type|HEX" of a list's column state as the sqlite3 tool reads it from the current user's
// hive, walking the key path "Software\Pellory\Halvorn\1.0\ListCtrls" from the root.
std::string StoredColumnState(const std::string& entry) {
    // Closes this process's hives first, since the sqlite3 tool opens the same file from a
    // separate process.
    hv::registry::CloseHives();
    std::string sql = "SELECT v.type || '|' || hex(v.data) FROM vals v";
    std::string parent = "1"; // the hive's root key
    int level = 0;
    for (const char* name : {"Software", "Pellory", "Halvorn", "1.0", "ListCtrls"}) {
        const std::string k = "k" + std::to_string(level++);
        // Each path level adds one join whose parent is the id of the level before: k0.parent = 1,
        // k1.parent = k0.id, and so on to k4, the key that holds the value.
        sql +=
            " JOIN keys " + k + " ON " + k + ".parent = " + parent + " AND " + k + ".name = '" + name + "'";
        parent = k + ".id";
    }
    sql += " WHERE v.key = " + parent + " AND v.name = '" + entry + "';";
    std::string out;
    // A failed run returns its output behind "error: ", so the caller's comparison fails and
    // prints the reason. A value that doesn't exist gives an empty string instead.
    if (hv::testing::RunCommand({"sqlite3", hv::registry::HivePath(HKEY_CURRENT_USER), sql}, &out) != 0)
        return "error: " + out;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The ASSERT inside returns from this helper only, not from the calling test. The control id
// matters to callers: it comes back as id_from in notifications, and column widths are stored
// under it as the value name.
void MakeList(CSortListCtrl& list, TestParent& parent, UINT id = 1050) {
    ASSERT_TRUE(list.CreateEx(0, "SysListView32", "", WS_CHILD | WS_VISIBLE | LVS_REPORT, 10, 10, 440, 260,
                              parent.m_hWnd, id));
}

// Reads the texts in the current row order, so a comparison with the result checks the sort.
std::vector<std::string> Column(CSortListCtrl& list, int column) {
    std::vector<std::string> out;
    for (int r = 0; r < list.GetItemCount(); ++r)
        out.push_back(list.GetItemText(r, column));
    return out;
}

// Clicks the middle of the heading, away from the edges where a press would start a resize. The
// position is relative to the header's viewport, so it takes scrolling into account.
void ClickHeading(CListCtrl& list, int column) {
    QHeaderView* h = list.tree()->header();
    const int x = h->sectionViewportPosition(column) + h->sectionSize(column) / 2;
    QTest::mouseClick(h->viewport(), Qt::LeftButton, {}, QPoint(x, h->height() / 2));
    Settle();
}
} // namespace

TEST(SortList, HeadingsRowsAndItemData) {
    TestParent parent;
    CSortListCtrl list;
    MakeList(list, parent);
    EXPECT_TRUE(list.SetHeadings(CString("Name,120;Size,60")));
    EXPECT_EQ(list.GetColumnCount(), 2);
    EXPECT_EQ(list.GetColumnWidth(0), 120);
    EXPECT_EQ(list.GetColumnWidth(1), 60);
    // A second call adds to the columns already there. "Date,80" becomes the third column, while
    // "NoComma" has no width and is passed over without making the call fail.
    EXPECT_TRUE(list.SetHeadings(CString("Date,80;NoComma")));
    EXPECT_EQ(list.GetColumnCount(), 3);
    EXPECT_EQ(list.GetColumnWidth(2), 80);

    EXPECT_EQ(list.AddItem("a.txt", "10", "01/01/2003"), 0);
    EXPECT_EQ(list.InsertItem(1, "plain"), 1); // no record
    // A row put in with InsertItem has no record to hold item data, so reading gives -1 as a DWORD
    // and writing is refused. Rows 2 and -1, just outside the list, are refused in the same way.
    EXPECT_EQ(list.GetItemData(1), static_cast<DWORD>(-1));
    EXPECT_FALSE(list.SetItemData(1, 5));
    EXPECT_FALSE(list.SetItemData(2, 5));
    EXPECT_FALSE(list.SetItemData(-1, 5));
    EXPECT_EQ(list.GetItemData(-1), static_cast<DWORD>(-1));
    EXPECT_TRUE(list.SetItemData(0, 77));
    EXPECT_EQ(list.GetItemData(0), 77u);
    EXPECT_TRUE(list.SetItemText(0, 1, "11"));
    // The new cell text must also reach the row's stored texts, not just the visible item.
    EXPECT_EQ((*list.GetRowTexts(0))[1], "11");
    EXPECT_TRUE(list.DeleteItem(0));
    EXPECT_EQ(list.GetItemCount(), 1);
    EXPECT_TRUE(list.DeleteAllItems());
    EXPECT_EQ(list.GetItemCount(), 0);
}

TEST(SortList, ColumnClicksSortStablyByKind) {
    TestParent parent;
    CSortListCtrl list;
    // Cleared before the window is created. NoSortKeepsTheOrder leaves the flag at its default,
    // and there a click changes nothing.
    list.m_bNoSort = FALSE;
    MakeList(list, parent);
    list.SetHeadings(CString("Name,140;Size,80;Date,120"));
    const char* rows[][3] = {{"beta", "10", "31/12/2003"}, {"alpha", "9", "01/01/2003"},
                             {"gamma", "", "x"},           {"delta", "abc", "01/01/2003"},
                             {"eps", "9", "15/06/1999"},   {"zeta", "100000000000000000000001", ""}};
    for (auto& r : rows)
        list.AddItem(r[0], r[1], r[2]);
    list.InsertItem(list.GetItemCount(), "norecord"); // sorts as an empty text

    ClickHeading(list, 1);
    EXPECT_EQ(list.GetSortColumn(), 1);
    EXPECT_TRUE(list.IsSortAscending());
    // Empty texts come first, then 9, 9, 10 and the long number, then "abc". Ties keep their
    // insertion order: gamma before norecord, alpha before eps.
    EXPECT_EQ(Column(list, 0),
              (std::vector<std::string>{"gamma", "norecord", "alpha", "eps", "beta", "zeta", "delta"}));
    EXPECT_TRUE(list.GetItemState(0, LVIS_SELECTED));
    hv::testing::SaveScreenshot(parent.widget(), "sort_list_ascending");

    // A second click on the same heading reverses the direction; a click on another heading, as
    // below, starts ascending again.
    ClickHeading(list, 1);
    EXPECT_FALSE(list.IsSortAscending());
    EXPECT_EQ(Column(list, 0).front(), "delta");

    ClickHeading(list, 2);
    EXPECT_TRUE(list.IsSortAscending());
    // Dates order by year first, so 15/06/1999 precedes 01/01/2003. The two empty texts lead, and
    // "x", being no date, comes last.
    EXPECT_EQ(Column(list, 2), (std::vector<std::string>{"", "", "15/06/1999", "01/01/2003", "01/01/2003",
                                                         "31/12/2003", "x"}));
    // Equal dates keep their previous (descending by size) order.
    EXPECT_EQ(Column(list, 0)[3], "delta");
    // The previous sort had put "abc" ahead of "9", which is why delta stays before alpha here.
    EXPECT_EQ(Column(list, 0)[4], "alpha");
    EXPECT_EQ(list.GetSortHeader().GetSortColumn(), 2);
}

TEST(SortList, NoSortKeepsTheOrder) {
    TestParent parent;
    CSortListCtrl list;
    MakeList(list, parent);
    list.SetHeadings(CString("Name,100"));
    list.AddItem("b");
    list.AddItem("a");
    ClickHeading(list, 0);
    EXPECT_EQ(Column(list, 0), (std::vector<std::string>{"b", "a"}));
    // -1 means that no column has been sorted.
    EXPECT_EQ(list.GetSortColumn(), -1);
}

TEST(SortList, ColumnWidthsSurviveReCreation) {
    if (!hv::testing::HaveProgram("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    {
        // Each block destroys its list and parent at the end, so the next one can get its widths
        // only from the registry.
        TestParent parent;
        CSortListCtrl list;
        MakeList(list, parent, 1033);
        EXPECT_FALSE(list.LoadColumnState()); // nothing saved yet
        list.SetHeadings(CString("Name,120;Size,60"));
        list.SetColumnWidth(0, 200);
        // A width above 255 makes the byte order visible: 300 is 0x012C and is stored as 2C01,
        // while 200 is stored as C800. The leading 3 in the expected text is the REG_BINARY type.
        list.SetColumnWidth(1, 300);
        EXPECT_TRUE(list.SaveColumnState());
    }
    // Count, then one width per column: 16-bit little-endian numbers in a binary value.
    EXPECT_EQ(StoredColumnState("1033"), "3|0200C8002C01");
    {
        TestParent parent;
        CSortListCtrl list;
        list.m_bNoSort = FALSE; // through the sort header as well as the plain one
        MakeList(list, parent, 1033);
        list.SetHeadings(CString("Name,120;Size,60"));
        EXPECT_TRUE(list.LoadColumnState());
        EXPECT_EQ(list.GetColumnWidth(0), 200);
        EXPECT_EQ(list.GetColumnWidth(1), 300);
        list.SetColumnWidth(1, 33);
        EXPECT_TRUE(list.SaveColumnState());
    }
    // Saving again replaces the earlier value: the new width 33 is 0x21, stored as 2100.
    EXPECT_EQ(StoredColumnState("1033"), "3|0200C8002100");
    {
        TestParent parent;
        CSortListCtrl list;
        MakeList(list, parent, 1033);
        list.SetHeadings(CString("Name,120;Size,60;Date,70"));
        list.LoadColumnState(); // another count: nothing changes
        EXPECT_EQ(list.GetColumnWidth(0), 120);
        EXPECT_EQ(list.GetColumnWidth(2), 70);
    }
}

// ---- key-data list ----------------------------------------------------------------------------------------
TEST(KeyDataList, BuildsUpToFourColumnsWithMarks) {
    WithResources resources;
    hv::ui::testing::FakeMessageBoxes boxes;
    TestParent parent(560, 260);
    CKeyDataList list;
    ASSERT_TRUE(list.CreateEx(0, "SysListView32", "", WS_CHILD | WS_VISIBLE | LVS_REPORT, 10, 10, 530, 200,
                              parent.m_hWnd, 1033));
    EXPECT_TRUE(list.IsFullRowDraw());
    // Five headings are one too many: the call reports it in a message box and keeps none of them,
    // not the first four.
    list.SetHeadings({"Issued To", "Issued By", "Valid To", "Valid From", "Extra"});
    ASSERT_EQ(boxes.requests.size(), 1u);
    EXPECT_EQ(boxes.requests[0].text, "Too many column headings");
    EXPECT_TRUE(list.GetHeadings().empty());

    list.SetHeadings({"Issued To", "Issued By", "Valid To", "Valid From"});
    list.SetColumnData(0,
                       {"Alice Example", "Bob Example with a rather long name that will not fit", "Carol"});
    list.SetColumnData(1, {"Test CA", "Test CA", "Other CA"});
    list.SetColumnData(2, {"31/12/2030", "01/01/2029", "05/05/2001"});
    // One text here against three in the other columns makes BuildList() refuse below and add no
    // rows.
    list.SetColumnData(3, {"01/01/2020"});
    // Column 7 is outside 0 to 3 and is dropped silently; the request count of 2 further down
    // shows that it raised no box of its own.
    list.SetColumnData(7, {"ignored"});
    // Two image numbers for three rows are allowed. Unlike a short column, a short list here
    // doesn't stop the build, and the third row gets image 0.
    list.SetRowData({0, 1});
    EXPECT_FALSE(list.BuildList());
    ASSERT_EQ(boxes.requests.size(), 2u);
    EXPECT_EQ(boxes.requests[1].text, "The amounts of key data to be shown are not consistent");
    EXPECT_EQ(list.GetItemCount(), 0);

    list.SetColumnData(3, {"01/01/2020", "01/01/2019", "01/01/2000"});
    list.DeleteAllItems();
    // InitImageLists() also builds the rows, as no BuildList() call stands between it and the
    // count of 3. The headings and column texts set earlier survive DeleteAllItems().
    EXPECT_TRUE(list.InitImageLists());
    ASSERT_EQ(list.GetItemCount(), 3);
    EXPECT_EQ(list.GetColumnCountInList(), 4);
    EXPECT_EQ(list.GetItemText(1, 1), "Test CA");
    EXPECT_EQ(list.GetItemImage(1), 1);
    EXPECT_EQ(list.GetItemImage(2), 0); // no image given: 0
    EXPECT_EQ((*list.GetRowTexts(2))[3], "01/01/2000");
    // State image numbers start at 1, so mask 1 selects Image(0), the empty box, and mask 2
    // selects Image(1), the tick.
    EXPECT_EQ(list.GetItemState(0, LVIS_STATEIMAGEMASK), INDEXTOSTATEIMAGEMASK(1));
    // The marks and icons are the resource library's strips, cut into 16 x 16 images; black
    // is the marks' mask colour.
    ASSERT_EQ(list.GetImageList(LVSIL_STATE), list.GetStateImages());
    ASSERT_EQ(list.GetStateImages()->GetImageCount(), 4);
    ASSERT_GE(list.GetSmallImages()->GetImageCount(), 3);
    EXPECT_EQ(list.GetImageList(LVSIL_SMALL), list.GetSmallImages());
    for (int i = 0; i < 4; ++i) {
        const QImage* mark = list.GetStateImages()->Image(i);
        ASSERT_NE(mark, nullptr);
        EXPECT_EQ(mark->size(), QSize(16, 16));
        EXPECT_EQ(qAlpha(mark->pixel(0, 0)), 0) << "mark " << i;   // outside the box
        EXPECT_EQ(qAlpha(mark->pixel(2, 2)), 255) << "mark " << i; // the box's frame
        const QRgb centre = mark->pixel(8, 8);
        const bool white = qRed(centre) == 255 && qGreen(centre) == 255 && qBlue(centre) == 255;
        EXPECT_EQ(white, i == 0) << "mark " << i; // only the empty box has nothing in its middle
    }
    EXPECT_GT(qGreen(list.GetStateImages()->Image(1)->pixel(8, 9)), 100); // the green tick
    EXPECT_LT(qRed(list.GetStateImages()->Image(1)->pixel(8, 9)), 60);
    EXPECT_EQ(list.GetSmallImages()->Image(0)->size(), QSize(16, 16));

    list.Fill(0, TRUE, FALSE, FALSE);
    EXPECT_EQ(list.GetItemState(0, LVIS_STATEIMAGEMASK), INDEXTOSTATEIMAGEMASK(2));
    list.SetItemMark(1, TRUE, TRUE, FALSE);
    // With the second flag set as well, the row shows state image 4, which is Image(3) of the
    // strip.
    EXPECT_EQ(list.GetItemState(1, LVIS_STATEIMAGEMASK), INDEXTOSTATEIMAGEMASK(4));
    list.SetItemMark(0, FALSE);
    EXPECT_EQ(list.GetItemState(0, LVIS_STATEIMAGEMASK), INDEXTOSTATEIMAGEMASK(1));
    list.SetItemMark(-1, TRUE);
    EXPECT_EQ(list.GetMarkedRow(), -1);
    EXPECT_EQ(list.GetItemData(0), 0u);
    EXPECT_TRUE(list.SetItemData(0, 9));
    EXPECT_EQ(list.GetItemData(0), 9u);

    list.SetItemState(1, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    list.tree()->setFocus();
    list.SetItemMark(0, TRUE);
    list.SetColumnWidth(0, 150);
    Settle();
    hv::testing::SaveScreenshot(parent.widget(), "key_data_list");
    // Changing a mark and a column width must leave the selection where it was.
    EXPECT_EQ(list.GetFirstSelected(), 1);

    // Marks from a worker thread arrive on the GUI thread.
    std::thread worker([&] { list.PostItemMark(2, TRUE); });
    worker.join();
    // The worker has finished, yet the mark is unchanged: the request waits in the GUI thread's
    // event queue until Settle() runs it.
    EXPECT_EQ(list.GetItemState(2, LVIS_STATEIMAGEMASK), INDEXTOSTATEIMAGEMASK(1));
    Settle();
    EXPECT_EQ(list.GetItemState(2, LVIS_STATEIMAGEMASK), INDEXTOSTATEIMAGEMASK(2));
}

TEST(KeyDataList, WithoutTheResourceLibraryRowsComeWithoutPictures) {
    TestParent parent;
    CKeyDataList list;
    ASSERT_TRUE(list.CreateEx(0, "SysListView32", "", WS_CHILD | WS_VISIBLE | LVS_REPORT, 10, 10, 400, 200,
                              parent.m_hWnd, 1034));
    list.SetHeadings({"Task Progress List"});
    list.SetColumnData(0, {"Creating device...", "Verifying device"});
    EXPECT_TRUE(list.BuildList());
    EXPECT_EQ(list.GetItemCount(), 2);
    // No WithResources object exists in this test, so there is no state image list, while the
    // small image list exists but is empty. The mark is still recorded as a state number, so
    // callers can set and read marks without pictures.
    EXPECT_EQ(list.GetImageList(LVSIL_STATE), nullptr);
    ASSERT_NE(list.GetSmallImages(), nullptr);
    EXPECT_EQ(list.GetSmallImages()->GetImageCount(), 0);
    list.SetItemMark(1, TRUE);
    EXPECT_EQ(list.GetItemState(1, LVIS_STATEIMAGEMASK), INDEXTOSTATEIMAGEMASK(2));
    Settle(); // paints without pictures
}

TEST(RowList, FitsTextsWithEllipsis) {
    // The small image only gives the device context something to measure text on.
    QImage img(10, 10, QImage::Format_RGB32);
    CDC dc(static_cast<QPaintDevice*>(&img));
    EXPECT_EQ(CRowListCtrl::FitText(&dc, "short", 500, 12), "short");
    EXPECT_EQ(CRowListCtrl::FitText(&dc, "", 0, 12), "");
    const std::string fitted = CRowListCtrl::FitText(&dc, "a rather long text that does not fit", 80, 12);
    ASSERT_GE(fitted.size(), 4u);
    EXPECT_EQ(fitted.substr(fitted.size() - 3), "...");
    // The 12 is taken off the width before the text is fitted, so the text and its dots have 68 of
    // the 80 pixels.
    EXPECT_LE(12 + dc.GetTextExtent(fitted).cx, 80);
    // At least one character stays in front of the dots, even when the result is wider than the
    // space given.
    EXPECT_EQ(CRowListCtrl::FitText(&dc, "wide", 1, 12), "w...");
}

// A double click tells the parent NM_DBLCLK with the row under the pointer (-1 off the rows),
// after the first click of the pair selected it.
TEST(SortList, DoubleClickNotifiesTheRow) {
    TestParent parent;
    CSortListCtrl list;
    MakeList(list, parent);
    list.InsertColumn(0, "Name", LVCFMT_LEFT, 120);
    for (const char* name : {"a", "b", "c"})
        list.InsertItem(list.GetItemCount(), name);
    QTreeWidget* tree = list.tree();
    const QPoint row1 = tree->visualItemRect(tree->topLevelItem(1)).center();
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, row1);
    auto clicks = parent.Of(NM_DBLCLK);
    ASSERT_EQ(clicks.size(), 1u);
    // 1050 is the default id from MakeList().
    EXPECT_EQ(clicks[0].id_from, 1050u);
    EXPECT_EQ(clicks[0].item, 1);
    EXPECT_EQ(list.GetNextItem(-1, LVNI_SELECTED), 1);
    // Four pixels above the viewport's bottom edge lies well below the three rows, so the
    // notification must carry -1.
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, QPoint(row1.x(), tree->viewport()->height() - 4));
    clicks = parent.Of(NM_DBLCLK);
    ASSERT_EQ(clicks.size(), 2u);
    EXPECT_EQ(clicks[1].item, -1);
}
