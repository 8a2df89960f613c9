/*
 * Drives shredding tasks through handles: callers create a task, give it a mode and paths, start
 * it, poll its progress and read its results once it is idle. A typical call checks that the
 * engine runs, looks the handle up in the task table, tests whether the task is running, then
 * works under the task's own lock and answers with a code. The table holds shared references, so a
 * worker can outlive its entry. Events on the task carry start, abort, step and end between caller
 * and worker. ShredEngineStart has to come first, and a handle works only on the thread that
 * created it.
 */
#include "shredder/api.h"

#include "platform/files/drives.h"
#include "platform/files/files.h"
#include "shredder/engine.h"
#include "shredder/file_io.h"
#include "shredder/library.h"
#include "shredder/random_pool.h"
#include "shredder/task.h"
#include "shredder/volume.h"
#include "shredder/wipe.h"

#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace {

// Milliseconds ShredAbortTask gives a worker to end. Atomic, as it is read there without a lock; a
// wait already under way keeps the value it began with.
std::atomic<DWORD> g_abortWait{kShredAbortWait};
// Guards g_ui. Callbacks are copied out under it and called after it is released, so a callback
// may itself come back into this interface without blocking on this lock.
std::mutex g_uiLock;
ShredUserInterface g_ui;

DWORD CurrentThread() {
    return static_cast<DWORD>(syscall(SYS_gettid));
}

bool EngineRunning() {
    return ShredEngineRunningEvent().IsSet();
}

bool IsWindow(HWND window) {
    std::function<bool(HWND)> test;
    {
        std::lock_guard<std::mutex> lock(g_uiLock);
        test = g_ui.isWindow;
    }
    return test ? test(window) : window != nullptr;
}

// The frame of every protected function: the engine must run, and no exception leaves.
template <class Body> int Guarded(Body body) {
    // Looked at once on entry: a stop that comes while the body runs does not interrupt it.
    if (!EngineRunning()) return kShredNotStarted;
    try {
        return body();
    } catch (...) {
        return kShredException;
    }
}

using TaskPtr = std::shared_ptr<CShredTask>;

// The idle event is the task's state: a start resets it, the end of the job sets it.
// ShredAbortTask also sets it when it gives a worker up, so an idle task may still have a live
// thread; m_bWorkerAlive tells that.
bool IsRunning(CShredTask* task) {
    return !task->m_evIdle.IsSet();
}

// Getter of a running task.
template <class T, class Read> int RunningValue(HSHREDTASK handle, T* out, Read read) {
    return Guarded([&] {
        if (!out) return kShredBadArgument;
        TaskPtr task;
        if (ShredLookupTask(handle, &task) != 0) return kShredBadTask;
        if (!IsRunning(task.get())) return kShredNotRunning;
        shred::ShredLockGuard lock(task->m_lock);
        *out = read(task.get());
        return kShredOk;
    });
}

// Getter of an idle task.
template <class T, class Read> int IdleValue(HSHREDTASK handle, T* out, Read read) {
    return Guarded([&] {
        if (!out) return kShredBadArgument;
        TaskPtr task;
        if (ShredLookupTask(handle, &task) != 0) return kShredBadTask;
        if (IsRunning(task.get())) return kShredRunning;
        shred::ShredLockGuard lock(task->m_lock);
        *out = read(task.get());
        return kShredOk;
    });
}

// Copies a text the way the interface hands texts out: a null buffer asks for the length.
int CopyText(const std::string& text, char* buffer, WORD* length, int badLength, int badBuffer) {
    // The length asked for counts the closing zero, so "abc" gives 4, and it is capped at 65535 to
    // fit a WORD.
    if (!buffer) {
        *length = static_cast<WORD>(std::min<size_t>(text.size() + 1, 0xFFFF));
        return kShredOk;
    }
    if (*length < 1) return badLength;
    (void)badBuffer; // a non-null buffer is taken as writable for the length given
    // Clearing the whole length first supplies the closing zero and leaves no old bytes behind the
    // text. One byte is kept back for that zero: "abcdef" with a length of 4 comes out as "abc". A
    // cut text still answers kShredOk, and *length is not changed.
    memset(buffer, 0, *length);
    const size_t n = std::min<size_t>(text.size(), *length - 1u);
    memcpy(buffer, text.data(), n);
    return kShredOk;
}

template <class Pick> int RunningText(HSHREDTASK handle, char* buffer, WORD* length, Pick pick) {
    return Guarded([&] {
        if (!length) return kShredBadLength;
        TaskPtr task;
        if (ShredLookupTask(handle, &task) != 0) return kShredBadTask;
        if (!IsRunning(task.get())) return kShredNotRunning;
        shred::ShredLockGuard lock(task->m_lock);
        // Copied while the lock is held, because pick hands back a reference into the task.
        return CopyText(pick(task.get()), buffer, length, kShredBadLength, kShredBadArgument);
    });
}

template <class Index, class Pick>
int ListLine(HSHREDTASK handle, Index index, char* buffer, WORD* length, Pick pick) {
    return Guarded([&] {
        if (!length) return kShredBadCopyLength;
        TaskPtr task;
        if (ShredLookupTask(handle, &task) != 0) return kShredBadTask;
        if (IsRunning(task.get())) return kShredRunning;
        shred::ShredLockGuard lock(task->m_lock);
        const std::vector<std::string>& list = pick(task.get());
        if (static_cast<size_t>(index) >= list.size()) return kShredBadArgument;
        return CopyText(list[index], buffer, length, kShredBadCopyLength, kShredBadLength);
    });
}

std::string TextOf(const char* path, WORD length) {
    // Stops at the first zero or at length, whichever comes first, so the caller's text needs no
    // closing zero.
    return std::string(path, strnlen(path, length));
}

// A path text that could name something other than it reads: a drive text with a "." or
// ".." component, or a native path with a ".." component (after a link ".." leads
// elsewhere, and the text is never folded).
bool Ambiguous(const std::string& text) {
    return hv::files::IsDriveText(text) ? hv::files::HasDotComponent(text)
                                        : hv::files::HasParentComponent(text);
}

} // namespace

DWORD ShredSetAbortWait(DWORD milliseconds) {
    return g_abortWait.exchange(milliseconds ? milliseconds : kShredAbortWait);
}

void ShredSetUserInterface(const ShredUserInterface& ui) {
    std::lock_guard<std::mutex> lock(g_uiLock);
    g_ui = ui;
}

// ---- engine and table --------------------------------------------------------------------------

int ShredEngineStart() {
    try {
        ShredEngineRunningEvent().Set();
        {
            shred::ShredLockGuard lock(ShredStartCountLock());
            // Starts are counted: after two starts the first stop brings the count to 1 and leaves
            // the running event and the tasks alone; the second clears the event and empties the
            // table.
            ++ShredStartCount();
        }
        shred::RandomPoolStart();
        // The generator's first seeding (its polls and reseed, as strong as ever) runs while
        // the caller reads its settings, collects and opens what it shreds; the first fill
        // waits for it.
        shred::RandomSeedAhead();
        return kShredOk;
    } catch (...) {
        return kShredException;
    }
}

int ShredEngineStop() {
    int result = kShredOk;
    try {
        {
            shred::ShredLockGuard lock(ShredStartCountLock());
            if (ShredStartCount() > 0) --ShredStartCount();
            if (ShredStartCount() == 0) ShredEngineRunningEvent().Reset();
        }
        shred::ShredLockGuard table(ShredTaskTableLock());
        // The table lock is taken before the task locks below. Code that needs both has to keep
        // that order, or two threads could wait for each other.
        if (!EngineRunning()) {
            for (int slot = 0; slot < kShredTaskSlots; ++slot) {
                TaskPtr& entry = ShredTaskTable()[slot];
                if (!entry) continue;
                try {
                    // A running worker is asked to stop and keeps its own reference until
                    // it has; the table lets go of the task now.
                    shred::ShredLockGuard lock(entry->m_lock);
                    // Abort goes first, so whoever go or continue wakes finds it already set.
                    entry->m_evAbort.Set();
                    entry->m_evGo.Set();
                    entry->m_evContinue.Set();
                } catch (...) {
                    result = kShredException;
                }
                // Stands after the guard's block: this may be the last reference, and the guard
                // must have let go of the lock before the task that contains it is destroyed.
                entry.reset();
            }
        }
    } catch (...) {
        result = kShredException;
    }
    shred::RandomPoolStop();
    return result;
}

int ShredCreateTask(HSHREDTASK* handle) {
    if (!EngineRunning()) return kShredNotStarted;
    if (!handle) return kShredBadTask;
    *handle = kShredNoTask;
    int slot = -1;
    try {
        // Held until the task is complete, since the entry goes into the table before its
        // generation and owner are set, and a lookup must not see it half made.
        shred::ShredLockGuard table(ShredTaskTableLock());
        for (int s = kShredTaskSlots - 1; s >= 0; --s) {
            if (!ShredTaskTable()[s]) {
                slot = s;
                break;
            }
        }
        if (slot < 0) return kShredNoSlot;
        TaskPtr task;
        try {
            task = std::make_shared<CShredTask>();
        } catch (...) {
            return kShredNoMemory;
        }
        ShredTaskTable()[slot] = task;
        if (!task->m_library.Load()) task->m_library.SetDefaults();
        WORD generation = 0;
        shred::RandomReseedForTask();
        // The generation tells a new task from an earlier one that had the same slot, so an old
        // handle stops matching; crt_rand stands in when the generator gives nothing.
        if (!shred::RandomFill(&generation, sizeof generation)) generation = static_cast<WORD>(crt_rand());
        task->m_wGeneration = generation;
        // The generation goes in the upper 16 bits of the handle and the slot in the lower:
        // generation 0x1234 in slot 2 would give 0x12340002.
        task->m_dwOwnerThread = CurrentThread();
        *handle = (static_cast<DWORD>(generation) << 16) | static_cast<DWORD>(slot);
        return kShredOk;
    } catch (...) {
        // The table guard was released as the exception left the block above, so it can be taken
        // again to empty the slot. A slot of -1 means none was claimed.
        if (slot >= 0) {
            shred::ShredLockGuard table(ShredTaskTableLock());
            ShredTaskTable()[slot].reset();
        }
        *handle = kShredNoTask;
        return kShredException;
    }
}

// Kind 0 keeps the methods the library holds, 1 to 3 set Gutmann, DodEce and DodE for files and
// free space alike, 4 the quick method. Only kind 4 uses passCount, yet a count of 0 is refused
// for each kind.
int ShredCreatePresetTask(HSHREDTASK* handle, int kind, WORD passCount, BYTE options) {
    if (kind < 0 || kind > 4) return kShredBadArgument;
    if (passCount < 1) return kShredBadLength;
    const int created = ShredCreateTask(handle);
    if (created < 0) return created;
    try {
        TaskPtr task;
        if (ShredLookupTask(*handle, &task) != 0) return kShredNoSlot;
        shred::ShredLockGuard lock(task->m_lock);
        CShredLibrary& lib = task->m_library;
        if (options) lib.m_nOptions = options;
        static const BYTE kIds[5] = {0, kShredMethodGutmann, kShredMethodDodEce, kShredMethodDodE,
                                     kShredMethodQuick};
        if (kind > 0) lib.m_nFilesMethod = lib.m_nFreeSpaceMethod = kIds[kind];
        if (kind == 4) lib.m_nFilesPasses = lib.m_nFreeSpacePasses = passCount;
        return kShredOk;
    } catch (...) {
        // The caller gets an error, so the task is taken out again rather than left holding a
        // slot.
        ShredDeleteTask(*handle);
        return kShredException;
    }
}

// Turns a handle into a shared reference, which keeps the task alive after the table lock is gone.
// Callers here compare the answer with 0, so kShredOk has to stay 0.
int ShredLookupTask(HSHREDTASK handle, std::shared_ptr<CShredTask>* object) {
    const DWORD slot = handle & 0xFFFF;
    if (slot >= static_cast<DWORD>(kShredTaskSlots)) return kShredBadTask;
    if (!object) return kShredBadArgument;
    try {
        shred::ShredLockGuard table(ShredTaskTableLock());
        const TaskPtr& entry = ShredTaskTable()[slot];
        if (!entry) return kShredBadTask;
        // A stale handle fails on the generation, a handle used from another thread on the owner;
        // both answer kShredWrongState and clear *object. A worker on its own thread therefore
        // cannot call the interface with its task's handle.
        if (entry->m_wGeneration != (handle >> 16) || entry->m_dwOwnerThread != CurrentThread()) {
            object->reset();
            return kShredWrongState;
        }
        *object = entry;
        return kShredOk;
    } catch (...) {
        return kShredException;
    }
}

int ShredDeleteTask(HSHREDTASK handle) {
    return Guarded([&] {
        // Declared ahead of the guard below, so it is destroyed after it: once the table entry is
        // gone this may be the last reference, and the lock lives inside the task.
        TaskPtr task;
        if (ShredLookupTask(handle, &task) != 0) return kShredBadTask;
        // Has to come before the entry is cleared, because ShredAbortTask finds the task through
        // the table.
        ShredAbortTask(handle);
        {
            shred::ShredLockGuard table(ShredTaskTableLock());
            ShredTaskTable()[handle & 0xFFFF].reset();
        }
        // Waits for any call inside the task; the object goes with the last reference.
        shred::ShredLockGuard lock(task->m_lock);
        return kShredOk;
    });
}

int ShredCheckTask(HSHREDTASK handle) {
    if (!EngineRunning()) return kShredNotStarted;
    TaskPtr task;
    return ShredLookupTask(handle, &task) == 0 ? kShredOk : kShredBadTask;
}

// ---- configuration -----------------------------------------------------------------------------

int ShredSetMode(HSHREDTASK handle, int mode) {
    return Guarded([&] {
        if (mode != 0 && mode != 1) return kShredBadArgument;
        TaskPtr task;
        if (ShredLookupTask(handle, &task) != 0) return kShredBadTask;
        if (IsRunning(task.get())) return kShredRunning;
        shred::ShredLockGuard lock(task->m_lock);
        // ShredAddPath checks paths against the mode, so the mode is fixed once a path is in;
        // ShredClearPaths frees it again.
        if (!task->m_paths.empty()) return kShredWrongState;
        task->m_nMode = mode;
        return kShredOk;
    });
}

int ShredGetMode(HSHREDTASK handle, int* mode) {
    return Guarded([&] {
        if (!mode) return kShredBadArgument;
        TaskPtr task;
        if (ShredLookupTask(handle, &task) != 0) return kShredBadTask;
        shred::ShredLockGuard lock(task->m_lock);
        *mode = task->m_nMode;
        return kShredOk;
    });
}

int ShredAddPath(HSHREDTASK handle, const char* path, WORD length) {
    return Guarded([&] {
        if (length < 3 || length > kShredMaxPathText) return kShredBadLength;
        if (!path) return kShredBadArgument;
        TaskPtr task;
        if (ShredLookupTask(handle, &task) != 0) return kShredBadTask;
        if (IsRunning(task.get())) return kShredRunning;
        const std::string text = TextOf(path, length);
        // The length given may be larger than the text, so the size is tested again: "C:" with a
        // length of 10 passes the first test and fails here. The cast keeps isalpha defined for
        // bytes above 127.
        if (text.size() < 3 || !isalpha(static_cast<unsigned char>(text[0])) || text[1] != ':' ||
            text[2] != '\\' || Ambiguous(text))
            return kShredBadArgument;
        shred::ShredLockGuard lock(task->m_lock);
        if (task->m_nMode == 1 && text.size() > kShredMaxPathText) return kShredBadArgument;
        // Mode 0 takes whole drives only: "C:\" has 3 characters and passes, "C:\a" has 4 and is
        // refused.
        if (task->m_nMode == 0 && text.size() > 3) return kShredBadArgument;
        task->m_paths.push_back(text);
        return kShredOk;
    });
}

int ShredAddCollectedPath(HSHREDTASK handle, const char* path, WORD length, const std::string& root, uint64_t device,
                          uint64_t inode) {
    const int rc = ShredAddPath(handle, path, length);
    if (rc != kShredOk) return rc;
    return Guarded([&] {
        TaskPtr task;
        if (ShredLookupTask(handle, &task) != 0) return kShredBadTask;
        shred::ShredLockGuard lock(task->m_lock);
        // back() is the path just added, since only the owning thread can add to this task. The
        // same path collected twice keeps the later root, device and inode.
        task->m_collected[task->m_paths.back()] = CShredTask::CollectedFile{root, device, inode};
        return kShredOk;
    });
}

int ShredClearPaths(HSHREDTASK handle) {
    return Guarded([&] {
        TaskPtr task;
        if (ShredLookupTask(handle, &task) != 0) return kShredBadTask;
        if (IsRunning(task.get())) return kShredRunning;
        shred::ShredLockGuard lock(task->m_lock);
        task->m_paths.clear();
        // Cleared together with the paths: the records are found by path text, and an old one
        // would otherwise attach to the same path added afresh.
        task->m_collected.clear();
        return kShredOk;
    });
}

int ShredSetNotifyWindow(HSHREDTASK handle, HWND window) {
    return Guarded([&] {
        if (!IsWindow(window)) return kShredBadArgument;
        TaskPtr task;
        if (ShredLookupTask(handle, &task) != 0) return kShredBadTask;
        shred::ShredLockGuard lock(task->m_lock);
        task->m_hNotifyWnd = window;
        return kShredOk;
    });
}

int ShredGetNotifyWindow(HSHREDTASK handle, HWND* window) {
    return Guarded([&] {
        if (!window) return kShredBadArgument;
        TaskPtr task;
        if (ShredLookupTask(handle, &task) != 0) return kShredBadTask;
        shred::ShredLockGuard lock(task->m_lock);
        *window = task->m_hNotifyWnd;
        return kShredOk;
    });
}

int ShredSetNotifyMessage(HSHREDTASK handle, UINT message) {
    return Guarded([&] {
        TaskPtr task;
        if (ShredLookupTask(handle, &task) != 0) return kShredBadTask;
        shred::ShredLockGuard lock(task->m_lock);
        task->m_nNotifyMsg = message;
        return kShredOk;
    });
}

int ShredGetNotifyMessage(HSHREDTASK handle, UINT* message) {
    return Guarded([&] {
        if (!message) return kShredBadArgument;
        TaskPtr task;
        if (ShredLookupTask(handle, &task) != 0) return kShredBadTask;
        shred::ShredLockGuard lock(task->m_lock);
        *message = task->m_nNotifyMsg;
        return kShredOk;
    });
}

int ShredSetStepMode(HSHREDTASK handle) {
    return Guarded([&] {
        TaskPtr task;
        if (ShredLookupTask(handle, &task) != 0) return kShredBadTask;
        if (IsRunning(task.get())) return kShredRunning;
        shred::ShredLockGuard lock(task->m_lock);
        task->m_bStepMode = TRUE;
        return kShredOk;
    });
}

// ---- running -----------------------------------------------------------------------------------

int ShredStartTask(HSHREDTASK handle) {
    return Guarded([&] {
        TaskPtr task;
        if (ShredLookupTask(handle, &task) != 0) return kShredBadTask;
        // A worker given up by an earlier abort may still be on its way out.
        if (IsRunning(task.get()) || task->m_bWorkerAlive.load()) return kShredRunning;
        try {
            {
                shred::ShredLockGuard lock(task->m_lock);
                // Success is assumed at the start and has to be taken back on failure, as
                // ShredAbortTask does when it gives a worker up.
                task->m_evSuccess.Set();
                // Drops an abort left from earlier; without this the new run would stop at its
                // first abort check.
                task->m_evAbort.Reset();
                // Running from this moment: a getter or an abort right after the start
                // sees the task as it will be.
                task->m_evIdle.Reset();
                task->m_bAbandoned = false;
                // Set before the thread exists; set after it, the flag could overwrite the mark of
                // a worker that has already finished.
                task->m_bWorkerAlive = true;
                try {
                    // The lambda holds its own reference, so the task outlives its table entry for
                    // as long as the worker runs. The thread is detached and not joined: its end
                    // shows in the idle event and m_bWorkerAlive.
                    std::thread worker([task] { ShredWorkerThread(task); });
                    task->m_pThread = worker.get_id();
                    worker.detach();
                } catch (...) {
                    task->m_bWorkerAlive = false;
                    task->m_evIdle.Set();
                    return kShredNoThread;
                }
            }
            // Go is given last, once the lock is free and the thread id is stored.
            task->m_evGo.Set();
            return kShredOk;
        } catch (...) {
            ShredAbortTask(handle);
            return kShredException;
        }
    });
}

// Runs the job on the calling thread and returns when it has ended. Unlike in ShredStartTask, go
// is set beforehand, as the caller is busy in the worker function and could not set it later.
int ShredRunTask(HSHREDTASK handle) {
    return Guarded([&] {
        TaskPtr task;
        if (ShredLookupTask(handle, &task) != 0) return kShredBadTask;
        if (IsRunning(task.get()) || task->m_bWorkerAlive.load()) return kShredRunning;
        {
            shred::ShredLockGuard lock(task->m_lock);
            task->m_evSuccess.Set();
            task->m_evAbort.Reset();
            task->m_evIdle.Reset();
            task->m_evGo.Set();
            task->m_bAbandoned = false;
            task->m_bWorkerAlive = true;
        }
        const DWORD r = ShredWorkerThread(task);
        return r == 0 ? kShredOk : kShredFailed;
    });
}

namespace {

// How soon after a cancel, and how often after, a worker that has not ended is looked at.
constexpr uint64_t kHeldCallLook = 250;

// Whether the worker is held, by a drive that does not answer now: it has given no sign of
// life for a while and its current item's file system does not answer (asked with a bound).
// A call that is merely slow (a write-through to a slow stick) is on a drive that answers,
// and is waited for as before.
bool HeldBySilentDrive(CShredTask* task) {
    const uint64_t last = task->m_nLastSign.load();
    // Zero means the worker has given no sign yet, which is not taken as held. A sign 200 ms old
    // ends the question here; one 300 ms old leads on to asking the drive.
    if (last == 0 || ShredSteadyMs() - last < kHeldCallLook) return false;
    std::string item;
    {
        shred::ShredLockGuard lock(task->m_lock);
        item = task->m_strItem;
        // Before the worker has named an item, the first path stands for the drive it works on.
        if (item.empty() && !task->m_paths.empty()) item = task->m_paths.front();
    }
    const std::string native = hv::files::IsDriveText(item) ? ShredNativePath(item) : item;
    if (native.empty() || native[0] != '/') return false;
    // Any answer counts, an error too.
    const bool answers = hv::files::RunWithin(
        hv::files::DriveKeyOfPath(native),
        [native] {
            // Path and buffer belong to the call itself, because a statvfs stuck in the kernel can
            // go on after RunWithin has stopped waiting for it.
            struct statvfs st;
            (void)statvfs(native.c_str(), &st);
        },
        hv::files::DriveAnswerBound());
    // The sign is read again: if it changed while the drive was asked, the worker is moving and is
    // not held.
    return !answers && task->m_nLastSign.load() == last;
}

} // namespace

// Asks the worker to stop, waits, and gives it up if it does not end in time; when the answer is
// kShredOk the task is idle. An idle task passes the wait at once, and its abort mark stays until
// the next start.
int ShredAbortTask(HSHREDTASK handle) {
    return Guarded([&] {
        TaskPtr task;
        if (ShredLookupTask(handle, &task) != 0) return kShredBadTask;
        task->m_evAbort.Set();
        task->m_evGo.Set();
        {
            shred::ShredLockGuard lock(task->m_lock);
            if (task->m_bStepMode) task->m_evContinue.Set();
        }
        // The worker is waited for up to the abort wait, and no longer once its drive has
        // not answered for the no-answer wait, nor once it is found held by a drive that does
        // not answer now (the no-answer wait only decides when the job says so).
        const uint64_t asked = ShredSteadyMs();
        const uint64_t until = asked + g_abortWait.load();
        uint64_t next_look = asked + kHeldCallLook;
        bool idle = false, held = false;
        // Polls in steps of 50 ms. The first look at the drive comes 250 ms after the request, and
        // each later one 250 ms after the previous one ended, as a look may itself take up to the
        // drive's answer bound.
        while (!(idle = task->m_evIdle.Wait(50)) && ShredSteadyMs() < until &&
               !ShredWorkerStalled(task.get())) {
            if (ShredSteadyMs() < next_look) continue;
            if ((held = HeldBySilentDrive(task.get()))) break;
            next_look = ShredSteadyMs() + kHeldCallLook;
        }
        if (!idle) {
            // A worker stuck in a system call is not killed (that would leave locks held
            // and files half written): it is given up, and the job ends here. The worker
            // keeps its own reference to the task and its buffer, stops at its next abort
            // check, and a new start waits until it has.
            const bool stalled = held || ShredWorkerStalled(task.get());
            shred::ShredLockGuard lock(task->m_lock);
            // Tested again under the lock, as the worker may have finished since the wait ended.
            // The exchange lets only the first caller give the worker up, so the finish is
            // announced here once.
            if (!task->m_evIdle.IsSet() && !task->m_bAbandoned.exchange(true)) {
                if (stalled) task->m_messages.push_back(kShredNoAnswerMessage);
                if (task->m_bNoAnswer) {
                    task->m_bNoAnswer = false;
                    task->m_strPhase = task->m_strPhaseBefore;
                }
                // The result is settled before idle is set, since idle opens the result getters.
                task->m_evSuccess.Reset();
                task->m_evIdle.Set();
                ShredPostNotification(task.get(), kShredNotifyFinished);
            }
        }
        shred::ShredLockGuard lock(task->m_lock);
        task->m_pThread = std::thread::id();
        return kShredOk;
    });
}

int ShredContinue(HSHREDTASK handle) {
    return Guarded([&] {
        TaskPtr task;
        if (ShredLookupTask(handle, &task) != 0) return kShredBadTask;
        if (!IsRunning(task.get())) return kShredNotRunning;
        shred::ShredLockGuard lock(task->m_lock);
        if (!task->m_bStepMode) return kShredWrongState;
        task->m_evContinue.Set();
        return kShredOk;
    });
}

// ---- progress ----------------------------------------------------------------------------------

int ShredGetPhase(HSHREDTASK h, BYTE* out) {
    return RunningValue(h, out, [](CShredTask* t) { return static_cast<BYTE>(t->m_wPhaseFlags & 0xFF); });
}
int ShredGetSecondsLeft(HSHREDTASK h, DWORD* out) {
    return RunningValue(h, out, [](CShredTask* t) { return t->m_nSecondsLeft; });
}
int ShredGetPassPercent(HSHREDTASK h, BYTE* out) {
    return RunningValue(h, out, [](CShredTask* t) { return std::min<BYTE>(t->m_nRunPercent, 100); });
}
int ShredGetTotalPercent(HSHREDTASK h, BYTE* out) {
    return RunningValue(h, out, [](CShredTask* t) { return std::min<BYTE>(t->m_nTotalPercent, 100); });
}
int ShredGetCurrentPass(HSHREDTASK h, WORD* out) {
    return RunningValue(h, out, [](CShredTask* t) { return t->m_nCurrentPass; });
}
int ShredGetPassCount(HSHREDTASK h, WORD* out) {
    return RunningValue(h, out, [](CShredTask* t) { return t->m_nPassCount; });
}
int ShredGetStatusText(HSHREDTASK h, char* buffer, WORD* length) {
    return RunningText(h, buffer, length, [](CShredTask* t) -> const std::string& { return t->m_strPhase; });
}
int ShredGetCurrentItem(HSHREDTASK h, char* buffer, WORD* length) {
    return RunningText(h, buffer, length, [](CShredTask* t) -> const std::string& { return t->m_strItem; });
}

// ---- results -----------------------------------------------------------------------------------

int ShredGetErasedBytes(HSHREDTASK h, ULONGLONG* out) {
    return IdleValue(h, out, [](CShredTask* t) { return t->m_nErased; });
}
int ShredGetClusterTipBytes(HSHREDTASK h, ULONGLONG* out) {
    return IdleValue(h, out, [](CShredTask* t) { return t->m_nClusterTipBytes; });
}
int ShredGetWrittenBytes(HSHREDTASK h, ULONGLONG* out) {
    return IdleValue(h, out, [](CShredTask* t) { return t->m_nWritten; });
}
int ShredGetWriteTime(HSHREDTASK h, DWORD* out) {
    return IdleValue(h, out, [](CShredTask* t) { return t->m_dwWriteTime; });
}
int ShredIsRunning(HSHREDTASK h, BYTE* out) {
    // Answers in both states, so a caller can learn from it whether progress or result getters
    // apply.
    return Guarded([&] {
        if (!out) return kShredBadArgument;
        TaskPtr task;
        if (ShredLookupTask(h, &task) != 0) return kShredBadTask;
        *out = IsRunning(task.get()) ? 1 : 0;
        return kShredOk;
    });
}
int ShredWasAborted(HSHREDTASK h, BYTE* out) {
    return IdleValue(h, out, [](CShredTask* t) { return static_cast<BYTE>(t->m_evAbort.IsSet() ? 1 : 0); });
}
int ShredSucceeded(HSHREDTASK h, BYTE* out) {
    return IdleValue(h, out, [](CShredTask* t) { return static_cast<BYTE>(t->m_evSuccess.IsSet() ? 1 : 0); });
}
int ShredFailed(HSHREDTASK h, BYTE* out) {
    const int r = ShredSucceeded(h, out);
    // Turned round only after a success code, when *out has been filled. This relies on failure
    // codes being negative: a null out comes back as kShredBadArgument and must not be written.
    if (r >= 0) *out = *out ? 0 : 1;
    return r;
}
int ShredGetErrorCount(HSHREDTASK h, WORD* out) {
    return IdleValue(h, out, [](CShredTask* t) { return static_cast<WORD>(t->m_messages.size()); });
}
int ShredGetError(HSHREDTASK h, WORD index, char* buffer, WORD* length) {
    return ListLine(h, index, buffer, length,
                    [](CShredTask* t) -> const std::vector<std::string>& { return t->m_messages; });
}
int ShredGetFailedCount(HSHREDTASK h, DWORD* out) {
    return IdleValue(h, out, [](CShredTask* t) { return static_cast<DWORD>(t->m_failed.size()); });
}
int ShredGetFailed(HSHREDTASK h, DWORD index, char* buffer, WORD* length) {
    return ListLine(h, index, buffer, length,
                    [](CShredTask* t) -> const std::vector<std::string>& { return t->m_failed; });
}

void ShredScaleBytes(ULONGLONG bytes, ULONGLONG* value, const char** unit) {
    // Up to 10240 bytes the exact count is shown; 10241 becomes (10241 + 512) / 1024 = 10 kB.
    // Adding half a unit rounds to the nearest.
    if (bytes > 10240) {
        ULONGLONG kb = (bytes + 512) / 1024;
        // The switch to MB comes above 1024000 kB: 1024000 stays in kB, 1024001 becomes 1000 MB.
        if (kb > 1024000) {
            *value = (kb + 512) / 1024;
            *unit = "MB";
        } else {
            *value = kb;
            *unit = "kB";
        }
    } else {
        *value = bytes;
        *unit = bytes == 1 ? "byte" : "bytes";
    }
}

void ShredBuildReport(CShredTask* task, SHRED_REPORT* report) {
    shred::ShredLockGuard lock(task->m_lock);
    // The order decides: a run that succeeded reads as completed even if an abort came afterwards,
    // and an abort outranks error messages. The last text is left for a run with none of these,
    // for instance when only the failed list has entries.
    if (task->m_evSuccess.IsSet())
        report->headline = "Task completed.";
    else if (task->m_evAbort.IsSet())
        report->headline = "Task terminated by user.";
    else if (!task->m_messages.empty())
        report->headline = "Task was not completed.";
    else
        report->headline = "Task completed. All data could not be erased.";
    char line[160];
    std::string s = "Statistics:\r\n";
    const auto scaled = [&](const char* label, ULONGLONG bytes) {
        ULONGLONG v = 0;
        const char* unit = "";
        ShredScaleBytes(bytes, &v, &unit);
        snprintf(line, sizeof line, "%s\t\t\t=  %llu %s\r\n", label, static_cast<unsigned long long>(v), unit);
        s += line;
    };
    scaled("    Erased area", task->m_nErased);
    scaled("    Cluster tips", task->m_nClusterTipBytes);
    scaled("\r\n    Data written", task->m_nWritten);
    const double seconds = task->m_dwWriteTime / 1000.0;
    snprintf(line, sizeof line, "    Write time\t\t\t=  %.2f %s", seconds, "s");
    s += line;
    // With no time measured the speed line is left out, which also avoids dividing by zero.
    if (seconds > 0) {
        // Rounded kilobytes per second: 10485760 bytes in 2000 ms are 5242880 per second, giving
        // 5120.
        const auto speed =
            static_cast<ULONGLONG>((static_cast<double>(task->m_nWritten) / seconds + 512) / 1024);
        snprintf(line, sizeof line, "\r\n    Write speed\t\t\t=  %llu %s",
                 static_cast<unsigned long long>(speed), "kB/s");
        s += line;
    }
    report->statistics = s;
    report->lines.clear();
    for (const auto& m : task->m_messages)
        report->lines.push_back("Error: " + m);
    for (const auto& f : task->m_failed)
        report->lines.push_back("Failed: " + f);
}

int ShredShowReport(HSHREDTASK handle, HWND owner) {
    return Guarded([&] {
        if (!IsWindow(owner)) return kShredBadArgument;
        TaskPtr task;
        if (ShredLookupTask(handle, &task) != 0) return kShredBadTask;
        if (IsRunning(task.get())) return kShredRunning;
        SHRED_REPORT report;
        // Built as a snapshot before the callback, which then runs with neither the task lock nor
        // g_uiLock held and may take its time.
        ShredBuildReport(task.get(), &report);
        std::function<void(HWND, const SHRED_REPORT&)> show;
        {
            std::lock_guard<std::mutex> lock(g_uiLock);
            show = g_ui.showResults;
        }
        if (show) show(owner, report);
        return kShredOk;
    });
}

int ShredShowOptions(HWND owner, int page) {
    return Guarded([&] {
        if (!IsWindow(owner)) return kShredBadTask;
        if (page != 0 && page != 1) return kShredBadArgument;
        // Works on a library of its own, with no task involved. Tasks that exist already loaded
        // theirs when created, so a change is picked up by those created later.
        CShredLibrary library;
        if (!library.Load()) library.SetDefaults();
        std::function<bool(HWND, int, CShredLibrary*)> show;
        {
            std::lock_guard<std::mutex> lock(g_uiLock);
            show = g_ui.showOptions;
        }
        if (show && show(owner, page, &library)) library.Save();
        return kShredOk;
    });
}

// ---- services ----------------------------------------------------------------------------------

int ShredDeleteFile(const char* path, WORD length) {
    if (!EngineRunning()) return kShredNotStarted;
    if (!path) return kShredBadTask;
    const std::string text = TextOf(path, length);
    // Refused before conversion, so nothing on disk is touched for such a text.
    if (Ambiguous(text)) return kShredBadArgument;
    const std::string native = ShredNativePath(text);
    // An empty native path counts as a failure, and nothing is deleted.
    return !native.empty() && ShredDeleteFileNative(native) == 0 ? kShredOk : kShredFailed;
}

int ShredRemoveFolder(const char* path, WORD length, BYTE withContents) {
    if (!EngineRunning()) return kShredNotStarted;
    if (!path) return kShredBadTask;
    const std::string text = TextOf(path, length);
    if (Ambiguous(text)) return kShredBadArgument;
    const std::string native = ShredNativePath(text);
    return !native.empty() && ShredRemoveFolderNative(native, withContents ? TRUE : FALSE) == 0
               ? kShredOk
               : kShredFailed;
}

int ShredGetFreeSpace(const char* root, WORD length, ULONGLONG* freeBytes) {
    return Guarded([&] {
        if (!root) return kShredBadTask;
        if (!freeBytes) return kShredBadLength;
        *freeBytes = 0;
        // The result was zeroed first, so when the root cannot be read the caller does not find an
        // old value there.
        const std::string native = ShredResolveRoot(TextOf(root, length));
        return ShredFreeBytes(native, freeBytes) ? kShredOk : kShredFailed;
    });
}

int ShredGetDriveClusterSize(const char* root, WORD length, DWORD* clusterSize) {
    return Guarded([&] {
        if (!root) return kShredBadTask;
        if (!clusterSize) return kShredBadLength;
        *clusterSize = 0;
        const std::string text = TextOf(root, length);
        return ShredGetClusterSize(text.c_str(), clusterSize, nullptr) ? kShredOk : kShredFailed;
    });
}
