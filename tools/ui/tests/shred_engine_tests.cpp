// The progress and results dialogs over the real engine, and the profile's method reaching
// a new task.
#include "platform/registry/registry.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/screenshots.h"
#include "platform/ui/testing/ui_testing.h"
#include "resources/HVRes/shred_ids.h"
#include "shredder/library.h"
#include "tools/shred_support.h"
#include "tools/ui/shred_options.h"
#include "tools/ui/shred_progress_dlg.h"
#include "tools/ui/shred_results_dlg.h"
#include "tools/ui/tests/shred_test_support.h"

#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace uit = hv::ui::testing;
using shred_testing::ObjectOf;
using shred_testing::ShredDialogTest;

namespace {

// Runs the progress and results dialogs over the shredding engine, and drives one engine task
// directly, on files made in the fixture's directory. Settings go into the registry first, through
// SetDword or CShredLibrary::Save, because the dialogs and the new task are expected to pick them
// up from there. RunProgress then blocks in the dialog's modal loop while the watch calls back
// into the test. The direct test has no dialog, so it takes the engine's notifications through its
// own poster and waits for them on a condition variable. The last three tests cover what reaches
// the GUI thread: late notifications, message boxes and the options sheet.
void SetDword(const char* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Pellory\\Shredder\\1.0", 0, nullptr, 0,
                             KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

// lstat does not follow symbolic links, so a dangling link still counts as existing. An lstat
// failure for another reason than a missing file also gives false.
bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::string Text(CWnd& dlg, int id) {
    CString s;
    dlg.GetDlgItemText(id, s);
    return s;
}

class ShredEngineUi : public ShredDialogTest {
protected:
    // Runs the progress dialog; the results dialog, when it comes, is checked by `results`.
    INT_PTR RunProgress(CShredProgressDlg& dlg,
                        const std::function<void(QWidget*, CShredProgressDlg*)>& progress,
                        const std::function<void(CShredResultsDlg*)>& results) {
        watch.progress = progress;
        watch.results = results;
        watch.progressShot = "progress_real_engine";
        watch.resultsShot = "results_real_engine";
        // The callbacks must be in place before this call, since DoModal returns after the dialog
        // has closed. The lambdas capture test locals by reference, which holds because those
        // locals outlive the call.
        return watch.Watch([&] { return dlg.DoModal(); });
    }
    shred_testing::ShredDialogWatch watch;
};

TEST_F(ShredEngineUi, TheResultsReportShowsWhenAllowed) {
    // With 0 the report comes up after a successful task too, which is what lets this test count
    // one report.
    SetDword("ShredResultsOnlyWhenFailed", 0);
    const std::string file = dir + "/report-me.txt";
    std::ofstream(file) << std::string(10000, 'r');
    CShredProgressDlg dlg;
    dlg.m_arrPaths = {file};
    const INT_PTR result = RunProgress(dlg, nullptr, [&](CShredResultsDlg* report) {
        EXPECT_EQ(Text(*report, IDC_SHRED_OUTCOME), "Task completed.");
        EXPECT_NE(Text(*report, IDC_SHRED_STATISTICS).find("Statistics:"), std::string::npos);
        EXPECT_EQ(report->m_List.GetItemCount(), 0);
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(watch.reports, 1);
    EXPECT_FALSE(Exists(file));
}

TEST_F(ShredEngineUi, CancelMidTaskEndsWithCancelAndTheUserTerminatedReport) {
    SetDword("ShredResultsOnlyWhenFailed", 0);
    {
        // The 35-pass method over a file large enough to be caught while it runs.
        CShredLibrary library;
        // SetDefaults fills the fields the test does not set, because Save stores the library as a
        // whole.
        library.SetDefaults();
        library.m_nFilesMethod = kShredMethodGutmann;
        ASSERT_TRUE(library.Save());
    }
    const std::string file = dir + "/big.bin";
    // 16 << 20 is 16,777,216 bytes, so 35 passes have 587,202,560 bytes to write, which leaves
    // time to press Cancel.
    std::ofstream(file) << std::string(16 << 20, 'b');
    CShredProgressDlg dlg;
    dlg.m_arrPaths = {file};
    const INT_PTR result = RunProgress(
        dlg,
        [&](QWidget* w, CShredProgressDlg* shown) {
            // Wait for the first progress to be shown, then cancel.
            for (int i = 0; i < 400 && Text(*shown, IDC_SHRED_KIND).empty(); ++i)
                uit::ProcessEvents(10);
            // The loop above gives up after 400 turns, so a dialog that shows no progress fails
            // this check instead of hanging the test.
            EXPECT_EQ(Text(*shown, IDC_SHRED_KIND), "Files");
            uit::ProcessEvents(100);
            hv::testing::SaveScreenshot(w, "progress_real_mid_task");
            uit::ClickControl(w, IDCANCEL);
        },
        [&](CShredResultsDlg* report) {
            EXPECT_EQ(Text(*report, IDC_SHRED_OUTCOME), "Task terminated by user.");
        });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(watch.reports, 1);
    EXPECT_TRUE(dlg.m_bAborted);
}

TEST_F(ShredEngineUi, ACustomMethodReachesANewTask) {
    if (!hv::testing::HaveProgram("python3")) GTEST_SKIP() << "needs python3 for the reference pattern";
    {
        // As the profile stores it: method "Two" (0x55 0xAA, then random) for files.
        CShredLibrary library;
        library.SetDefaults();
        CShredMethod two;
        two.id = 1;
        strcpy(two.name, "Two");
        // The leading number says how many pattern bytes repeat: 2 gives 0x55 0xAA 0x55 and so on.
        // The second pass has kShredRandomPass in its first value, where a pattern byte would
        // otherwise stand.
        const SHRED_PASS passes[] = {{2, 0x55, 0xAA, 0}, {1, kShredRandomPass, 0, 0}};
        two.SetPasses(passes, 2);
        library.SetCustomMethods(&two, 1);
        // This must equal two.id, as the library refers to a custom method by its id.
        library.m_nFilesMethod = 1;
        ASSERT_TRUE(library.Save());
    }
    const std::string file = dir + "/pattern.bin";
    std::ofstream(file) << std::string(8192, 'p');
    std::mutex lock;
    std::condition_variable cv;
    std::vector<WPARAM> codes;
    // The engine may post from its worker thread, so the codes are kept under the lock. Each call
    // wakes waitFor, which looks for its code in the list.
    ShredSetMessagePoster([&](HWND, UINT, WPARAM code, LPARAM) {
        std::lock_guard<std::mutex> hold(lock);
        codes.push_back(code);
        cv.notify_all();
        return TRUE;
    });
    ShredUserInterface ui;
    // The window handle given to the task below is a made-up number, so the engine has to be told
    // that it is a live window.
    ui.isWindow = [](HWND) { return true; };
    ShredSetUserInterface(ui);
    auto waitFor = [&](WPARAM code) {
        std::unique_lock<std::mutex> hold(lock);
        // The predicate is tested before sleeping as well as after each wake, so a code that came
        // before the call is still found. After 60 seconds without it the result is false.
        return cv.wait_for(hold, std::chrono::seconds(60), [&] {
            for (WPARAM c : codes)
                if (c == code) return true;
            return false;
        });
    };

    HSHREDTASK task = kShredNoTask;
    ASSERT_EQ(ShredCreateTask(&task), 0);
    ASSERT_EQ(ShredSetMode(task, 1), 0);
    const std::string text = ShredEngineText(file);
    // The length is passed as a WORD, so the text has to stay within 65,535 bytes.
    ASSERT_EQ(ShredAddPath(task, text.c_str(), static_cast<WORD>(text.size())), 0);
    ASSERT_EQ(ShredSetNotifyWindow(task, reinterpret_cast<HWND>(0x4242)), 0);
    ASSERT_EQ(ShredSetNotifyMessage(task, kShredNotifyMessage), 0);
    // Step mode is set before the start, so that the task stops after its first pass and the file
    // can be read while the pattern is still in it.
    ASSERT_EQ(ShredSetStepMode(task), 0);
    ASSERT_EQ(ShredStartTask(task), 0);
    ASSERT_TRUE(waitFor(3)) << "no pause after the first pass";
    WORD count = 0, pass = 0;
    EXPECT_EQ(ShredGetPassCount(task, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(ShredGetCurrentPass(task, &pass), 0);
    EXPECT_EQ(pass, 1);
    std::ifstream in(file, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), {});
    std::string expected;
    ASSERT_EQ(
        hv::testing::RunCommand(
            {"python3", "-c", "import sys; sys.stdout.buffer.write(bytes([0x55, 0xAA]) * 4096)"}, &expected),
        0);
    // The two bytes repeated 4096 times make 8192, the file's original size. Anything written
    // beyond that length is left out of the comparison.
    EXPECT_EQ(written.substr(0, 8192), expected);
    {
        // The code 3 of the first pause is still in the list, and without this the next wait would
        // succeed at once.
        std::lock_guard<std::mutex> hold(lock);
        codes.clear();
    }
    ASSERT_EQ(ShredContinue(task), 0);
    ASSERT_TRUE(waitFor(3) || waitFor(2));
    // The task may be paused again or already finished here, so the result of this call is not
    // checked.
    ShredContinue(task);
    ASSERT_TRUE(waitFor(2));
    // The end notification can arrive before the task stops running, so the flag is polled before
    // the task is deleted. It starts at 1, and a failed query also ends the loop.
    for (int i = 0; i < 500; ++i) {
        BYTE running = 1;
        if (ShredIsRunning(task, &running) != 0 || !running) break;
        uit::ProcessEvents(5);
    }
    EXPECT_EQ(ShredDeleteTask(task), 0);
    EXPECT_FALSE(Exists(file));
}

} // namespace

namespace {

TEST_F(ShredEngineUi, NotificationsForAGoneWindowAreDropped) {
    // The bound poster only queues; the window is looked at on the GUI thread.
    const ShredMessagePoster poster = ShredSetMessagePoster(nullptr);
    // The setter returns the poster it replaces, so passing null reads the current one and this
    // call puts it back.
    ShredSetMessagePoster(poster);
    ASSERT_TRUE(poster);
    CShredProgressDlg* gone = nullptr;
    HWND window = nullptr;
    {
        shred_testing::ScriptedEngine engine;
        CShredProgressDlg dlg(nullptr, &engine);
        dlg.m_arrPaths = {dir + "/a.txt"};
        gone = &dlg;
        uit::WhenModal("engine report", [&](QWidget* w) {
            window = dlg.m_hWnd;
            // Queued while the window lives, delivered on the GUI thread.
            EXPECT_TRUE(poster(window, kShredNotifyMessage, 0, 0));
            uit::ProcessEvents(50);
            EXPECT_EQ(Text(dlg, IDC_SHRED_KIND), "Files");
            engine.running = false;
            (void)w;
            dlg.EndDialog(IDCANCEL);
        });
        dlg.DoModal();
    }
    (void)gone;
    // True only means that the message was queued. The dialog and its engine have been destroyed
    // by now, and the handle is just a remembered value.
    EXPECT_TRUE(poster(window, kShredNotifyMessage, 2, 0));
    uit::ProcessEvents(50); // nothing to deliver to: dropped
}

// What the engine must tell the user (its own worker reports too) is a message box on the
// GUI thread, not a line on standard error that nobody at the desktop sees.
TEST_F(ShredEngineUi, TheEnginesReportsAreMessageBoxes) {
    uit::FakeMessageBoxes boxes;
    EXPECT_EQ(ShredReportError("The shredding methods could not be read.", MB_ICONERROR), IDOK);
    std::thread worker([] { ShredReportError("Out of memory.", MB_ICONERROR); });
    // The GUI thread waits here without handling events, so a worker report that waited for its
    // box to be answered would never let join return. The box is looked for afterwards, while
    // WaitFor runs.
    worker.join();
    ASSERT_TRUE(uit::WaitFor([&] { return boxes.requests.size() == 2; }, 10000)) << boxes.requests.size();
    EXPECT_EQ(boxes.requests[0].text, "The shredding methods could not be read.");
    EXPECT_EQ(boxes.requests[1].text, "Out of memory.");
    for (const auto& request : boxes.requests)
        EXPECT_EQ(request.type & MB_ICONMASK, static_cast<UINT>(MB_ICONERROR));
}

TEST_F(ShredEngineUi, TheEnginesOptionsSheetOpensOnItsPageAndSaves) {
    CDialog host(IDD_SHRED_CONFIRM);
    // Both handlers are registered before the window they wait for opens, because each opening
    // call blocks. ShredShowOptions returns once the inner handler has pressed OK, and then the
    // host can be closed.
    uit::WhenModal("engine options sheet", [&](QWidget*) {
        uit::WhenModal("engine_options_sheet", [&](QWidget* sheet) {
            auto* dlg = ObjectOf<COptionsDlg>(sheet);
            ASSERT_NE(dlg, nullptr);
            EXPECT_EQ(std::string(dlg->GetTitle()), "Shredder Options");
            EXPECT_EQ(dlg->GetActiveIndex(), 1); // page 0 is the free-space page
            uit::SaveModalScreenshot(sheet);
            uit::ClickControl(sheet, IDOK);
        });
        EXPECT_EQ(ShredShowOptions(host.m_hWnd, 0), 0);
        host.EndDialog(IDCANCEL);
    });
    host.DoModal();
    // A fresh object is used so that the check reads the stored value and not the sheet's copy in
    // memory.
    CShredLibrary stored;
    EXPECT_TRUE(stored.Load());
}

} // namespace
