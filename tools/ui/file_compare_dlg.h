// The file compare tool: two lists of files (sources and targets) built by adding folders
// with name masks, then the pairs that are the same by size and, optionally, by checksum,
// CRC-32 or content; all three lists can be saved as a report.
//
// Adding and comparing run on one worker thread at a time. The worker never touches a
// widget or a list model: every flag and counter it shares with the dialog is atomic, and
// its status texts, the filling of a list (in chunks) and its end reach the GUI thread as
// calls queued under a mutex, which a short timer of the GUI thread runs. The dialog ends only from idle: a close request while busy cancels the
// worker and ends the dialog once the worker's end has been handled.
#pragma once

#include "platform/ui/ui.h"
#include "tools/file_search.h"
#include "tools/ui/virtual_list.h"

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class QTabBar;
class QTimer;

class CFileCompareDlg : public CDialog {
public:
    enum State { kIdle = 0, kAdding = 1, kComparing = 2 };

    explicit CFileCompareDlg(CWnd* parent = nullptr);
    ~CFileCompareDlg() override;

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* dx) override;
    // Enter, Esc and the close box: idle, the class library's defaults; busy, cancel and end
    // once the worker's end has been handled.
    void OnOK() override;
    void OnCancel() override;
    void OnTimer(UINT_PTR id) override;

    void OnAddFiles(bool source);
    void OnClear(bool source);
    void OnCompare();
    void OnReport();
    void OnExit();
    void OnBrowse();
    void OnTabChanged(int index);
    void UpdateCountLabels();
    State GetState() const { return static_cast<State>(m_nState.load()); }

    // "%d   B", "%3.2f KB", "%3.2f MB" or "%1.2f GB".
    static std::string SizeText(uint64_t size);
    // The mask text split at ";", each piece trimmed, empty pieces left out.
    static std::vector<std::string> SplitMasks(const std::string& masks);
    // Writes the report (CR LF line ends); false when the file cannot be made or a write fails.
    bool WriteReport(const std::string& path) const;

    // Runs on the worker just before it posts its end; tests hold a worker there.
    static std::function<void()> s_WorkerEndHook;

    CFileRecordList m_Sources;
    CFileRecordList m_Targets;
    CFileMatchArray m_Matches;
    CVirtualList m_lstSource;
    CVirtualList m_lstTarget;
    CVirtualList m_lstMatched;
    CString m_strFolder;
    CString m_strMasks = "*.*";
    int m_bRecurse = 0;
    int m_nRule = kMatchSize;
    UINT m_nBytes = 0;
    int m_bSamePath = 0;

private:
    void SetState(State state);
    void StartTimer();
    void AddWorker(bool source, std::string folder, std::vector<std::string> masks, int recurse);
    void CompareWorker(int rule, uint32_t limit, BOOL samePath);
    void OnFilesAdded(bool source);
    void OnCompareFinished(int pairs, ULONGLONG bytes);
    void SetStatus(const std::string& text);
    // From the worker: a call queued for the GUI thread.
    void Post(std::function<void()> work);
    // On the GUI thread: runs the queued calls.
    void RunQueued();
    void StartWorker(std::thread worker);
    void JoinWorker();
    void EndIfClosePending();

    std::thread m_Worker;
    std::mutex m_QueueMutex;
    std::deque<std::function<void()>> m_Queue;
    // Runs the queued calls while a worker runs.
    QTimer* m_pQueueTimer = nullptr;
    QTabBar* m_pTabs = nullptr;
    HICON m_hIcon = nullptr;
    std::atomic<int> m_nState{kIdle};
    std::atomic<LONG> m_bCancel{0};
    std::atomic<bool> m_bClosePending{false};
    std::atomic<bool> m_bAdding{false};
    std::atomic<bool> m_bComparing{false};
    std::atomic<bool> m_bFilling{false};
    std::atomic<LONG> m_nProgress{0};
    std::atomic<LONG> m_nTotal{0};
    std::atomic<LONG> m_nFound{0};       // records added by the running add
    std::atomic<LONG> m_nPairsFound{0};  // pairs found by the running comparison
    int m_nSourceBase = 0, m_nTargetBase = 0; // record counts when the add started
    bool m_bAddingSource = true;
};

// Runs the file compare dialog under the foreground window; *ended = 1 when its modal result
// is not 0.
void ShowFileCompare(int* ended);
