/*
 * Shows how far a format has come in a window's bar and text fields. The target is set first, or
 * init has no bar to empty; init then stores the sector count and start time, and updates turn the
 * sectors done into texts and a position. A worker thread may send updates: it leaves the newest
 * count in one atomic slot and the GUI thread draws it. The window, total and start time are
 * copied out under a mutex that is released before widgets are touched. Each update returns the
 * abort value to its caller.
 */
#include "volume/client/ui/format_progress.h"

#include "platform/ui/app.h"
#include "platform/ui/hwnd.h"
#include "platform/ui/wnd.h"

#include <QPointer>
#include <QProgressBar>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

// The progress bar's messages, for bars that are objects of their own (gradient bars).
#ifndef PBM_SETPOS
#define PBM_SETPOS (WM_USER + 2)
#endif
#ifndef PBM_SETSTEP
#define PBM_SETSTEP (WM_USER + 4)
#endif
#ifndef PBM_SETRANGE32
#define PBM_SETRANGE32 (WM_USER + 6)
#endif

namespace {

int64_t SteadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct ProgressState {
    std::mutex lock;
    // Becomes null when the widget is destroyed, so late updates find no window instead of a
    // dangling one.
    QPointer<QWidget> window;
    int value = 0; // kept for the caller
    // Atomic because a worker reads it on each update without taking the lock.
    std::atomic<int> abortValue{0};
    int barId = 0;
    int64_t start = 0, lastUpdate = 0;
    int64_t total = 0;
    FormatProgressClock clock = SteadyMilliseconds;
    // Updates from a worker are coalesced: only the newest waits for the GUI thread.
    std::atomic<int64_t> pending{-1};
} g;

// Takes the lock itself, and the mutex is not recursive: call it before locking, as Show and
// InitFormatProgress do. The clock must not call back into functions that lock.
int64_t Now() {
    std::lock_guard<std::mutex> lock(g.lock);
    return g.clock();
}

// Sends to a bar that is an object of its own, else sets Qt's bar directly.
void SetBar(QWidget* window, int barId, int lower, int upper, int position, bool range) {
    if (!window) return;
    HWND bar = GetDlgItem(hv::ui::HwndOf(window), barId);
    if (!bar) return;
    if (CWnd::FromHandlePermanent(bar)) {
        // The range goes first, because Qt's bar ignores a value outside its current range.
        if (range) {
            SendMessage(bar, PBM_SETRANGE32, static_cast<WPARAM>(lower), static_cast<LPARAM>(upper));
            SendMessage(bar, PBM_SETSTEP, 1, 0);
        }
        SendMessage(bar, PBM_SETPOS, static_cast<WPARAM>(position), 0);
        return;
    }
    if (auto* p = qobject_cast<QProgressBar*>(hv::ui::WidgetOf(bar))) {
        if (range) p->setRange(lower, upper);
        p->setValue(position);
    }
}

void SetText(QWidget* window, int id, const std::string& text) {
    if (!window) return;
    if (HWND control = GetDlgItem(hv::ui::HwndOf(window), id)) SetWindowText(control, text.c_str());
}

// Posted work can run after the caller has returned, so it must capture by value.
void OnGuiThread(std::function<void()> work) {
    if (hv::ui::IsGuiThread()) work();
    else hv::ui::PostToGuiThread(std::move(work));
}

void Show(int64_t sectorsDone) {
    int64_t total, start;
    QPointer<QWidget> window;
    {
        std::lock_guard<std::mutex> lock(g.lock);
        total = g.total;
        start = g.start;
        window = g.window;
    }
    // The clock gives milliseconds; the texts are computed from whole seconds.
    const int64_t now = Now();
    const FormatProgressTexts t = ComputeFormatProgressTexts(sectorsDone, total, (now - start) / 1000);
    {
        std::lock_guard<std::mutex> lock(g.lock);
        g.lastUpdate = now;
    }
    if (!window) return;
    SetText(window, IDC_FORMAT_DONE, t.done);
    SetText(window, IDC_FORMAT_SPEED, t.speed);
    // At the end there is no time left to compute, and the field keeps its last text.
    if (sectorsDone < total) SetText(window, IDC_FORMAT_TIME_LEFT, t.timeLeft);
    SetBar(window, g.barId, 0, 10000, t.position, false);
}

class Display : public FormatProgress {
public:
    // The leading :: is needed: without it the name would find this member, which would call
    // itself forever.
    void InitFormatProgress(int64_t totalSectors) override { ::InitFormatProgress(totalSectors); }
    int UpdateFormatProgress(int64_t sectorsDone) override { return ::UpdateFormatProgress(sectorsDone); }
} g_display;

} // namespace

void SetFormatProgressTarget(HWND window, int value, int abortValue, int barId) {
    std::lock_guard<std::mutex> lock(g.lock);
    g.window = hv::ui::WidgetOf(window);
    g.value = value;
    g.abortValue = abortValue;
    g.barId = barId;
}

void SetFormatProgressAbort(int abortValue) { g.abortValue = abortValue; }

FormatProgressClock SetFormatProgressClock(FormatProgressClock clock) {
    std::lock_guard<std::mutex> lock(g.lock);
    FormatProgressClock previous = std::move(g.clock);
    // An empty clock brings back the steady one. The previous clock is returned so that the caller
    // can restore it.
    g.clock = clock ? std::move(clock) : SteadyMilliseconds;
    return previous;
}

void InitFormatProgress(int64_t totalSectors) {
    const int64_t now = Now();
    QPointer<QWidget> window;
    int barId;
    {
        std::lock_guard<std::mutex> lock(g.lock);
        g.total = totalSectors;
        g.start = g.lastUpdate = now;
        window = g.window;
        barId = g.barId;
    }
    // Drops a count still waiting from an earlier run; its posted call then finds -1 and draws
    // nothing.
    g.pending = -1;
    OnGuiThread([window, barId] { SetBar(window, barId, 0, 10000, 0, true); });
}

int UpdateFormatProgress(int64_t sectorsDone) {
    if (hv::ui::IsGuiThread()) {
        Show(sectorsDone);
    } else if (g.pending.exchange(sectorsDone) < 0) {
        hv::ui::PostToGuiThread([] {
            const int64_t s = g.pending.exchange(-1);
            if (s >= 0) Show(s);
        });
    }
    return g.abortValue;
}

// Example: s = 204799, total = 2048000, t = 9 gives 100 MB done, 100 / 10 = 10 MB/s, 1843201 /
// 20481 = 89 seconds left, shown as "1 minute", and position 999 of 10000.
FormatProgressTexts ComputeFormatProgressTexts(int64_t s, int64_t total, int64_t t) {
    constexpr int64_t MB = 1LL << 20, GB = 1LL << 30, TB = 1LL << 40, PB = 1LL << 50;
    constexpr int64_t TenMillion = 10000000;
    FormatProgressTexts out;
    char text[64];
    const int64_t d = (s + 1) * 512;
    if (d < TenMillion * MB) snprintf(text, sizeof text, "%lld MB ", static_cast<long long>(d / MB));
    else if (d / GB < TenMillion) snprintf(text, sizeof text, "%lld GB ", static_cast<long long>(d / GB));
    else if (d / TB < TenMillion) snprintf(text, sizeof text, "%lld TB ", static_cast<long long>(d / TB));
    else snprintf(text, sizeof text, "%lld PB ", static_cast<long long>(d / PB));
    out.done = text;

    const int64_t m = ((s + 1) / 2) / 1024;
    if (m / (t + 1) < 1024) snprintf(text, sizeof text, "%lld MB/s ", static_cast<long long>(m / (t + 1)));
    else snprintf(text, sizeof text, "%lld GB/s ", static_cast<long long>((m / 1024) / (t + 1)));
    out.speed = text;

    if (s < total) {
        // The added ones keep both divisors above zero in the first second and at low speed.
        const int64_t r = (total - s) / ((s + 1) / (t + 1) + 1);
        if (r >= 86400) snprintf(text, sizeof text, "%d days ", static_cast<int>(r / 86400));
        else if (r >= 7200) snprintf(text, sizeof text, "%d hours ", static_cast<int>(r / 3600));
        else if (r >= 120) snprintf(text, sizeof text, "%d minutes ", static_cast<int>(r / 60));
        else if (r >= 60) snprintf(text, sizeof text, "%d minute ", static_cast<int>(r / 60));
        else snprintf(text, sizeof text, "%d s ", static_cast<int>(r));
        out.timeLeft = text;
    }
    // Multiplied in 128 bits, since s * 10000 can overflow 64 bits for huge counts. A total of
    // zero gives position 0 instead of a division by zero.
    out.position = total > 0 ? static_cast<int>(static_cast<__int128>(s) * 10000 / total) : 0;
    return out;
}

FormatProgress* FormatProgressDisplay() { return &g_display; }
