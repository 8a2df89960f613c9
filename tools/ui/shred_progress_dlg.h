// The shred progress dialog: creates a shred task for its paths, starts it and follows the
// engine's notifications (phase, progress, finished) with texts, two bars and the time
// left; Cancel aborts the task. At the end it shows the results report when the settings
// ask for it and closes with OK when the task succeeded, else with Cancel. It always
// closes: with no task at once, and after an abort even when the worker was given up.
//
// Also the two text-fitting helpers the shredding dialogs shorten paths with.
#pragma once

#include "platform/ui/ui.h"
#include "shared/controls/shade_button.h"
#include "shredder/api.h"
#include "tools/shred_support.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The engine calls the dialog makes; tests script them.
class IShredEngine {
public:
    virtual ~IShredEngine() = default;
    virtual int CheckTask(HSHREDTASK task) = 0;
    virtual int CreateTask(HSHREDTASK* task) = 0;
    virtual int SetMode(HSHREDTASK task, int mode) = 0;
    virtual int AddPath(HSHREDTASK task, const char* path, WORD length) = 0;
    // A file collected by walking a folder (ShredAddCollectedPath); engines that do not check
    // what they act on take it as a path.
    virtual int AddCollectedPath(HSHREDTASK task, const char* path, WORD length, const ShredCollected& collected) {
        (void)collected;
        return AddPath(task, path, length);
    }
    virtual int SetNotifyWindow(HSHREDTASK task, HWND window) = 0;
    virtual int SetNotifyMessage(HSHREDTASK task, UINT message) = 0;
    virtual int StartTask(HSHREDTASK task) = 0;
    virtual int GetPhase(HSHREDTASK task, BYTE* phase) = 0;
    virtual int GetSecondsLeft(HSHREDTASK task, DWORD* seconds) = 0;
    virtual int GetPassPercent(HSHREDTASK task, BYTE* percent) = 0;
    virtual int GetTotalPercent(HSHREDTASK task, BYTE* percent) = 0;
    virtual int GetCurrentPass(HSHREDTASK task, WORD* pass) = 0;
    virtual int GetPassCount(HSHREDTASK task, WORD* count) = 0;
    virtual int GetStatusText(HSHREDTASK task, char* buffer, WORD* length) = 0;
    virtual int GetCurrentItem(HSHREDTASK task, char* buffer, WORD* length) = 0;
    virtual int GetFailedCount(HSHREDTASK task, DWORD* count) = 0;
    virtual int GetFailed(HSHREDTASK task, DWORD index, char* buffer, WORD* length) = 0;
    virtual int GetErrorCount(HSHREDTASK task, WORD* count) = 0;
    virtual int Succeeded(HSHREDTASK task, BYTE* succeeded) = 0;
    virtual int IsRunning(HSHREDTASK task, BYTE* running) = 0;
    virtual int AbortTask(HSHREDTASK task) = 0;
    virtual int DeleteTask(HSHREDTASK task) = 0;
    virtual int ShowReport(HSHREDTASK task, HWND owner) = 0;
};
// The shredder engine itself.
IShredEngine& RealShredEngine();

// The notification message of the dialog's task.
constexpr UINT kShredNotifyMessage = WM_USER + 10;

class CShredProgressDlg : public CDialog {
public:
    explicit CShredProgressDlg(CWnd* parent = nullptr, IShredEngine* engine = nullptr);
    ~CShredProgressDlg() override;

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* dx) override;
    void OnCancel() override;
    void OnOK() override {}
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;
    void OnDestroy() override;

    void OnPhaseStart();
    void OnProgress();
    void OnFinished();

    int m_bAllowReport = 1;
    int m_nMode = 1;
    int m_bSourceFiles = 0;
    std::vector<std::string> m_arrPaths; // native paths (files mode) or drive roots
    // Those of m_arrPaths that were collected by walking a folder: each is shredded only while
    // it is still the file collected, reached without a link below that folder.
    ShredCollectedFiles m_mapCollected;
    int m_bReportForFiles = 1;
    int m_bReportForUnusedSpace = 1;
    int m_bReportOnlyWhenFailed = 1;
    int m_bShowReport = 1;
    HSHREDTASK m_hTask = kShredNoTask;
    // The caller reads the finished task's report and deletes the task itself; otherwise the
    // dialog deletes it when it closes (and m_hTask is then no task).
    bool m_bKeepTask = false;

    CString m_strPassPercent = "0%";
    CString m_strTotalPercent = "0%";
    CString m_strKind;
    CString m_strCurrentItem;
    CString m_strPassLine;
    CString m_strTimeLeft;
    CString m_strStatus;

    // What the caller reads after the run: items not shredded (the engine's failed items
    // and the paths that could not be handed to it) with their reasons, and whether the
    // finished notification was handled.
    std::vector<std::string> m_arrNotShredded;
    DWORD m_nFailedCount = 0;
    bool m_bFinished = false;
    bool m_bAborted = false;

private:
    void ReadSettings();
    void StartTask();
    void CloseLater(int result);
    void QueueAbortCheck();
    void SetBars(int pass, int total);

    IShredEngine* m_pEngine;
    CShadeButton m_btnCancel;
    CProgressCtrl m_barPass;
    CProgressCtrl m_barTotal;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// Whether the text fits the window's client width, measured with the window's font; an
// empty text fits. FALSE for no window.
BOOL TextFitsInWindow(CWnd* window, const std::string& text);
// Shortens `path` so that prefix + path + suffix fits the window: folders are dropped from
// the front (".../", then "..../"), then the name is cut in the middle (".."). FALSE for
// no window.
BOOL CompactPathToWidth(CWnd* window, std::string& path, const std::string& prefix,
                        const std::string& suffix);

// How texts are measured: the text's width and the window's client width in pixels.
// Tests put other metrics in; an empty one restores the font's.
struct ShredTextMetric {
    std::function<int(CWnd* window, const std::string& text)> textWidth;
    std::function<int(CWnd* window)> clientWidth;
};
ShredTextMetric SetShredTextMetric(ShredTextMetric metric);
