// The shred task record: one job of the engine with its method, progress, statistics and
// results, and the events through which the task interface and the worker talk. The pass
// loops and wiping helpers work on it.
#pragma once

#include "platform/win32/win32.h"
#include "shredder/library.h"
#include "shredder/methods.h"
#include "shredder/shims.h"
#include "shredder/volume.h"

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

// Notification codes (first message parameter).
constexpr WPARAM kShredNotifyStart = 0;
constexpr WPARAM kShredNotifyProgress = 1;
constexpr WPARAM kShredNotifyFinished = 2;
constexpr WPARAM kShredNotifyPaused = 3;

// Phase flags.
constexpr WORD kShredPhaseShowPasses = 0x01;
constexpr WORD kShredPhaseShowTime = 0x02;
constexpr WORD kShredPhaseReset = 0x40;
constexpr WORD kShredPhaseQuiet = 0x100; // the pass loops post nothing

class CShredTask {
public:
    CShredTask();
    ~CShredTask();
    CShredTask(const CShredTask&) = delete;
    CShredTask& operator=(const CShredTask&) = delete;

    void Reset();

    // The report the worker keeps: each takes the task's lock for itself.
    void SetItem(const std::string& item);
    // Sets the phase text and posts `code` (a kShredNotify value).
    void SetPhase(const std::string& text, WPARAM code);
    // The current run's share done, capped at 100, and the total share that follows from it.
    void SetRunPercent(ULONGLONG percent);
    void AddFailed(const std::string& item);
    // An exception's text, cut to 127 characters, among the messages.
    void AddExceptionText(const std::exception& e);
    void Post(WPARAM code);

    // The worker attached to the task (a default id when none). Workers run detached and
    // hold their own reference to the task, so a worker that outlives its abort never
    // works on a freed task.
    std::thread::id m_pThread;
    shred::ShredLock m_lock;
    shred::ShredEvent m_evGo{false, false};
    shred::ShredEvent m_evSuccess{true, true};
    shred::ShredEvent m_evAbort{true, false};
    shred::ShredEvent m_evIdle{true, true};
    DWORD m_dwOwnerThread = 0;
    WORD m_wGeneration = 0;
    LONG m_nMode = 1; // 1 files and folders, 0 drives
    std::string m_strItem;
    std::vector<std::string> m_paths;
    // Files a caller collected by walking a folder it was given, by item text: the folder
    // (no link below it is followed to reach the file again) and what the file was.
    struct CollectedFile {
        std::string root;
        uint64_t device = 0;
        uint64_t inode = 0;
    };
    std::map<std::string, CollectedFile> m_collected;
    std::vector<std::string>* m_pFolderFilter = nullptr;
    BYTE* m_pBuffer = nullptr; // kShredChunkSize bytes, page-aligned
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
    ULONGLONG m_nLength = 0;
    ULONGLONG m_nOffset = 0;
    DWORD m_nTail = 0;
    SHRED_VOLUME m_volume;
    CShredMethod* m_pMethod = nullptr;
    CShredMethod m_method;
    HWND m_hNotifyWnd = nullptr;
    UINT m_nNotifyMsg = 0;
    ULONGLONG m_nErased = 0;
    ULONGLONG m_nClusterTipBytes = 0;
    ULONGLONG m_nWritten = 0;
    DWORD m_dwWriteTime = 0;
    std::vector<std::string> m_failed;
    std::vector<std::string> m_messages;
    DWORD m_nSecondsLeft = 0;
    WORD m_nCurrentPass = 0;
    WORD m_nPassCount = 0;
    BYTE m_nRunPercent = 0;
    BYTE m_nTotalPercent = 0;
    std::string m_strPhase;
    ULONGLONG m_nRunTotal = 0;
    ULONGLONG m_nRunDone = 0;
    DWORD m_nItemsTotal = 0;
    DWORD m_nItemsDone = 0;
    DWORD m_nFoldersTotal = 0;
    DWORD m_nDrivesTotal = 0;
    DWORD m_nDrivesDone = 0;
    BYTE m_nPhasesPercent = 0;
    BYTE m_nPhases = 0;
    DWORD m_nStartTick = 0;
    WORD m_wPhaseFlags = 0;
    CShredLibrary m_library;
    BYTE m_bStepMode = 0;
    shred::ShredEvent m_evContinue{true, false};
    // True from a start until the worker routine has returned, also for a worker that an
    // abort gave up on; no second worker starts meanwhile.
    std::atomic<bool> m_bWorkerAlive{false};
    // The worker's last sign of life (a steady-clock millisecond; 0 outside a run): each
    // file-system call of the job's file layer, each chunk and each item. A drive that stops
    // answering holds the worker inside a call, and the signs stop.
    std::atomic<uint64_t> m_nLastSign{0};
    // Set by an abort that ended the job without its worker (held by a call that did not
    // return): the worker, once it returns, ends quietly on the task it kept alive.
    std::atomic<bool> m_bAbandoned{false};
    // Guarded by m_lock: the phase text says the drive does not answer; the phase before.
    bool m_bNoAnswer = false;
    std::string m_strPhaseBefore;
};

// TRUE when the task's worker has given no sign of life for the no-answer wait.
bool ShredWorkerStalled(const CShredTask* task);
// How long a worker may give no sign of life before its drive counts as not answering.
constexpr DWORD kShredNoAnswerWait = 10000;
DWORD ShredNoAnswerWait();
// Tests shorten the wait; 0 restores it. Returns the previous value.
DWORD ShredSetNoAnswerWait(DWORD milliseconds);
// What the phase and the report say about a drive that does not answer.
extern const char kShredNoAnswerPhase[];
extern const char kShredNoAnswerMessage[];

// Posts a notification to the task's window (nothing when it has none). The caller holds
// the task's lock.
void ShredPostNotification(CShredTask* task, WPARAM code);

// The window messaging the notifications go through. The user-interface layer binds its
// PostMessage; until then nothing is posted. Notifications are posted while the task's lock
// is held, so the poster must only queue the message and return, never wait.
using ShredMessagePoster = std::function<BOOL(HWND window, UINT message, WPARAM wParam, LPARAM lParam)>;
ShredMessagePoster ShredSetMessagePoster(ShredMessagePoster poster);
