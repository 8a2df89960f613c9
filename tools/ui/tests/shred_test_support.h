// Shared set-up of the shredding dialogs' tests: the resources, the real engine bound to
// the user interface, and a scripted engine for the progress dialog.
#pragma once

#include "platform/testing/screenshots.h"
#include "platform/ui/testing/ui_testing.h"
#include "shredder/api.h"
#include "shredder/engine.h"
#include "shredder/se_exception.h"
#include "shredder/task.h"
#include "shredder/volume.h"
#include "tools/ui/shred_progress_dlg.h"
#include "tools/ui/shred_results_dlg.h"
#include "tools/ui/tests/tool_test_support.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>
#include <QVariant>
#include <QWidget>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace shred_testing {

class ShredDialogTest : public tools_testing::ToolDialogTest {
protected:
    void SetUp() override {
        ToolDialogTest::SetUp();
        texts_ = hv::ui::LoadResourceLibrary("BVAddRes");
        ASSERT_NE(texts_, nullptr) << "libBVAddRes.so beside the test";
        ASSERT_EQ(ShredEngineStart(), 0);
        ShredBindUserInterface(texts_);
    }
    void TearDown() override {
        while (ShredEngineStop() == 0 && ShredEngineRunningEvent().IsSet()) {
        }
        ShredSetMessagePoster(nullptr);
        ShredSetReportHook(nullptr);
        ShredSetUserInterface(ShredUserInterface{});
        ShredSetStringLoader(nullptr);
        if (texts_) hv::ui::FreeResourceLibrary(texts_);
        ToolDialogTest::TearDown();
    }
    HINSTANCE texts_ = nullptr;
};

template <class T> T* ObjectOf(QWidget* w) {
    return dynamic_cast<T*>(CWnd::FromHandlePermanent(hv::ui::HwndOf(w)));
}

// Hands the progress dialog and the results dialog of a shred run to the test while `run`
// shows them. Each has its own watcher from the start: the worker may finish a short task
// while the progress dialog is still being handed over, and the results dialog then opens
// inside that hand-over, and a Qt timer does not fire again while its own handler runs.
// The results dialog is closed with OK after `results`; any dialog still open after two
// minutes is rejected so that a test never hangs.
class ShredDialogWatch {
public:
    std::function<void(QWidget*, CShredProgressDlg*)> progress;
    std::function<void(CShredResultsDlg*)> results;
    std::string progressShot = "progress", resultsShot = "results";
    int progresses = 0, reports = 0;

    template <class Run> auto Watch(Run run) {
        QElapsedTimer elapsed;
        elapsed.start();
        // The progress dialog is seen as it is shown: a short task's may come and go between
        // two looks of a timer. It is pictured at the next look while it still stands.
        ShowFilter onShow([&](QWidget* w) {
            if (auto* shown = FreshAt<CShredProgressDlg>(w)) {
                ++progresses;
                if (progress) progress(w, shown);
            }
        });
        qApp->installEventFilter(&onShow);
        QTimer progressTimer, resultsTimer;
        progressTimer.setInterval(10);
        resultsTimer.setInterval(10);
        QObject::connect(&progressTimer, &QTimer::timeout, [&] {
            QWidget* w = QApplication::activeModalWidget();
            if (!w || !w->isVisible() || !ObjectOf<CShredProgressDlg>(w) || !w->property(kPictured).isNull())
                return;
            w->setProperty(kPictured, true);
            hv::testing::SaveScreenshot(w->window(), progressShot);
        });
        QObject::connect(&resultsTimer, &QTimer::timeout, [&] {
            QWidget* w = nullptr;
            if (auto* report = Fresh<CShredResultsDlg>(&w)) {
                ++reports;
                if (results) results(report);
                hv::testing::SaveScreenshot(w->window(), resultsShot);
                report->EndDialog(IDOK);
            } else if (elapsed.elapsed() > kTimeoutMs) {
                if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) d->QDialog::reject();
            }
        });
        progressTimer.start();
        resultsTimer.start();
        auto result = run();
        qApp->removeEventFilter(&onShow);
        return result;
    }

private:
    static constexpr qint64 kTimeoutMs = 120000;
    static constexpr const char* kSeen = "hvShredWatchSeen";
    static constexpr const char* kPictured = "hvShredWatchPictured";
    // Calls `shown` with every window as it is shown.
    class ShowFilter : public QObject {
    public:
        explicit ShowFilter(std::function<void(QWidget*)> shown) : shown_(std::move(shown)) {}
        bool eventFilter(QObject* o, QEvent* e) override {
            if (e->type() == QEvent::Show)
                if (auto* w = qobject_cast<QWidget*>(o); w && w->isWindow()) shown_(w);
            return false;
        }

    private:
        std::function<void(QWidget*)> shown_;
    };
    // `w` when it is a T that was not handed over yet (then it is).
    template <class T> static T* FreshAt(QWidget* w) {
        T* dialog = w && w->property(kSeen).isNull() ? ObjectOf<T>(w) : nullptr;
        if (dialog) w->setProperty(kSeen, true);
        return dialog;
    }
    // The active modal dialog when it is a visible T that was not handed over yet.
    template <class T> static T* Fresh(QWidget** widget) {
        QWidget* w = QApplication::activeModalWidget();
        T* dialog = w && w->isVisible() ? FreshAt<T>(w) : nullptr;
        if (dialog) *widget = w;
        return dialog;
    }
};

// An engine whose answers the test sets; it records the calls that change something.
class ScriptedEngine : public IShredEngine {
public:
    int CheckTask(HSHREDTASK t) override { return t == 7 && created ? 0 : -2; }
    int CreateTask(HSHREDTASK* t) override {
        if (createResult != 0) return createResult;
        created = true;
        *t = 7;
        return 0;
    }
    int SetMode(HSHREDTASK, int m) override {
        mode = m;
        return 0;
    }
    int AddPath(HSHREDTASK, const char* p, WORD n) override {
        paths.emplace_back(p, n);
        return 0;
    }
    int SetNotifyWindow(HSHREDTASK, HWND w) override {
        window = w;
        return 0;
    }
    int SetNotifyMessage(HSHREDTASK, UINT m) override {
        message = m;
        return 0;
    }
    int StartTask(HSHREDTASK) override {
        ++starts;
        running = startResult == 0;
        return startResult;
    }
    int GetPhase(HSHREDTASK, BYTE* v) override { return Get(v, phase); }
    int GetSecondsLeft(HSHREDTASK, DWORD* v) override { return Get(v, seconds); }
    int GetPassPercent(HSHREDTASK, BYTE* v) override { return Get(v, passPercent); }
    int GetTotalPercent(HSHREDTASK, BYTE* v) override { return Get(v, totalPercent); }
    int GetCurrentPass(HSHREDTASK, WORD* v) override { return Get(v, pass); }
    int GetPassCount(HSHREDTASK, WORD* v) override { return Get(v, passCount); }
    int GetStatusText(HSHREDTASK, char* b, WORD* n) override { return Text(b, n, status); }
    int GetCurrentItem(HSHREDTASK, char* b, WORD* n) override { return Text(b, n, item); }
    int GetFailedCount(HSHREDTASK, DWORD* v) override {
        *v = static_cast<DWORD>(failed.size());
        return running ? -13 : 0;
    }
    int GetFailed(HSHREDTASK, DWORD i, char* b, WORD* n) override { return Text(b, n, failed.at(i)); }
    int GetErrorCount(HSHREDTASK, WORD* v) override {
        *v = errors;
        return running ? -13 : 0;
    }
    int Succeeded(HSHREDTASK, BYTE* v) override {
        *v = succeeded;
        return running ? -13 : 0;
    }
    int IsRunning(HSHREDTASK, BYTE* v) override {
        *v = running ? 1 : 0;
        return 0;
    }
    int AbortTask(HSHREDTASK) override {
        ++aborts;
        if (onAbort) onAbort();
        return 0;
    }
    int DeleteTask(HSHREDTASK) override {
        ++deletes;
        created = false;
        return 0;
    }
    int ShowReport(HSHREDTASK, HWND) override {
        ++reports;
        return 0;
    }

    // Getters fail while `gettersFail` is set (a task not running).
    bool gettersFail = false;
    int createResult = 0, startResult = 0;
    bool created = false, running = false;
    int mode = -1, starts = 0, aborts = 0, deletes = 0, reports = 0;
    std::vector<std::string> paths;
    HWND window = nullptr;
    UINT message = 0;
    BYTE phase = 0x03, passPercent = 0, totalPercent = 0, succeeded = 1;
    DWORD seconds = 0;
    WORD pass = 1, passCount = 3, errors = 0;
    std::string status = "Shredding", item = "/some/file";
    std::vector<std::string> failed;
    std::function<void()> onAbort;

private:
    template <class T, class U> int Get(T* out, U value) {
        if (gettersFail) return -14;
        *out = static_cast<T>(value);
        return 0;
    }
    int Text(char* buffer, WORD* length, const std::string& text) {
        if (gettersFail) return -14;
        const size_t n = std::min<size_t>(text.size(), *length - 1u);
        memcpy(buffer, text.data(), n);
        buffer[n] = 0;
        return 0;
    }
};

} // namespace shred_testing
