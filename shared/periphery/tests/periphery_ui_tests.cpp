// The date and time dialog and the please-wait window with its automation thread.
#include "platform/testing/screenshots.h"
#include "platform/ui/resources.h"
#include "platform/ui/testing/ui_testing.h"
#include "resources/HVRes/hvres_ids.h"
#include "shared/periphery/date_time_dlg.h"
#include "shared/periphery/splash_bitmaps.h"
#include "shared/periphery/splitter.h"
#include "shared/periphery/wait_progress.h"

#include <QApplication>
#include <QDateTimeEdit>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace uit = hv::ui::testing;

namespace {

// Gives each test a module state whose resources come from HVRes, so that dialogs and bitmaps can
// be loaded by id.
class PeripheryTest : public ::testing::Test {
protected:
    void SetUp() override {
        res_ = hv::ui::LoadResourceLibrary("HVRes");
        // A failure here skips the test body but not TearDown, which therefore has to cope with a
        // null res_ and an empty scope_.
        ASSERT_NE(res_, nullptr) << "libHVRes.so beside the test program";
        state_.name = "periphery-tests";
        state_.resources = res_;
        scope_ = std::make_unique<hv::ui::ModuleStateScope>(state_);
    }
    void TearDown() override {
        // The scope was opened on a state that names the library, so it ends before the library is
        // freed.
        scope_.reset();
        if (res_) hv::ui::FreeResourceLibrary(res_);
    }
    hv::ui::ModuleState state_;
    HINSTANCE res_ = nullptr;
    std::unique_ptr<hv::ui::ModuleStateScope> scope_;
};

bool Same(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Gives null when the control is another kind of widget, since qobject_cast checks the class.
QDateTimeEdit* PickerOf(QWidget* dialog, int id) {
    return qobject_cast<QDateTimeEdit*>(hv::ui::WidgetOf(::GetDlgItem(hv::ui::HwndOf(dialog), id)));
}

TEST_F(PeripheryTest, DateTimeDialogOkStoresThePickersCancelKeepsTheOwners) {
    const QDateTime first(QDate(2024, 3, 1), QTime(8, 30, 0)), second(QDate(2025, 12, 31), QTime(23, 59, 59));
    // Both rounds make the same edits and differ only in the button, so a difference in the stored
    // dates comes from the button alone.
    for (const int button : {IDOK, IDCANCEL}) {
        CDateTimeDlg dlg;
        EXPECT_EQ(dlg.m_dtFirst.GetStatus(), COleDateTime::valid) << "the time now at construction";
        // Fixed dates replace the construction time, which the test could not predict.
        dlg.m_dtFirst = COleDateTime(QDateTime(QDate(2000, 1, 1), QTime(0, 0)));
        dlg.m_dtSecond = COleDateTime(QDateTime(QDate(2000, 1, 2), QTime(0, 0)));
        const COleDateTime owners_first = dlg.m_dtFirst, owners_second = dlg.m_dtSecond;
        QDateTime shown;
        // Set up before DoModal, which returns only when the dialog is closed. The handler reads
        // the first picker before changing it, then clicks the button that ends the dialog.
        uit::WhenModal(button == IDOK ? "date_time_dialog" : "date_time_dialog_cancel", [&](QWidget* w) {
            shown = PickerOf(w, IDC_DATETIME_FIRST)->dateTime();
            PickerOf(w, IDC_DATETIME_FIRST)->setDateTime(first);
            PickerOf(w, IDC_DATETIME_SECOND)->setDateTime(second);
            uit::ClickControl(w, button);
        });
        EXPECT_EQ(dlg.DoModal(), button);
        EXPECT_EQ(shown, QDateTime(QDate(2000, 1, 1), QTime(0, 0))) << "the owner's value is shown";
        if (button == IDOK) {
            EXPECT_EQ(dlg.m_dtFirst.ToQDateTime(), first);
            EXPECT_EQ(dlg.m_dtSecond.ToQDateTime(), second);
        } else {
            // The raw values are compared with copies taken before the dialog opened, so even a
            // rewrite with a slightly rounded date would show.
            EXPECT_EQ(dlg.m_dtFirst.m_dt, owners_first.m_dt);
            EXPECT_EQ(dlg.m_dtSecond.m_dt, owners_second.m_dt);
        }
    }
}

TEST_F(PeripheryTest, DateTimeDialogAnimatesThroughItsSeam) {
    struct Call {
        FrameAnimation kind;
        RECT from, to;
        int ms;
    };
    struct Case {
        RECT from;
        BYTE zoom;
    };
    // The first case has an empty start rectangle and expects no animation, the second expects the
    // zoom kind, and the third, with zoom 0, the caption kind.
    const Case cases[] = {{RECT{0, 0, 0, 0}, 1}, {RECT{10, 20, 30, 40}, 1}, {RECT{10, 20, 30, 40}, 0}};
    for (const Case& c : cases) {
        CDateTimeDlg dlg;
        dlg.m_rcZoomFrom = c.from;
        dlg.m_bZoom = c.zoom;
        std::vector<Call> calls;
        // Records each animation instead of drawing it, so the test can check the kind, the
        // rectangles and the time.
        dlg.m_animator = [&](FrameAnimation kind, const RECT& from, const RECT& to, int ms) {
            calls.push_back({kind, from, to, ms});
        };
        RECT created{}, closing{};
        // The window's rectangle is taken before the click, while the dialog still exists, for
        // comparison with the closing animation.
        uit::WhenModal("date_time_dialog_zoom", [&](QWidget* w) {
            ::GetWindowRect(hv::ui::HwndOf(w), &closing);
            uit::ClickControl(w, IDCANCEL);
        });
        dlg.DoModal();
        if (c.from.right == 0) {
            EXPECT_TRUE(calls.empty()) << "an empty rectangle: no animation";
            continue;
        }
        // One call belongs to opening, from the start rectangle to the dialog, and one to closing,
        // back to the start rectangle.
        ASSERT_EQ(calls.size(), 2u);
        const FrameAnimation kind = c.zoom ? FrameAnimation::zoom : FrameAnimation::caption;
        EXPECT_EQ(calls[0].kind, kind);
        EXPECT_EQ(calls[1].kind, kind);
        EXPECT_TRUE(Same(calls[0].from, c.from));
        EXPECT_TRUE(Same(calls[1].to, c.from));
        EXPECT_EQ(calls[0].ms, 20);
        created = calls[0].to;
        EXPECT_GT(created.right - created.left, 0);
        // When zooming, the closing animation starts 2 pixels outside the window on the sides
        // checked: a left of 100 gives 98 and a bottom of 300 gives 302. The caption kind starts
        // from the window's exact rectangle.
        const int grow = c.zoom ? 2 : 0;
        EXPECT_EQ(calls[1].from.left, closing.left - grow);
        EXPECT_EQ(calls[1].from.bottom, closing.bottom + grow);
    }
}

TEST_F(PeripheryTest, WaitWindowStateAfterCreation) {
    CWaitProgressDlg dlg("Working...", "Please Wait...", TRUE, nullptr);
    ASSERT_NE(dlg.m_hWnd, nullptr);
    EXPECT_TRUE(dlg.IsWindowVisible());
    int lower = 0, upper = 0;
    dlg.m_bar.GetRange(&lower, &upper);
    EXPECT_EQ(lower, 500);
    EXPECT_EQ(upper, 600);
    // The qualified name reads CProgressPainter's own position, whatever the bar's class may do in
    // a GetPos of its own; it stands at the upper end of the range.
    EXPECT_EQ(dlg.m_bar.CProgressPainter::GetPos(), 600);
    EXPECT_EQ(dlg.m_bar.GetColorStops().size(), 7u) << "the rainbow";
    EXPECT_TRUE(dlg.m_bar.GetExStyle() & WS_EX_STATICEDGE);
    EXPECT_EQ(dlg.m_bar.GetTextFormat(), "");
    EXPECT_EQ(dlg.m_bar.GetTooltipText(), "");
    EXPECT_EQ(dlg.GetWindowTextString(), "Please Wait...");
    EXPECT_EQ(dlg.m_message.GetWindowTextString(), "Working...");
    EXPECT_FALSE(dlg.m_bar.GetPaletteFlag()) << "no palette display";
    // Palette messages, from this window, from its bar and from another: nothing changes.
    EXPECT_EQ(dlg.SendMessage(WM_QUERYNEWPALETTE), 0);
    QWidget other;
    for (HWND by : {dlg.m_hWnd, dlg.m_bar.m_hWnd, hv::ui::HwndOf(&other), HWND(nullptr)}) {
        EXPECT_EQ(dlg.SendMessage(WM_PALETTECHANGED, reinterpret_cast<WPARAM>(by)), 0);
        EXPECT_FALSE(dlg.m_bar.GetPaletteFlag());
        EXPECT_FALSE(dlg.m_bPaletteDevice);
    }
    // Only a change is checked below, not a distance, because the number of timer ticks within 60
    // ms varies.
    const int offset = dlg.m_bar.GetGradientOffset();
    uit::ProcessEvents(60);
    EXPECT_NE(dlg.m_bar.GetGradientOffset(), offset) << "the marquee moves (2 ms, step 1)";
    hv::testing::SaveScreenshot(dlg.widget(), "wait_progress_window");

    struct Case {
        int mode;
        const char* text;
        const char* tip;
        DWORD flags;
    };
    // Text and tooltip agree for modes 0 to 4; mode 5 is the one that shows the bool argument
    // choosing between them.
    const Case cases[] = {{0, nullptr, nullptr, 0},
                          {1, "%d%%", "%d%%", 0x100},
                          {2, "%d", "%d", 0x200},
                          {3, "Done : %d%%", "Done : %d%%", 0x100},
                          {4, "Done : %d", "Done : %d", 0x200},
                          {5, "Text", "Tooltip", 0x300}};
    for (const Case& c : cases) {
        // Both outputs start with values that no case expects, so an output left unwritten fails
        // the check. In mode 0 the pointer has to become null.
        const char* format = "x";
        DWORD flags = 99;
        CWaitProgressDlg::ModeFormat(c.mode, false, &format, &flags);
        EXPECT_STREQ(format, c.text) << c.mode;
        EXPECT_EQ(flags, c.flags) << c.mode;
        CWaitProgressDlg::ModeFormat(c.mode, true, &format, &flags);
        EXPECT_STREQ(format, c.tip) << c.mode;
    }
}

TEST_F(PeripheryTest, AutomationThreadWindowIsHiddenUntilShownAndObeysAWorker) {
    auto* thread = new CAutomationThread;
    // The test deletes the thread object itself at the end, so the object must not delete itself
    // first.
    thread->m_bAutoDelete = FALSE;
    ASSERT_TRUE(thread->CreateThread(true));
    CWaitProgressDlg* w = thread->GetWaitWindow();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(thread->m_pMainWnd, w);
    EXPECT_FALSE(w->IsWindowVisible());
    EXPECT_EQ(w->m_message.GetWindowTextString(), "Processing...");

    std::atomic<int> step{0};
    // Both calls come from a thread other than the one running the test, which is the use this
    // window is meant for.
    std::thread worker([&] {
        thread->Show();
        thread->SetMessage("Shredding files...");
        step = 1;
    });
    worker.join();
    // The join ends the worker's calls, and processing events gives their effects time to arrive
    // before the window is checked.
    uit::ProcessEvents(50);
    EXPECT_TRUE(w->IsWindowVisible());
    EXPECT_EQ(w->m_message.GetWindowTextString(), "Shredding files...");
    const int offset = w->m_bar.GetGradientOffset();
    uit::ProcessEvents(60);
    EXPECT_NE(w->m_bar.GetGradientOffset(), offset);
    hv::testing::SaveScreenshot(w->widget(), "wait_progress_from_worker");
    std::thread([&] { thread->Hide(); }).join();
    uit::ProcessEvents(20);
    EXPECT_FALSE(w->IsWindowVisible());

    thread->EndThread(0);
    EXPECT_EQ(thread->GetWaitWindow(), nullptr);
    // The window is already gone, so Show must come back without one; the thread object is deleted
    // only after this worker has been joined.
    std::thread([&] { thread->Show(); }).join(); // after the end: nothing to reach
    uit::ProcessEvents(20);
    delete thread;
}


// A pane that shows where it is: a white face with a shadowed edge.
void DrawPane(CWnd* w, CDC* dc) {
    RECT r{};
    w->GetClientRect(&r);
    dc->FillSolidRect(r, RGB(255, 255, 255));
    dc->Draw3dRect(r, GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT));
}
// PaneA and PaneB draw the same and differ only in type, which is what ReplaceView compares.
class PaneA : public CView {
    DECLARE_DYNCREATE(PaneA)
public:
    void OnDraw(CDC* dc) override { DrawPane(this, dc); }
};
IMPLEMENT_DYNCREATE(PaneA)
class PaneB : public CView {
    DECLARE_DYNCREATE(PaneB)
public:
    void OnDraw(CDC* dc) override { DrawPane(this, dc); }
};
IMPLEMENT_DYNCREATE(PaneB)

class SplitterTest : public ::testing::Test {
protected:
    // The host is shown because the tests ask whether panes are visible, and a child of a hidden
    // window would not be.
    void SetUp() override {
        host_widget_.resize(400, 300);
        host_widget_.show();
        host_.Attach(hv::ui::HwndOf(&host_widget_));
    }
    void TearDown() override {
        delete splitter_; // its window goes with the host's
        // The widget belongs to the fixture, so host_ lets go of its handle before both are
        // destroyed.
        host_.Detach();
    }
    // Builds a filled grid in a 400 x 300 window. With three rows and two columns the heights
    // become 60, 70 and 152 and the widths 100 and 289, as the last of each takes the rest. The
    // result is kept in splitter_, so an earlier one must be deleted before another call.
    CHideSplitterWnd& Make(int rows, int cols) {
        splitter_ = new CHideSplitterWnd;
        EXPECT_TRUE(splitter_->CreateStatic(&host_, rows, cols));
        splitter_->MoveWindow(0, 0, 400, 300);
        CCreateContext context{nullptr, &doc_};
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                EXPECT_TRUE(splitter_->CreateView(r, c, RUNTIME_CLASS(PaneA), SIZE{100, 60 + 10 * r}, &context));
                splitter_->SetRowInfo(r, 60 + 10 * r, 10);
            }
        }
        // SetRowInfo only stores the sizes, so this call is what applies them.
        splitter_->RecalcLayout();
        return *splitter_;
    }
    // Collects the panes by their present ids. Comparing two such grids shows whether each cell
    // holds the very same window again.
    std::vector<std::vector<CWnd*>> Panes(CSplitterWnd& s) {
        std::vector<std::vector<CWnd*>> out(static_cast<size_t>(s.GetRowCount()));
        for (int r = 0; r < s.GetRowCount(); ++r)
            for (int c = 0; c < s.GetColumnCount(); ++c) out[static_cast<size_t>(r)].push_back(s.GetPane(r, c));
        return out;
    }
    QWidget host_widget_;
    CWnd host_;
    CDocument doc_;
    CHideSplitterWnd* splitter_ = nullptr;
};

TEST_F(SplitterTest, HidingAndShowingARowOrAColumnRestoresOrderIdsAndSize) {
    CHideSplitterWnd& s = Make(3, 2);
    hv::testing::SaveScreenshot(&host_widget_, "splitter_three_rows");
    const auto before = Panes(s);
    int height1 = 0, min = 0;
    s.GetRowInfo(1, height1, min);
    EXPECT_EQ(height1, 70);
    // Row 2's pane becomes row 1 and, being last, takes 296 - 7 - 60 = 229. The hidden height of
    // 70 is kept past the count and returns with ShowRow.
    s.HideRow(1);
    hv::testing::SaveScreenshot(&host_widget_, "splitter_row_1_hidden");
    EXPECT_EQ(s.GetRowCount(), 2);
    EXPECT_EQ(s.GetPane(1, 0), before[2][0]) << "the row below moves up";
    EXPECT_FALSE(before[1][0]->IsWindowVisible());
    s.HideRow(0); // a second hide does nothing
    EXPECT_EQ(s.GetRowCount(), 2);
    s.ShowRow();
    EXPECT_EQ(Panes(s), before);
    // The second column's ids must again be 0xE901, 0xE911 and 0xE921, so no pane keeps its
    // parking id.
    for (int r = 0; r < 3; ++r) EXPECT_EQ(before[static_cast<size_t>(r)][1]->GetDlgCtrlID(), 0xE900 + r * 16 + 1);
    EXPECT_TRUE(before[1][0]->IsWindowVisible());
    int again = 0;
    s.GetRowInfo(1, again, min);
    EXPECT_EQ(again, height1);
    s.ShowRow(); // showing when none is hidden does nothing
    EXPECT_EQ(s.GetRowCount(), 3);

    int width0 = 0;
    s.GetColumnInfo(0, width0, min);
    // The remaining column takes the whole inside width of 396, so getting 100 back later proves
    // that the width was remembered rather than left in place.
    s.HideColumn(0);
    EXPECT_EQ(s.GetColumnCount(), 1);
    EXPECT_EQ(s.GetPane(2, 0), before[2][1]);
    s.HideColumn(0); // the last one stays
    EXPECT_EQ(s.GetColumnCount(), 1);
    s.ShowColumn();
    EXPECT_EQ(Panes(s), before);
    int width_again = 0;
    s.GetColumnInfo(0, width_again, min);
    EXPECT_EQ(width_again, width0);
}

TEST_F(SplitterTest, ReplaceAndSwitchViews) {
    CHideSplitterWnd& s = Make(2, 2);
    CWnd* old = s.GetPane(0, 1);
    int w = 0, h = 0, min = 0;
    // Sizes are noted first, to show that the new view takes the old one's cell without moving any
    // bar.
    s.GetColumnInfo(1, w, min);
    s.GetRowInfo(0, h, min);
    EXPECT_FALSE(s.ReplaceView(0, 1, RUNTIME_CLASS(PaneA))) << "already of that class";
    EXPECT_EQ(s.GetPane(0, 1), old);
    EXPECT_TRUE(s.ReplaceView(0, 1, RUNTIME_CLASS(PaneB)));
    auto* replaced = dynamic_cast<PaneB*>(s.GetPane(0, 1));
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(replaced->GetDocument(), &doc_);
    EXPECT_EQ(replaced->GetDlgCtrlID(), 0xE901);
    int w2 = 0, h2 = 0;
    s.GetColumnInfo(1, w2, min);
    s.GetRowInfo(0, h2, min);
    EXPECT_EQ(w2, w);
    EXPECT_EQ(h2, h);
    // Four cells, four views: the replaced view has left the document's list and the new one has
    // joined it.
    EXPECT_EQ(doc_.GetViews().size(), 4u);

    CCreateContext context{RUNTIME_CLASS(PaneB), &doc_};
    // 0xEA00 lies just past the last possible cell, row 15, column 15 at 0xE9FF, so the extra view
    // belongs to no cell until it is switched in.
    CView* other = hv::ui::CreateViewFromContext(&context, &s, 0xEA00, RECT{0, 0, 10, 10});
    ASSERT_NE(other, nullptr);
    CWnd* first = s.GetPane(0, 0);
    EXPECT_TRUE(s.SwitchView(0, 0, other));
    EXPECT_EQ(s.GetPane(0, 0), other);
    // The two ids have changed places, so the first view now carries the one outside the grid.
    EXPECT_EQ(first->GetDlgCtrlID(), 0xEA00);
    EXPECT_FALSE(first->IsWindowVisible());
    EXPECT_FALSE(s.SwitchView(0, 0, other)) << "already the pane's view";
}


// Sends real mouse events through the widget and checks three things for each drag: which bar is
// hit, that the tracker is drawn and fully erased, and the sizes left behind.
TEST_F(SplitterTest, DraggingABarResizesTheRowOrColumnBeforeIt) {
    struct Row {
        const char* what;
        QPoint press, release;
        bool row_bar;
        int index;
        std::vector<int> sizes; // rows or columns after the drag
    };
    // Rows 60, 70 and the rest (152) from y = 2 with 7-pixel gaps; columns 100 and the rest.
    const Row rows[] = {
        {"row bar down", {200, 64}, {200, 94}, true, 0, {90, 40, 152}},
        {"row bar up", {200, 141}, {200, 121}, true, 1, {60, 50, 172}},
        {"row bar past the next row", {200, 64}, {200, 290}, true, 0, {130, 0, 152}},
        {"column bar left", {104, 150}, {54, 150}, false, 0, {50, 339}},
    };
    for (const Row& r : rows) {
        CHideSplitterWnd& s = Make(3, 2);
        // An image stands in for the screen, so the tracker can be checked by comparing pixels
        // with a copy taken before the drag.
        QImage screen(1200, 900, QImage::Format_RGB32);
        screen.fill(qRgb(10, 200, 30));
        const QImage before = screen;
        hv::ui::ImageSurface surface(&screen);
        // The surface lives only for this round, so the previous one is put back before the round
        // ends.
        hv::ui::ScreenSurface* previous = hv::ui::SetScreenSurface(&surface);
        bool row_bar = false;
        int index = -1;
        ASSERT_TRUE(s.HitBar(POINT{r.press.x(), r.press.y()}, &row_bar, &index)) << r.what;
        EXPECT_EQ(row_bar, r.row_bar) << r.what;
        EXPECT_EQ(index, r.index) << r.what;
        QWidget* w = s.widget();
        QTest::mousePress(w, Qt::LeftButton, {}, r.press);
        EXPECT_TRUE(s.IsTracking()) << r.what;
        EXPECT_NE(screen, before) << r.what << ": the tracker is drawn";
        QTest::mouseMove(w, r.release);
        QTest::mouseRelease(w, Qt::LeftButton, {}, r.release);
        hv::ui::SetScreenSurface(previous);
        EXPECT_FALSE(s.IsTracking()) << r.what;
        // Equality over the whole image means that each inversion was undone by a second one over
        // the same rectangle.
        EXPECT_EQ(screen, before) << r.what << ": the tracker is gone";
        std::vector<int> sizes;
        for (int i = 0; i < (r.row_bar ? s.GetRowCount() : s.GetColumnCount()); ++i) {
            int cur = 0, min = 0;
            if (r.row_bar) s.GetRowInfo(i, cur, min);
            else s.GetColumnInfo(i, cur, min);
            sizes.push_back(cur);
        }
        // In the first drag the bar starts at 62 and is grabbed at 64, so release at 94 puts it at
        // 92 and row 0 gets 92 - 2 = 90. In the third the tracker stops at 62 + 70 = 132, which
        // gives 130 and leaves row 1 nothing, while the last row keeps its 152.
        EXPECT_EQ(sizes, r.sizes) << r.what;
        if (r.row_bar && r.index == 0 && r.sizes[0] == 90)
            hv::testing::SaveScreenshot(&host_widget_, "splitter_row_bar_dragged");
        // Make would overwrite the pointer, so this splitter is deleted first; the null keeps
        // TearDown from deleting it again.
        delete splitter_;
        splitter_ = nullptr;
    }
    // A press beside every bar starts nothing.
    CHideSplitterWnd& s = Make(2, 2);
    // The point (30, 30) lies inside the first pane's cell, away from the bars.
    QTest::mousePress(s.widget(), Qt::LeftButton, {}, QPoint(30, 30));
    EXPECT_FALSE(s.IsTracking());
    QTest::mouseRelease(s.widget(), Qt::LeftButton, {}, QPoint(30, 30));
}

TEST_F(SplitterTest, SplitBoxBarsAndBorderAreDrawnInTheirColours) {
    CSplitterWnd& s = Make(2, 2);
    QImage image(20, 20, QImage::Format_RGB32);
    // A colour used to fill the image beforehand, so pixels that were not painted can be told
    // apart.
    const QRgb untouched = qRgb(1, 2, 3);
    auto colour = [](int index) { return hv::ui::ToQColor(GetSysColor(index)).rgb(); };
    {
        // The inner block ends the device context before the pixels are read.
        image.fill(untouched);
        CDC dc(static_cast<QPaintDevice*>(&image));
        s.OnDrawSplitter(&dc, CSplitterWnd::splitBox, RECT{0, 0, 20, 20});
    }
    // The corners show the two nested frames: (0, 0) and (19, 19) belong to the outer one, (1, 1)
    // and (18, 18) to the inner one, and (10, 10) to the fill.
    EXPECT_EQ(image.pixel(0, 0), colour(COLOR_BTNFACE));
    EXPECT_EQ(image.pixel(19, 19), colour(COLOR_WINDOWFRAME));
    EXPECT_EQ(image.pixel(1, 1), colour(COLOR_BTNHIGHLIGHT));
    EXPECT_EQ(image.pixel(18, 18), colour(COLOR_BTNSHADOW));
    EXPECT_EQ(image.pixel(10, 10), colour(COLOR_BTNFACE));
    for (const auto kind : {CSplitterWnd::splitBar, CSplitterWnd::splitIntersection}) {
        image.fill(untouched);
        {
            CDC dc(static_cast<QPaintDevice*>(&image));
            s.OnDrawSplitter(&dc, kind, RECT{0, 0, 20, 20});
        }
        EXPECT_EQ(image.pixel(0, 0), colour(COLOR_BTNFACE));
        EXPECT_EQ(image.pixel(19, 19), colour(COLOR_BTNFACE));
    }
    {
        image.fill(untouched);
        CDC dc(static_cast<QPaintDevice*>(&image));
        s.OnDrawSplitter(&dc, CSplitterWnd::splitBorder, RECT{0, 0, 20, 20});
    }
    EXPECT_EQ(image.pixel(0, 0), untouched) << "the border draws nothing";
    s.OnDrawSplitter(nullptr, CSplitterWnd::splitBar, RECT{0, 0, 20, 20}); // only invalidates
}

// Runs with and without the top rule; the tracker part needs only one round and uses the first.
TEST_F(SplitterTest, FlatSplitterStripRuleAndTracker) {
    for (const BYTE rule : {BYTE(TRUE), BYTE(FALSE)}) {
        // Kept outside splitter_, so this test destroys the window and deletes the object itself.
        auto* s = new CFlatSplitterWnd;
        s->m_bDrawTopRule = rule;
        ASSERT_TRUE(s->CreateStatic(&host_, 1, 2));
        s->MoveWindow(0, 0, 400, 300);
        CCreateContext context{nullptr, &doc_};
        ASSERT_TRUE(s->CreateView(0, 0, RUNTIME_CLASS(PaneA), SIZE{150, 100}, &context));
        ASSERT_TRUE(s->CreateView(0, 1, RUNTIME_CLASS(PaneA), SIZE{150, 100}, &context));
        s->RecalcLayout();
        RECT inside{};
        s->GetInsideRect(inside);
        EXPECT_EQ(inside.top, 8);
        int cur = 0, min = 0;
        s->GetColumnInfo(0, cur, min);
        // There is no side border, so the second pane starts straight after the first column and
        // its gap: a width of 150 puts it at 154.
        EXPECT_EQ(s->GetPane(0, 1)->widget()->geometry().left(), cur + 4) << "a 4-pixel gap";
        EXPECT_EQ(s->GetPane(0, 0)->widget()->geometry().top(), 8);
        const QImage img = s->widget()->grab().toImage();
        const QRgb face = hv::ui::ToQColor(GetSysColor(COLOR_BTNFACE)).rgb();
        const QRgb shadow = hv::ui::ToQColor(GetSysColor(COLOR_BTNSHADOW)).rgb();
        const QRgb light = hv::ui::ToQColor(GetSysColor(COLOR_BTNHIGHLIGHT)).rgb();
        // The rule takes the strip's first two lines; without it they have the face colour like
        // the six lines below.
        EXPECT_EQ(img.pixel(200, 0), rule ? shadow : face);
        EXPECT_EQ(img.pixel(200, 1), rule ? light : face);
        for (int y = 2; y < 8; ++y) EXPECT_EQ(img.pixel(200, y), face) << y;
        // Two pixels past the first column lies in the middle of the 4-pixel bar, at a height
        // where only the bar can be seen.
        EXPECT_EQ(img.pixel(cur + 2, 150), face) << "the bar is flat";
        if (rule) {
            hv::testing::SaveScreenshot(&host_widget_, "flat_splitter_rule");
            QImage screen(800, 600, QImage::Format_RGB32);
            screen.fill(qRgb(10, 200, 30));
            const QImage before = screen;
            hv::ui::ImageSurface surface(&screen);
            hv::ui::ScreenSurface* previous = hv::ui::SetScreenSurface(&surface);
            s->OnInvertTracker(RECT{cur, 8, cur + 4, 300});
            EXPECT_NE(screen, before);
            RECT at{cur, 8, cur + 4, 300};
            s->ClientToScreen(&at);
            // XOR with white turns each channel into 255 minus itself: 10, 200, 30 becomes 245,
            // 55, 225.
            EXPECT_EQ(screen.pixel(at.left + 1, at.top + 5), qRgb(245, 55, 225)) << "inverted";
            s->OnInvertTracker(RECT{cur, 8, cur + 4, 300});
            hv::ui::SetScreenSurface(previous);
            EXPECT_EQ(screen, before) << "drawn twice, the tracker leaves nothing";
        }
        s->DestroyWindow();
        delete s;
    }
}


TEST_F(PeripheryTest, TransparentBitmapLeavesTheKeyColourAndItsSource) {
    QImage picture(4, 2, QImage::Format_RGB32);
    picture.fill(qRgb(255, 0, 255)); // the key
    // Two pixels differ from the key. With the picture drawn at (2, 3), pixel (1, 0) lands on (3,
    // 3) and pixel (2, 1) on (4, 4).
    picture.setPixel(1, 0, qRgb(10, 20, 30));
    picture.setPixel(2, 1, qRgb(200, 100, 0));
    CBitmap bitmap;
    ASSERT_TRUE(bitmap.Attach(hv::ui::BitmapFromImage(picture)));
    const QImage source_before = *hv::ui::ImageOfBitmap(bitmap.GetSafeHandle());
    QImage first, second;
    // Draws twice from one bitmap onto equal backgrounds; a first call that altered the bitmap
    // would make the second picture differ.
    for (QImage* target : {&first, &second}) {
        *target = QImage(8, 6, QImage::Format_RGB32);
        target->fill(qRgb(1, 2, 3));
        CDC dc(static_cast<QPaintDevice*>(target));
        DrawTransparentBitmap(&dc, &bitmap, 2, 3, RGB(255, 0, 255));
    }
    EXPECT_EQ(first.pixel(3, 3), qRgb(10, 20, 30));
    EXPECT_EQ(first.pixel(4, 4), qRgb(200, 100, 0));
    // This is the picture's own corner (0, 0), which has the key colour, so the background shows
    // through. The same holds for (5, 4), its opposite corner, while (0, 0) lies outside the
    // picture.
    EXPECT_EQ(first.pixel(2, 3), qRgb(1, 2, 3)) << "the key colour leaves the target";
    EXPECT_EQ(first.pixel(5, 4), qRgb(1, 2, 3));
    EXPECT_EQ(first.pixel(0, 0), qRgb(1, 2, 3));
    EXPECT_EQ(*hv::ui::ImageOfBitmap(bitmap.GetSafeHandle()), source_before) << "the source is unchanged";
    EXPECT_EQ(first, second) << "the same picture twice";

    CBitmap loaded;
    // Starts with one entry, so the check after the failed load proves that the palette was
    // emptied.
    std::vector<COLORREF> palette{RGB(1, 1, 1)};
    EXPECT_FALSE(LoadBitmapWithPalette(1, loaded, palette));
    EXPECT_TRUE(palette.empty());
    ASSERT_TRUE(LoadBitmapWithPalette(IDB_WIZARD_HEADER, loaded, palette));
    const QImage* header = hv::ui::ImageOfBitmap(loaded.GetSafeHandle());
    ASSERT_NE(header, nullptr);
    // The expected count follows the loader's rule for whatever kind of image is loaded: the
    // table's size up to 256 colours, otherwise none.
    EXPECT_EQ(palette.size(), static_cast<size_t>(header->colorCount() <= 256 ? header->colorCount() : 0));
}

} // namespace
