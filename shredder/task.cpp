/*
 * Keeps the task's reported state and tells its window about changes. The setters change the
 * report under the task's lock, and SetPhase and Post notify while holding it. The message poster
 * is shared by all tasks and has a lock of its own, taken inside the task's lock. The no-answer
 * wait is a process-wide atomic against which a worker's last sign of life is measured.
 */
#include "shredder/task.h"
#include "shredder/methods.h"

#include "shredder/file_io.h"

#include <cstdlib>
#include <mutex>

namespace {
std::mutex g_posterLock;
ShredMessagePoster g_poster;
std::atomic<DWORD> g_noAnswerWait{kShredNoAnswerWait};
} // namespace

const char kShredNoAnswerPhase[] = "The drive does not answer...";
const char kShredNoAnswerMessage[] = "The drive did not answer; the task ended without waiting for it.";

bool ShredWorkerStalled(const CShredTask* task) {
    // The sign is read once and before the clock, so a newer sign cannot make the difference wrap
    // below zero. With a last sign at 5000 and a wait of 10000, the worker counts as stalled from
    // 15000 on.
    const uint64_t last = task->m_nLastSign.load();
    return last != 0 && ShredSteadyMs() - last >= g_noAnswerWait.load();
}

DWORD ShredNoAnswerWait() {
    return g_noAnswerWait.load();
}

DWORD ShredSetNoAnswerWait(DWORD milliseconds) {
    return g_noAnswerWait.exchange(milliseconds ? milliseconds : kShredNoAnswerWait);
}

CShredTask::CShredTask() {
    Reset();
}

CShredTask::~CShredTask() {
    // A worker holds its own reference to the task, so none runs when the last goes; the
    // worker releases its write buffer itself.
    Reset();
}

// Takes no lock, so no other thread may be using the task. m_bWorkerAlive is left alone, as it
// follows the worker routine and not the job's record.
void CShredTask::Reset() {
    m_pThread = std::thread::id();
    m_evGo.Reset();
    // Success and idle are set in a task at rest, so waiting for either returns at once.
    m_evSuccess.Set();
    m_evAbort.Reset();
    m_evIdle.Set();
    m_evContinue.Reset();
    m_dwOwnerThread = 0;
    m_wGeneration = 0;
    m_nMode = 1;
    m_strItem.clear();
    m_strPhase.clear();
    m_paths.clear();
    m_failed.clear();
    m_messages.clear();
    m_pFolderFilter = nullptr;
    // The pointers and the file handle are only forgotten here; nothing is freed or closed.
    m_pBuffer = nullptr;
    m_pMethod = nullptr;
    m_hFile = INVALID_HANDLE_VALUE;
    m_nLength = m_nOffset = 0;
    m_nTail = 0;
    m_hNotifyWnd = nullptr;
    m_nNotifyMsg = 0;
    m_nErased = m_nClusterTipBytes = m_nWritten = 0;
    m_dwWriteTime = 0;
    m_nSecondsLeft = 0;
    m_nCurrentPass = m_nPassCount = 0;
    m_nRunPercent = m_nTotalPercent = 0;
    m_nRunTotal = m_nRunDone = 0;
    m_nItemsTotal = m_nItemsDone = m_nFoldersTotal = 0;
    m_nDrivesTotal = m_nDrivesDone = 0;
    m_nPhasesPercent = m_nPhases = 0;
    m_nStartTick = 0;
    m_wPhaseFlags = 0;
    m_bStepMode = 0;
    m_nLastSign = 0;
    m_bAbandoned = false;
    m_bNoAnswer = false;
    m_strPhaseBefore.clear();
}

void ShredPostNotification(CShredTask* task, WPARAM code) {
    if (!task || !task->m_hNotifyWnd) return;
    ShredMessagePoster poster;
    {
        std::lock_guard<std::mutex> lock(g_posterLock);
        // Copied so that g_posterLock is free again during the call; the poster may then be
        // replaced without a deadlock.
        poster = g_poster;
    }
    if (poster) poster(task->m_hNotifyWnd, task->m_nNotifyMsg, code, 0);
}

ShredMessagePoster ShredSetMessagePoster(ShredMessagePoster poster) {
    std::lock_guard<std::mutex> lock(g_posterLock);
    ShredMessagePoster old = std::move(g_poster);
    g_poster = std::move(poster);
    return old;
}

void CShredTask::SetItem(const std::string& item) {
    ShredSignOfLife(); // a new item is the worker's sign that its drive answers
    shred::ShredLockGuard lock(m_lock);
    m_strItem = item;
}

void CShredTask::SetPhase(const std::string& text, WPARAM code) {
    ShredSignOfLife();
    shred::ShredLockGuard lock(m_lock);
    m_strPhase = text;
    ShredPostNotification(this, code);
}

void CShredTask::SetRunPercent(ULONGLONG percent) {
    {
        shred::ShredLockGuard lock(m_lock);
        // The cap comes before the cast to a byte, where 300 would otherwise turn into 44.
        m_nRunPercent = static_cast<BYTE>(percent > 100 ? 100 : percent);
    }
    ShredUpdateTotalPercent(this);
}

void CShredTask::AddFailed(const std::string& item) {
    shred::ShredLockGuard lock(m_lock);
    m_failed.push_back(item);
}

void CShredTask::AddExceptionText(const std::exception& e) {
    std::string text = e.what();
    // Cut before the lock is taken, which keeps the locked part to the append.
    if (text.size() > 127) text.resize(127);
    shred::ShredLockGuard lock(m_lock);
    m_messages.push_back(text);
}

void CShredTask::Post(WPARAM code) {
    // ShredPostNotification expects its caller to hold this lock; it is re-entrant, so a caller
    // that already has it may call Post.
    shred::ShredLockGuard lock(m_lock);
    ShredPostNotification(this, code);
}
