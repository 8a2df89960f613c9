/*
 * Checks the banner control and the info panel at three levels: limits applied by the setters,
 * text rectangles worked out from a client area, and pixels painted into an off-screen image. One
 * test attaches a banner to a live dialog and compares positions before and after. Shadow pixels
 * are compared with the current system colour and not a fixed one, so the checks follow the
 * palette in use.
 */
#include "resources/HVRes/hvres_ids.h"
#include "shared/banner/banner_ctrl.h"
#include "shared/tests/test_support.h"

#include <QImage>
#include <QWidget>

// The edge shadow: the system colour, which follows the application's palette.
static QRgb Shadow() { return hv::ui::ToQColor(GetSysColor(COLOR_BTNSHADOW)).rgb(); }

TEST(Banner, HeightFontAndStyleLimits) {
    CBannerCtrl b;
    EXPECT_EQ(b.m_nIconHeight, 32);
    b.SetBannerHeight(20);
    // The height has a floor: with the default settings 20 is raised to 43, while 80 passes
    // unchanged.
    EXPECT_EQ(b.GetBannerHeight(), 43);
    b.SetBannerHeight(80);
    EXPECT_EQ(b.GetBannerHeight(), 80);
    b.SetFontHeights(8, 12);
    // Each font height has its own floor of 10, so raising one leaves the other as asked.
    EXPECT_EQ(b.m_nTitleFontHeight, 10);
    EXPECT_EQ(b.m_nSubtitleFontHeight, 12);
    b.SetFontHeights(14, 6);
    EXPECT_EQ(b.m_nTitleFontHeight, 14);
    EXPECT_EQ(b.m_nSubtitleFontHeight, 10);
    b.SetStyle(5);
    EXPECT_EQ(b.m_nAlignment, 0);
    b.SetMargin(1);
    EXPECT_EQ(b.m_nMargin, 2);
}

TEST(Banner, TextRectangles) {
    CBannerCtrl b;
    const RECT client{0, 0, 400, 60};
    RECT title, desc;
    b.CalcTextRects(client, &title, &desc);
    // No icon, space reserved: margin + icon width + text indent.
    EXPECT_EQ(title, (RECT{5 + 32 + 10, 5, 400 - 5 - 1, 5 + 15}));
    // The description starts 10 further in than the title (47 + 10 = 57), begins where the title
    // ends (5 + 15 = 20) and runs to the bottom of the client area.
    EXPECT_EQ(desc, (RECT{47 + 10, 20, 394, 60}));
    b.SetReserveIconSpace(FALSE);
    b.CalcTextRects(client, &title, &desc);
    // With no icon and no space kept for one, the left edge falls from 47 to 10.
    EXPECT_EQ(title.left, 10);
    b.SetStyle(1);
    b.CalcTextRects(client, &title, &desc);
    EXPECT_EQ(title.right, 394 - 10); // equal margins for centred text
    b.SetStyle(2);
    b.CalcTextRects(client, &title, &desc);
    EXPECT_EQ(desc.left, title.left);
    // In style 2 the extra indent of 10 moves to the right side, so the left edges line up.
    EXPECT_EQ(desc.right, title.right - 10);
}

TEST_F(SharedUiTest, BannerPaintsFillAndBottomEdge) {
    CBannerCtrl b;
    HICON icon = LoadIcon(nullptr, IDI_HV_DISK);
    b.SetHeader(icon, "Disk", "Choose the size of the new disk.");
    b.SetBkColor(RGB(10, 20, 30));
    QImage img(200, 60, QImage::Format_RGB32);
    // Magenta differs from the fill, highlight and shadow colours expected below, so a pixel that
    // is still magenta was not painted.
    img.fill(qRgb(255, 0, 255));
    {
        CDC dc(static_cast<QPaintDevice*>(&img));
        b.Paint(&dc, RECT{0, 0, 200, 60});
    }
    EXPECT_EQ(img.pixel(150, 4), qRgb(10, 20, 30));   // fill
    EXPECT_EQ(img.pixel(199, 30), qRgb(10, 20, 30));  // the fill covers the right edge above the line
    EXPECT_EQ(img.pixel(100, 59), Shadow()); // bottom edge: shadow
    EXPECT_EQ(img.pixel(0, 58), qRgb(255, 255, 255));   // left end of the unfilled edge row: highlight
    EXPECT_EQ(img.pixel(199, 58), Shadow()); // right end: shadow
    EXPECT_EQ(img.pixel(100, 58), qRgb(255, 0, 255));   // the rest of that row is left alone
    EXPECT_NE(img.pixel(5 + 16, 5 + 16), qRgb(10, 20, 30)); // the icon at (margin, margin)
    DestroyIcon(icon);
}

TEST_F(SharedUiTest, BannerAttachesToADialogAndShiftsChildren) {
    CDialog dlg;
    ASSERT_TRUE(dlg.Create(IDD_HV_DEMO_DIALOG));
    RECT before;
    dlg.GetWindowRect(&before);
    CWnd* edit = dlg.GetDlgItem(IDC_HV_DEMO_NAME);
    RECT edit_before;
    edit->GetWindowRect(&edit_before);
    // Client coordinates leave out where the dialog stands on the screen, so only the shift inside
    // it is compared.
    dlg.ScreenToClient(&edit_before);

    CBannerCtrl b;
    b.AttachToDialog(&dlg);
    b.ShiftChildren(&dlg);
    const int h = b.GetBannerHeight();
    RECT after;
    dlg.GetWindowRect(&after);
    EXPECT_EQ(after.bottom - after.top, before.bottom - before.top + h);
    EXPECT_EQ(after.right - after.left, before.right - before.left);
    // The banner's client area starts at the dialog's client origin.
    POINT origin{0, 0};
    b.ClientToScreen(&origin);
    POINT dialog_origin{0, 0};
    dlg.ClientToScreen(&dialog_origin);
    EXPECT_EQ(origin, dialog_origin);
    RECT edit_after;
    edit->GetWindowRect(&edit_after);
    dlg.ScreenToClient(&edit_after);
    EXPECT_EQ(edit_after.top, edit_before.top + h);
    EXPECT_EQ(edit_after.left, edit_before.left);

    CBannerCtrl none;
    none.AttachToDialog(nullptr); // nothing happens
    EXPECT_EQ(none.m_hWnd, nullptr);
    dlg.DestroyWindow();
}

TEST_F(SharedUiTest, InfoPanelDrawsTitleAndBody) {
    CInfoPanel panel("Title", "Body text that wraps over the panel", IDI_HV_INFO);
    QImage img(240, 80, QImage::Format_RGB32);
    img.fill(Qt::black);
    {
        CDC dc(static_cast<QPaintDevice*>(&img));
        panel.Paint(&dc, RECT{0, 0, 240, 80});
    }
    EXPECT_EQ(img.pixel(200, 3), qRgb(255, 255, 255));
    EXPECT_EQ(img.pixel(100, 79), Shadow());
    ASSERT_NE(panel.m_hIcon, nullptr);
}
