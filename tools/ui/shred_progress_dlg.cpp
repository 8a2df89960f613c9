/*
 * Runs one shred task behind a modal dialog and shortens long paths so they fit their label.
 * Opening the dialog reads the report settings, hands the paths to an engine and starts the task;
 * the engine then reports back through a window message that WindowProc turns into phase, progress
 * or finish handling. Handlers pull their data from the engine through m_hTask, the handle that
 * most of the dialog's steps depend on. Finishing gathers the failures, may show the report and
 * picks the dialog result. Cancelling also queues a check of its own, so closing does not hinge on
 * a finish message.
 */
#include "tools/ui/shred_progress_dlg.h"

#include "platform/registry/registry.h"
#include "resources/HVRes/shred_ids.h"
#include "shared/core/shred_result_settings.h"
#include "tools/shred_support.h"

#include <QFontMetrics>
#include <QWidget>

#include <cstdio>
#include <mutex>

namespace {

const char kSettingsKey[] = "Software\\Pellory\\Shredder\\1.0";

// Forwards each call unchanged to the matching Shred function. It holds no state, so a single
// instance can serve several dialogs.
class CRealShredEngine : public IShredEngine {
public:
    int CheckTask(HSHREDTASK t) override { return ShredCheckTask(t); }
    int CreateTask(HSHREDTASK* t) override { return ShredCreateTask(t); }
    int SetMode(HSHREDTASK t, int mode) override { return ShredSetMode(t, mode); }
    int AddPath(HSHREDTASK t, const char* p, WORD n) override { return ShredAddPath(t, p, n); }
    // Passes on the root, device and inode recorded for the file; the base class version would
    // drop them and add a plain path.
    int AddCollectedPath(HSHREDTASK t, const char* p, WORD n, const ShredCollected& c) override {
        return ShredAddCollectedPath(t, p, n, c.root, c.device, c.inode);
    }
    int SetNotifyWindow(HSHREDTASK t, HWND w) override { return ShredSetNotifyWindow(t, w); }
    int SetNotifyMessage(HSHREDTASK t, UINT m) override { return ShredSetNotifyMessage(t, m); }
    int StartTask(HSHREDTASK t) override { return ShredStartTask(t); }
    int GetPhase(HSHREDTASK t, BYTE* v) override { return ShredGetPhase(t, v); }
    int GetSecondsLeft(HSHREDTASK t, DWORD* v) override { return ShredGetSecondsLeft(t, v); }
    int GetPassPercent(HSHREDTASK t, BYTE* v) override { return ShredGetPassPercent(t, v); }
    int GetTotalPercent(HSHREDTASK t, BYTE* v) override { return ShredGetTotalPercent(t, v); }
    int GetCurrentPass(HSHREDTASK t, WORD* v) override { return ShredGetCurrentPass(t, v); }
    int GetPassCount(HSHREDTASK t, WORD* v) override { return ShredGetPassCount(t, v); }
    int GetStatusText(HSHREDTASK t, char* b, WORD* n) override { return ShredGetStatusText(t, b, n); }
    int GetCurrentItem(HSHREDTASK t, char* b, WORD* n) override { return ShredGetCurrentItem(t, b, n); }
    int GetFailedCount(HSHREDTASK t, DWORD* v) override { return ShredGetFailedCount(t, v); }
    int GetFailed(HSHREDTASK t, DWORD i, char* b, WORD* n) override { return ShredGetFailed(t, i, b, n); }
    int GetErrorCount(HSHREDTASK t, WORD* v) override { return ShredGetErrorCount(t, v); }
    int Succeeded(HSHREDTASK t, BYTE* v) override { return ShredSucceeded(t, v); }
    int IsRunning(HSHREDTASK t, BYTE* v) override { return ShredIsRunning(t, v); }
    int AbortTask(HSHREDTASK t) override { return ShredAbortTask(t); }
    int DeleteTask(HSHREDTASK t) override { return ShredDeleteTask(t); }
    int ShowReport(HSHREDTASK t, HWND w) override { return ShredShowReport(t, w); }
};

// Guards g_metric. TextWidth and ClientWidth hold this lock while they call a replaced metric, and
// the mutex is not recursive, so a metric must not call the text-fitting helpers or
// SetShredTextMetric itself.
std::mutex g_metricLock;
ShredTextMetric g_metric;

int TextWidth(CWnd* window, const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(g_metricLock);
        if (g_metric.textWidth) return g_metric.textWidth(window, text);
    }
    // A window without a widget measures as 0 wide, so any text then counts as fitting.
    QWidget* w = window->widget();
    return w ? QFontMetrics(w->font()).horizontalAdvance(QString::fromStdString(text)) : 0;
}

int ClientWidth(CWnd* window) {
    {
        std::lock_guard<std::mutex> lock(g_metricLock);
        if (g_metric.clientWidth) return g_metric.clientWidth(window);
    }
    RECT r{};
    window->GetClientRect(&r);
    return r.right - r.left;
}

// One DWORD setting; missing or of another type reads as its default.
int ReadSetting(HKEY key, const hv::shred_results::Setting& setting) {
    // The size goes in as the buffer's capacity and comes back as the stored length, so both type
    // and size are checked before the value is used. Any nonzero number reads as 1: a stored 5
    // gives 1.
    DWORD type = 0, value = 0, size = sizeof value;
    if (!key ||
        RegQueryValueEx(key, setting.name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value)
        return setting.def ? 1 : 0;
    return value ? 1 : 0;
}

// Serves both text getters of the engine through a member pointer, so the call still reaches the
// override of a scripted engine. A failed call gives an empty string with ok set to false, which
// lets callers tell it from a text that is really empty.
std::string Fetch(int (IShredEngine::*getter)(HSHREDTASK, char*, WORD*), IShredEngine* engine,
                  HSHREDTASK task, bool* ok) {
    char buffer[260] = {};
    // Offers less than the zeroed buffer holds, so a text of the full 255 characters is still
    // followed by a terminator.
    WORD length = 255;
    *ok = (engine->*getter)(task, buffer, &length) == 0;
    return *ok ? std::string(buffer) : std::string();
}

} // namespace

IShredEngine& RealShredEngine() {
    static CRealShredEngine engine;
    return engine;
}

// Swaps the new metric in and returns the previous one, so a caller can put it back afterwards.
ShredTextMetric SetShredTextMetric(ShredTextMetric metric) {
    std::lock_guard<std::mutex> lock(g_metricLock);
    std::swap(g_metric, metric);
    return metric;
}

BOOL TextFitsInWindow(CWnd* window, const std::string& text) {
    // Tested before the window, so an empty text fits even when there is no window.
    if (text.empty()) return TRUE;
    if (!window || !window->m_hWnd) return FALSE;
    // A metric that throws counts as a text that does not fit. A text exactly as wide as the
    // client area does fit.
    try {
        return ClientWidth(window) >= TextWidth(window, text) ? TRUE : FALSE;
    } catch (...) {
        return FALSE;
    }
}

BOOL CompactPathToWidth(CWnd* window, std::string& path, const std::string& prefix,
                        const std::string& suffix) {
    if (!window || !window->m_hWnd) return FALSE;
    if (TextFitsInWindow(window, prefix + path + suffix)) return TRUE;
    // The directory with its separators, and the name.
    const size_t slash = path.rfind('/');
    std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

    bool fitted = false;
    // Drops one leading folder per round and measures again. With /home/ann/docs/report.txt the
    // tries are .../ann/docs/report.txt, then ..../docs/report.txt, then ..../report.txt. The
    // longer ellipsis marks that more than one folder is gone. When no separator is left, only the
    // ellipsis remains and the name itself has to shrink.
    if (!directory.empty()) {
        std::string rest = directory.substr(1);
        std::string ellipsis;
        for (;;) {
            const size_t next = rest.find('/');
            if (next == std::string::npos) {
                rest.clear();
                break;
            }
            rest.erase(0, next + 1);
            ellipsis = ellipsis.empty() ? ".../" : "..../";
            if (TextFitsInWindow(window, prefix + ellipsis + rest + name + suffix)) {
                fitted = true;
                break;
            }
        }
        directory = ellipsis + rest;
    }
    // Splits the name in half and removes characters next to the cut, taking turns between right
    // and left, so the start and the extension last longest. For report.txt the halves are "repor"
    // and "t.txt"; the first round leaves ".txt" on the right, the second "repo" on the left. If
    // both halves run empty without a fit, the name is kept whole.
    if (!fitted) {
        std::string left = name.substr(0, name.size() / 2);
        std::string right = name.substr(name.size() / 2);
        bool fromRight = true;
        while (!TextFitsInWindow(window, prefix + directory + left + ".." + right + suffix) &&
               (!left.empty() || !right.empty())) {
            if (fromRight) {
                if (!right.empty()) right.erase(0, 1);
            } else if (!left.empty()) {
                left.pop_back();
            }
            fromRight = !fromRight;
        }
        if (!left.empty() || !right.empty()) name = left + ".." + right;
    }
    path = directory + name;
    return TRUE;
}

// A null engine selects the real one. The dialog does not own the engine, which must outlive it
// because the destructor may still delete a task through it.
CShredProgressDlg::CShredProgressDlg(CWnd* parent, IShredEngine* engine)
    : CDialog(IDD_SHRED_PROGRESS, parent), m_pEngine(engine ? engine : &RealShredEngine()) {}

// Clears the alive flag first so that queued callbacks do nothing. Any task still in m_hTask is
// deleted here, even with m_bKeepTask set, so a caller that deletes a kept task itself must also
// reset m_hTask to kShredNoTask.
CShredProgressDlg::~CShredProgressDlg() {
    *m_alive = false;
    if (m_hTask != kShredNoTask) {
        m_pEngine->DeleteTask(m_hTask);
        m_hTask = kShredNoTask;
    }
}

void CShredProgressDlg::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDCANCEL, m_btnCancel);
    DDX_Control(dx, IDC_SHRED_PASS_BAR, m_barPass);
    DDX_Control(dx, IDC_SHRED_TOTAL_BAR, m_barTotal);
    DDX_Text(dx, IDC_SHRED_PASS_PERCENT, m_strPassPercent);
    DDX_Text(dx, IDC_SHRED_TOTAL_PERCENT, m_strTotalPercent);
    DDX_Text(dx, IDC_SHRED_KIND, m_strKind);
    DDX_Text(dx, IDC_SHRED_ITEM, m_strCurrentItem);
    DDX_Text(dx, IDC_SHRED_PASS_LINE, m_strPassLine);
    DDX_Text(dx, IDC_SHRED_TIME_LEFT, m_strTimeLeft);
    DDX_Text(dx, IDC_SHRED_STATUS, m_strStatus);
    DDX_Check(dx, IDC_SHRED_SHOW_REPORT, m_bShowReport);
}

void CShredProgressDlg::ReadSettings() {
    namespace results = hv::shred_results;
    // A key that cannot be opened holds nothing: every value reads as its default.
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                       nullptr) != ERROR_SUCCESS)
        key = nullptr;
    m_bShowReport = ReadSetting(key, results::kDialog);
    m_bReportForFiles = ReadSetting(key, results::kForFiles);
    m_bReportForUnusedSpace = ReadSetting(key, results::kForUnusedSpace);
    m_bReportOnlyWhenFailed = ReadSetting(key, results::kOnlyWhenFailed);
    if (key) RegCloseKey(key);
}

BOOL CShredProgressDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    m_btnCancel.SetIcon(IDI_SHRED_CANCEL, 0);
    m_btnCancel.SetBtnCursor(IDC_SHRED_HAND2, TRUE);
    m_btnCancel.SetShade(0, 8, 10, 0, 0);
    m_btnCancel.SetColor(1, 0x00FF0000, TRUE);
    m_btnCancel.SetFlat(TRUE, FALSE);

    ReadSettings();
    // Without permission to report, the box is hidden and its value forced to 0. OnDestroy then
    // skips the save, so this forced 0 does not replace the user's stored choice.
    if (!m_bAllowReport) {
        m_bShowReport = 0;
        if (CWnd* box = GetDlgItem(IDC_SHRED_SHOW_REPORT)) box->ShowWindow(SW_HIDE);
    }
    // Copies the check box into m_bShowReport on each click, so OnFinished sees the current
    // choice.
    OnCommandId(IDC_SHRED_SHOW_REPORT, [this] { UpdateData(TRUE); });
    UpdateData(FALSE);
    m_barPass.SetRange32(0, 100);
    m_barTotal.SetRange32(0, 100);
    SetBars(0, 0);
    StartTask();
    // StartTask leaves no handle when there are no paths or the task cannot be created. No
    // notification would come then, so the dialog closes itself, by a posted call rather than from
    // within its own initialisation.
    if (m_hTask == kShredNoTask) CloseLater(IDCANCEL);
    return TRUE;
}

void CShredProgressDlg::StartTask() {
    // A handle the engine still accepts is kept and nothing is started twice; a negative answer
    // means the handle is stale and is dropped.
    if (m_hTask != kShredNoTask && m_pEngine->CheckTask(m_hTask) >= 0) return;
    m_hTask = kShredNoTask;
    if (m_arrPaths.empty()) return;
    HSHREDTASK task = kShredNoTask;
    if (m_pEngine->CreateTask(&task) != 0) return;
    m_hTask = task;
    m_pEngine->SetMode(task, m_nMode ? 1 : 0);
    for (const std::string& path : m_arrPaths) {
        // Files go as drive texts that name exactly this path; anything else stays behind.
        const std::string text = m_nMode ? ShredEngineText(path) : path;
        if (text.empty()) {
            // Paths refused here wait in m_arrNotShredded until OnFinished, which adds them to the
            // failures and then closes with IDCANCEL even if the engine itself succeeded.
            m_arrNotShredded.push_back(path + " (the name cannot be handed to the shredder)");
            continue;
        }
        if (text.size() > kShredMaxPathText) {
            m_arrNotShredded.push_back(path + " (the path is too long)");
            continue;
        }
        // Looked up by the native path, not by the converted text. The recorded identity is used
        // in files mode only.
        const auto collected = m_mapCollected.find(path);
        if (m_nMode && collected != m_mapCollected.end())
            m_pEngine->AddCollectedPath(task, text.c_str(), static_cast<WORD>(text.size()), collected->second);
        else
            m_pEngine->AddPath(task, text.c_str(), static_cast<WORD>(text.size()));
    }
    m_arrPaths.clear();
    m_mapCollected.clear();
    // Window and message are set before the start, so the worker's first notification already has
    // a destination.
    m_pEngine->SetNotifyWindow(task, m_hWnd);
    m_pEngine->SetNotifyMessage(task, kShredNotifyMessage);
    if (m_pEngine->StartTask(task) != 0) {
        // Nothing will ever be posted: close as a failure.
        CloseLater(IDCANCEL);
    }
}

void CShredProgressDlg::CloseLater(int result) {
    // The callback may run after the dialog is gone. It holds only a weak pointer and tests that
    // before it touches any member through this.
    std::weak_ptr<bool> alive = m_alive;
    hv::ui::PostToGuiThread([this, alive, result] {
        if (alive.expired() || !*alive.lock() || !m_hWnd) return;
        EndDialog(result);
    });
}

void CShredProgressDlg::SetBars(int pass, int total) {
    m_barPass.SetPos(pass);
    m_barTotal.SetPos(total);
}

LRESULT CShredProgressDlg::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    // The wParam carries the kind of event. Unknown kinds are ignored, and the message is answered
    // with 1 without reaching the base class.
    if (msg == kShredNotifyMessage) {
        switch (wp) {
        case 0:
            OnPhaseStart();
            break;
        case 1:
            OnProgress();
            break;
        case 2:
            OnFinished();
            break;
        default:
            break;
        }
        return 1;
    }
    return CDialog::WindowProc(msg, wp, lp);
}

void CShredProgressDlg::OnPhaseStart() {
    if (m_bFinished) return;
    // Reads the controls into the members first, so that the write-back at the end does not undo a
    // change to the check box.
    UpdateData(TRUE);
    m_strKind = m_nMode == 0 ? "Unused Disk Space" : m_bSourceFiles ? "Source Files" : "Files";
    bool ok = false;
    std::string item = Fetch(&IShredEngine::GetCurrentItem, m_pEngine, m_hTask, &ok);
    if (ok) {
        CompactPathToWidth(GetDlgItem(IDC_SHRED_ITEM), item, "", "");
        m_strCurrentItem = item;
    }
    const std::string status = Fetch(&IShredEngine::GetStatusText, m_pEngine, m_hTask, &ok);
    // Once the user cancelled, the dialog says so until the task has stopped.
    if (ok && !m_bAborted) m_strStatus = status;
    BYTE phase = 0;
    // The phase byte is a set of flags: 0x40 restarts the pass bar, 0x01 says a pass line applies
    // and 0x02 says a time estimate applies. For example, 0x41 resets the bar, keeps the pass line
    // and clears the time left.
    if (m_pEngine->GetPhase(m_hTask, &phase) == 0) {
        if (phase & 0x40) {
            m_barPass.SetPos(0);
            m_strPassPercent = "0%";
        }
        if (!(phase & 0x01)) m_strPassLine.clear();
        if (!(phase & 0x02)) m_strTimeLeft.clear();
    }
    UpdateData(FALSE);
}

void CShredProgressDlg::OnProgress() {
    if (m_bFinished) return;
    UpdateData(TRUE);
    // The new texts are built in locals and compared with the shown ones, so the controls are
    // rewritten only when something changed. A value whose getter fails leaves its text empty.
    std::string passPercent, totalPercent, passLine, timeLeft, status;
    char text[64];
    BYTE value = 0;
    if (m_pEngine->GetPassPercent(m_hTask, &value) == 0) {
        snprintf(text, sizeof text, "%u%%", value);
        passPercent = text;
        m_barPass.SetPos(value);
    }
    if (m_pEngine->GetTotalPercent(m_hTask, &value) == 0) {
        snprintf(text, sizeof text, "%u%%", value);
        totalPercent = text;
        m_barTotal.SetPos(value);
    }
    BYTE phase = 0;
    if (m_pEngine->GetPhase(m_hTask, &phase) == 0) {
        if (phase & 0x01) {
            WORD pass = 0, count = 0;
            if (m_pEngine->GetCurrentPass(m_hTask, &pass) == 0 &&
                m_pEngine->GetPassCount(m_hTask, &count) == 0) {
                snprintf(text, sizeof text, "Pass %u of %u", pass, count);
                passLine = text;
            }
        }
        if (phase & 0x02) {
            DWORD seconds = 0;
            if (m_pEngine->GetSecondsLeft(m_hTask, &seconds) == 0) {
                // Above 120 seconds the time is shown in minutes, rounded up past the whole
                // minute: 150 gives 150 / 60 + 1 = 3. From 120 down the text changes only at
                // multiples of 5, so 118 keeps the earlier text and 115 replaces it. Zero leaves
                // it empty.
                if (seconds > 120) {
                    snprintf(text, sizeof text, "%u minutes left", seconds / 60 + 1);
                    timeLeft = text;
                } else if (seconds > 0) {
                    if (seconds % 5 == 0) {
                        snprintf(text, sizeof text, "%u seconds left", seconds);
                        timeLeft = text;
                    } else {
                        timeLeft = m_strTimeLeft;
                    }
                }
            }
        }
    }
    bool ok = false;
    const std::string s = Fetch(&IShredEngine::GetStatusText, m_pEngine, m_hTask, &ok);
    if (m_bAborted) status = m_strStatus;
    else if (ok) status = s;
    if (passPercent != m_strPassPercent || totalPercent != m_strTotalPercent || passLine != m_strPassLine ||
        timeLeft != m_strTimeLeft || status != m_strStatus) {
        m_strPassPercent = passPercent;
        m_strTotalPercent = totalPercent;
        m_strPassLine = passLine;
        m_strTimeLeft = timeLeft;
        m_strStatus = status;
        UpdateData(FALSE);
    }
}

// Reached from the finish notification and from the queued abort check; m_bFinished lets only one
// of them do the work. Returning early while the task runs leaves that flag false, which is how
// the abort check knows it must close the dialog itself.
void CShredProgressDlg::OnFinished() {
    if (m_bFinished || m_hTask == kShredNoTask) return;
    // A given-up worker may still post to this window; only an idle task has finished.
    BYTE running = 0;
    if (m_pEngine->IsRunning(m_hTask, &running) == 0 && running) return;
    m_bFinished = true;
    m_strStatus.clear();
    m_strPassPercent.clear();
    m_strTotalPercent.clear();
    m_strPassLine.clear();
    m_strTimeLeft.clear();
    m_strCurrentItem.clear();
    SetBars(0, 0);
    UpdateData(FALSE);

    DWORD failed = 0;
    WORD errors = 0;
    if (m_pEngine->GetFailedCount(m_hTask, &failed) != 0) failed = 0;
    if (m_pEngine->GetErrorCount(m_hTask, &errors) != 0) errors = 0;
    // Sets the refused paths aside so that the engine's failed items come first in the list and
    // the refused ones follow.
    std::vector<std::string> notHandedOver;
    notHandedOver.swap(m_arrNotShredded);
    for (DWORD i = 0; i < failed; ++i) {
        char text[4200] = {};
        WORD length = sizeof text - 1;
        if (m_pEngine->GetFailed(m_hTask, i, text, &length) == 0) m_arrNotShredded.emplace_back(text);
    }
    m_arrNotShredded.insert(m_arrNotShredded.end(), notHandedOver.begin(), notHandedOver.end());
    m_nFailedCount = failed + static_cast<DWORD>(notHandedOver.size());

    const int forMode = m_nMode ? m_bReportForFiles : m_bReportForUnusedSpace;
    // The report needs both the dialog's check box and the setting for the current mode. With the
    // only-when-failed setting, a run with no failed items, refused paths or errors shows none. It
    // is shown before EndDialog, while the task still exists.
    if (m_bShowReport && forMode && (!m_bReportOnlyWhenFailed || m_nFailedCount > 0 || errors > 0))
        m_pEngine->ShowReport(m_hTask, m_hWnd);
    BYTE succeeded = 0;
    const bool ok = m_pEngine->Succeeded(m_hTask, &succeeded) == 0 && succeeded;
    EndDialog(ok && notHandedOver.empty() ? IDOK : IDCANCEL);
}

void CShredProgressDlg::OnCancel() {
    if (m_bFinished) return;
    if (m_hTask == kShredNoTask) {
        EndDialog(IDCANCEL);
        return;
    }
    m_strStatus = "Terminating...";
    m_strPassPercent.clear();
    m_strTotalPercent.clear();
    m_strPassLine.clear();
    m_strTimeLeft.clear();
    m_strCurrentItem.clear();
    SetBars(0, 0);
    UpdateData(FALSE);
    m_btnCancel.EnableWindow(FALSE);
    // Set before the abort is requested, so that notifications handled from now on keep the
    // "Terminating..." text.
    m_bAborted = true;
    m_pEngine->AbortTask(m_hTask);
    QueueAbortCheck();
}

void CShredProgressDlg::QueueAbortCheck() {
    // Behind the notifications already queued: when no finished notification came (the
    // worker was given up, or it posts after this check), finish now.
    std::weak_ptr<bool> alive = m_alive;
    hv::ui::PostToGuiThread([this, alive] {
        if (alive.expired() || !*alive.lock() || !m_hWnd || m_bFinished) return;
        OnFinished();
        // OnFinished declined because the task still runs. Setting the flag here makes later
        // notifications harmless while the dialog closes as cancelled.
        if (!m_bFinished) {
            m_bFinished = true;
            EndDialog(IDCANCEL);
        }
    });
}

void CShredProgressDlg::OnDestroy() {
    // Picks up the check box while the controls still exist; the value is saved just below.
    UpdateData(TRUE);
    if (m_bAllowReport) {
        HKEY key = nullptr;
        if (RegCreateKeyEx(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                           nullptr) == ERROR_SUCCESS) {
            const DWORD value = m_bShowReport ? 1 : 0;
            RegSetValueEx(key, hv::shred_results::kDialog.name, 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&value), sizeof value);
            RegCloseKey(key);
        }
    }
    // A kept task stays in m_hTask for the caller to query after the dialog has closed.
    if (m_hTask != kShredNoTask && !m_bKeepTask) {
        m_pEngine->DeleteTask(m_hTask);
        m_hTask = kShredNoTask;
    }
    CDialog::OnDestroy();
}
