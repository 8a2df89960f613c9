// The date and time dialog and the please-wait window with its automation thread.
#include "platform/testing/screenshots.h"
#include "platform/ui/resources.h"
#include "platform/ui/testing/ui_testing.h"
#include "resources/HVRes/hvres_ids.h"
#include "shared/periphery/date_time_dlg.h"
#include "shared/periphery/wait_progress.h"

#include <QApplication>
#include <QDateTimeEdit>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace uit = hv::ui::testing;

namespace {

class PeripheryTest : public ::testing::Test {
protected:
    void SetUp() override {
        res_ = hv::ui::LoadResourceLibrary("HVRes");
        ASSERT_NE(res_, nullptr) << "libHVRes.so beside the test program";
        state_.name = "periphery-tests";
        state_.resources = res_;
        scope_ = std::make_unique<hv::ui::ModuleStateScope>(state_);
    }
    void TearDown() override {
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

QDateTimeEdit* PickerOf(QWidget* dialog, int id) {
    return qobject_cast<QDateTimeEdit*>(hv::ui::WidgetOf(::GetDlgItem(hv::ui::HwndOf(dialog), id)));
}

TEST_F(PeripheryTest, DateTimeDialogOkStoresThePickersCancelKeepsTheOwners) {
    const QDateTime first(QDate(2024, 3, 1), QTime(8, 30, 0)), second(QDate(2025, 12, 31), QTime(23, 59, 59));
    for (const int button : {IDOK, IDCANCEL}) {
        CDateTimeDlg dlg;
        EXPECT_EQ(dlg.m_dtFirst.GetStatus(), COleDateTime::valid) << "the time now at construction";
        dlg.m_dtFirst = COleDateTime(QDateTime(QDate(2000, 1, 1), QTime(0, 0)));
        dlg.m_dtSecond = COleDateTime(QDateTime(QDate(2000, 1, 2), QTime(0, 0)));
        const COleDateTime owners_first = dlg.m_dtFirst, owners_second = dlg.m_dtSecond;
        QDateTime shown;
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
    const Case cases[] = {{RECT{0, 0, 0, 0}, 1}, {RECT{10, 20, 30, 40}, 1}, {RECT{10, 20, 30, 40}, 0}};
    for (const Case& c : cases) {
        CDateTimeDlg dlg;
        dlg.m_rcZoomFrom = c.from;
        dlg.m_bZoom = c.zoom;
        std::vector<Call> calls;
        dlg.m_animator = [&](FrameAnimation kind, const RECT& from, const RECT& to, int ms) {
            calls.push_back({kind, from, to, ms});
        };
        RECT created{}, closing{};
        uit::WhenModal("date_time_dialog_zoom", [&](QWidget* w) {
            ::GetWindowRect(hv::ui::HwndOf(w), &closing);
            uit::ClickControl(w, IDCANCEL);
        });
        dlg.DoModal();
        if (c.from.right == 0) {
            EXPECT_TRUE(calls.empty()) << "an empty rectangle: no animation";
            continue;
        }
        ASSERT_EQ(calls.size(), 2u);
        const FrameAnimation kind = c.zoom ? FrameAnimation::zoom : FrameAnimation::caption;
        EXPECT_EQ(calls[0].kind, kind);
        EXPECT_EQ(calls[1].kind, kind);
        EXPECT_TRUE(Same(calls[0].from, c.from));
        EXPECT_TRUE(Same(calls[1].to, c.from));
        EXPECT_EQ(calls[0].ms, 20);
        created = calls[0].to;
        EXPECT_GT(created.right - created.left, 0);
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
    EXPECT_EQ(dlg.m_bar.CProgressPainter::GetPos(), 600);
    EXPECT_EQ(dlg.m_bar.GetColorStops().size(), 7u) << "the rainbow";
    EXPECT_TRUE(dlg.m_bar.GetExStyle() & WS_EX_STATICEDGE);
    EXPECT_EQ(dlg.m_bar.GetTextFormat(), "");
    EXPECT_EQ(dlg.m_bar.GetTooltipText(), "");
    EXPECT_EQ(dlg.GetWindowTextString(), "Please Wait...");
    EXPECT_EQ(dlg.m_message.GetWindowTextString(), "Working...");
    EXPECT_FALSE(dlg.m_bar.GetPaletteFlag()) << "no palette display";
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
    const Case cases[] = {{0, nullptr, nullptr, 0},
                          {1, "%d%%", "%d%%", 0x100},
                          {2, "%d", "%d", 0x200},
                          {3, "Done : %d%%", "Done : %d%%", 0x100},
                          {4, "Done : %d", "Done : %d", 0x200},
                          {5, "Text", "Tooltip", 0x300}};
    for (const Case& c : cases) {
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
    thread->m_bAutoDelete = FALSE;
    ASSERT_TRUE(thread->CreateThread(true));
    CWaitProgressDlg* w = thread->GetWaitWindow();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(thread->m_pMainWnd, w);
    EXPECT_FALSE(w->IsWindowVisible());
    EXPECT_EQ(w->m_message.GetWindowTextString(), "Processing...");

    std::atomic<int> step{0};
    std::thread worker([&] {
        thread->Show();
        thread->SetMessage("Shredding files...");
        step = 1;
    });
    worker.join();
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
    std::thread([&] { thread->Show(); }).join(); // after the end: nothing to reach
    uit::ProcessEvents(20);
    delete thread;
}

} // namespace
