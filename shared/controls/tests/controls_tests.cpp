/*
 * Tests the colour helpers, the gradient progress bar and the three self-painting statics. The
 * colour conversions are compared with Python's colorsys; the bar is driven mostly through the
 * standard progress messages, whose return values are part of the check. A static is tested by
 * creating a plain "Static" window, detaching its handle and subclassing it with the object under
 * test, as happens to a control from a dialog template. Timers are not waited for: the tests send
 * WM_TIMER themselves, so the number of ticks is exact.
 */
#include "platform/testing/sandbox.h"
#include "shared/controls/draw_helpers.h"
#include "shared/controls/gradient_progress.h"
#include "shared/controls/statics.h"
#include "shared/controls/tests/test_util.h"
#include "platform/ui/testing/ui_testing.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <gtest/gtest.h>

#include <sstream>

using namespace hv::controls::testing;

namespace {
struct Host : CWnd {
    Host() { CreateEx(0, nullptr, "host", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 320, 200, nullptr, 0); }
};
} // namespace

TEST(DrawHelpers, HlsAgainstColorsys) {
    if (!hv::testing::HaveProgram("python3")) GTEST_SKIP() << "python3 missing";
    // Python's colorsys on a grid of colours, scaled to the 0..255 bytes.
    std::string out;
    // The steps 17, 51 and 85 all divide 255, so each channel reaches both ends of its range. That
    // gives 16 * 6 * 4 = 384 colours.
    ASSERT_EQ(hv::testing::RunCommand({"python3", "-c",
                                       "import colorsys\n"
                                       "for r in range(0,256,17):\n"
                                       " for g in range(0,256,51):\n"
                                       "  for b in range(0,256,85):\n"
                                       "   h,l,s=colorsys.rgb_to_hls(r/255,g/255,b/255)\n"
                                       "   print(r,g,b,h*255,l*255,s*255)\n"},
                                      &out),
              0);
    std::istringstream in(out);
    int r, g, b, n = 0;
    double h, l, s;
    while (in >> r >> g >> b >> h >> l >> s) {
        ++n;
        const HLSCOLOR hls = RgbToHls(RGB(r, g, b));
        // Hue is a circle, so 0 and 255 are the same place. A result of 0 against 254.5 is off by
        // min(254.5, 0.5) = 0.5 and not by 254.5.
        const double dh = std::min(std::abs(HLS_H(hls) - h), 255 - std::abs(HLS_H(hls) - h));
        EXPECT_LE(dh, 1.0) << r << " " << g << " " << b;
        EXPECT_LE(std::abs(HLS_L(hls) - l), 1.0) << r << " " << g << " " << b;
        // On this grid the condition leaves out only black and white, where saturation says
        // nothing about the colour.
        if (l > 1 && l < 254) {
            EXPECT_LE(std::abs(HLS_S(hls) - s), 1.0) << r << " " << g << " " << b;
        }
    }
    // Guards against a script that printed too little, since the loop would then pass without
    // checking anything.
    EXPECT_EQ(n, 16 * 6 * 4);
    // And back: colorsys's HLS to RGB on a grid of byte triples, truncated as ours is.
    out.clear();
    ASSERT_EQ(hv::testing::RunCommand({"python3", "-c",
                                       "import colorsys\n"
                                       "for h in range(0,256,15):\n"
                                       " for l in range(0,256,51):\n"
                                       "  for s in range(0,256,51):\n"
                                       "   r,g,b=colorsys.hls_to_rgb(h/255,l/255,s/255)\n"
                                       "   print(h,l,s,r*255,g*255,b*255)\n"},
                                      &out),
              0);
    std::istringstream back(out);
    int hh, ll, ss, m = 0;
    double rr, gg, bb;
    while (back >> hh >> ll >> ss >> rr >> gg >> bb) {
        ++m;
        const COLORREF c = HlsToRgb(HLS(hh, ll, ss));
        // Truncation can lose almost a whole step, as when 127.5 becomes 127; the extra 0.01
        // covers floating-point error.
        EXPECT_LE(std::abs(GetRValue(c) - rr), 1.01) << hh << " " << ll << " " << ss;
        EXPECT_LE(std::abs(GetGValue(c) - gg), 1.01) << hh << " " << ll << " " << ss;
        EXPECT_LE(std::abs(GetBValue(c) - bb), 1.01) << hh << " " << ll << " " << ss;
    }
    EXPECT_EQ(m, 18 * 6 * 6);
}

TEST(DrawHelpers, AdjustColorIdentities) {
    for (COLORREF c : {RGB(10, 20, 30), RGB(200, 100, 50), RGB(128, 128, 128), RGB(0, 0, 255)}) {
        // Shifts of zero need not give back the exact colour, so three steps per channel are
        // allowed. The full shifts below must land exactly on white and black for every input.
        const COLORREF same = AdjustColor(c, 0, 0);
        EXPECT_LE(std::abs(GetRValue(same) - GetRValue(c)), 3);
        EXPECT_LE(std::abs(GetGValue(same) - GetGValue(c)), 3);
        EXPECT_LE(std::abs(GetBValue(same) - GetBValue(c)), 3);
        EXPECT_EQ(AdjustColor(c, 100, 0), RGB(255, 255, 255));
        EXPECT_EQ(AdjustColor(c, -100, 0), RGB(0, 0, 0));
    }
}

// ---- gradient progress control
// ----------------------------------------------------------------------------------
TEST(GradientProgress, MessagesAndResults) {
    Host host;
    CGradientProgressCtrl bar;
    ASSERT_TRUE(
        bar.Create("msctls_progress32", "", WS_VISIBLE | WS_CHILD, RECT{10, 10, 210, 30}, &host, 300));
    // The setters return the previous value, so each expected result here is what an earlier line,
    // or the default, had set. PBM_SETRANGE packs both limits into one value, while PBM_SETRANGE32
    // takes them as two parameters.
    EXPECT_EQ(bar.SendMessage(PBM_SETRANGE, 0, MAKELPARAM(10, 50)), MAKELONG(0, 100));
    EXPECT_EQ(bar.SendMessage(PBM_SETRANGE32, 0, 200), MAKELONG(10, 50));
    PBRANGE range{};
    // With TRUE the message returns the low limit and with FALSE the high one; the structure is
    // filled with both.
    EXPECT_EQ(bar.SendMessage(PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(&range)), 0);
    EXPECT_EQ(range.iHigh, 200);
    EXPECT_EQ(bar.SendMessage(PBM_GETRANGE, FALSE, 0), 200);
    EXPECT_EQ(bar.SendMessage(PBM_SETPOS, 50), 10); // the range 10..50 had clamped it
    // The return value is again the old position, 50, and the bar moves to 75. The step of 5 then
    // takes it from 75 to 80.
    EXPECT_EQ(bar.SendMessage(PBM_DELTAPOS, 25), 50);
    EXPECT_EQ(bar.SendMessage(PBM_SETSTEP, 5), 10);
    EXPECT_EQ(bar.SendMessage(PBM_STEPIT), 75);
    EXPECT_EQ(bar.SendMessage(PBM_GETPOS), 80);
    EXPECT_EQ(bar.SendMessage(PBM_SETBARCOLOR, 0, RGB(0, 128, 0)), static_cast<LRESULT>(CLR_DEFAULT));
    // A single bar colour is kept as a gradient with two equal ends.
    EXPECT_EQ(bar.GetColorStops(), (std::vector<COLORREF>{RGB(0, 128, 0), RGB(0, 128, 0)}));
    EXPECT_EQ(bar.SendMessage(CCM_SETBKCOLOR, 0, RGB(255, 255, 255)), static_cast<LRESULT>(CLR_DEFAULT));
    QImage img = Grab(bar.widget());
    // Position 80 in the range 0..200 fills 40% of the 200 pixel bar, that is 80 pixels, so x 5 is
    // bar and x 150 is background.
    EXPECT_EQ(Pixel(img, 5, 10), RGB(0, 128, 0));
    EXPECT_EQ(Pixel(img, 150, 10), RGB(255, 255, 255));
    SaveImageShot(img, "gradient_progress_40pct");
    // Text format through the window text.
    EXPECT_EQ(bar.SendMessage(WM_SETTEXT, 0, reinterpret_cast<LPARAM>("Done : %d%%")), TRUE);
    // The length is that of the format as given, 11 characters with both percent signs, and not
    // that of the text shown.
    EXPECT_EQ(bar.SendMessage(WM_GETTEXTLENGTH), 11);
    char small[5] = "xxxx";
    // The buffer size includes the terminator, so 5 bytes hold 4 characters.
    EXPECT_EQ(bar.SendMessage(WM_GETTEXT, sizeof small, reinterpret_cast<LPARAM>(small)), 4);
    EXPECT_STREQ(small, "Done");
    char untouched[2] = "z";
    // With a size of zero there is no room even for a terminator, so the buffer must stay as it
    // was.
    EXPECT_EQ(bar.SendMessage(WM_GETTEXT, 0, reinterpret_cast<LPARAM>(untouched)), 0);
    EXPECT_STREQ(untouched, "z");
    CFont font;
    font.CreatePointFont(90, "Sans");
    bar.SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(font.GetSafeHandle()), TRUE);
    EXPECT_EQ(bar.SendMessage(WM_GETFONT), reinterpret_cast<LRESULT>(font.GetSafeHandle()));
    bar.SetTextFormat("Done : %d%%", GPS_PERCENT);
    // The first argument tells how many colours follow and must match their number.
    bar.SetColors(7, RGB(255, 0, 0), RGB(255, 128, 0), RGB(255, 255, 0), RGB(0, 255, 0), RGB(0, 0, 255),
                  RGB(75, 0, 130), RGB(238, 130, 238));
    SaveImageShot(Grab(bar.widget()), "gradient_progress_rainbow_text");
    // A style change through the painter is a window style change.
    bar.SetMovingSegment(TRUE);
    // The qualified call reads the style held by the window, which shows that the change did not
    // stay inside the painter.
    EXPECT_EQ(bar.CWnd::GetStyle() & 0xA000, 0xA000u);
    SaveImageShot(Grab(bar.widget()), "gradient_progress_segment");
    bar.SetMovingSegment(FALSE);
    bar.ModifyStyle(0, PBS_VERTICAL);
    EXPECT_NE(bar.CWnd::GetStyle() & PBS_VERTICAL, 0u);
}

TEST(GradientProgress, TooltipAndMarquee) {
    Host host;
    CGradientProgressCtrl bar;
    ASSERT_TRUE(
        bar.Create("msctls_progress32", "", WS_VISIBLE | WS_CHILD, RECT{10, 10, 210, 30}, &host, 300));
    bar.SetPos(42);
    bar.SetTooltipFormat("", GPS_PERCENT); // empty format: no tooltip
    EXPECT_FALSE(bar.IsTooltipActive());
    bar.SetTooltipFormat("%d%%", GPS_PERCENT);
    EXPECT_TRUE(bar.IsTooltipActive());
    EXPECT_EQ(bar.GetTooltipText(), "42%");
    // Moving the bar must also refresh the tooltip text, without a separate update call.
    bar.SetPosAndRedraw(43);
    EXPECT_EQ(bar.GetTooltipText(), "43%");
    bar.ResetTooltipFormat();
    EXPECT_FALSE(bar.IsTooltipActive());
    // Empty range: the tooltip shows 0 rather than dividing by zero.
    bar.SetTooltipFormat("%d", GPS_PERCENT);
    bar.SendMessage(PBM_SETRANGE32, 5, 5);
    bar.UpdateTooltip(5);
    EXPECT_EQ(bar.GetTooltipText(), "0");
    // The range has to be real again, because the marquee offset below is taken modulo its size.
    bar.SendMessage(PBM_SETRANGE32, 0, 100);
    // The marquee shifts the gradient offset on timer 12, modulo the range.
    bar.SetColors(2, RGB(255, 0, 0), RGB(0, 0, 255));
    // A full bar makes the gradient visible along the whole width, including the pixel at x 0 that
    // is compared later.
    bar.SetPos(100);
    QImage before = Grab(bar.widget());
    bar.StartMarquee(1000, 30);
    for (int i = 0; i < 4; ++i)
        bar.SendMessage(WM_TIMER, CGradientProgressCtrl::kMarqueeTimer);
    // Four ticks of 30 make 120, which wraps to 20 in a range of 100.
    EXPECT_EQ(bar.GetGradientOffset(), 20);
    QImage after = Grab(bar.widget());
    EXPECT_NE(Pixel(before, 0, 10), Pixel(after, 0, 10));
    SaveImageShot(after, "gradient_progress_marquee");
    bar.StopMarquee();
    // Timer 11 steps the bar.
    bar.SetPos(0);
    bar.SendMessage(WM_TIMER, CGradientProgressCtrl::kStepTimer);
    // The step was not changed on this bar, so one tick moves it by the default 10.
    EXPECT_EQ(bar.GetPos(), 10);
}

// ---- statics
// -------------------------------------------------------------------------------------------------------
TEST(LinkStatic, OpensOnlyWebAddresses) {
    Host host;
    HWND tmpl = nullptr;
    {
        CWnd maker;
        maker.CreateEx(0, "Static", "Visit us", WS_CHILD | WS_VISIBLE, 10, 10, 200, 20, host.m_hWnd, 400);
        // Detach releases the handle before maker is destroyed at the end of the block; otherwise
        // the window would be destroyed with it and there would be nothing left to subclass.
        tmpl = maker.Detach();
    }
    CLinkStatic link;
    // The address is set before the window is attached and differs from its text. Attaching must
    // keep both, which the text check below and the opened address confirm.
    link.SetURL("https://example.org/");
    ASSERT_TRUE(link.SubclassWindow(tmpl));
    // A static reports clicks only with SS_NOTIFY. The template was made without it, so attaching
    // has to add the style.
    EXPECT_NE(link.GetStyle() & SS_NOTIFY, 0u);
    EXPECT_EQ(link.GetWindowTextString(), "Visit us");
    EXPECT_NE(link.GetLinkCursor(), nullptr);
    std::vector<std::string> opened;
    auto previous = hv::ui::SetUrlOpener([&](const std::string& u) {
        opened.push_back(u);
        return true;
    });
    SaveImageShot(Grab(link.widget()), "link_static_normal");
    QTest::mouseClick(link.widget(), Qt::LeftButton, {}, QPoint(3, 3));
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/"});
    EXPECT_TRUE(link.GetVisited());
    SaveImageShot(Grab(link.widget()), "link_static_visited");
    // Hovering underlines and recolours; the timer ends it once the mouse has left.
    QMouseEvent move(QEvent::MouseMove, QPointF(3, 3), QPointF(3, 3), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(link.widget(), &move);
    EXPECT_TRUE(link.IsOver());
    SaveImageShot(Grab(link.widget()), "link_static_hover");
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(link.widget(), &leave);
    // The timer is what notices that the mouse is gone, so its message is sent by hand after the
    // leave event.
    link.SendMessage(WM_TIMER, CLinkStatic::kHoverTimer);
    EXPECT_FALSE(link.IsOver());

    // A target that is not a web address is refused with the beep and the message.
    hv::ui::testing::FakeMessageBoxes boxes;
    hv::ui::testing::BeepCounter beeps;
    link.SetURL("/usr/bin/xterm");
    // The earlier click had marked the link as visited. Clearing the flag lets the check below
    // show that a refused target does not set it.
    link.SetVisited(FALSE);
    QTest::mouseClick(link.widget(), Qt::LeftButton, {}, QPoint(3, 3));
    hv::ui::SetUrlOpener(previous);
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_FALSE(link.GetVisited());
    ASSERT_EQ(boxes.requests.size(), 1u);
    // This is the text for result 5, access denied, which GotoURL gives for a target that is
    // neither a web nor a mail address.
    EXPECT_EQ(boxes.requests[0].text,
              "Unable to open hyperlink:\n\nThe operating system denied\naccess to the specified file.");
    EXPECT_EQ(beeps.beeps, std::vector<UINT>{MB_ICONEXCLAMATION});
    EXPECT_EQ(CLinkStatic::ErrorText(26), "A sharing violation occurred. ");
    // A code without a text of its own is shown by its number.
    EXPECT_EQ(CLinkStatic::ErrorText(42), "Unknown Error (42) occurred.");
}

TEST(LabelStatic, FlashingFontsAndLinks) {
    Host host;
    HWND tmpl = nullptr;
    {
        CWnd maker;
        maker.CreateEx(0, "Static", "Finished", WS_CHILD | WS_VISIBLE, 10, 10, 200, 24, host.m_hWnd, 401);
        tmpl = maker.Detach();
    }
    CLabelStatic label;
    ASSERT_TRUE(label.SubclassWindow(tmpl));
    // The setters return the label itself, so calls can be chained.
    label.SetTransparent().SetBold(TRUE).SetTextColor(RGB(0, 0, 160));
    EXPECT_EQ(label.m_lfWeight, FW_BOLD);
    SaveImageShot(Grab(label.widget()), "label_static_bold_transparent");
    label.SetFontName(std::string(40, 'F'));
    // The platform's LOGFONT has room for 32 characters of face name including the terminator, so
    // 31 remain.
    EXPECT_EQ(label.m_lfFaceName.size(), 31u);
    label.SetFontName("Sans");
    // Text flashing alternates the text with an empty one and restores it when stopped.
    label.FlashText(TRUE);
    label.SendMessage(WM_TIMER, CLabelStatic::kFlashTimer);
    EXPECT_EQ(label.GetWindowTextString(), "");
    label.SendMessage(WM_TIMER, CLabelStatic::kFlashTimer);
    EXPECT_EQ(label.GetWindowTextString(), "Finished");
    // This third tick leaves the label in its empty phase, so stopping now has to bring the text
    // back and not merely end the timer.
    label.SendMessage(WM_TIMER, CLabelStatic::kFlashTimer);
    label.FlashText(FALSE);
    EXPECT_EQ(label.GetWindowTextString(), "Finished");
    // Background flashing: the flash brush in one phase; back to normal when stopped.
    CLabelStatic opaque;
    HWND t2 = nullptr;
    {
        CWnd maker;
        maker.CreateEx(0, "Static", "Flash", WS_CHILD | WS_VISIBLE, 10, 40, 100, 24, host.m_hWnd, 402);
        t2 = maker.Detach();
    }
    ASSERT_TRUE(opaque.SubclassWindow(t2));
    opaque.SetBkColor(RGB(0, 100, 0));
    opaque.FlashBackground(TRUE);
    // Flashing starts in the flash phase, white by default, before any tick. The point (95, 20) is
    // near the lower right corner, away from the text.
    EXPECT_EQ(Pixel(Grab(opaque.widget()), 95, 20), RGB(255, 255, 255));
    opaque.SendMessage(WM_TIMER, CLabelStatic::kFlashTimer);
    EXPECT_EQ(Pixel(Grab(opaque.widget()), 95, 20), RGB(0, 100, 0));
    // The second tick returns to the flash colour, so the stop that follows must itself restore
    // the normal background.
    opaque.SendMessage(WM_TIMER, CLabelStatic::kFlashTimer);
    opaque.FlashBackground(FALSE);
    EXPECT_EQ(Pixel(Grab(opaque.widget()), 95, 20), RGB(0, 100, 0));
    // A link label opens its text only when it is a web address.
    std::vector<std::string> opened;
    auto previous = hv::ui::SetUrlOpener([&](const std::string& u) {
        opened.push_back(u);
        return true;
    });
    label.SetText("rm -rf /");
    QTest::mouseClick(label.widget(), Qt::LeftButton, {}, QPoint(3, 3)); // no SS_NOTIFY yet
    // Turning the link on also makes the static report clicks, so the next click does reach the
    // label and is refused because of its text.
    label.SetLink(TRUE);
    QTest::mouseClick(label.widget(), Qt::LeftButton, {}, QPoint(3, 3));
    label.SetText("http://example.org");
    QTest::mouseClick(label.widget(), Qt::LeftButton, {}, QPoint(3, 3));
    hv::ui::SetUrlOpener(previous);
    // Of the three clicks only the last had both the link style and a web address.
    EXPECT_EQ(opened, std::vector<std::string>{"http://example.org"});
}

TEST(ColorStatic, ColoursAndFont) {
    Host host;
    HWND tmpl = nullptr;
    {
        CWnd maker;
        maker.CreateEx(0, "Static", "Coloured text", WS_CHILD | WS_VISIBLE, 10, 10, 200, 24, host.m_hWnd,
                       403);
        tmpl = maker.Detach();
    }
    // No setter is called, so the picture shows the colours and font the object starts with.
    CColorStatic s;
    ASSERT_TRUE(s.SubclassWindow(tmpl));
    QImage img = Grab(s.widget());
    int blue = 0, light = 0;
    for (int x = 0; x < 200; ++x)
        for (int y = 0; y < 24; ++y) {
            const COLORREF c = Pixel(img, x, y);
            // The default text colour is RGB(0, 70, 213); the limits accept it and the smoothed
            // pixels close to it.
            if (GetBValue(c) > 150 && GetRValue(c) < 80) ++blue; // smoothed text: near the blue
            if (c == GetSysColor(COLOR_3DLIGHT)) ++light;
        }
    EXPECT_GT(blue, 5);
    EXPECT_GT(light, 5); // the text cells are filled
    EXPECT_FALSE(s.m_font.font()->underline());
    SaveImageShot(img, "color_static");
}
