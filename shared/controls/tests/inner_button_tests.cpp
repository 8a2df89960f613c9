/*
 * Drives CInnerButton through its modal tracking loop, then checks its pictures, the drawing
 * helpers and the caption bar and view built on the same window classes. Fixture sets up a host
 * that paints the button and a parent that records the commands sent to it. Script takes the place
 * of the loop's message source, so presses, moves and timer ticks arrive in a fixed order without
 * real input; one test leaves it out and posts Qt events instead. The picture tests read single
 * pixels and compare them with system colours.
 */
#include "shared/controls/caption.h"
#include "shared/controls/draw_helpers.h"
#include "shared/controls/tests/test_util.h"
#include "platform/ui/archive.h"
#include "platform/ui/testing/ui_testing.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <gtest/gtest.h>

using namespace hv::controls::testing;

namespace {
// A fully transparent square image, for tests where only an icon's size counts.
QImage Clear(int size) {
    QImage img(size, size, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    return img;
}
// A control that paints one inner button, inside a parent that records commands.
struct ButtonHost : CWnd {
    CInnerButton button;
    void OnPaint() override {
        CPaintDC dc(this);
        button.Draw(&dc);
    }
};
// Splits each command into the control id (low word) and the notification code (high word), in
// order of arrival.
struct Parent : CWnd {
    std::vector<std::pair<UINT, WORD>> commands;
    BOOL OnCommand(WPARAM wp, LPARAM) override {
        commands.emplace_back(LOWORD(wp), HIWORD(wp));
        return TRUE;
    }
};
// The host has id 77, which the parent should see in each command. Both are real windows, since
// tracking needs a capture and a parent to notify.
struct Fixture {
    Fixture() {
        parent.CreateEx(0, nullptr, "parent", WS_POPUP | WS_VISIBLE, 0, 0, 200, 100, nullptr, 0);
        host.CreateEx(0, nullptr, nullptr, WS_CHILD | WS_VISIBLE, 10, 10, 60, 40, parent.m_hWnd, 77);
    }
    // Runs before the members are destroyed, so the host's window goes down with its parent while
    // both C++ objects still exist.
    ~Fixture() { parent.DestroyWindow(); }
    Parent parent;
    ButtonHost host;
};

// Packs a mouse position as mouse messages carry it: x in the low word, y in the high word.
LPARAM At(int x, int y) {
    return MAKELPARAM(static_cast<WORD>(x), static_cast<WORD>(y));
}

// A scripted message sequence; records the button's pressed bits seen at each step.
struct Script : hv::controls::TrackMessageSource {
    // Installs itself for its lifetime and puts the former source back at the end. It keeps a bare
    // pointer to the button, so it must be declared after the Fixture that owns it.
    explicit Script(CInnerButton* b) : button(b) { previous = hv::controls::SetTrackMessageSource(this); }
    ~Script() override { hv::controls::SetTrackMessageSource(previous); }
    BOOL Next(HWND host, MSG* msg) override {
        // Recorded before the message is handed out, so seen[i] is the state left by message i -
        // 1, and seen[0] the state right after the press.
        seen.push_back(button->m_wFlags & (IBS_PRESSED | IBS_PRESSEDLOWER));
        // Running out of messages returns FALSE instead of waiting, so a loop that misses its end
        // cannot hang the test.
        if (next == messages.size()) return FALSE;
        *msg = messages[next++];
        msg->hwnd = host;
        return TRUE;
    }
    // Timers are only noted, never started: ticks come from the script alone, which keeps the test
    // independent of time.
    void StartTimer(UINT_PTR id, UINT ms) override { started.emplace_back(id, ms); }
    void StopTimer(UINT_PTR id) override { stopped.push_back(id); }
    CInnerButton* button;
    hv::controls::TrackMessageSource* previous;
    std::vector<MSG> messages;
    size_t next = 0;
    std::vector<WORD> seen;
    std::vector<std::pair<UINT_PTR, UINT>> started;
    std::vector<UINT_PTR> stopped;
};
MSG M(UINT message, WPARAM wp = 0, LPARAM lp = 0) {
    return MSG{nullptr, message, wp, lp, 0, {}};
}
} // namespace

TEST(InnerButton, SpinLowerHalfRepeatsWhileInsideAndClicksOnRelease) {
    Fixture f;
    f.host.button.m_wFlags = IBS_SPIN;
    f.host.button.m_rect = RECT{40, 0, 56, 20};
    Script s(&f.host.button);
    // One value holds both notification codes, the low word for the upper half and the high word
    // for the lower. The same value serves as the timer's id.
    const DWORD repeat = MAKELONG(0x101, 0x202);
    // In order: a tick inside, a move out past the right edge at 56, a tick outside, a key, a move
    // back in, a tick inside, a tick of a foreign timer, the release. Only the first and third
    // ticks of the repeat timer should notify.
    s.messages = {M(WM_TIMER, repeat), M(WM_MOUSEMOVE, 0, At(70, 15)), M(WM_TIMER, repeat),
                  M(WM_KEYDOWN, 'A'),  M(WM_MOUSEMOVE, 0, At(45, 14)), M(WM_TIMER, repeat),
                  M(WM_TIMER, 999),    M(WM_LBUTTONUP, 0, At(45, 14))};
    const int r = f.host.button.TrackInnerButton(&f.host, POINT{44, 15}, repeat);
    // The press at y = 15 lies below the middle of the 20 pixel high button, so the result joins
    // the button's kind with the lower half's bit.
    EXPECT_EQ(r, IBS_SPIN | IBS_PRESSEDLOWER);
    // Ticks while inside become the lower half's notification (the high word), with the
    // host's id, to the host's parent; the tick while outside is swallowed.
    ASSERT_EQ(f.parent.commands.size(), 2u);
    for (auto& c : f.parent.commands)
        EXPECT_EQ(c, (std::pair<UINT, WORD>{77, 0x202}));
    ASSERT_EQ(s.started.size(), 1u);
    EXPECT_EQ(s.started[0], (std::pair<UINT_PTR, UINT>{repeat, 100}));
    EXPECT_EQ(s.stopped, std::vector<UINT_PTR>{repeat});
    // Pressed, pressed, released after the move out, released, pressed after the move in.
    const std::vector<WORD> expected = {IBS_PRESSEDLOWER, IBS_PRESSEDLOWER, 0, 0, 0, IBS_PRESSEDLOWER,
                                        IBS_PRESSEDLOWER, IBS_PRESSEDLOWER};
    EXPECT_EQ(s.seen, expected);
    // The pressed bit must be gone after the loop, or the button would keep being drawn as pushed.
    EXPECT_EQ(f.host.button.m_wFlags, IBS_SPIN);
}

TEST(InnerButton, EndsWithoutClick) {
    struct Case {
        const char* name;
        std::vector<MSG> messages;
        int result;
    };
    // A release over the button follows Escape, so a loop that ignored the key would return a
    // click instead of 0. The last case does click, which shows that the same setup can succeed.
    const std::vector<Case> cases = {
        {"released outside", {M(WM_LBUTTONUP, 0, At(5, 5))}, 0},
        {"escape", {M(WM_KEYDOWN, VK_ESCAPE), M(WM_LBUTTONUP, 0, At(45, 5))}, 0},
        {"right button", {M(WM_RBUTTONDOWN, 0, At(45, 5))}, 0},
        {"cancel mode", {M(WM_CANCELMODE)}, 0},
        {"capture lost", {M(WM_CAPTURECHANGED)}, 0},
        {"upper half click", {M(WM_LBUTTONUP, 0, At(45, 5))}, IBS_UP | IBS_PRESSED},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.host.button.m_wFlags = IBS_UP;
        f.host.button.m_rect = RECT{40, 0, 56, 20};
        Script s(&f.host.button);
        s.messages = c.messages;
        EXPECT_EQ(f.host.button.TrackInnerButton(&f.host, POINT{45, 5}, 0), c.result) << c.name;
        // A repeat value of 0 asks for no timer.
        EXPECT_TRUE(s.started.empty()) << c.name;
        EXPECT_EQ(f.host.button.m_wFlags, IBS_UP) << c.name;
        // However the loop ends, it has to give the capture back, or later mouse input would keep
        // going to the host.
        EXPECT_EQ(::GetCapture(), nullptr) << c.name;
    }
}

TEST(InnerButton, RefusedWhenDisabledOrCaptured) {
    Fixture f;
    f.host.button.m_rect = RECT{40, 0, 56, 20};
    Script s(&f.host.button);
    // This message would complete a click, so a loop that started by mistake would return
    // something other than 0.
    s.messages = {M(WM_LBUTTONUP, 0, At(45, 5))};
    f.host.button.m_wFlags = IBS_UP | IBS_DISABLED;
    EXPECT_EQ(f.host.button.TrackInnerButton(&f.host, POINT{45, 5}, 0), 0);
    f.host.button.m_wFlags = IBS_UP;
    ::SetCapture(f.parent.m_hWnd);
    EXPECT_EQ(f.host.button.TrackInnerButton(&f.host, POINT{45, 5}, 0), 0);
    ::ReleaseCapture();
    // Not one message was fetched: the refusal comes before the loop, not out of it.
    EXPECT_TRUE(s.seen.empty());
}

TEST(InnerButton, RealEventsDriveTheLoop) {
    Fixture f;
    f.host.button.m_wFlags = IBS_DOWN;
    f.host.button.m_rect = RECT{40, 0, 56, 20};
    // No Script here, so the loop reads Qt's own event queue. The events are posted beforehand
    // because TrackInnerButton does not return until the tracking ends.
    QWidget* w = f.host.widget();
    // A key that is swallowed, then the release over the button.
    QApplication::postEvent(w, new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier));
    const QPointF local(45, 5), global = w->mapToGlobal(QPointF(45, 5));
    QApplication::postEvent(w, new QMouseEvent(QEvent::MouseButtonRelease, local, global, Qt::LeftButton,
                                               Qt::NoButton, Qt::NoModifier));
    EXPECT_EQ(f.host.button.TrackInnerButton(&f.host, POINT{45, 5}, 0), IBS_DOWN | IBS_PRESSED);
    EXPECT_EQ(::GetCapture(), nullptr);
    // Escape cancels.
    QApplication::postEvent(w, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
    EXPECT_EQ(f.host.button.TrackInnerButton(&f.host, POINT{45, 5}, 0), 0);
}

TEST(InnerButton, HotTrackingOfFlatButtons) {
    Fixture f;
    CInnerButton& b = f.host.button;
    b.m_rect = RECT{40, 0, 56, 20};
    b.m_wFlags = IBS_CLOSE;
    b.UpdateInnerButtonHot(&f.host, POINT{45, 5});
    EXPECT_EQ(b.m_wFlags, IBS_CLOSE); // classic buttons have no hot state
    b.m_wFlags = IBS_CLOSE | IBS_FLAT;
    b.UpdateInnerButtonHot(&f.host, POINT{45, 5});
    EXPECT_TRUE(b.m_wFlags & IBS_HOT);
    // The hot state is watched by a timer that is a child of the host's widget and is found by its
    // object name.
    auto* timer = f.host.widget()->findChild<QTimer*>("hvInnerButtonHot");
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 300);
    // A point outside the button clears the hot state and stops the timer, so nothing keeps
    // ticking while no button is hot.
    b.UpdateInnerButtonHot(&f.host, POINT{5, 5});
    EXPECT_FALSE(b.m_wFlags & IBS_HOT);
    EXPECT_FALSE(timer->isActive());
}

TEST(InnerButton, Pictures) {
    const COLORREF face = GetSysColor(COLOR_BTNFACE), text = GetSysColor(COLOR_BTNTEXT);
    const COLORREF hot_fill = AdjustColor(GetSysColor(COLOR_HIGHLIGHT), 70, -57);
    const COLORREF pressed_fill = AdjustColor(GetSysColor(COLOR_HIGHLIGHT), 50, -50);
    // Draws a button that belongs to no window into a 16 by 16 image; the flags alone decide the
    // picture.
    auto draw = [](WORD flags) {
        return PaintImage(16, 16, [&](CDC* dc) {
            CInnerButton b;
            b.m_rect = RECT{0, 0, 16, 16};
            b.m_wFlags = flags;
            b.Draw(dc);
        });
    };
    // Up arrow: four rows from the point at (8, 6) down; pressed moves it by one pixel.
    QImage up = draw(IBS_UP);
    EXPECT_EQ(Pixel(up, 8, 6), text);
    EXPECT_EQ(Pixel(up, 7, 6), face);
    // The arrow widens by one pixel on each side per row: x = 8 alone in row 6, x = 5 to 11 in row
    // 9.
    EXPECT_EQ(Pixel(up, 5, 9), text);
    EXPECT_EQ(Pixel(up, 11, 9), text);
    EXPECT_EQ(Pixel(up, 8, 5), face);
    QImage up_pressed = draw(IBS_UP | IBS_PRESSED);
    EXPECT_EQ(Pixel(up_pressed, 9, 7), text);
    EXPECT_EQ(Pixel(up_pressed, 8, 6), face);
    // Disabled glyphs are grey.
    EXPECT_EQ(Pixel(draw(IBS_DOWN | IBS_DISABLED), 8, 9), GetSysColor(COLOR_GRAYTEXT));
    // Flat and hot: highlight frame, hot fill, black glyph; pressed: pressed fill and a
    // light glyph.
    QImage hot = draw(IBS_DOWN | IBS_FLAT | IBS_HOT);
    EXPECT_EQ(Pixel(hot, 0, 0), GetSysColor(COLOR_HIGHLIGHT));
    EXPECT_EQ(Pixel(hot, 2, 2), hot_fill);
    EXPECT_EQ(Pixel(hot, 8, 9), RGB(0, 0, 0));
    QImage hot_pressed = draw(IBS_DOWN | IBS_FLAT | IBS_HOT | IBS_PRESSED);
    EXPECT_EQ(Pixel(hot_pressed, 2, 2), pressed_fill);
    // The tip of the down arrow, at (8, 9) in the unpressed picture, has moved by one pixel both
    // ways.
    EXPECT_EQ(Pixel(hot_pressed, 9, 10), RGB(240, 240, 240));
    // Flat, not hot: a window-coloured frame filled with the face; none with no-frame.
    QImage flat = draw(IBS_ELLIPSIS | IBS_FLAT);
    EXPECT_EQ(Pixel(flat, 0, 0), GetSysColor(COLOR_WINDOW));
    EXPECT_EQ(Pixel(flat, 2, 2), face);
    // White is what PaintImage leaves where nothing is drawn, as opposed to the face colour seen
    // with a frame.
    EXPECT_EQ(Pixel(draw(IBS_ELLIPSIS | IBS_FLAT | IBS_NOFRAME), 2, 2), RGB(255, 255, 255));
    // Spin: the lower half pressed has its own sunken frame and a shifted glyph.
    QImage spin = draw(IBS_SPIN | IBS_PRESSEDLOWER);
    EXPECT_EQ(Pixel(spin, 0, 0), GetSysColor(COLOR_3DLIGHT));
    // The 16 pixel high button splits at y = 8, so this is the corner of the lower half. The upper
    // half's corner keeps its raised, light edge.
    EXPECT_EQ(Pixel(spin, 0, 8), GetSysColor(COLOR_BTNSHADOW));

    if (getenv("HV_SCREENSHOTS")) {
        const std::vector<std::pair<WORD, const char*>> shots = {
            {IBS_UP, "up"},
            {IBS_DOWN | IBS_PRESSED, "down_pressed"},
            {IBS_SPIN, "spin"},
            {IBS_SPIN | IBS_PRESSED, "spin_upper_pressed"},
            {IBS_ELLIPSIS, "ellipsis"},
            {IBS_CLOSE, "close"},
            {IBS_CLOSE | IBS_FLAT, "close_flat"},
            {IBS_CLOSE | IBS_FLAT | IBS_HOT, "close_flat_hot"},
            {IBS_SPIN | IBS_FLAT | IBS_HOT | IBS_PRESSEDLOWER, "spin_flat_hot_lower"},
            {IBS_UP | IBS_DISABLED | IBS_OUTLINE, "up_disabled_outline"}};
        // Each 16 pixel picture is enlarged four times, which gives it a column 64 pixels wide.
        QImage sheet(16 * 4 * static_cast<int>(shots.size()), 64, QImage::Format_RGB32);
        sheet.fill(Qt::white);
        QPainter p(&sheet);
        for (size_t i = 0; i < shots.size(); ++i)
            p.drawImage(static_cast<int>(i) * 64, 0, draw(shots[i].first).scaled(64, 64));
        // Painting has to be finished before the sheet is saved.
        p.end();
        SaveImageShot(sheet, "inner_buttons");
    }
}

TEST(DrawHelpers, MemoryContextCopiesItsAreaOnly) {
    QImage img = PaintImage(40, 30, [](CDC* target) {
        {
            RECT area{10, 5, 30, 20};
            // The buffer reaches the target when mem is destroyed, so the inner block ends before
            // the clip is changed below.
            CMemoryDC mem(target->GetSafeHdc(), &area);
            EXPECT_EQ(mem.GetArea(), area);
            mem.FillSolidRect(0, 0, 40, 30, RGB(200, 0, 0)); // clipped to the area
        }
        // An empty area: the target's clip box.
        target->ExcludeClipRect(0, 0, 40, 25);
        RECT none{0, 0, 0, 0};
        CMemoryDC whole(target->GetSafeHdc(), &none);
        // Leaving out the top 25 rows of a 40 by 30 image leaves a strip of 5 rows as the clip
        // box.
        EXPECT_EQ(whole.GetArea(), (RECT{0, 25, 40, 30}));
        whole.FillSolidRect(0, 25, 40, 5, RGB(0, 0, 200));
    });
    EXPECT_EQ(Pixel(img, 10, 5), RGB(200, 0, 0));
    // Right and bottom edges are exclusive: (29, 19) is the last pixel of the area, while x = 30
    // and y = 20 are already outside.
    EXPECT_EQ(Pixel(img, 29, 19), RGB(200, 0, 0));
    EXPECT_EQ(Pixel(img, 9, 5), RGB(255, 255, 255));
    EXPECT_EQ(Pixel(img, 30, 19), RGB(255, 255, 255));
    EXPECT_EQ(Pixel(img, 10, 20), RGB(255, 255, 255));
    EXPECT_EQ(Pixel(img, 0, 27), RGB(0, 0, 200));
}

TEST(DrawHelpers, BrushSelectorSelectsAndRestores) {
    QImage img = PaintImage(20, 10, [](CDC* dc) {
        // Kept to show that the selector puts the earlier brush back when its block ends.
        CBrush* before = dc->GetCurrentBrush();
        {
            CBrushSelector b(dc->GetSafeHdc(), RGB(1, 2, 3));
            EXPECT_EQ(b.GetColor(), RGB(1, 2, 3));
            CPenSelector p(dc->GetSafeHdc(), RGB(9, 9, 9));
            dc->Rectangle(0, 0, 10, 10);
            // With the null brush a rectangle is only outlined by the pen, so the middle of the
            // second one stays white.
            b.SetColor(static_cast<COLORREF>(-1)); // the null brush
            dc->Rectangle(10, 0, 20, 10);
        }
        EXPECT_EQ(dc->GetCurrentBrush(), before);
    });
    EXPECT_EQ(Pixel(img, 5, 5), RGB(1, 2, 3));
    EXPECT_EQ(Pixel(img, 0, 0), RGB(9, 9, 9));
    EXPECT_EQ(Pixel(img, 15, 5), RGB(255, 255, 255));
}

// ---- caption bar and view -----------------------------------------------------------------------------
namespace {
// The view class given to CCaptionView, which makes it from its runtime class; hence the dynamic
// creation macros here and below.
struct ClientView : CView {
    DECLARE_DYNCREATE(ClientView)
public:
    void OnDraw(CDC* dc) override {
        RECT r;
        GetClientRect(&r);
        dc->FillSolidRect(r, RGB(255, 255, 255));
    }
};
IMPLEMENT_DYNCREATE(ClientView)
} // namespace

TEST(CaptionButton, HeightFollowsFontAndIcon) {
    CWnd parent;
    parent.CreateEx(0, nullptr, "parent", WS_POPUP | WS_VISIBLE, 0, 0, 300, 200, nullptr, 0);
    CCaptionButton cap;
    // The height of 10 is only a placeholder: Create sets the height from font and icon. The style
    // is passed as 0, so the visible and owner-draw bits checked next are added by Create.
    ASSERT_TRUE(cap.Create("Title", 0, RECT{0, 0, 300, 10}, &parent, 1));
    EXPECT_TRUE(cap.GetStyle() & WS_VISIBLE);
    EXPECT_EQ(cap.GetStyle() & BS_TYPEMASK, static_cast<DWORD>(BS_OWNERDRAW));
    CDC measure;
    measure.SelectObject(&cap.m_font);
    const int text_height = static_cast<int>(measure.GetTextExtent(std::string("BVTest")).cy * 1.7);
    // Both products are cut to whole pixels, 7.5 to 7, and the larger one wins.
    EXPECT_EQ(cap.RecalcHeight(), std::max(text_height, 7)); // icon 5 x 1.5
    RECT c;
    cap.GetClientRect(&c);
    EXPECT_EQ(c.bottom, std::max(text_height, 7));
    // A large icon: 32 x 1.5 = 48 (the default font's line is lower).
    HICON icon = hv::ui::IconFromImage(Clear(32));
    ASSERT_TRUE(cap.SetIcon(icon, TRUE));
    // The handle is destroyed at once, so the caption may not rely on the caller keeping it alive.
    DestroyIcon(icon);
    cap.GetClientRect(&c);
    EXPECT_EQ(c.bottom, 48);
    cap.m_nMaxHeight = 30;
    // 48 would be wanted for the icon, but the maximum height cuts it to 30.
    EXPECT_EQ(cap.RecalcHeight(), 30);
    // WM_SETICON with a small icon.
    HICON small = hv::ui::IconFromImage(Clear(16));
    // Lifts the limit again so that it does not affect the next step.
    cap.m_nMaxHeight = 96;
    cap.SendMessage(WM_SETICON, 0, reinterpret_cast<LPARAM>(small));
    DestroyIcon(small);
    EXPECT_EQ(cap.m_cxIcon, 16);
    // Takes the caption's window down as well, while the CCaptionButton object is still in scope.
    parent.DestroyWindow();
}

TEST(CaptionButton, Picture) {
    CWnd parent;
    parent.CreateEx(0, nullptr, "parent", WS_POPUP | WS_VISIBLE, 0, 0, 300, 60, nullptr, 0);
    CCaptionButton cap;
    ASSERT_TRUE(cap.Create("Encrypted disks", 0, RECT{0, 0, 300, 10}, &parent, 1));
    QImage big(32, 32, QImage::Format_ARGB32);
    big.fill(QColor(0, 160, 0));
    HICON icon = hv::ui::IconFromImage(big);
    cap.SetIcon(icon, TRUE);
    DestroyIcon(icon);
    // Grabbed after the icon handle was destroyed, so the green found below also shows that the
    // caption still has a picture to draw.
    const QImage img = Grab(cap.widget());
    ASSERT_EQ(img.height(), 48);
    EXPECT_EQ(Pixel(img, 0, 0), GetSysColor(COLOR_BTNFACE));     // frame
    EXPECT_EQ(Pixel(img, 3, 5), GetSysColor(COLOR_BTNSHADOW));   // caption strip
    EXPECT_EQ(Pixel(img, 300 - 2 - 32 + 4, 24), RGB(0, 160, 0)); // icon at the right, centred
    // The caption text and its shadow are drawn in the strip.
    bool text = false, shadow = false;
    // The search stays clear of the frame and of the icon, which starts at x = 300 - 2 - 32 = 266.
    // One exact match for each colour is enough, because smoothed glyph edges have mixed colours.
    for (int y = 4; y < 44; ++y)
        for (int x = 12; x < 200; ++x) {
            text |= Pixel(img, x, y) == GetSysColor(COLOR_CAPTIONTEXT);
            shadow |= Pixel(img, x, y) == GetSysColor(COLOR_3DDKSHADOW);
        }
    EXPECT_TRUE(text);
    EXPECT_TRUE(shadow);
    SaveImageShot(img, "caption_button");
    parent.DestroyWindow();
}

TEST(CaptionView, StacksCaptionOverClient) {
    CWnd frame;
    frame.CreateEx(0, nullptr, "frame", WS_POPUP | WS_VISIBLE, 0, 0, 240, 160, nullptr, 0);
    auto* view = new CCaptionView(RUNTIME_CLASS(ClientView)); // a view deletes itself
    ASSERT_TRUE(view->Create(nullptr, nullptr, WS_CHILD | WS_VISIBLE, RECT{0, 0, 240, 160}, &frame, 5));
    // Not among the styles passed to Create, so the view adds it; it keeps the view from painting
    // over its two children.
    EXPECT_TRUE(view->GetStyle() & WS_CLIPCHILDREN);
    ASSERT_NE(view->GetClientView(), nullptr);
    EXPECT_NE(dynamic_cast<ClientView*>(view->GetClientView()), nullptr);
    EXPECT_EQ(view->GetCaption()->GetDlgCtrlID(), 1);
    EXPECT_EQ(view->GetClientView()->GetDlgCtrlID(), 2);
    // The title goes to the caption bar; its height change lays the view out again.
    view->SendMessage(WM_SETTEXT, 0, reinterpret_cast<LPARAM>("Volumes"));
    EXPECT_EQ(view->GetCaption()->GetWindowTextString(), "Volumes");
    HICON icon = hv::ui::IconFromImage(Clear(32));
    // The value 1 means the big icon. Its 32 pixels raise the caption to 48, and the client has to
    // move down and shrink in the same step.
    view->SendMessage(WM_SETICON, 1, reinterpret_cast<LPARAM>(icon));
    DestroyIcon(icon);
    RECT cap, client;
    view->GetCaption()->GetWindowRect(&cap);
    view->GetClientView()->GetWindowRect(&client);
    EXPECT_EQ(cap.bottom - cap.top, 48);
    EXPECT_EQ(cap.right - cap.left, 240);
    EXPECT_EQ(client.top, cap.bottom);
    // The two parts fill the view's 160 pixels without gap or overlap: 48 for the caption and 112
    // for the client.
    EXPECT_EQ(client.bottom - client.top, 160 - 48);
    hv::testing::SaveScreenshot(frame.widget(), "caption_view");
    frame.DestroyWindow(); // destroys and deletes the view
}

// The class registered for creation by name is the caption view's own.
TEST(CaptionView, CreatedByName) {
    // Looks the class up by its name string, so this breaks if the registered name and the class
    // drift apart.
    const CRuntimeClass* cls = CRuntimeClass::FromName("CCaptionView");
    ASSERT_NE(cls, nullptr);
    CObject* o = cls->CreateObject();
    auto* v = dynamic_cast<CCaptionView*>(o);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->GetCaption(), nullptr); // made by name: no parts until given a class
    // Deleted by hand because no window was ever created for it, and a view deletes itself only
    // when its window is destroyed.
    delete o;
}
