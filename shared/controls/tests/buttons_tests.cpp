/*
 * Tests the icon, shade, themed, split and menu buttons, and the DIB class that holds the shaded
 * faces. A typical widget test creates a button inside a Host window, drives it with Qt mouse
 * events or window messages, and then reads its fields, the commands Host recorded or pixels of a
 * grabbed image. Opening an address and choosing from a popup menu go through replaceable hooks,
 * so a test installs its own function and puts the previous one back afterwards. The noise in
 * shaded faces comes from the shared crt_rand sequence, so a test that compares noise with an
 * expected number must seed it first.
 */
#include "platform/testing/sandbox.h"
#include "platform/win32/win32.h"
#include "shared/controls/dib.h"
#include "shared/controls/icon_button.h"
#include "shared/controls/menu_button.h"
#include "shared/controls/shade_button.h"
#include "shared/controls/themed_button.h"
#include "shared/controls/tests/test_util.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <gtest/gtest.h>

#include <fstream>

using namespace hv::controls::testing;

namespace {
// A top-level window that records the commands it gets.
struct Host : CWnd {
    // Raw WM_COMMAND parameters in order of arrival: the command id is in the low word of the
    // first value and the notification code in its high word.
    std::vector<std::pair<WPARAM, LPARAM>> commands;
    Host() { CreateEx(0, nullptr, "host", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 300, 200, nullptr, 0); }
    // Records the command before the base class handles it, so it is kept whatever the base
    // returns.
    BOOL OnCommand(WPARAM wp, LPARAM lp) override {
        commands.emplace_back(wp, lp);
        return CWnd::OnCommand(wp, lp);
    }
};

// Delivers the move synchronously and straight to the widget, even when the point lies outside it,
// which is how tests imitate leaving a button. The held buttons go in separately because a move
// event itself has no triggering button.
void Move(QWidget* w, QPoint p, Qt::MouseButtons buttons = Qt::NoButton) {
    QMouseEvent e(QEvent::MouseMove, p, w->mapToGlobal(p), Qt::NoButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

// One flat colour lets a single pixel tell which icon was drawn.
HICON SolidIcon(int size, QColor c) {
    QImage img(size, size, QImage::Format_ARGB32);
    img.fill(c);
    return hv::ui::IconFromImage(img);
}
} // namespace

// The button has no window in this test, so each setter has to work on the object alone. Zero
// means success; the other values are specific error codes.
TEST(IconButton, SetterResultCodes) {
    CIconButton b;
    // The setters run while this table is being initialised, in the order written, so the checks
    // after the loop see their combined effect, such as colour 5 and alignment 2.
    struct Case {
        const char* what;
        DWORD got, want;
    } cases[] = {
        {"colour index 5", b.SetColor(5, RGB(1, 2, 3), FALSE), 0},
        {"colour index 6", b.SetColor(6, RGB(1, 2, 3), FALSE), 3},
        {"alignment 2", b.SetImageAlignment(2, FALSE), 0},
        {"alignment 3", b.SetImageAlignment(3, FALSE), 4},
        {"flat", b.SetFlat(FALSE, FALSE), 0},
        {"no cursor", b.SetBtnCursor(0, FALSE), 0},
        {"standard cursor", b.SetBtnCursor(IDC_HAND, FALSE), 0},
        {"missing bitmap", b.SetBitmapImages(hv::ui::BitmapFromImage(QImage()), 0, nullptr, 0), 0},
        {"null icon", b.SetIcon(static_cast<HICON>(nullptr), nullptr), 0},
        {"missing menu", b.SetPopupMenu(54321, nullptr, FALSE), 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    COLORREF c = 0;
    // Index 5 is the last valid colour, and reading index 6 gives the same code 3 as writing it.
    EXPECT_EQ(b.GetColor(6, &c), 3u);
    EXPECT_EQ(b.GetColor(5, &c), 0u);
    EXPECT_EQ(c, RGB(1, 2, 3));
    EXPECT_EQ(b.m_nAlign, 2); // a bad alignment changed nothing
    // A URL of 300 characters keeps its first 259.
    b.SetURL(std::string(300, 'a').c_str());
    // Building a string from the buffer stops at the terminator, so this also shows that the
    // shortened address is still terminated.
    EXPECT_EQ(std::string(b.m_szURL).size(), 259u);
    // Check state only in check-box mode.
    b.SetChecked(TRUE, FALSE);
    EXPECT_FALSE(b.IsChecked());
}

// With a caption a left image starts 3 pixels in and the text follows at 3 + 16 = 19; a right
// image starts at 100 - 16 - 3 = 81 and the text ends there. Centring gives (100 - 16) / 2 = 42
// across and (40 - 16) / 2 = 12 down. An image larger than the item gets negative offsets, (100 -
// 140) / 2 = -20 and (40 - 60) / 2 = -10, and is not moved back to zero.
TEST(IconButton, ImagePlacement) {
    const RECT item{0, 0, 100, 40};
    struct Case {
        BYTE align;
        BOOL caption, pressed, check_box;
        DWORD w, h;
        RECT image;
        RECT text;
    } cases[] = {
        {0, TRUE, FALSE, FALSE, 16, 16, {3, 12, 100, 40}, {19, 0, 100, 40}},
        {0, FALSE, FALSE, FALSE, 16, 16, {42, 12, 100, 40}, {0, 0, 100, 40}},
        {0, TRUE, TRUE, FALSE, 16, 16, {4, 13, 101, 41}, {19, 0, 100, 40}},
        {0, TRUE, TRUE, TRUE, 16, 16, {3, 12, 100, 40}, {19, 0, 100, 40}}, // check boxes do not move
        {1, TRUE, FALSE, FALSE, 16, 16, {42, 3, 100, 40}, {0, 16, 100, 40}},
        {1, FALSE, FALSE, FALSE, 16, 16, {42, 12, 100, 40}, {0, 0, 100, 40}},
        {2, TRUE, FALSE, FALSE, 16, 16, {81, 12, 100, 40}, {3, 0, 81, 40}},
        {2, FALSE, FALSE, FALSE, 16, 16, {42, 0, 100, 40}, {0, 0, 100, 40}},     // stays at the top
        {0, FALSE, FALSE, FALSE, 140, 60, {-20, -10, 100, 40}, {0, 0, 100, 40}}, // larger than the item
    };
    for (const auto& c : cases) {
        // The text rectangle is both input and output: it starts as the whole item and is cut down
        // by the space the image takes.
        RECT text = item, image{};
        hv::controls::CalcImageRect(c.align, c.check_box, c.caption, item, &text, c.pressed, c.w, c.h, 100,
                                    &image);
        // Only the left and top of the image rectangle are compared; the text rectangle is
        // compared as a whole.
        EXPECT_EQ(image.left, c.image.left) << int(c.align) << c.caption << c.pressed;
        EXPECT_EQ(image.top, c.image.top) << int(c.align) << c.caption << c.pressed;
        EXPECT_EQ(text, c.text) << int(c.align) << c.caption << c.pressed;
    }
}

TEST(IconButton, FacesFramesAndCaption) {
    Host host;
    CIconButton b;
    // The button is created as a default push button but must report owner-draw, so being the
    // default is remembered apart from the style.
    ASSERT_TRUE(
        b.Create("OK", WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, RECT{10, 10, 110, 50}, &host, 100));
    EXPECT_TRUE(b.IsDefault());
    // The button type sits in the low bits kept by 31. BS_DEFPUSHBUTTON and BS_OWNERDRAW are both
    // values of that type, so the style cannot hold both.
    EXPECT_EQ(b.GetStyle() & 31, static_cast<DWORD>(BS_OWNERDRAW));
    // A dialog asks with WM_GETDLGCODE which button is the default, so the answer must follow the
    // remembered state and not the owner-draw style.
    EXPECT_EQ(b.SendMessage(WM_GETDLGCODE) & DLGC_DEFPUSHBUTTON, static_cast<LRESULT>(DLGC_DEFPUSHBUTTON));
    // Colour 2 fills the face at rest and colour 0 the hovered one; different values show which
    // was used.
    b.SetColor(2, RGB(0, 200, 0), FALSE);
    b.SetColor(0, RGB(200, 0, 0), FALSE);
    b.SetFlat(FALSE, FALSE);
    QImage normal = Grab(b.widget());
    EXPECT_EQ(Pixel(normal, 0, 0), RGB(0, 0, 0)); // the default frame
    // The point (50, 5) lies inside the frame and above the centred caption, so it shows plain
    // face colour.
    EXPECT_EQ(Pixel(normal, 50, 5), RGB(0, 200, 0));
    SaveImageShot(normal, "icon_button_default");
    // BM_SETSTYLE with a plain push button clears the default and keeps owner-draw.
    b.SendMessage(BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
    EXPECT_FALSE(b.IsDefault());
    EXPECT_EQ(b.GetStyle() & 31, static_cast<DWORD>(BS_OWNERDRAW));
    EXPECT_EQ(b.SendMessage(WM_GETDLGCODE) & DLGC_UNDEFPUSHBUTTON,
              static_cast<LRESULT>(DLGC_UNDEFPUSHBUTTON));
    QImage plain = Grab(b.widget());
    // Without the default frame the raised edge reaches the corners: highlight at the top left,
    // dark shadow at (99, 39), the last pixel of the 100 by 40 button.
    EXPECT_EQ(Pixel(plain, 0, 0), GetSysColor(COLOR_BTNHIGHLIGHT));
    EXPECT_EQ(Pixel(plain, 99, 39), GetSysColor(COLOR_3DDKSHADOW));
    // Hovered flat: colour 0 and the caption in colour 1.
    b.SetFlat(TRUE, FALSE);
    b.SetColor(1, RGB(0, 0, 255), FALSE);
    // Setting the field directly tests the painting alone, without the mouse tracking rules.
    b.m_bHover = TRUE;
    QImage hover = Grab(b.widget());
    EXPECT_EQ(Pixel(hover, 50, 5), RGB(200, 0, 0));
    // Smoothed text has few pixels of the exact colour, so near-blue ones are counted. The hovered
    // face has red 200 and cannot be counted by mistake.
    int blue = 0;
    for (int x = 0; x < 100; ++x)
        for (int y = 0; y < 40; ++y)
            if (GetBValue(Pixel(hover, x, y)) > 150 && GetRValue(Pixel(hover, x, y)) < 100) ++blue;
    EXPECT_GT(blue, 5);
    SaveImageShot(hover, "icon_button_flat_hover");
    b.m_bHover = FALSE;
    // Disabled: the engraved caption.
    b.EnableWindow(FALSE);
    // The disabled look is only saved as a picture; nothing is asserted about it.
    SaveImageShot(Grab(b.widget()), "icon_button_disabled");
    // Icons: only a first one shows in every state; a second one when neither hovered nor pressed.
    b.EnableWindow(TRUE);
    EXPECT_EQ(b.SetIcon(SolidIcon(16, Qt::red), SolidIcon(16, Qt::blue)), 0u);
    EXPECT_EQ(b.m_Icons[0].dwWidth, 16u);
    // An empty caption lets the icon be centred. At 16 by 16 it covers 42 to 57 across and 12 to
    // 27 down, so the pixel (50, 20) falls inside it.
    b.SetWindowText("");
    QImage out = Grab(b.widget());
    EXPECT_EQ(Pixel(out, 50, 20), RGB(0, 0, 255));
    b.m_bHover = TRUE;
    QImage in = Grab(b.widget());
    EXPECT_EQ(Pixel(in, 50, 20), RGB(255, 0, 0));
    SaveImageShot(in, "icon_button_icon_hover");
}

// Goes through the hover flag's transitions one after another on the same button, so each step
// depends on the state the previous one left.
TEST(IconButton, HoverRules) {
    Host host;
    CIconButton b;
    ASSERT_TRUE(b.Create("Go", WS_VISIBLE | WS_TABSTOP, RECT{10, 10, 110, 50}, &host, 100));
    QWidget* w = b.widget();
    // No active window: no hover unless asked for.
    QApplication::setActiveWindow(nullptr);
    Move(w, QPoint(5, 5));
    EXPECT_FALSE(b.m_bHover);
    b.SetHoverWhenInactive(TRUE);
    Move(w, QPoint(5, 5));
    EXPECT_TRUE(b.m_bHover);
    Move(w, QPoint(500, 5)); // moved off
    EXPECT_FALSE(b.m_bHover);
    // A drag that enters does not highlight; one that started hovered keeps it.
    Move(w, QPoint(5, 5), Qt::LeftButton);
    EXPECT_FALSE(b.m_bHover);
    Move(w, QPoint(5, 5));
    Move(w, QPoint(6, 6), Qt::LeftButton);
    EXPECT_TRUE(b.m_bHover);
    // Leaving, losing focus and cancel mode end the hover.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(w, &leave);
    EXPECT_FALSE(b.m_bHover);
    Move(w, QPoint(5, 5));
    // WM_CANCELMODE is what the system sends when a window must drop its mouse state, for instance
    // as a dialog opens.
    b.SendMessage(WM_CANCELMODE);
    EXPECT_FALSE(b.m_bHover);
    // Non-flat buttons do not track.
    b.SetFlat(FALSE, FALSE);
    Move(w, QPoint(5, 5));
    EXPECT_FALSE(b.m_bHover);
    // With an active window, flat buttons track without the option.
    CIconButton c;
    ASSERT_TRUE(c.Create("Act", WS_VISIBLE | WS_TABSTOP, RECT{120, 10, 200, 50}, &host, 101));
    QApplication::setActiveWindow(host.widget());
    // Some display platforms do not grant activation, so this part is checked only when a window
    // really became active.
    if (GetActiveWindow()) {
        Move(c.widget(), QPoint(5, 5));
        EXPECT_TRUE(c.m_bHover);
    }
}

TEST(IconButton, ClicksCheckBoxAndUrl) {
    Host host;
    CIconButton b;
    ASSERT_TRUE(b.Create("Go", WS_VISIBLE | WS_TABSTOP, RECT{10, 10, 110, 50}, &host, 100));
    // What the window system delivers for a double click: press, release, double click, release.
    for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick,
                           QEvent::MouseButtonRelease}) {
        // The held buttons describe the state after the event, so a release carries none.
        QMouseEvent e(t, QPointF(5, 5), b.widget()->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                      t == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(b.widget(), &e);
    }
    size_t clicks = 0;
    // The id is compared as well as the code, since Host collects the commands of every child.
    for (auto& [wp, lp] : host.commands)
        if (LOWORD(wp) == 100 && HIWORD(wp) == BN_CLICKED) ++clicks;
    EXPECT_EQ(clicks, 2u); // a double click is two clicks

    std::vector<std::string> opened;
    // Returns true to report success, so the button takes the address as opened while nothing is
    // launched.
    auto previous = hv::ui::SetUrlOpener([&](const std::string& u) {
        opened.push_back(u);
        return true;
    });
    b.SetURL("https://example.org/a");
    QTest::mouseClick(b.widget(), Qt::LeftButton, {}, QPoint(5, 5));
    // A path is not a web address, so the opener must not see it. The single entry expected below
    // proves that the second click added nothing.
    b.SetURL("/bin/sh");
    QTest::mouseClick(b.widget(), Qt::LeftButton, {}, QPoint(5, 5));
    hv::ui::SetUrlOpener(previous);
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/a"});

    CIconButton check;
    ASSERT_TRUE(
        check.Create("Check", WS_VISIBLE | WS_TABSTOP | BS_CHECKBOX, RECT{120, 10, 200, 50}, &host, 101));
    // The check-box style is turned into a mode flag at creation; from then on each click flips
    // the check state.
    EXPECT_TRUE(check.m_bCheckBox);
    QTest::mouseClick(check.widget(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(check.IsChecked());
    SaveImageShot(Grab(check.widget()), "icon_button_checked");
    QTest::mouseClick(check.widget(), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_FALSE(check.IsChecked());
}

// Disabling the focused button must pass the focus to the next tab stop, or the keyboard would be
// left on a control that ignores it. The window is activated first because a widget holds the
// focus only in an active window.
TEST(IconButton, DisablingMovesTheFocusOn) {
    Host host;
    CIconButton a, b;
    ASSERT_TRUE(a.Create("A", WS_VISIBLE | WS_TABSTOP, RECT{10, 10, 60, 40}, &host, 100));
    ASSERT_TRUE(b.Create("B", WS_VISIBLE | WS_TABSTOP, RECT{70, 10, 120, 40}, &host, 101));
    QApplication::setActiveWindow(host.widget());
    a.widget()->setFocus();
    a.EnableWindow(FALSE);
    EXPECT_TRUE(b.widget()->hasFocus());
}

TEST(IconButton, PopupMenuGoesToItsOwner) {
    Host host;
    CIconButton b;
    ASSERT_TRUE(b.Create("Menu", WS_VISIBLE | WS_TABSTOP, RECT{10, 10, 110, 50}, &host, 100));
    // A menu made by hand in place of a resource.
    auto* menu = new CMenu;
    menu->CreatePopupMenu();
    auto* sub = new CMenu;
    sub->CreatePopupMenu();
    sub->AppendMenu(MF_STRING, 4711, "Item");
    menu->AppendMenu(MF_POPUP, reinterpret_cast<UINT_PTR>(sub->GetSafeHmenu()), "Popup");
    b.m_hMenu = menu->GetSafeHmenu();
    // The owner set here receives the chosen command, which is how 4711 ends up in Host's list.
    b.m_hMenuOwner = host.m_hWnd;
    int shown = 0;
    bool pressed_while_open = false;
    // Stands in for the popup and runs while the button considers its menu open, so the flag has
    // to be read in here; after the click it is already cleared. The returned id is the user's
    // choice.
    auto previous = hv::ui::SetMenuChooser([&](const CMenu&, POINT) {
        ++shown;
        pressed_while_open = b.m_bMenuShown;
        return 4711u;
    });
    QTest::mouseClick(b.widget(), Qt::LeftButton, {}, QPoint(5, 5));
    hv::ui::SetMenuChooser(previous);
    // Runs the event queue before the commands are read, so that a queued choice has reached the
    // owner.
    QApplication::processEvents();
    EXPECT_EQ(shown, 1);
    EXPECT_TRUE(pressed_while_open);
    EXPECT_FALSE(b.m_bMenuShown);
    bool chosen = false;
    for (auto& [wp, lp] : host.commands)
        chosen |= LOWORD(wp) == 4711;
    EXPECT_TRUE(chosen);
}

// ---- bitmap and shaded faces ---------------------------------------------------------------------------
TEST(Dib, LayoutPixelsAndPalette) {
    // Rows are padded to 32 bits: 33 pixels of 1 bit need 33 bits, which become 64 bits or 8
    // bytes. One bit per pixel gives two palette entries.
    CDib one;
    ASSERT_TRUE(one.Create(33, 2, 1));
    EXPECT_EQ(one.GetPaletteEntries(), 2);
    EXPECT_EQ(one.GetRowSize(), 8u);
    CDib dib;
    ASSERT_TRUE(dib.Create(3, 2, 7)); // rounds up to 8 bits
    EXPECT_EQ(dib.GetBitsPerPixel(), 8);
    // Three 8-bit pixels are padded to 4 bytes. The whole block is a 40 byte header, 256 palette
    // entries of 4 bytes, which is 1024, and 2 rows of 4 bytes.
    EXPECT_EQ(dib.GetRowSize(), 4u);
    EXPECT_EQ(dib.GetTotalSize(), 40u + 1024u + 8u);
    EXPECT_TRUE(dib.IsValidHeader());
    dib.FillBits(0);
    dib.SetPixelIndex(0, 0, 7); // top row is the last stored row
    // Rows are stored bottom first, so with two rows of 4 bytes the top row begins at byte 4.
    EXPECT_EQ(dib.GetBits()[4], 7);
    dib.SetPixelIndex(3, 0, 9); // outside: nothing
    // Without a range check, x 3 would write into the row's padding and x -1 into the padding of
    // the row stored before it.
    dib.SetPixelIndex(-1, 0, 9);
    EXPECT_EQ(dib.GetPixelIndex(3, 0), 0);
    dib.SetPaletteEntry(7, 10, 20, 30);
    EXPECT_EQ(dib.GetPixelColor(0, 0), RGB(10, 20, 30));
    // At full strength the entry becomes the tint colour itself, whatever it held before.
    dib.TintPalette(RGB(110, 120, 130), 150); // above 100 tints as 100
    EXPECT_EQ(dib.GetPaletteEntry(7), CDib::ColorRefToRgbQuad(RGB(110, 120, 130)));
    dib.MakeGreyPalette();
    // Against a grey ramp, (101, 100, 99) differs from grey 100 by 1, 0 and 1, which is closer
    // than grey 99 or 101.
    EXPECT_EQ(dib.FindNearestIndex(CDib::ColorRefToRgbQuad(RGB(101, 100, 99))), 100);
    CDib copy;
    copy.CopyFrom(dib);
    // Compares the block as a whole, so header, palette and pixels must all have been copied.
    EXPECT_EQ(0, std::memcmp(copy.GetBlock(), dib.GetBlock(), dib.GetTotalSize()));
}

// The ramp runs from shadow at 0 through the face colour near 128 to light at 255. Entry 64 is
// halfway between shadow and face: (128 + 212) / 2 = 170 for red. Entry 128 already mixes one part
// of light in 128, but (127 * 212 + 255) / 128 truncates back to 212.
TEST(ShadeButton, PaletteRamp) {
    CDib face;
    face.Create(4, 4, 8);
    const COLORREF S = RGB(128, 128, 128), F = RGB(212, 208, 200), L = RGB(255, 255, 255);
    hv::controls::BuildShadePalette(face, S, F, L);
    EXPECT_EQ(face.GetPaletteEntry(0), CDib::ColorRefToRgbQuad(S));
    EXPECT_EQ(face.GetPaletteEntry(64), CDib::ColorRefToRgbQuad(RGB(170, 168, 164)));
    EXPECT_EQ(face.GetPaletteEntry(128),
              CDib::ColorRefToRgbQuad(
                  RGB((127 * 212 + 255) / 128, (127 * 208 + 255) / 128, (127 * 200 + 255) / 128)));
    EXPECT_EQ(face.GetPaletteEntry(255), CDib::ColorRefToRgbQuad(L));
}

TEST(ShadeButton, Textures) {
    CDib face;
    face.Create(20, 10, 8);
    // Without granularity there is no noise: the formulas alone.
    ASSERT_TRUE(hv::controls::GenerateShadeTexture(face, 2, 0));
    for (int r = 0; r < 10; ++r)
        EXPECT_EQ(face.GetPixelIndex(7, 9 - r), 255 * r / 10) << r;
    // Type 3 falls from left to right: x 0 gives 255 and x 19 gives 255 / 20 = 12.
    ASSERT_TRUE(hv::controls::GenerateShadeTexture(face, 3, 0));
    for (int x = 0; x < 20; ++x)
        EXPECT_EQ(face.GetPixelIndex(x, 3), (20 - x) * 255 / 20) << x;
    // Type 0 is a plain face at 128, the middle of the palette.
    ASSERT_TRUE(hv::controls::GenerateShadeTexture(face, 0, 0));
    for (int x = 0; x < 20; ++x)
        EXPECT_EQ(face.GetPixelIndex(x, 5), 128);
    // Soft bump with granularity 8 stays in [8 - 8, 247 + 7] after noise, [8, 247] before.
    crt_srand(1);
    ASSERT_TRUE(hv::controls::GenerateShadeTexture(face, 6, 8));
    // Noise with a fixed seed: the first stored pixel takes the first number.
    crt_srand(42);
    // Peeks at the first number and then seeds again, so the texture code draws the same one.
    const int first = crt_rand();
    crt_srand(42);
    ASSERT_TRUE(hv::controls::GenerateShadeTexture(face, 0, 8));
    // Dividing by 32767 / 16 = 2047 maps a draw to 0..16, and subtracting 8 centres the noise on
    // the plain 128. A draw of 20470 would give 10 - 8 + 128 = 130. The pixel (0, 9) is the first
    // stored one because the bottom row comes first.
    EXPECT_EQ(face.GetPixelIndex(0, 9), first / (32767 / 16) - 8 + 128);
    // Windows too small for a hard bump leave the face plain.
    CDib tiny;
    tiny.Create(5, 1, 8);
    EXPECT_FALSE(hv::controls::GenerateShadeTexture(tiny, 7, 8));
    EXPECT_EQ(tiny.GetPixelIndex(2, 0), 128);
    // Every type runs on an ordinary face (metal and hard bump included).
    for (int type = 0; type <= 9; ++type) {
        // A fresh face for each type keeps pixels of the previous one from hiding a type that
        // draws nothing.
        CDib f;
        f.Create(80, 24, 8);
        EXPECT_TRUE(hv::controls::GenerateShadeTexture(f, type, 8)) << type;
    }
}

// Qt's own BMP reader serves as an independent check of the file. A width of 37 needs 3 bytes of
// row padding, so wrong padding would shift the rows, and the uneven texture would reveal a
// flipped image.
TEST(ShadeButton, SavedBitmapReadsBackInQt) {
    CDib face;
    face.Create(37, 11, 8);
    hv::controls::BuildShadePalette(face, RGB(128, 128, 128), RGB(212, 208, 200), RGB(255, 255, 255));
    crt_srand(7);
    hv::controls::GenerateShadeTexture(face, 6, 8);
    const std::string path = hv::testing::SandboxDir() + "/face.bmp";
    ASSERT_EQ(face.SaveBitmapFile(path), 1);
    QImage img(QString::fromStdString(path), "BMP");
    ASSERT_FALSE(img.isNull());
    // The palette and index comparisons below make sense only on an indexed image, so another
    // format ends the test here.
    ASSERT_EQ(img.format(), QImage::Format_Indexed8);
    EXPECT_EQ(img.size(), QSize(37, 11));
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(img.color(i) & 0xFFFFFF, face.GetPaletteEntry(static_cast<BYTE>(i)) & 0xFFFFFF);
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 37; ++x)
            ASSERT_EQ(img.pixelIndex(x, y), face.GetPixelIndex(x, y)) << x << "," << y;
    if (hv::testing::HaveProgram("file")) {
        std::string out;
        hv::testing::RunCommand({"file", path}, &out);
        EXPECT_NE(out.find("PC bitmap"), std::string::npos) << out;
    }
    // An empty path and a missing directory both give 0; saving does not create directories.
    EXPECT_EQ(face.SaveBitmapFile(""), 0);
    EXPECT_EQ(face.SaveBitmapFile(hv::testing::SandboxDir() + "/missing/dir/x.bmp"), 0);
}

TEST(ShadeButton, FacesAndScreenshots) {
    Host host;
    CShadeButton b;
    ASSERT_TRUE(b.Create("Create Disk", WS_VISIBLE | WS_TABSTOP, RECT{10, 10, 130, 50}, &host, 100));
    crt_srand(3);
    // Called after Create because the faces take the window's size, here 130 - 10 = 120 pixels
    // wide.
    b.SetShade(CShadeButton::SHS_SOFTBUMP, 8, 10, 0, 0);
    EXPECT_EQ(b.m_dNormal.GetWidth(), 120);
    b.SetColor(1, RGB(0, 0, 255), FALSE);
    QImage normal = Grab(b.widget());
    // The point (40, 3) lies above the caption, so the screen must show exactly the pixel stored
    // in the prepared face. Hovering switches to the highlight face below.
    EXPECT_EQ(Pixel(normal, 40, 3), b.m_dNormal.GetPixelColor(40, 3));
    SaveImageShot(normal, "shade_button_normal");
    b.m_bHover = TRUE;
    QImage hover = Grab(b.widget());
    EXPECT_EQ(Pixel(hover, 40, 3), b.m_dHighlight.GetPixelColor(40, 3));
    SaveImageShot(hover, "shade_button_hover");
    // These pictures are for viewing only; the loop asserts nothing.
    for (int type = 0; type <= 8; ++type) {
        b.m_bHover = FALSE;
        b.SetShade(type, 8, 10, 0, 0);
        SaveImageShot(Grab(b.widget()), "shade_button_type" + std::to_string(type));
    }
}

TEST(ThemedButton, StatesAndFallback) {
    // The flags are disabled, pressed, hovered and default, strongest first. Each line drops the
    // strongest one still set and so proves the next in rank.
    EXPECT_EQ(CThemedButton::ThemeState(TRUE, TRUE, TRUE, TRUE), PBS_DISABLED);
    EXPECT_EQ(CThemedButton::ThemeState(FALSE, TRUE, TRUE, TRUE), PBS_PRESSED);
    EXPECT_EQ(CThemedButton::ThemeState(FALSE, FALSE, TRUE, TRUE), PBS_HOT);
    EXPECT_EQ(CThemedButton::ThemeState(FALSE, FALSE, FALSE, TRUE), PBS_DEFAULTED);
    EXPECT_EQ(CThemedButton::ThemeState(FALSE, FALSE, FALSE, FALSE), PBS_NORMAL);
    // An API object without themes answers every call harmlessly, with null or E_FAIL, so callers
    // can use it without a check of their own.
    CThemeApi none;
    EXPECT_FALSE(none.IsAppThemed());
    EXPECT_EQ(none.OpenThemeData(nullptr, L"BUTTON"), nullptr);
    EXPECT_EQ(none.CloseThemeData(nullptr), E_FAIL);
    Host host;
    CThemedButton t;
    CIconButton plain;
    ASSERT_TRUE(t.Create("Same", WS_VISIBLE, RECT{10, 10, 110, 50}, &host, 100));
    ASSERT_TRUE(plain.Create("Same", WS_VISIBLE, RECT{10, 60, 110, 100}, &host, 101));
    t.SetThemeApi(&none);
    // Both buttons are 100 by 40 with the same caption, so the pictures must match pixel for
    // pixel.
    EXPECT_EQ(Grab(t.widget()), Grab(plain.widget())); // without themes: exactly an icon button
    CThemeApi qt(true);
    t.SetThemeApi(&qt);
    t.SetFlat(FALSE);
    SaveImageShot(Grab(t.widget()), "themed_button_qt_style");
}

// ---- menu and split buttons
// ---------------------------------------------------------------------------------
TEST(DropDownButtons, EventSequences) {
    Host host;
    CSplitButton split;
    ASSERT_TRUE(split.Create("Open", WS_VISIBLE | WS_TABSTOP, RECT{10, 10, 110, 35}, &host, 200));
    QWidget* w = split.widget();
    // Runs the event queue and then counts every command with this id since the start of the test.
    // The totals are cumulative, so an unchanged number means that the last action sent nothing.
    auto commands = [&](WPARAM id) {
        QApplication::processEvents();
        size_t n = 0;
        for (auto& [wp, lp] : host.commands)
            n += LOWORD(wp) == id;
        return n;
    };
    // Press and release inside: one command.
    QTest::mousePress(w, Qt::LeftButton, {}, QPoint(20, 10));
    EXPECT_TRUE(split.IsPressed());
    SaveImageShot(Grab(w), "split_button_pressed");
    QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(20, 10));
    EXPECT_EQ(commands(200), 1u);
    // Dragged out and released outside: none.
    QTest::mousePress(w, Qt::LeftButton, {}, QPoint(20, 10));
    // The button is 100 pixels wide, so x 300 is outside. The pressed look must go at once, before
    // the release.
    Move(w, QPoint(300, 10), Qt::LeftButton);
    EXPECT_FALSE(split.IsPressed());
    QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(300, 10));
    EXPECT_EQ(commands(200), 1u);
    // Without items the arrow part is the main part.
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(95, 10));
    EXPECT_EQ(commands(200), 2u);
    // With items the arrow opens the menu once and the choice goes to the owner.
    split.AddMenuItem(301, "Open read-only", 0);
    int shown = 0;
    // The checks sit inside the chooser because the open state exists only while it runs.
    auto previous = hv::ui::SetMenuChooser([&](const CMenu&, POINT) {
        ++shown;
        EXPECT_TRUE(split.IsMenuShown());
        SaveImageShot(Grab(w), "split_button_menu_open");
        return 301u;
    });
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(95, 10));
    hv::ui::SetMenuChooser(previous);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(commands(301), 1u);
    // A choice from the menu must not also send the button's own command.
    EXPECT_EQ(commands(200), 2u);
    SaveImageShot(Grab(w), "split_button_normal");

    CMenuButton menu;
    ASSERT_TRUE(menu.Create("Empty", WS_VISIBLE | WS_TABSTOP, RECT{10, 50, 110, 75}, &host, 1500));
    menu.ClearMenu();
    menu.AddMenuItem(30000, "Empty All", 0);
    menu.AddMenuItem(30128, "/media/usb", 0);
    CString text;
    // Texts are looked up by command id; an id that no item has gives FALSE.
    EXPECT_TRUE(menu.GetMenuText(30128, text));
    EXPECT_EQ(text, "/media/usb");
    EXPECT_FALSE(menu.GetMenuText(4, text));
    // The main part is an ordinary click with the button's id.
    QTest::mouseClick(menu.widget(), Qt::LeftButton, {}, QPoint(20, 10));
    EXPECT_EQ(commands(1500), 1u);
    SaveImageShot(Grab(menu.widget()), "menu_button_normal");
    // After ClearMenu the arrow still opens the (empty) menu.
    EXPECT_TRUE(menu.ClearMenu());
    EXPECT_EQ(menu.GetMenu().GetMenuItemCount(), 0u);
    // The counter is shared with the split button's chooser above and has to start again from
    // zero.
    shown = 0;
    previous = hv::ui::SetMenuChooser([&](const CMenu& m, POINT) {
        ++shown;
        EXPECT_EQ(m.GetMenuItemCount(), 0u);
        // Zero means that the menu was closed without a choice.
        return 0u;
    });
    QTest::mouseClick(menu.widget(), Qt::LeftButton, {}, QPoint(95, 10));
    hv::ui::SetMenuChooser(previous);
    EXPECT_EQ(shown, 1);
    menu.EnableWindow(FALSE);
    QImage disabled = Grab(menu.widget());
    SaveImageShot(disabled, "menu_button_disabled");
}
