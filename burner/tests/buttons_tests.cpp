// The burner's icon buttons and the visual-styles wrapper.
#include "burner/burn_app.h"
#include "burner/icon_button_ex.h"
#include "platform/burn/burn_toolkit.h"
#include "platform/ui/resources.h"

#include <QImage>

#include <gtest/gtest.h>

namespace {

TEST(VisualStyles, WithoutTheLibraryEveryCallFallsBack) {
    CVisualStyles styles;
    EXPECT_FALSE(styles.IsLoaded());
    EXPECT_EQ(styles.OpenThemeData(nullptr, L"BUTTON"), nullptr);
    EXPECT_EQ(styles.CloseThemeData(nullptr), E_FAIL);
    RECT r{0, 0, 10, 10};
    EXPECT_EQ(styles.DrawThemeBackground(nullptr, nullptr, nullptr, 1, 1, &r, nullptr), E_FAIL);
    EXPECT_FALSE(styles.IsAppThemed());
}

TEST(IconButtonEx, GrayscaleKeepsBlackAndTheMask) {
    QImage src(8, 8, QImage::Format_ARGB32);
    src.fill(qRgba(0, 0, 0, 0));
    src.setPixel(1, 1, qRgba(200, 100, 50, 255));
    src.setPixel(2, 2, qRgba(0, 0, 0, 255));
    src.setPixel(3, 3, qRgba(255, 255, 255, 255));
    HICON icon = hv::ui::IconFromImage(src);
    HICON grey = CIconButtonEx::CreateGrayscaleIcon(icon);
    ASSERT_NE(grey, nullptr);
    const QImage* g = hv::ui::ImageOfIcon(grey);
    ASSERT_NE(g, nullptr);
    const int expected = int(0.299 * 200 + 0.587 * 100 + 0.114 * 50);
    EXPECT_EQ(qRed(g->pixel(1, 1)), expected);
    EXPECT_EQ(qGreen(g->pixel(1, 1)), expected);
    EXPECT_EQ(qBlue(g->pixel(1, 1)), expected);
    EXPECT_EQ(g->pixel(2, 2), qRgba(0, 0, 0, 255));
    EXPECT_EQ(qRed(g->pixel(3, 3)), 255); // the weights add up to one
    EXPECT_EQ(qAlpha(g->pixel(0, 0)), 0);
    EXPECT_EQ(CIconButtonEx::CreateGrayscaleIcon(nullptr), nullptr);
    DestroyIcon(icon);
    DestroyIcon(grey);
}

TEST(IconButtonEx, DefaultsAndThemeStates) {
    CThemedIconButton b;
    EXPECT_EQ(b.m_nImageMarginX, 3);
    EXPECT_EQ(b.m_nPressedOffsetY, 1);
    EXPECT_TRUE(b.m_bGrayDisabledBitmaps);
    EXPECT_TRUE(b.m_bHoverWhenInactive);
    EXPECT_FALSE(b.m_bBorder);
    struct Case {
        BOOL disabled, pressed, hover, def, toolbar, border;
        int state;
    } cases[] = {{TRUE, TRUE, TRUE, TRUE, FALSE, FALSE, 4},    {FALSE, TRUE, TRUE, TRUE, FALSE, FALSE, 3},
                 {FALSE, FALSE, TRUE, TRUE, FALSE, FALSE, 2},  {FALSE, FALSE, FALSE, TRUE, FALSE, FALSE, 5},
                 {FALSE, FALSE, FALSE, TRUE, TRUE, FALSE, 1},  {FALSE, FALSE, FALSE, TRUE, TRUE, TRUE, 5},
                 {FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, 1}};
    for (const auto& c : cases) {
        b.m_bDisabled = c.disabled;
        b.m_bPressed = c.pressed;
        b.m_bHover = c.hover;
        b.m_bDefault = c.def;
        b.m_bToolbarStyle = c.toolbar;
        b.m_bBorder = c.border;
        EXPECT_EQ(b.ThemeState(), c.state);
    }
}

TEST(IconButtonEx, CheckMessagesOnlyInCheckBoxMode) {
    CWnd parent;
    ASSERT_TRUE(parent.CreateEx(0, nullptr, "", WS_POPUP, 0, 0, 200, 100, nullptr, 0));
    CIconButtonEx b;
    ASSERT_TRUE(
        b.CreateEx(0, "Button", "x", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 0, 0, 80, 24, parent.m_hWnd, 5));
    b.SendMessage(BM_SETCHECK, 1);
    EXPECT_EQ(b.SendMessage(BM_GETCHECK), 0);
    b.m_bCheckBox = TRUE;
    for (WPARAM v : {1, 2}) {
        b.SendMessage(BM_SETCHECK, v);
        EXPECT_EQ(b.SendMessage(BM_GETCHECK), 1) << v;
        b.SendMessage(BM_SETCHECK, 0);
        EXPECT_EQ(b.SendMessage(BM_GETCHECK), 0);
    }
    b.SendMessage(BM_SETCHECK, 7);
    EXPECT_EQ(b.SendMessage(BM_GETCHECK), 0);
    // A grey out icon: -2 gives a copy of the in icon.
    QImage img(16, 16, QImage::Format_ARGB32);
    img.fill(qRgba(255, 0, 0, 255));
    HICON icon = hv::ui::IconFromImage(img);
    EXPECT_EQ(b.SetIcon(icon, reinterpret_cast<HICON>(intptr_t(-2))), DWORD(CIconButton::BTNST_OK));
    ASSERT_NE(b.m_Icons[1].hIcon, nullptr);
    const QImage* out = hv::ui::ImageOfIcon(b.m_Icons[1].hIcon);
    EXPECT_EQ(qRed(out->pixel(4, 4)), int(0.299 * 255));
    b.DestroyWindow();
    parent.DestroyWindow();
}

} // namespace

// ---- the program's arguments ----

namespace {

TEST(Arguments, NameImageFilesAsWriters) {
    hv::burn::ResetToolkit();
    std::string error;
    ASSERT_TRUE(
        hv::burner::ApplyArguments({"--no-scan", "--drive", "/x/a.iso", "--cd-drive", "/x/b.iso"}, &error))
        << error;
    hv::burn::DeviceEntry entries[26];
    int32_t count = 0;
    ASSERT_EQ(hv::burn::GetDevices(entries, &count, 1), hv::burn::BS_OK);
    ASSERT_EQ(count, 2);
    ASSERT_EQ(hv::burn::SetDevice('E'), hv::burn::BS_OK);
    uint32_t caps = 0;
    hv::burn::GetDeviceCapabilities(&caps);
    EXPECT_EQ(caps, uint32_t(hv::burn::BS_CAP_WRITE_CDR | hv::burn::BS_CAP_WRITE_CDRW));
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--drive"}, {"--what"}}) {
        EXPECT_FALSE(hv::burner::ApplyArguments(bad, &error));
        EXPECT_FALSE(error.empty());
    }
    hv::burn::ResetToolkit();
}

} // namespace
