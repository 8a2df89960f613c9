// The format progress display: its texts as a table, and the bar and texts of a window,
// updated on the GUI thread and from a worker, and by a real volume creation.
#include "volume/client/ui/format_progress.h"

#include "platform/testing/sandbox.h"
#include "platform/testing/screenshots.h"
#include "platform/ui/hwnd.h"
#include "platform/ui/testing/ui_testing.h"
#include "volume/client/creation.h"
#include "volume/random_pool.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>
#include <QWidget>

#include <thread>

namespace {

struct Page {
    // Owns the bar, the labels and the layout as Qt children, so the raw pointers below are valid
    // exactly as long as the page.
    QWidget window;
    QProgressBar* bar;
    QLabel *done, *speed, *left;
    Page() {
        auto* layout = new QVBoxLayout(&window);
        bar = new QProgressBar(&window);
        done = new QLabel(&window);
        speed = new QLabel(&window);
        left = new QLabel(&window);
        // The display finds its widgets by control id, and 1019 must match the bar id given to
        // SetFormatProgressTarget.
        hv::ui::SetControlId(bar, 1019);
        hv::ui::SetControlId(done, IDC_FORMAT_DONE);
        hv::ui::SetControlId(speed, IDC_FORMAT_SPEED);
        hv::ui::SetControlId(left, IDC_FORMAT_TIME_LEFT);
        for (QWidget* w : {static_cast<QWidget*>(bar), static_cast<QWidget*>(done), static_cast<QWidget*>(speed),
                           static_cast<QWidget*>(left)})
            layout->addWidget(w);
        window.resize(360, 140);
        window.show();
    }
};

// Milliseconds; the tests move time by changing it, so nothing waits for real seconds.
int64_t g_now = 0;

// Replaces the display's clock for one test and puts back the shared state afterwards, as the
// target and clock outlive a single test.
class Progress : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1000000;
        previous_ = SetFormatProgressClock([] { return g_now; });
    }
    void TearDown() override {
        SetFormatProgressClock(previous_);
        // The Page is a local of the test body and already destroyed by now, so the display must
        // not keep its window.
        SetFormatProgressTarget(nullptr, 0, 0, 0);
    }
    FormatProgressClock previous_;
};

} // namespace

TEST(FormatProgressTexts, Table) {
    // Columns are sectors done, total and elapsed seconds. The expected values fit a rate of (s +
    // 1) / (t + 1) sectors per second, and a time left of (total - s) / (rate + 1). The first row
    // gives 1000 / 2 = 500 s, cut to 8 minutes. Pairs such as 119 and 120 s, or 7199 and 7200 s,
    // pin the points where the unit or wording changes.
    const struct {
        int64_t s, total, t;
        const char *done, *speed, *left;
        int position;
    } rows[] = {
        {0, 1000, 0, "0 MB ", "0 MB/s ", "8 minutes ", 0},   // 500 s
        {0, 100, 0, "0 MB ", "0 MB/s ", "50 s ", 0},
        {0, 238, 0, "0 MB ", "0 MB/s ", "1 minute ", 0},       // 119 s left
        {0, 240, 0, "0 MB ", "0 MB/s ", "2 minutes ", 0},      // 120 s
        {0, 14398, 0, "0 MB ", "0 MB/s ", "119 minutes ", 0},  // 7199 s
        {0, 14400, 0, "0 MB ", "0 MB/s ", "2 hours ", 0},      // 7200 s
        {0, 172800, 0, "0 MB ", "0 MB/s ", "1 days ", 0},      // 86400 s
        {2047, 4096, 0, "1 MB ", "1 MB/s ", "1 s ", 4997},
        {4194303, 4194304, 0, "2048 MB ", "2 GB/s ", "0 s ", 9999},
        {4194303, 8388608, 1, "2048 MB ", "1 GB/s ", "1 s ", 4999},
        {1000, 1000, 5, "0 MB ", "0 MB/s ", "", 10000},       // done: no time left
        {10000000LL * 2048 - 1, 10000000LL * 2048 * 2, 100, "9765 GB ", "96 GB/s ", "1 minute ", 4999},
    };
    for (const auto& r : rows) {
        const FormatProgressTexts t = ComputeFormatProgressTexts(r.s, r.total, r.t);
        EXPECT_EQ(t.done, r.done) << r.s << "/" << r.total;
        EXPECT_EQ(t.speed, r.speed) << r.s << "/" << r.total;
        EXPECT_EQ(t.timeLeft, r.left) << r.s << "/" << r.total;
        EXPECT_EQ(t.position, r.position) << r.s << "/" << r.total;
    }
}

TEST_F(Progress, ShowsOnTheWindowAndAnswersTheAbortValue) {
    Page page;
    SetFormatProgressTarget(hv::ui::HwndOf(&page.window), 0, 0, 1019);
    InitFormatProgress(2 * 1024 * 1024); // 1 GiB
    EXPECT_EQ(page.bar->minimum(), 0);
    EXPECT_EQ(page.bar->maximum(), 10000);
    EXPECT_EQ(page.bar->value(), 0);
    // Three seconds pass. One sector short of half, the amount is (1048575 + 1) / 2048 = 512 MB
    // and the speed 512 / (3 + 1) = 128 MB/s. The time left is 1048577 / 262145, just under 4, so
    // "3 s".
    g_now += 3000;
    EXPECT_EQ(UpdateFormatProgress(1024 * 1024 - 1), 0);
    EXPECT_EQ(page.done->text().toStdString(), "512 MB ");
    EXPECT_EQ(page.speed->text().toStdString(), "128 MB/s ");
    EXPECT_EQ(page.left->text().toStdString(), "3 s ");
    EXPECT_EQ(page.bar->value(), 4999);
    hv::testing::SaveScreenshot(&page.window, "format_progress");

    // From the formatting worker: shown once the GUI thread runs.
    std::thread([] { EXPECT_EQ(UpdateFormatProgress(2 * 1024 * 1024 - 2), 0); }).join();
    // Runs the update the worker handed over; before this the widgets still hold the old values.
    // The bar gets 2097150 * 10000 / 2097152, cut to 9999.
    hv::ui::testing::ProcessEvents(50);
    EXPECT_EQ(page.bar->value(), 9999);
    EXPECT_EQ(page.done->text().toStdString(), "1023 MB ");

    SetFormatProgressAbort(1);
    // Called through the interface the volume core uses, where the abort value comes back as the
    // answer.
    EXPECT_EQ(FormatProgressDisplay()->UpdateFormatProgress(5), 1);
}

TEST_F(Progress, VolumeCreationReportsThroughTheDisplay) {
    // Drops the fixed clock for this test; TearDown still puts back the one saved in SetUp.
    SetFormatProgressClock(nullptr);
    // The pool has to run while a volume is created, so each CreateVolume here sits between a
    // start and a stop.
    ASSERT_EQ(StartRandomPool(), 0);
    Page page;
    SetFormatProgressTarget(hv::ui::HwndOf(&page.window), 0, 0, 1019);
    VolumeCreationParams params;
    params.containerPath = hv::testing::MakeTempDir() + "/new.hvd";
    params.size = 4 << 20;
    params.password = "password";
    params.fileSystem = FILESYS_FAT;
    params.progress = FormatProgressDisplay();
    EXPECT_EQ(CreateVolume(&params), 0);
    // Lets updates that are still queued reach the widgets before they are checked.
    hv::ui::testing::ProcessEvents(50);
    StopRandomPool();
    EXPECT_GT(page.bar->value(), 9000);
    EXPECT_FALSE(page.done->text().isEmpty());
    EXPECT_FALSE(page.speed->text().isEmpty());

    // Cancelled: the creation stops with its cancel code.
    ASSERT_EQ(StartRandomPool(), 0);
    // The abort value is 1 from the start, so a progress report during creation already asks it to
    // stop.
    SetFormatProgressTarget(hv::ui::HwndOf(&page.window), 0, 1, 1019);
    // A second path, so the cancelled run doesn't touch the container made above.
    params.containerPath += "2";
    EXPECT_EQ(CreateVolume(&params), 100);
    StopRandomPool();
}
