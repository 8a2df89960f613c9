// One dialog holding owner-drawn and Qt-painted controls side by side: the owner-drawn faces
// must be the dialog's own background and the owner-drawn selection the Qt list's, under
// the application's palette and under a custom one set while the dialog is open.
#include "shared/controls/icon_button.h"
#include "shared/lists/edit_list_ctrl.h"
#include "shared/lists/key_data_list.h"
#include "shared/lists/tests/lists_test_support.h"

#include <QApplication>
#include <QHeaderView>
#include <QPalette>
#include <QTest>
#include <QTreeView>

#include <gtest/gtest.h>

using namespace hv::lists::testing;

namespace {

QImage Shot(QWidget* w) { return w->grab().toImage().convertToFormat(QImage::Format_RGB32); }

// The colour found at a point of `child`, taken from a picture of the whole dialog.
QRgb At(const QImage& dialog, QWidget* top, QWidget* child, QPoint p) {
    return dialog.pixel(child->mapTo(top, p));
}

// The viewport the rows are painted on (item rectangles are in its coordinates).
QWidget* RowArea(QWidget* list) {
    auto* view = qobject_cast<QAbstractItemView*>(list);
    if (!view || qobject_cast<QHeaderView*>(view)) view = list->findChild<QTreeView*>();
    return view ? view->viewport() : list;
}

TEST(SystemColours, OwnerDrawnControlsMatchTheDialogAndTheQtList) {
    WithResources resources;
    const QPalette original = QApplication::palette();
    struct Case {
        const char* what;
        bool custom;
    };
    for (const Case c : {Case{"application palette", false}, Case{"custom palette", true}}) {
        if (c.custom) {
            QPalette custom = original;
            custom.setColor(QPalette::Button, QColor(222, 214, 196));
            custom.setColor(QPalette::Window, QColor(222, 214, 196));
            custom.setColor(QPalette::Highlight, QColor(170, 40, 90));
            custom.setColor(QPalette::HighlightedText, QColor(255, 250, 240));
            QApplication::setPalette(custom);
        }
        TestParent parent(640, 420);
        QWidget* top = parent.widget();

        CIconButton button;
        ASSERT_TRUE(button.Create("Shred", WS_VISIBLE | WS_TABSTOP, RECT{10, 10, 130, 42}, &parent, 100));

        CEditListCtrl sorted;
        ASSERT_TRUE(sorted.CreateEx(0, "SysListView32", "", WS_CHILD | WS_VISIBLE | LVS_REPORT, 10, 60, 300, 150,
                                    parent.m_hWnd, 101));
        sorted.InsertColumn(0, "Method", LVCFMT_LEFT, 120);
        sorted.InsertColumn(1, "Passes", LVCFMT_RIGHT, 80);
        sorted.InsertItem(0, "Zeros");
        QHeaderView* h = sorted.m_wndFlatHeader.header();
        QTest::mouseClick(h->viewport(), Qt::LeftButton, {},
                          QPoint(h->sectionViewportPosition(1) + h->sectionSize(1) / 2, h->height() / 2));

        CListCtrl plain; // painted by Qt itself
        ASSERT_TRUE(plain.CreateEx(0, "SysListView32", "", WS_CHILD | WS_VISIBLE | LVS_REPORT | LVS_SHOWSELALWAYS,
                                   320, 60, 300, 150, parent.m_hWnd, 102));
        plain.InsertColumn(0, "Name", LVCFMT_LEFT, 280);
        plain.InsertItem(0, "first");
        plain.InsertItem(1, "second");
        plain.SetItemState(1, LVIS_SELECTED, LVIS_SELECTED);

        CKeyDataList keys;
        ASSERT_TRUE(keys.CreateEx(0, "SysListView32", "", WS_CHILD | WS_VISIBLE | LVS_REPORT | LVS_SHOWSELALWAYS,
                                  10, 220, 610, 150, parent.m_hWnd, 103));
        keys.SetHeadings({"Issued To", "Issued By"});
        keys.SetColumnData(0, {"Alice", "Bob"});
        keys.SetColumnData(1, {"Test CA", "Test CA"});
        keys.SetRowData({0, 0});
        ASSERT_TRUE(keys.InitImageLists());
        keys.SetItemState(1, LVIS_SELECTED, LVIS_SELECTED);
        Settle();

        const QImage shot = Shot(top);
        const QRgb background = shot.pixel(630, 5);
        // The button's face between its frame and its caption.
        EXPECT_EQ(At(shot, top, button.widget(), QPoint(6, 16)), background) << c.what << ": icon button face";
        // The sorted header's face past its last item.
        EXPECT_EQ(At(shot, top, h->viewport(), QPoint(h->viewport()->width() - 5, h->height() / 2)), background)
            << c.what << ": flat header face";

        // Selections: a point of the selected row between its texts.
        QWidget* plain_area = RowArea(plain.widget());
        QWidget* keys_area = RowArea(keys.widget());
        RECT plain_row{}, keys_row{};
        ASSERT_TRUE(plain.GetItemRect(1, &plain_row, LVIR_BOUNDS));
        ASSERT_TRUE(keys.GetItemRect(1, &keys_row, LVIR_BOUNDS));
        const QRgb qt_selection =
            At(shot, top, plain_area, QPoint(plain_row.left + 120, (plain_row.top + plain_row.bottom) / 2));
        const QRgb owner_selection =
            At(shot, top, keys_area, QPoint(keys_row.left + 120, (keys_row.top + keys_row.bottom) / 2));
        EXPECT_EQ(owner_selection, qt_selection) << c.what << ": key-data selection";
        EXPECT_EQ(qt_selection, QApplication::palette().color(QPalette::Active, QPalette::Highlight).rgb())
            << c.what << ": the point sampled is the selection";
        if (c.custom) {
            EXPECT_EQ(background, QColor(222, 214, 196).rgb());
        }
        hv::testing::SaveScreenshot(top, c.custom ? "custom_palette" : "application_palette");
    }
    QApplication::setPalette(original);
}

} // namespace
