// The burner's icon buttons and the visual-styles wrapper.
#include "burner/burn_app.h"
#include "burner/icon_button_ex.h"
#include "platform/burn/burn_toolkit.h"
#include "platform/testing/screenshots.h"
#include "platform/ui/resources.h"
#include "platform/ui/testing/ui_testing.h"
#include "burner/burner_ids.h"
#include "burner/burner_resources.h"

#include <QAbstractButton>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QRect>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

namespace {

// A newly constructed wrapper counts as not loaded. Handle results then come back null, HRESULT
// results E_FAIL and flags false, so a caller can go by the return value alone and need not ask
// IsLoaded first.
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
    // Opaque black and the transparent background have the same colour bits and differ only in
    // alpha, so this pixel shows that the conversion keeps the two apart.
    src.setPixel(2, 2, qRgba(0, 0, 0, 255));
    src.setPixel(3, 3, qRgba(255, 255, 255, 255));
    HICON icon = hv::ui::IconFromImage(src);
    HICON grey = CIconButtonEx::CreateGrayscaleIcon(icon);
    ASSERT_NE(grey, nullptr);
    const QImage* g = hv::ui::ImageOfIcon(grey);
    ASSERT_NE(g, nullptr);
    // 0.299 * 200 + 0.587 * 100 + 0.114 * 50 is 59.8 + 58.7 + 5.7 = 124.2, which the cast cuts to
    // 124. All three channels must hold that one value.
    const int expected = int(0.299 * 200 + 0.587 * 100 + 0.114 * 50);
    EXPECT_EQ(qRed(g->pixel(1, 1)), expected);
    EXPECT_EQ(qGreen(g->pixel(1, 1)), expected);
    EXPECT_EQ(qBlue(g->pixel(1, 1)), expected);
    EXPECT_EQ(g->pixel(2, 2), qRgba(0, 0, 0, 255));
    EXPECT_EQ(qRed(g->pixel(3, 3)), 255); // the weights add up to one
    EXPECT_EQ(qAlpha(g->pixel(0, 0)), 0);
    EXPECT_EQ(CIconButtonEx::CreateGrayscaleIcon(nullptr), nullptr);
    // The grey icon is a second icon with its own handle, so both are destroyed.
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
    // The rows fix the order of precedence: disabled (4) beats pressed (3), pressed beats hover
    // (2), and hover beats default (5), with 1 when nothing applies. A toolbar-style button shows
    // the default state only if it also has a border, which is why the fifth row expects 1 and the
    // sixth 5.
    struct Case {
        BOOL disabled, pressed, hover, def, toolbar, border;
        int state;
    } cases[] = {{TRUE, TRUE, TRUE, TRUE, FALSE, FALSE, 4},    {FALSE, TRUE, TRUE, TRUE, FALSE, FALSE, 3},
                 {FALSE, FALSE, TRUE, TRUE, FALSE, FALSE, 2},  {FALSE, FALSE, FALSE, TRUE, FALSE, FALSE, 5},
                 {FALSE, FALSE, FALSE, TRUE, TRUE, FALSE, 1},  {FALSE, FALSE, FALSE, TRUE, TRUE, TRUE, 5},
                 {FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, 1}};
    // One button serves all rows, so each pass writes all six flags and nothing carries over from
    // the row before.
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
    // Outside check-box mode the message must leave no trace, so the check state still reads 0.
    b.SendMessage(BM_SETCHECK, 1);
    EXPECT_EQ(b.SendMessage(BM_GETCHECK), 0);
    b.m_bCheckBox = TRUE;
    // Both 1 and 2 read back as 1, so the button keeps a plain on or off state. Setting 0 at the
    // end of each pass makes the next value start from unchecked.
    for (WPARAM v : {1, 2}) {
        b.SendMessage(BM_SETCHECK, v);
        EXPECT_EQ(b.SendMessage(BM_GETCHECK), 1) << v;
        b.SendMessage(BM_SETCHECK, 0);
        EXPECT_EQ(b.SendMessage(BM_GETCHECK), 0);
    }
    // The loop left the button unchecked, so this shows that a value other than 1 or 2 does not
    // check it.
    b.SendMessage(BM_SETCHECK, 7);
    EXPECT_EQ(b.SendMessage(BM_GETCHECK), 0);
    // A grey out icon: -2 gives a copy of the in icon.
    QImage img(16, 16, QImage::Format_ARGB32);
    img.fill(qRgba(255, 0, 0, 255));
    HICON icon = hv::ui::IconFromImage(img);
    // The second argument is a marker cast to a handle type, not a real icon, and must never be
    // used as one. The grey copy made for it ends up in m_Icons[1].
    EXPECT_EQ(b.SetIcon(icon, reinterpret_cast<HICON>(intptr_t(-2))), DWORD(CIconButton::BTNST_OK));
    ASSERT_NE(b.m_Icons[1].hIcon, nullptr);
    const QImage* out = hv::ui::ImageOfIcon(b.m_Icons[1].hIcon);
    // Only the red channel adds to the grey: 0.299 * 255 = 76.2, cut to 76.
    EXPECT_EQ(qRed(out->pixel(4, 4)), int(0.299 * 255));
    b.DestroyWindow();
    parent.DestroyWindow();
}

// Pixel tests of DrawItem on an image: the item's state comes from the drawing record.
QImage DrawButton(CIconButtonEx& b, UINT state, int w = 100, int h = 40) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::white);
    {
        // The device context lives in an inner block so that it is destroyed before the image is
        // returned and read.
        CDC dc(static_cast<QPaintDevice*>(&img));
        DRAWITEMSTRUCT dis{};
        dis.CtlType = ODT_BUTTON;
        dis.hDC = dc.GetSafeHdc();
        // 0 means idle, ODS_SELECTED pressed and ODS_FOCUS focused. Hovering is not passed here; a
        // test sets m_bHover on the button before it draws.
        dis.itemState = state;
        dis.rcItem = RECT{0, 0, w, h};
        b.DrawItem(&dis);
    }
    return img;
}

// The box of the pixels that `match` accepts.
QRect Box(const QImage& img, const std::function<bool(QRgb)>& match) {
    // Starts as a null rectangle, which a union ignores, so the first match sets the box and later
    // ones widen it. Matches at (2, 3) and (5, 4) give a box at (2, 3), 4 wide and 2 high. Without
    // a match it stays empty, which the callers test with isEmpty.
    QRect box;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (match(img.pixel(x, y))) box |= QRect(x, y, 1, 1);
    return box;
}

bool Red(QRgb p) {
    return qRed(p) > 200 && qGreen(p) < 60 && qBlue(p) < 60;
}
bool GreyOfRed(QRgb p) {
    // The grey that pure red turns into, 76. The tolerance of 2 accepts channels from 74 to 78.
    const int g = int(0.299 * 255);
    return std::abs(qRed(p) - g) <= 2 && std::abs(qGreen(p) - g) <= 2 && std::abs(qBlue(p) - g) <= 2;
}

TEST(IconButtonEx, PixelsOfIconPressedAndFocus) {
    CWnd parent;
    ASSERT_TRUE(parent.CreateEx(0, nullptr, "", WS_POPUP, 0, 0, 200, 100, nullptr, 0));
    CIconButtonEx b;
    ASSERT_TRUE(
        b.CreateEx(0, "Button", "", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 0, 0, 100, 40, parent.m_hWnd, 5));
    QImage red(16, 16, QImage::Format_ARGB32);
    red.fill(qRgba(255, 0, 0, 255));
    // One red source gives two icons that colour alone tells apart: red for the in icon, grey for
    // the out icon. The pixel boxes below rely on that.
    ASSERT_EQ(b.SetIcon(hv::ui::IconFromImage(red), reinterpret_cast<HICON>(intptr_t(-2))),
              DWORD(CIconButton::BTNST_OK));
    b.SetFlat(FALSE, FALSE);

    // Out: the grey copy; pressed: the in icon, moved by the pressed offsets.
    const QImage out = DrawButton(b, 0);
    const QRect grey = Box(out, GreyOfRed);
    // The box has exactly the icon's size, so the icon is drawn whole and unscaled. It also means
    // that no border or background pixel may fall within the tolerance of that grey, or the box
    // would grow.
    EXPECT_EQ(grey.size(), QSize(16, 16));
    EXPECT_TRUE(Box(out, Red).isEmpty());
    const QImage pressed = DrawButton(b, ODS_SELECTED);
    const QRect in = Box(pressed, Red);
    EXPECT_EQ(in.size(), QSize(16, 16));
    // Compared with the grey icon's place instead of fixed coordinates, so the test does not
    // depend on how the button lays out its icon.
    EXPECT_EQ(in.topLeft(), grey.topLeft() + QPoint(b.m_nPressedOffsetX, b.m_nPressedOffsetY));
    // Flat and hovered: the in icon where it was, not moved.
    b.SetFlat(TRUE, FALSE);
    b.m_bHover = TRUE;
    const QImage hover = DrawButton(b, 0);
    EXPECT_EQ(Box(hover, Red).topLeft(), grey.topLeft());
    b.m_bHover = FALSE;
    // Back to the settings of the first drawing, so that the focused image can differ from it only
    // through the focus state.
    b.SetFlat(FALSE, FALSE);

    // The focus rectangle lies 3 pixels inside the item.
    const QImage focused = DrawButton(b, ODS_FOCUS);
    int differs = 0;
    // Row 3 is the rectangle's upper edge. More than 10 of the 92 pixels must differ, not all of
    // them, which leaves room for a dotted line.
    for (int x = 4; x < 96; ++x)
        if (focused.pixel(x, 3) != out.pixel(x, 3)) ++differs;
    EXPECT_GT(differs, 10);
    // Two rows further in, nothing may change: focus draws an outline and does not fill the item.
    for (int x = 6; x < 94; ++x)
        EXPECT_EQ(focused.pixel(x, 5), out.pixel(x, 5)) << x;
    for (const auto& [img, name] :
         {std::pair{out, "burner_button_out"}, std::pair{pressed, "burner_button_pressed"},
          std::pair{hover, "burner_button_flat_hover"}, std::pair{focused, "burner_button_focus"}}) {
        QLabel label;
        label.setPixmap(QPixmap::fromImage(img));
        label.resize(img.size());
        hv::testing::SaveScreenshot(&label, name);
    }
    b.DestroyWindow();
    parent.DestroyWindow();
}

} // namespace

// ---- the program's arguments ----

namespace {

TEST(Arguments, NameImageFilesAsWriters) {
    // The toolkit's device list outlives a single test, so it is reset before and after; otherwise
    // the count below would include devices from elsewhere.
    hv::burn::ResetToolkit();
    std::string error;
    ASSERT_TRUE(
        hv::burner::ApplyArguments({"--no-scan", "--drive", "/x/a.iso", "--cd-drive", "/x/b.iso"}, &error))
        << error;
    hv::burn::DeviceEntry entries[26];
    int32_t count = 0;
    ASSERT_EQ(hv::burn::GetDevices(entries, &count, 1), hv::burn::BS_OK);
    // The two image files must be the only devices, so --no-scan adds none of its own.
    ASSERT_EQ(count, 2);
    ASSERT_EQ(hv::burn::SetDevice('E'), hv::burn::BS_OK);
    uint32_t caps = 0;
    hv::burn::GetDeviceCapabilities(&caps);
    // Compared for equality, so the writer at E may report CD-R and CD-RW writing and no further
    // capability.
    EXPECT_EQ(caps, uint32_t(hv::burn::BS_CAP_WRITE_CDR | hv::burn::BS_CAP_WRITE_CDRW));
    // Two ways to fail: an option without its value, and an unknown option.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--drive"}, {"--what"}}) {
        EXPECT_FALSE(hv::burner::ApplyArguments(bad, &error));
        EXPECT_FALSE(error.empty());
    }
    hv::burn::ResetToolkit();
}

} // namespace

// ---- the drop-down menu and double clicks ----

namespace {

// Records the commands posted to it, the menu notifications and the buttons' clicks.
class MenuOwner : public CWnd {
public:
    static constexpr UINT kNotify = WM_APP + 7;
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override {
        if (msg == kNotify) notices.push_back({wp, lp});
        return CWnd::WindowProc(msg, wp, lp);
    }
    BOOL OnCommand(WPARAM wp, LPARAM lp) override {
        // A WM_COMMAND with no control handle in lParam comes from a menu, and the low word of
        // wParam is the command's id.
        if (!lp) {
            commands.push_back(LOWORD(wp));
            return TRUE;
        }
        // A control's click: reflected to the button first, as a dialog does.
        CWnd* child = FromHandlePermanent(reinterpret_cast<HWND>(lp));
        LRESULT r = 0;
        // If the button handles its own click, the function returns here, so clicks counts only
        // those the button passed on.
        if (child && child->OnChildNotify(WM_COMMAND, wp, lp, &r)) return TRUE;
        if (HIWORD(wp) == BN_CLICKED) ++clicks;
        return TRUE;
    }
    // Kept as a list in order of arrival, so a command posted twice shows up as two entries.
    std::vector<UINT> commands;
    std::vector<std::pair<WPARAM, LPARAM>> notices;
    int clicks = 0;
};

// Counts each call and then runs the base handler, so the button still behaves like a plain
// CIconButtonEx.
class CountingButton : public CIconButtonEx {
public:
    BOOL OnClicked() override {
        ++clicked;
        return CIconButtonEx::OnClicked();
    }
    int clicked = 0;
};

TEST(IconButtonEx, DropDownCommandReachesItsOwnerOnceAndADoubleClickPresses) {
    hv::burner::RegisterBurnerResources();
    MenuOwner owner;
    ASSERT_TRUE(owner.CreateEx(0, nullptr, "", WS_POPUP | WS_VISIBLE, 0, 0, 240, 120, nullptr, 0));
    CIconButtonEx b;
    ASSERT_TRUE(b.CreateEx(0, "Button", "Burn", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 10, 10, 120, 40,
                           owner.m_hWnd, 7));
    ASSERT_EQ(b.SetPopupMenu(IDR_BURN_MENU, owner.m_hWnd, FALSE), DWORD(CIconButton::BTNST_OK));
    b.m_hMenuNotify = owner.m_hWnd;
    b.m_nMenuNotifyMsg = MenuOwner::kNotify;
    b.m_lMenuNotifyValue = 42;

    struct Row {
        const char* what;
        UINT chosen; // 0: the menu is dismissed
        std::vector<UINT> commands;
    };
    const Row rows[] = {{"a command chosen", ID_WRITE_ISO, {ID_WRITE_ISO}}, {"dismissed", 0, {}}};
    for (const Row& r : rows) {
        owner.commands.clear();
        owner.notices.clear();
        BOOL shown_while_tracking = FALSE;
        UINT offered = 0;
        // The chooser takes the user's place: it receives the menu and returns the chosen id, or 0
        // for none. It runs while the button is tracking the menu, the only moment at which
        // m_bMenuShown can be seen set.
        auto previous = hv::ui::SetMenuChooser([&](const CMenu& menu, POINT) {
            shown_while_tracking = b.m_bMenuShown;
            offered = menu.GetMenuItemCount();
            return r.chosen;
        });
        QTest::mouseClick(b.widget(), Qt::LeftButton);
        // The lambda refers to locals of this pass, so it must be taken out before they go out of
        // scope.
        hv::ui::SetMenuChooser(previous);
        // The command is posted, not sent, so it reaches the owner only once events are processed.
        hv::ui::testing::ProcessEvents(20);
        EXPECT_TRUE(shown_while_tracking) << r.what << ": pressed look while the menu shows";
        EXPECT_FALSE(b.m_bMenuShown) << r.what;
        EXPECT_GT(offered, 0u) << r.what << ": the first submenu";
        EXPECT_EQ(owner.commands, r.commands) << r.what << ": posted once";
        // A dismissed menu notifies as well: both rows expect exactly one notice. The assertion
        // also guards the index on the next line.
        ASSERT_EQ(owner.notices.size(), 1u) << r.what << ": the notification before tracking";
        EXPECT_EQ(owner.notices[0].second, 42) << r.what;
    }

    // Without a menu, a double click is a press too: the button is clicked twice.
    CountingButton plain;
    ASSERT_TRUE(plain.CreateEx(0, "Button", "Add", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 10, 60, 120, 40,
                               owner.m_hWnd, 8));
    // The platform's sequence: press, release, double click (in place of the second press), release.
    QTest::mouseClick(plain.widget(), Qt::LeftButton);
    QTest::mouseDClick(plain.widget(), Qt::LeftButton);
    auto* button = qobject_cast<QAbstractButton*>(plain.widget());
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->isDown()) << "the double click pressed it";
    // The second click completes only on this release, which brings the count to 2.
    QTest::mouseRelease(plain.widget(), Qt::LeftButton);
    hv::ui::testing::ProcessEvents(20);
    EXPECT_EQ(plain.clicked, 2);
    // The buttons are destroyed before the window that is their parent.
    plain.DestroyWindow();
    b.DestroyWindow();
    owner.DestroyWindow();
}

} // namespace
