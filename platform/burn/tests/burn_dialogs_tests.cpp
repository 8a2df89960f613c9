// The toolkit's own burn and erase dialogs, driven headless against image-file writers.
#include "platform/burn/burn_dialogs.h"
#include "platform/burn/burn_toolkit.h"
#include "platform/burn/tests/burn_test_files.h"
#include "platform/testing/screenshots.h"
#include "platform/ui/testing/ui_testing.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sys/stat.h>

using namespace hv::burn;
using hv::burn::testing::WriteFile;
using hv::burn::testing::Xorriso;
namespace uit = hv::ui::testing;

namespace {

// GetText takes the buffer's room through `size`. For a failure the text also carries the detail
// of the last error, so a comparison with a dialog's label holds only while no later toolkit call
// has replaced that detail.
std::string CodeText(int32_t code) {
    char text[2048];
    int32_t size = sizeof text;
    GetText(code, text, &size);
    return text;
}

// Finds a dialog's widget by object name and type. It uses EXPECT because gtest's ASSERT macros
// cannot stand in a function that returns a value; the streamed name tells which widget was not
// found.
template <class T> T* Child(QWidget* dialog, const char* name) {
    T* w = dialog->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
}

// What a job's progress looked like: the Process callback's values and the dialog's bar.
struct Seen {
    std::vector<float> percents;
    std::vector<int> bar;
    // -1 means no progress value has come yet, so only the first callback stores the timer count
    // here.
    int timer_fired_at_first_progress = -1;
    bool shot = false;
};
// Global because the Process callback is a captureless lambda passed as a plain function pointer
// with a null context. SetUp resets both globals so that no test sees another's values.
Seen g_seen;
int g_timer_fired = 0;

class ToolkitDialogs : public ::testing::Test {
protected:
    // The order matters: the reset comes first because it forgets devices and callbacks, the
    // pseudo-drives must be added before GetDevices lists them, and SetDevice needs a letter from
    // that list. Each test then starts with a project ready to burn and the first image file as
    // current writer.
    void SetUp() override {
        if (!hv::testing::HaveProgram("xorriso")) GTEST_SKIP() << "xorriso is not installed";
        ResetToolkit();
        InstallToolkitDialogs();
        dir = hv::testing::MakeTempDir("burn-dialogs");
        std::filesystem::create_directories(dir + "/src");
        WriteFile(dir + "/src/a.txt", "alpha\n");
        // Large enough for progress between 0 and 100; sparse, so it costs no disk.
        WriteFile(dir + "/src/big.bin", "x");
        // 96 MiB is 100663296 bytes, or 49152 sectors of 2048 bytes, well below the 360000 of
        // kCdSectors.
        std::filesystem::resize_file(dir + "/src/big.bin", 96 * 1024 * 1024);
        first = dir + "/first.iso";
        second = dir + "/second.iso";
        ASSERT_EQ(AddPseudoDrive(first), BS_OK);
        ASSERT_EQ(AddPseudoDrive(second), BS_OK);
        // Adding a writer outside the allowed roots succeeds; the refusal comes only when a burn
        // targets it, which the failure test relies on.
        ASSERT_EQ(AddPseudoDrive("/outside-the-sandbox.iso"), BS_OK);
        DeviceEntry entries[26];
        int32_t count = 0;
        ASSERT_EQ(GetDevices(entries, &count, 1), BS_OK);
        // Exactly the three image files: scanning for real drives is not turned on here, so the
        // machine's own writers do not change the count.
        ASSERT_EQ(count, 3);
        // Letters are given out from D in the order of adding, so D is first.iso.
        ASSERT_EQ(SetDevice('D'), BS_OK);
        ASSERT_EQ(CreateProject(2), BS_OK);
        // The folder has to be in the project before AddFile can name it as a target.
        DirInfo d{};
        std::snprintf(d.name, sizeof d.name, "Docs");
        std::snprintf(d.parent, sizeof d.parent, "\\");
        ASSERT_EQ(CreateDir(d), BS_OK);
        for (const char* name : {"a.txt", "big.bin"}) {
            FileInfo f{};
            std::snprintf(f.source, sizeof f.source, "%s/src/%s", dir.c_str(), name);
            std::snprintf(f.target, sizeof f.target, "\\Docs");
            ASSERT_EQ(AddFile(f), BS_OK);
        }
        g_seen = {};
        g_timer_fired = 0;
        // Runs inside the job, before the dialog's own progress hook, so the bar read here still
        // shows the previous value.
        SetProcessEventCallback(
            [](float percent, uint32_t, float, double, uint32_t, uint32_t, void*) {
                g_seen.percents.push_back(percent);
                if (g_seen.timer_fired_at_first_progress < 0)
                    g_seen.timer_fired_at_first_progress = g_timer_fired;
                // Null when a test calls Burn directly; the percentage is then recorded without a
                // bar value.
                if (QWidget* modal = QApplication::activeModalWidget()) {
                    auto* bar = modal->findChild<QProgressBar*>("progress");
                    if (bar) g_seen.bar.push_back(bar->value());
                    // One picture per test, taken at the first callback that finds the bar
                    // strictly between its ends.
                    if (!g_seen.shot && bar && bar->value() > 0 && bar->value() < 100) {
                        g_seen.shot = true;
                        hv::testing::SaveScreenshot(modal, modal->objectName().toStdString() == "EraseDialog"
                                                               ? "burn_toolkit_erase_running"
                                                               : "burn_toolkit_burn_running");
                    }
                }
            },
            nullptr);
    }
    // gtest calls this even when SetUp skipped the test, so it can run without the dialogs having
    // been installed.
    void TearDown() override {
        RemoveToolkitDialogs();
        ResetToolkit();
    }
    std::string dir, first, second;
};

// Size and modification time in nanoseconds, so that a rewrite with the same length also shows. A
// missing file keeps size -1 and thus differs from an empty one.
struct Stamp {
    off_t size = -1;
    long long mtime = 0;
    bool operator==(const Stamp&) const = default;
};
Stamp StampOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {};
    return {st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

TEST_F(ToolkitDialogs, BurnDialogChoosesTheWriterAndShowsProgressAndResult) {
    std::string result, writer_text, bytes_text;
    std::vector<std::string> writers;
    bool close_enabled_after = false;
    // A zero-interval timer keeps firing while the burn waits on this thread: the window paints.
    QTimer ticker;
    ticker.setInterval(0);
    QObject::connect(&ticker, &QTimer::timeout, [] { ++g_timer_fired; });
    ticker.start();
    // The handler is registered before BurnDialog is called, because that call runs modally and
    // returns only once the handler has closed the dialog.
    uit::WhenModal("burn_toolkit_burn_dialog", [&](QWidget* dlg) {
        auto* writer = Child<QComboBox>(dlg, "writer");
        writer_text = writer->currentText().toStdString();
        for (int i = 0; i < writer->count(); ++i)
            writers.push_back(writer->itemText(i).toStdString());
        // Moves from the current writer, first.iso at index 0, to second.iso, to show that the
        // dialog's choice decides the target.
        writer->setCurrentIndex(1);
        // The click returns only when the burn has ended, so the lines below read the final state.
        Child<QPushButton>(dlg, "start")->click();
        result = Child<QLabel>(dlg, "result")->text().toStdString();
        close_enabled_after = Child<QPushButton>(dlg, "close")->isEnabled();
        EXPECT_EQ(Child<QProgressBar>(dlg, "progress")->value(), 100);
        bytes_text = Child<QLabel>(dlg, "bytes")->text().toStdString();
        hv::testing::SaveScreenshot(dlg, "burn_toolkit_burn_done");
        Child<QPushButton>(dlg, "close")->click();
    });
    EXPECT_EQ(BurnDialog(0, 1, 0, 0), BS_OK) << LastErrorDetail();
    ticker.stop();
    EXPECT_NE(writer_text.find("first.iso"), std::string::npos) << writer_text;
    // Image files are named by their file and place, never by the toolkit's letter, which a
    // real drive may carry.
    EXPECT_EQ(writers, (std::vector<std::string>{
                           "Image file first.iso (" + first + ")", "Image file second.iso (" + second + ")",
                           "Image file outside-the-sandbox.iso (/outside-the-sandbox.iso)"}));
    EXPECT_EQ(result, CodeText(BS_OK));
    EXPECT_TRUE(close_enabled_after);
    ASSERT_FALSE(g_seen.percents.empty());
    EXPECT_EQ(g_seen.percents.back(), 100.0f);
    for (size_t i = 1; i < g_seen.percents.size(); ++i)
        EXPECT_GE(g_seen.percents[i], g_seen.percents[i - 1]);
    // The bar shows what the callback got before it (the hook runs right after it).
    ASSERT_EQ(g_seen.bar.size(), g_seen.percents.size());
    // Starts at 1 because the first bar value predates any progress. The bar drops fractions:
    // after percentages 10.7 and 25.2, the second callback reads 10.
    for (size_t i = 1; i < g_seen.bar.size(); ++i)
        EXPECT_EQ(g_seen.bar[i], int(g_seen.percents[i - 1]));
    // More ticks after the first progress value than at it prove that events were still handled
    // during the burn.
    EXPECT_GT(g_timer_fired, g_seen.timer_fired_at_first_progress);
    EXPECT_GT(g_seen.timer_fired_at_first_progress, 0);
    // The writer chosen in the dialog got the image; the first one nothing.
    const std::string files = Xorriso({"-indev", second, "-find", "/", "-type", "f"});
    EXPECT_NE(files.find("'/Docs/a.txt'"), std::string::npos) << files;
    EXPECT_NE(files.find("'/Docs/big.bin'"), std::string::npos) << files;
    // Passes for a missing or an empty file; existence is tested first because file_size throws on
    // a missing path.
    EXPECT_FALSE(std::filesystem::exists(first) && std::filesystem::file_size(first) > 0);
    // Everything written counts: the blank image now holds exactly that much.
    EXPECT_EQ(bytes_text, "Bytes written: " + std::to_string(std::filesystem::file_size(second)));
}

TEST_F(ToolkitDialogs, BurnDialogShowsTheTextOfAFailure) {
    std::string result;
    bool close_enabled = false;
    uit::WhenModal("burn_toolkit_burn_failed", [&](QWidget* dlg) {
        // Index 2 is the image file outside the allowed roots.
        Child<QComboBox>(dlg, "writer")->setCurrentIndex(2);
        Child<QPushButton>(dlg, "start")->click();
        result = Child<QLabel>(dlg, "result")->text().toStdString();
        close_enabled = Child<QPushButton>(dlg, "close")->isEnabled();
        hv::testing::SaveScreenshot(dlg, "burn_toolkit_burn_failed_result");
        Child<QPushButton>(dlg, "close")->click();
    });
    EXPECT_EQ(BurnDialog(0, 1, 0, 0), BS_ERR_DENIED);
    EXPECT_EQ(result, CodeText(BS_ERR_DENIED));
    EXPECT_NE(result.find("/outside-the-sandbox.iso"), std::string::npos) << result;
    EXPECT_TRUE(close_enabled);
}

TEST_F(ToolkitDialogs, ClosedBeforeStartingWritesNothing) {
    // Existing content that is no image gives the stamp something to compare, so any write to the
    // current writer would show.
    WriteFile(first, "not an image");
    const Stamp before = StampOf(first);
    uit::WhenModal("burn_toolkit_burn_closed",
                   [&](QWidget* dlg) { Child<QPushButton>(dlg, "close")->click(); });
    EXPECT_EQ(BurnDialog(0, 1, 0, 0), BS_ERR_CANCELLED);
    EXPECT_TRUE(StampOf(first) == before);
    uit::WhenModal("burn_toolkit_erase_closed",
                   [&](QWidget* dlg) { Child<QPushButton>(dlg, "close")->click(); });
    EXPECT_EQ(EraseDialog("FoxBurner SDK"), BS_ERR_CANCELLED);
    EXPECT_TRUE(StampOf(first) == before);
    EXPECT_TRUE(g_seen.percents.empty());
}

TEST_F(ToolkitDialogs, EraseDialogQuickLeavesNoSession) {
    // Burns directly, without the dialog, so that there is a session to erase. The check after it
    // makes the later absence of "ISO session" meaningful.
    ASSERT_EQ(Burn(), BS_OK) << LastErrorDetail();
    ASSERT_NE(Xorriso({"-indev", first, "-toc"}).find("ISO session"), std::string::npos);
    std::string title, result;
    bool quick = false;
    uit::WhenModal("burn_toolkit_erase_dialog", [&](QWidget* dlg) {
        title = dlg->windowTitle().toStdString();
        // Read before the start click, so it shows the dialog's default choice.
        quick = Child<QRadioButton>(dlg, "quick")->isChecked();
        Child<QPushButton>(dlg, "start")->click();
        result = Child<QLabel>(dlg, "result")->text().toStdString();
        hv::testing::SaveScreenshot(dlg, "burn_toolkit_erase_done");
        Child<QPushButton>(dlg, "close")->click();
    });
    EXPECT_EQ(EraseDialog("FoxBurner SDK"), BS_OK) << LastErrorDetail();
    EXPECT_EQ(title, "FoxBurner SDK");
    EXPECT_TRUE(quick);
    EXPECT_EQ(result, CodeText(BS_OK));
    const std::string toc = Xorriso({"-indev", first, "-toc"});
    EXPECT_EQ(toc.find("ISO session"), std::string::npos) << toc;
}

// The dialog hook still answers instead of the dialogs (the test seam).
TEST_F(ToolkitDialogs, DialogHookAnswersInsteadOfTheDialog) {
    // The hook takes precedence over the dialogs that SetUp installed. No modal handler is
    // registered here, so a dialog that opened would find nothing to close it.
    SetDialogHook([](const char*, const char*) { return false; });
    EXPECT_EQ(BurnDialog(0, 1, 0, 0), BS_ERR_CANCELLED);
    SetDialogHook([](const char*, const char*) { return true; });
    EXPECT_EQ(BurnDialog(0, 1, 0, 0), BS_OK) << LastErrorDetail();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

} // namespace
