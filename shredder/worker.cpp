// The worker of a shred task: method selection, the files or the drive phases, and the
// end of every run (buffer wiped and released, idle set, finished posted).
#include "platform/files/drives.h"
#include "shredder/api.h"
#include "shredder/engine.h"
#include "shredder/file_io.h"
#include "shredder/methods.h"
#include "shredder/random_pool.h"
#include "shredder/se_exception.h"
#include "shredder/task.h"
#include "shredder/volume.h"
#include "shredder/wipe.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

void BeginPhase(CShredTask* task, WORD flags, const char* text) {
    ShredSignOfLife();
    shred::ShredLockGuard lock(task->m_lock);
    task->m_wPhaseFlags = flags;
    task->m_strPhase = text;
}

// The buffer is wiped before it goes, page by page as far as it is in memory: a page that is
// not (the system would not make the buffer present at once, and the run never touched it)
// holds nothing, and writing zeros to it would only fault it in. When residence cannot be
// told, the whole buffer is wiped.
void ReleaseBuffer(CShredTask* task) {
    if (!task->m_pBuffer) return;
    const long page = sysconf(_SC_PAGESIZE);
    const size_t size = page >= 4096 ? static_cast<size_t>(page) : 0;
    // One entry a page; pages are never smaller than 4 KiB. mincore wants a page-aligned start:
    // the buffer is aligned to 4 KiB, so larger pages may refuse it, and then all is wiped.
    unsigned char resident[(kShredChunkSize + 4095) / 4096] = {};
    if (!size || mincore(task->m_pBuffer, kShredChunkSize, resident) != 0) {
        shred::ShredSecureZero(task->m_pBuffer, kShredChunkSize);
    } else {
        for (size_t i = 0; i * size < kShredChunkSize; ++i)
            if (resident[i] & 1)
                shred::ShredSecureZero(task->m_pBuffer + i * size, std::min(size, kShredChunkSize - i * size));
    }
    free(task->m_pBuffer);
    task->m_pBuffer = nullptr;
}

DWORD Finish(CShredTask* task) {
    ShredKeepSignsIn(nullptr);
    shred::ShredLockGuard lock(task->m_lock);
    task->m_nLastSign = 0;
    if (task->m_bNoAnswer) {
        task->m_bNoAnswer = false;
        task->m_strPhase = task->m_strPhaseBefore;
    }
    // An abort that gave this worker up has ended the job and told the window already.
    const bool abandoned = task->m_bAbandoned.load();
    if (abandoned) task->m_evSuccess.Reset();
    const DWORD result = task->m_evSuccess.IsSet() ? 0 : 1;
    task->m_evIdle.Set();
    if (!abandoned) {
        ShredPostNotification(task, kShredNotifyFinished);
        task->m_pThread = std::thread::id();
    }
    // Nothing of the task is touched after this; a new start may begin at once.
    task->m_bWorkerAlive = false;
    return result;
}

// While the worker runs: when it has given no sign of life for the no-answer wait (held by a
// drive that stopped answering), the phase says so and the window is told; when the drive
// answers again, the phase is what it was. It holds the task for itself and ends with the
// run, or when an abort has given the worker up.
void WatchForSilence(std::shared_ptr<CShredTask> owner, std::shared_ptr<shred::ShredEvent> ended) {
    CShredTask* task = owner.get();
    const DWORD slice = std::max<DWORD>(50, std::min<DWORD>(1000, ShredNoAnswerWait() / 4));
    while (!ended->Wait(slice) && !task->m_bAbandoned.load()) {
        const bool stalled = ShredWorkerStalled(task);
        shred::ShredLockGuard lock(task->m_lock);
        if (stalled == task->m_bNoAnswer || task->m_nLastSign.load() == 0) continue;
        task->m_bNoAnswer = stalled;
        if (stalled) {
            task->m_strPhaseBefore = task->m_strPhase;
            task->m_strPhase = kShredNoAnswerPhase;
        } else if (task->m_strPhase == kShredNoAnswerPhase) {
            task->m_strPhase = task->m_strPhaseBefore;
        }
        ShredPostNotification(task, kShredNotifyProgress);
    }
}

// Starts the watcher of a run; the run goes on without one when no thread can be had.
struct SilenceWatch {
    explicit SilenceWatch(const std::shared_ptr<CShredTask>& owner) {
        try {
            ended = std::make_shared<shred::ShredEvent>(true, false);
            std::thread([owner, e = ended] { WatchForSilence(owner, e); }).detach();
        } catch (...) {
        }
    }
    ~SilenceWatch() {
        if (ended) ended->Set();
    }
    SilenceWatch(const SilenceWatch&) = delete;
    SilenceWatch& operator=(const SilenceWatch&) = delete;
    std::shared_ptr<shred::ShredEvent> ended;
};

// The method of this run; FALSE when the library names none that can run.
BOOL SelectMethod(CShredTask* task) {
    const bool files = task->m_nMode == 1;
    const BYTE id = files ? task->m_library.m_nFilesMethod : task->m_library.m_nFreeSpaceMethod;
    task->m_pMethod = nullptr;
    if (id >= 0x80) {
        if (!ShredCopyBuiltinMethod(id, &task->m_method)) return FALSE;
        task->m_pMethod = &task->m_method;
        if (id == kShredMethodQuick) {
            const WORD passes = files ? task->m_library.m_nFilesPasses : task->m_library.m_nFreeSpacePasses;
            // A stored count of 0 would "shred" without writing anything.
            task->m_method.passCount = passes ? passes : 1;
        }
    } else {
        CShredMethod* custom = task->m_library.FindCustom(id);
        if (!custom) return FALSE;
        custom->run = ShredRunPassTable;
        task->m_pMethod = custom;
    }
    return task->m_pMethod->run != nullptr;
}

BOOL RunFiles(CShredTask* task) {
    BOOL ok = TRUE;
    task->m_nItemsDone = 0;
    task->m_nItemsTotal = static_cast<DWORD>(task->m_paths.size());
    if (task->m_paths.empty()) {
        ShredAddMessageNoPath(task, 6022);
        return FALSE;
    }
    while (task->m_nItemsDone < task->m_nItemsTotal) {
        if (task->m_evAbort.IsSet()) {
            ok = FALSE;
            break;
        }
        const std::string text = task->m_paths[task->m_nItemsDone];
        const std::string native = ShredNativePath(text);
        task->SetItem(native.empty() ? text : native);
        ShredVolumeInfo(task, text[0]);
        if (native.empty()) {
            std::string error;
            if (hv::files::HasDotComponent(text)) {
                error = "The path holds a \".\" or \"..\" component; left alone";
            } else {
                SetLastError(ERROR_PATH_NOT_FOUND);
                ShredWin32ErrorText(error);
            }
            shred::ShredLockGuard lock(task->m_lock);
            task->m_failed.push_back(text + " (" + error + ")");
            ok = FALSE;
        } else if (const auto it = task->m_collected.find(text); it != task->m_collected.end()) {
            if (!ShredCollectedFile(task, it->second.root, it->second.device, it->second.inode)) ok = FALSE;
        } else if (!ShredFile(task)) {
            ok = FALSE;
        }
        ++task->m_nItemsDone;
        shred::ShredLockGuard lock(task->m_lock);
        task->m_nTotalPercent = static_cast<BYTE>(task->m_nItemsDone * 100ULL / task->m_nItemsTotal);
        ShredPostNotification(task, kShredNotifyProgress);
    }
    return ok;
}

BOOL RunDrives(CShredTask* task) {
    BOOL ok = TRUE;
    task->m_nDrivesDone = 0;
    task->m_nDrivesTotal = static_cast<DWORD>(task->m_paths.size());
    if (task->m_paths.empty()) {
        ShredAddMessageNoPath(task, 6022);
        return FALSE;
    }
    const BYTE options = task->m_library.m_nOptions;
    while (task->m_nDrivesDone < task->m_nDrivesTotal) {
        if (task->m_evAbort.IsSet()) {
            ok = FALSE;
            break;
        }
        const std::string path = task->m_paths[task->m_nDrivesDone];
        task->SetItem(path);
        ShredVolumeInfo(task, path[0]);
        task->m_nPhasesPercent = 0;
        task->m_nItemsTotal = 0;
        task->m_nFoldersTotal = 0;
        ShredCountPhases(task);
        const DWORD cluster = task->m_volume.clusterSize;
        if ((options & (kShredOptionClusterTips | kShredOptionDirEntries)) && cluster > 0) {
            BeginPhase(task, 0, "Searching...");
            task->Post(kShredNotifyStart);
            ShredCountFiles(task, task->m_volume.rootDir, &task->m_nItemsTotal, &task->m_nFoldersTotal);
            shred::RandomAddBytes(&task->m_nItemsTotal, 4);
            shred::RandomAddBytes(&task->m_nFoldersTotal, 4);
        }
        if (options & kShredOptionClusterTips) {
            if (task->m_evAbort.IsSet()) {
                ok = FALSE;
            } else {
                if (task->m_nItemsTotal > 0 && cluster > 0) {
                    BeginPhase(task, kShredPhaseQuiet, "Cluster Tips...");
                    if (!ShredClusterTips(task)) ok = FALSE;
                    task->SetItem(path);
                }
                ShredNextPhase(task);
            }
        }
        if (options & kShredOptionFreeSpace) {
            if (task->m_evAbort.IsSet()) {
                ok = FALSE;
            } else {
                BeginPhase(task, kShredPhaseShowPasses | kShredPhaseShowTime | kShredPhaseReset,
                         "Shredding...");
                if (!ShredFreeSpace(task)) ok = FALSE;
                ShredNextPhase(task);
            }
        }
        if (options & kShredOptionDirEntries) {
            if (task->m_evAbort.IsSet()) {
                ok = FALSE;
            } else if (cluster > 0) {
                BeginPhase(task, kShredPhaseQuiet | kShredPhaseReset, "Directory Entries...");
                if (task->m_volume.fileSystem == kShredFsNtfs) {
                    if (!ShredNtfsNames(task)) ok = FALSE;
                } else if (task->m_volume.fileSystem == kShredFsOther) {
                    // Neither FAT nor NTFS: this file system keeps no directory entries of the
                    // kind this step wipes, so the step does not apply (it has not failed).
                } else {
                    ++task->m_nFoldersTotal;
                    if (ShredDirectoryEntries(task, "Directory Entries... Retrying %u") != kShredFatDone)
                        ok = FALSE;
                }
            }
        }
        ++task->m_nDrivesDone;
        shred::ShredLockGuard lock(task->m_lock);
        task->m_nTotalPercent = static_cast<BYTE>(task->m_nDrivesDone * 100ULL / task->m_nDrivesTotal);
        ShredPostNotification(task, kShredNotifyProgress);
    }
    return ok;
}

} // namespace

void ShredCountPhases(CShredTask* task) {
    const BYTE options = task->m_library.m_nOptions;
    BYTE phases = 0;
    if (options & kShredOptionClusterTips) ++phases;
    if (options & kShredOptionFreeSpace) {
        ++phases;
        if (g_bPlatformNT() && task->m_volume.fileSystem == kShredFsNtfs) ++phases;
    }
    if (options & kShredOptionDirEntries) ++phases;
    task->m_nPhases = phases ? phases : 1;
}

DWORD ShredWorkerThread(std::shared_ptr<CShredTask> owner) {
    CShredTask* task = owner.get();
    ShredInstallSeTranslator();
    // The start call has already cleared the idle event; a direct caller may not have.
    task->m_evIdle.Reset();
    task->m_evGo.Wait(INFINITE);
    task->m_evSuccess.Reset();
    if (task->m_evAbort.IsSet()) return Finish(task);
    task->m_nLastSign = ShredSteadyMs();
    ShredKeepSignsIn(&task->m_nLastSign);
    const SilenceWatch watch(owner);
    try {
        BeginPhase(task, kShredPhaseShowPasses | kShredPhaseShowTime | kShredPhaseReset, "Shredding...");
        if (!SelectMethod(task)) {
            ShredAddMessageNoPath(task, 6015);
            return Finish(task);
        }
        {
            shred::ShredLockGuard lock(task->m_lock);
            task->m_nPassCount = task->m_pMethod->passCount;
        }
        // Page-aligned, so files can be written unbuffered.
        task->m_pBuffer = static_cast<BYTE*>(shred::ShredAllocWriteBuffer(kShredChunkSize));
        if (!task->m_pBuffer) {
            ShredAddMessageNoPath(task, 6014);
            return Finish(task);
        }
        const BOOL ok = task->m_nMode == 1 ? RunFiles(task) : RunDrives(task);
        ReleaseBuffer(task);
        bool clean;
        {
            shred::ShredLockGuard lock(task->m_lock);
            clean = task->m_failed.empty() && task->m_messages.empty();
        }
        if (ok && clean && !task->m_evAbort.IsSet()) task->m_evSuccess.Set();
        return Finish(task);
    } catch (const std::exception& e) {
        try {
            std::string text = e.what();
            if (text.size() > 127) text.resize(127);
            shred::ShredLockGuard lock(task->m_lock);
            task->m_messages.push_back(text);
        } catch (...) {
            // no memory for the message: the task still ends, and its state says it failed
        }
    } catch (...) {
        try {
            ShredAddMessageNoPath(task, 6015);
        } catch (...) {
            // no memory for the message: the task still ends, and its state says it failed
        }
    }
    try {
        ReleaseBuffer(task);
    } catch (...) {
        // zeroing and freeing raise nothing; the guard only keeps Finish reached
    }
    return Finish(task);
}
