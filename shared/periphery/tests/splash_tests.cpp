// The splash screen on a clock the test advances: the plain splash's delay, the scrolling
// splash's slide, hold and close request, the enable flag, font heights and block drawing.
#include "platform/testing/screenshots.h"
#include "platform/ui/resources.h"
#include "platform/ui/testing/ui_testing.h"
#include "resources/HVRes/hvres_ids.h"
#include "shared/periphery/splash.h"

#include <QImage>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <utility>
#include <vector>

namespace uit = hv::ui::testing;

namespace {

// Time and timers advanced by the test: each due timer sends its message, in time order.
class FakeClock : public hv::splash::Clock {
public:
    DWORD Now() override { return now_; }
    // The first tick falls one whole period from now. Starting the same window and id again
    // overwrites the entry, so the wait begins afresh.
    void StartTimer(CWnd* wnd, UINT_PTR id, UINT period) override { timers_[{wnd, id}] = {period, now_ + period}; }
    void StopTimer(CWnd* wnd, UINT_PTR id) override { timers_.erase({wnd, id}); }
    // Each round sends the earliest timer due at or before the end, then searches again, because
    // the handler may have started or stopped timers. A 10 ms timer started at 1000 ticks at 1010,
    // 1020 and 1030 under Advance(30). Periods must be above zero, or the loop would keep finding
    // the same timer due.
    void Advance(DWORD ms) {
        const DWORD end = now_ + ms;
        for (;;) {
            auto due = timers_.end();
            for (auto it = timers_.begin(); it != timers_.end(); ++it)
                if (it->second.second <= end && (due == timers_.end() || it->second.second < due->second.second))
                    due = it;
            if (due == timers_.end()) break;
            // The clock stands at the tick's own time while the handler runs, so Now() does not
            // jump ahead to the end of the advance.
            now_ = due->second.second;
            // Rescheduled before the message goes out, since the handler may erase this entry and
            // leave the iterator invalid. The key is copied below for the same reason.
            due->second.second += due->second.first;
            const auto [wnd, id] = due->first;
            wnd->SendMessage(WM_TIMER, id, 0); // may stop timers, even this one
        }
        now_ = end;
    }
    // Matches on the timer id alone, whichever window started it.
    bool Has(UINT_PTR id) const {
        for (const auto& t : timers_)
            if (t.first.second == id) return true;
        return false;
    }

private:
    DWORD now_ = 1000;
    // Maps window and timer id to the period and the next due time, both in milliseconds.
    std::map<std::pair<CWnd*, UINT_PTR>, std::pair<DWORD, DWORD>> timers_;
};

// Gives each test the resource library, a current module state and the fake clock, and undoes the
// process-wide settings afterwards.
class SplashTest : public ::testing::Test {
protected:
    void SetUp() override {
        res_ = hv::ui::LoadResourceLibrary("HVRes");
        ASSERT_NE(res_, nullptr) << "libHVRes.so beside the test program";
        state_.name = "splash-tests";
        state_.resources = res_;
        scope_ = std::make_unique<hv::ui::ModuleStateScope>(state_);
        previous_ = hv::splash::SetClock(&clock_);
    }
    // Runs even when SetUp stopped at its assertion, hence the null check on the library. The stop
    // may only take effect at a tick, so 20 ms pass and the events run while the fake clock is
    // still installed. The module state scope ends before the library it refers to is freed.
    void TearDown() override {
        StopSplashScreen();
        clock_.Advance(20);
        uit::ProcessEvents();
        EnableSplashScreen(TRUE);
        hv::splash::SetClock(previous_);
        scope_.reset();
        if (res_) hv::ui::FreeResourceLibrary(res_);
    }
    hv::ui::ModuleState state_;
    HINSTANCE res_ = nullptr;
    std::unique_ptr<hv::ui::ModuleStateScope> scope_;
    FakeClock clock_;
    hv::splash::Clock* previous_ = nullptr;
};

// Records what was invalidated and keeps the object after its end, to look at it.
class WatchedSplash : public CScrollingSplashThread {
public:
    // With automatic deletion off, the object outlives its run, so a test can still read its
    // fields and has to delete it itself.
    WatchedSplash() { m_bAutoDelete = FALSE; }
    void Invalidate(LPCRECT rect, BOOL erase) override {
        invalidated.push_back(*rect);
        CScrollingSplashThread::Invalidate(rect, erase);
    }
    std::vector<RECT> invalidated;
};

// The expected heights fit one rule: divide the dpi by 72 in whole numbers, multiply by the
// points, subtract one and negate. At 96 and 120 dpi the factor is 1, so 48 points give -47 both
// times; at 144 dpi it is 2, giving -95.
TEST(SplashFonts, HeightsFollowTheDeviceResolution) {
    struct Row {
        double points;
        int dpi;
        int height;
    };
    const Row rows[] = {
        {48, 96, -47}, {48, 120, -47}, {48, 144, -95}, {26, 96, -25}, {18, 144, -35}, {8, 96, -7}, {12, 72, -11},
    };
    for (const Row& r : rows)
        EXPECT_EQ(hv::splash::FontHeight(r.points, r.dpi), r.height) << r.points << " pt at " << r.dpi << " dpi";
}

TEST_F(SplashTest, DisabledSplashEndsAtOnceWithoutAWindow) {
    EnableSplashScreen(FALSE);
    CSplashThread thread;
    thread.m_bAutoDelete = FALSE;
    thread.SetBitmapId(IDB_SPLASH);
    thread.CreateThread(true);
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.m_nExitCode, 1);
    EXPECT_EQ(thread.GetWindow().m_hWnd, nullptr);
    EXPECT_FALSE(clock_.Has(CSplashThread::kCloseTimer));

    // The flag is on again here, so the missing bitmap is the one reason left for the thread to
    // end.
    EnableSplashScreen(TRUE);
    CSplashThread no_bitmap; // the base class has no picture of its own
    no_bitmap.m_bAutoDelete = FALSE;
    no_bitmap.CreateThread(true);
    EXPECT_FALSE(no_bitmap.IsRunning());
    EXPECT_EQ(no_bitmap.GetWindow().m_hWnd, nullptr);
}

TEST_F(SplashTest, PlainSplashShowsItsBitmapCentredAndClosesAfterItsDelay) {
    CSplashThread thread;
    thread.m_bAutoDelete = FALSE;
    thread.SetBitmapId(IDB_SPLASH);
    ASSERT_TRUE(thread.CreateThread(true));
    ASSERT_TRUE(thread.IsRunning());
    CSplashWnd& wnd = thread.GetWindow();
    ASSERT_NE(wnd.m_hWnd, nullptr);
    EXPECT_TRUE(wnd.IsWindowVisible());
    EXPECT_EQ(thread.GetBitmapWidth(), 420);
    EXPECT_EQ(thread.GetBitmapHeight(), 320);
    EXPECT_EQ(thread.GetStartTime(), 1000u);
    EXPECT_TRUE(wnd.widget()->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(wnd.widget()->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(clock_.Has(CSplashThread::kAnimationTimer)) << "no animation period";

    // What it paints is its picture.
    QImage painted(420, 320, QImage::Format_RGB32);
    // A new QImage holds uninitialised memory, so it gets a known colour before painting.
    painted.fill(Qt::black);
    {
        // The inner scope ends the device context before the image's pixels are read.
        CDC dc(static_cast<QPaintDevice*>(&painted));
        thread.Paint(&dc);
    }
    CBitmap picture;
    ASSERT_TRUE(picture.LoadBitmap(IDB_SPLASH));
    const QImage* source = hv::ui::ImageOfBitmap(picture.GetSafeHandle());
    // The samples lie near the top left corner, in the middle and on the very last pixel of the
    // 420 by 320 picture.
    for (const QPoint p : {QPoint(5, 5), QPoint(210, 150), QPoint(419, 319)})
        EXPECT_EQ(painted.pixel(p), source->pixel(p)) << p.x() << "," << p.y();

    // The splash began at 1000, so this stops at 5499. The next millisecond reaches 5500, and a
    // timer due exactly at the end of an advance still fires.
    clock_.Advance(4499);
    EXPECT_NE(wnd.m_hWnd, nullptr) << "still shown before 4500 ms";
    clock_.Advance(1);
    EXPECT_EQ(wnd.m_hWnd, nullptr) << "timer 999 closes it";
    // The window goes within the tick itself; the running state is checked once the pending events
    // have been handled.
    uit::ProcessEvents();
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.m_nExitCode, 1);
}

TEST_F(SplashTest, ScrollingSplashSlidesHoldsAndClosesOnRequest) {
    auto* thread = new WatchedSplash;
    thread->AddLine(1, "Brevolt");
    ASSERT_TRUE(thread->CreateThread(true));
    ASSERT_TRUE(thread->IsRunning());
    EXPECT_EQ(thread->GetCloseDelay(), 0u);
    EXPECT_EQ(thread->GetAnimationPeriod(), 10u);
    // A close delay of zero means no close timer at all; this splash ends from its animation tick
    // instead.
    EXPECT_FALSE(clock_.Has(CSplashThread::kCloseTimer));
    EXPECT_EQ(thread->GetPoint(CSplashThread::kBlock1Start).x, 420) << "starts at the right edge";
    EXPECT_GT(thread->m_sizeFirstLine.cx, 0);

    clock_.Advance(10);
    EXPECT_EQ(thread->GetPoint(CSplashThread::kBlock1Start).x, 419) << "one pixel per tick";
    ASSERT_EQ(thread->invalidated.size(), 1u);
    // The band must cover the text at both its old and new place, or a trail would stay behind. It
    // runs from the new left edge, 419, to three pixels past the old right end at 420 plus the
    // text width.
    const RECT band = thread->invalidated[0];
    EXPECT_EQ(band.left, 419);
    EXPECT_EQ(band.right, 420 + 1 + thread->m_sizeFirstLine.cx + 2);
    // The point's y of 72 is the bottom of the text, so the band reaches upwards by the height of
    // the line.
    EXPECT_EQ(band.bottom, 72);
    EXPECT_EQ(band.top, 72 - thread->m_sizeFirstLine.cy);

    // The way from 420 to 60 is 360 pixels at 10 ms each, 3600 ms in all, of which 10 ms have
    // already passed.
    clock_.Advance((420 - 60) * 10 - 10);
    EXPECT_EQ(thread->GetPoint(CSplashThread::kBlock1Start).x, 60) << "arrived at its final x";
    EXPECT_EQ(thread->m_dwScrollEnd, 0u) << "noticed at the next tick";
    const size_t moving = thread->invalidated.size();
    EXPECT_EQ(moving, 360u);
    // Tick 361 moves nothing: it records the arrival time and invalidates the logo's rectangle
    // once.
    clock_.Advance(10);
    const DWORD arrived = thread->m_dwScrollEnd;
    EXPECT_NE(arrived, 0u);
    ASSERT_EQ(thread->invalidated.size(), moving + 1) << "the logo once";
    const RECT logo = thread->invalidated.back();
    EXPECT_EQ(logo.left, 20);
    EXPECT_EQ(logo.top, 30);
    EXPECT_EQ(logo.right - logo.left, 36);
    EXPECT_EQ(logo.bottom - logo.top, 36);
    // Another hundred ticks pass here, and none may invalidate anything.
    clock_.Advance(1000);
    EXPECT_EQ(thread->invalidated.size(), moving + 1) << "nothing more while it holds";
    EXPECT_EQ(thread->GetPoint(CSplashThread::kBlock1Start).x, 60);
    thread->GetWindow().widget()->repaint();
    hv::testing::SaveScreenshot(thread->GetWindow().widget(), "scrolling_splash_arrived");

    thread->RequestClose();
    EXPECT_NE(thread->GetWindow().m_hWnd, nullptr) << "only at the next tick";
    clock_.Advance(10);
    EXPECT_EQ(thread->GetWindow().m_hWnd, nullptr);
    uit::ProcessEvents();
    EXPECT_FALSE(thread->IsRunning());
    delete thread;
}

TEST_F(SplashTest, ScrollingSplashClosesAfterItsHoldTime) {
    auto* thread = new WatchedSplash;
    thread->AddLine(1, "Brevolt");
    ASSERT_TRUE(thread->CreateThread(true));
    // The extra 10 ms let the tick after the last move record the arrival, from which the hold
    // time counts.
    clock_.Advance((420 - 60) * 10 + 10);
    ASSERT_NE(thread->m_dwScrollEnd, 0u);
    // One tick short of the hold time. The tick that lands exactly on 600000 ms after the arrival
    // closes the window.
    clock_.Advance(600000 - 10);
    EXPECT_NE(thread->GetWindow().m_hWnd, nullptr) << "held for 600000 ms";
    clock_.Advance(10);
    EXPECT_EQ(thread->GetWindow().m_hWnd, nullptr);
    uit::ProcessEvents();
    delete thread;
}

TEST_F(SplashTest, StartAndStopFromTheProcessWideFunctions) {
    StartSplashScreen();
    CSplashThread* running = RunningSplashThread();
    ASSERT_NE(running, nullptr);
    ASSERT_NE(running->GetWindow().m_hWnd, nullptr) << "painted before the start returned";
    EXPECT_EQ(running->GetBlock(1), std::vector<CString>{"Brevolt"});
    EXPECT_EQ(running->GetBlock(2), std::vector<CString>{"HALVORN Secure Disks"});
    EXPECT_EQ(running->GetBlock(4), std::vector<CString>{"1.0"});
    EXPECT_EQ(running->GetBlock(5).size(), 2u);
    QWidget* w = running->GetWindow().widget();
    const QRect screen = w->screen()->geometry();
    // Two pixels of slack are allowed, because the centre of a rectangle with an even size falls
    // between pixels and is rounded.
    EXPECT_LE((w->geometry().center() - screen.center()).manhattanLength(), 2)
        << "centred over the screen without a main window";
    clock_.Advance((420 - 60) * 10 + 10);
    w->repaint();
    hv::testing::SaveScreenshot(w, "product_splash");

    // A second start replaces the first, which closes at its next tick.
    StartSplashScreen();
    CSplashThread* second = RunningSplashThread();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, running);
    // The first splash gets the tick it needs to close, and its end must not clear the
    // registration of the second.
    clock_.Advance(10);
    uit::ProcessEvents();
    EXPECT_EQ(RunningSplashThread(), second);

    // A stop from another thread only asks; the splash closes at its next tick.
    std::thread([] { StopSplashScreen(); }).join();
    // The splash is no longer registered as running, although its window stays until the tick
    // below. The pointer taken earlier is used to look at it in between.
    EXPECT_EQ(RunningSplashThread(), nullptr);
    QWidget* second_widget = second->GetWindow().widget();
    EXPECT_NE(second_widget, nullptr);
    clock_.Advance(10);
    uit::ProcessEvents();
    StopSplashScreen(); // after it has gone: finds nothing
    EXPECT_EQ(RunningSplashThread(), nullptr);

    // Disabled: the start shows nothing and leaves nothing running.
    EnableSplashScreen(FALSE);
    StartSplashScreen();
    EXPECT_EQ(RunningSplashThread(), nullptr);
}

// Records the texts drawn: where, how aligned and in which font height.
class RecordingDC : public CDC {
public:
    using CDC::CDC;
    struct Text {
        int x, y;
        std::string text;
        UINT align;
        int height;
    };
    // Notes the call with the alignment and font selected at that moment, then draws as usual, so
    // the code under test still gets real output.
    BOOL TextOut(int x, int y, const std::string& text) override {
        // Cleared first, so a text drawn with no font selected is recorded with height 0.
        LOGFONT lf{};
        if (GetCurrentFont()) GetCurrentFont()->GetLogFont(&lf);
        texts.push_back({x, y, text, GetTextAlign(), static_cast<int>(lf.lfHeight)});
        return CDC::TextOut(x, y, text);
    }
    std::vector<Text> texts;
};

class BlocksSplash : public CSplashThread {
public:
    // The order of these calls fixes the indexes at which the test below finds each text.
    void DrawForeground(CDC* dc) override {
        DrawBlock1(dc);
        DrawBlock2(dc);
        DrawVersionLabel(dc);
        DrawBlock4(dc);
        DrawBlock5(dc);
    }
};

TEST_F(SplashTest, BlocksDrawFromTheirPointsInTheirFontsAndCapitalRunsApart) {
    BlocksSplash splash;
    splash.SetBitmapId(IDB_SPLASH);
    splash.SetPoint(CSplashThread::kBlock2Start, 60, 110);
    splash.AddLine(1, "Title");
    splash.AddLine(1, "Second");
    splash.AddLine(2, "HALVORN Secure");
    splash.AddLine(4, "1.0");
    splash.AddLine(5, "a");
    splash.AddLine(5, "b");
    QImage image(420, 320, QImage::Format_RGB32);
    // 3780 dots per metre times 0.0254 is about 96 dpi, which the expected font heights depend on.
    image.setDotsPerMeterX(3780); // 96 dpi
    image.setDotsPerMeterY(3780);
    RecordingDC dc(static_cast<QPaintDevice*>(&image));
    splash.Paint(&dc);
    // Indexes 0 and 1 hold block 1, 2 to 5 the runs of block 2, 6 the version label, 7 block 4,
    // and 8 and 9 block 5.
    ASSERT_EQ(dc.texts.size(), 2u + 4u + 1u + 1u + 2u);
    const auto& t = dc.texts;
    EXPECT_EQ(t[0].text, "Title");
    EXPECT_EQ(t[0].x, 60);
    EXPECT_EQ(t[0].y, 72);
    EXPECT_EQ(t[0].align, static_cast<UINT>(TA_BOTTOM));
    EXPECT_EQ(t[0].height, -47);
    EXPECT_EQ(t[1].y, 102) << "block 1 steps 30 down";
    // Block 2: capitals in the large font two pixels lower, the rest in the medium font,
    // each run after the extent of the one before.
    const char* runs[] = {"HALVORN", " ", "S", "ecure"};
    for (int i = 0; i < 4; ++i) {
        const auto& r = t[2 + i];
        EXPECT_EQ(r.text, runs[i]);
        // Runs alternate, beginning with capitals: the space closes the first capital run and is
        // drawn as a medium run of its own.
        const bool upper = i % 2 == 0;
        EXPECT_EQ(r.y, upper ? 112 : 110) << runs[i];
        // By the rule of the height table, 26 points give -25 and 18 points give -17 at this
        // resolution.
        EXPECT_EQ(r.height, upper ? -25 : -17) << runs[i];
        if (i > 0) {
            // Run i sits at index 2 + i, so index 1 + i is the run before it.
            EXPECT_GT(r.x, t[1 + i].x) << "advances by the run before";
        }
    }
    EXPECT_EQ(t[2].x, 60);
    EXPECT_EQ(t[6].text, "Version");
    EXPECT_EQ(t[6].height, -11);
    EXPECT_EQ(t[7].text, "1.0");
    EXPECT_EQ(t[7].align, static_cast<UINT>(TA_RIGHT));
    // With right alignment, x is where the text ends, not where it starts.
    EXPECT_EQ(t[7].x, 215);
    EXPECT_EQ(t[8].y, 280);
    EXPECT_EQ(t[9].y, 295) << "block 5 steps 15 down";
    EXPECT_EQ(t[9].height, -7);
    EXPECT_EQ(dc.GetTextColor(), RGB(0, 0, 0)) << "the colour is put back";
}

} // namespace
