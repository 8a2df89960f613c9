// The file count of a drive, the cluster-tip wipe and the FAT directory-entry wipe.
#include "platform/fat/fat.h"
#include "platform/files/changes.h"
#include "platform/files/walker.h"
#include "shredder/file_io.h"
#include "shredder/methods.h"
#include "shredder/random_pool.h"
#include "shredder/task.h"
#include "shredder/volume.h"
#include "shredder/wipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool IsFolder(const std::string& path) {
    struct stat st {};
    return !path.empty() && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Counts one finished item, whether it succeeded or not, and notifies. A total of 0 leaves the
// percentage as it was instead of dividing by it. More items may turn up than were counted: 210
// done of 200 gives 105, which the minimum holds at 100.
void ProgressStep(CShredTask* task, DWORD total) {
    ++task->m_nItemsDone;
    {
        shred::ShredLockGuard lock(task->m_lock);
        if (total)
            task->m_nRunPercent =
                static_cast<BYTE>(std::min<ULONGLONG>(100, task->m_nItemsDone * 100ULL / total));
    }
    ShredUpdateTotalPercent(task);
    shred::ShredLockGuard lock(task->m_lock);
    ShredPostNotification(task, kShredNotifyProgress);
}

// Wipes the tip of one open file. Nobody else may hold the file open while its end is
// moved: a write lease is granted only then, and it holds off new openers meanwhile.
BOOL WipeTip(CShredTask* task, const std::string& path, bool* skipped) {
    *skipped = false;
    // The permissions may change below: the file is reached through the fenced folder.
    hv::files::UniqueFd folder;
    std::string name;
    if (!ShredOpenForChange(path, &folder, &name)) return FALSE;
    // Opened for reading: the permissions it may need changed go through the file layer.
    hv::files::UniqueFd probe(
        openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // O_NONBLOCK keeps the open from waiting on a FIFO; this check then turns down what is not a
    // regular file.
    if (!probe || fstat(probe.get(), &st) != 0 || !S_ISREG(st.st_mode)) return FALSE;
    struct statx sx {};
    if (statx(probe.get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_attributes & (STATX_ATTR_COMPRESSED | STATX_ATTR_ENCRYPTED))) {
        *skipped = true; // its blocks do not hold its bytes as they stand
        return TRUE;
    }
    // Write permission is lent to the owner for the wipe: mode 0444 becomes 0644 here and 0444
    // again at the end.
    const bool readOnly = !(st.st_mode & S_IWUSR);
    if (readOnly) hv::files::SetFileMode(probe.get(), (st.st_mode & 07777) | S_IWUSR);
    probe.reset(); // a write lease is granted only to the file's one open descriptor
    BOOL ok = FALSE;
    task->m_hFile = ShredOpenFile(path, kShredOpenRead | kShredOpenWrite | kShredOpenRegularOnly);
    if (task->m_hFile != INVALID_HANDLE_VALUE) {
        const int fd = ShredFileDescriptor(task->m_hFile);
        if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
            *skipped = true;
            SetLastError(ERROR_SHARING_VIOLATION);
        } else {
            // Size and times are read again under the lease. The file may have changed since the
            // probe, and a stale size would make the later cut lose or add bytes.
            struct stat now {};
            ok = fstat(fd, &now) == 0;
            if (ok) {
                const ULONGLONG size = static_cast<ULONGLONG>(now.st_size);
                // With 4096-byte clusters a file of 5000 bytes ends at 8192, so the passes cover
                // 3192 bytes from offset 5000. An empty file, or one that fills its last unit,
                // gives end equal to size and no pass is run.
                const ULONGLONG end = ShredAllocationUnit(task, size);
                if (end > size) {
                    task->m_nOffset = size;
                    task->m_nLength = end - size;
                    task->m_nTail = static_cast<DWORD>(end - size);
                    task->m_nRunDone = 0;
                    task->m_nRunTotal = task->m_nLength;
                    // An exception leaving the function here would skip the cut back to size, the
                    // release of the lease and the return of times and mode, so it is turned into
                    // a failed result.
                    try {
                        ok = task->m_pMethod && task->m_pMethod->run && task->m_pMethod->run(task);
                    } catch (const std::exception& e) {
                        task->AddExceptionText(e);
                        ok = FALSE;
                    }
                    // Back to its length whatever the passes did.
                    if (!(ShredSetFilePointer(task->m_hFile, size) && ShredSetEndOfFile(task->m_hFile) &&
                          ShredFlushFileBuffers(task->m_hFile)))
                        ok = FALSE;
                }
                // The times go back after the last write and truncation, since both of those move
                // the modification time.
                const struct timespec times[2] = {now.st_atim, now.st_mtim};
                hv::files::SetFileTimes(fd, times);
            }
            fcntl(fd, F_SETLEASE, F_UNLCK);
        }
        CloseHandle(task->m_hFile);
        task->m_hFile = INVALID_HANDLE_VALUE;
    }
    if (readOnly) {
        probe.reset(openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (probe) hv::files::SetFileMode(probe.get(), st.st_mode & 07777);
    }
    return ok;
}

// Turns a space-padded short-name field into upper-case text; a blank extension gives an empty
// string.
std::string Trimmed(const BYTE* p, size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    for (char& c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

bool WalkTest(const CShredTask* task, const std::string& path) {
    if (!task->m_pFolderFilter) return true;
    for (const std::string& f : *task->m_pFolderFilter)
        if (f.compare(0, path.size(), path) == 0) return true;
    return false;
}

bool WriteTest(const CShredTask* task, const std::string& path) {
    if (!task->m_pFolderFilter) return true;
    return std::find(task->m_pFolderFilter->begin(), task->m_pFolderFilter->end(), path) !=
           task->m_pFolderFilter->end();
}

} // namespace

// Adds to both counts without clearing them, so the caller sets their start values. The starting
// folder itself and mount points of other devices are not counted, and an abort leaves partial
// counts.
void ShredCountFiles(CShredTask* task, const std::string& folder, DWORD* files, DWORD* folders) {
    if (!IsFolder(folder)) return;
    try {
        hv::files::WalkOptions options;
        options.one_file_system = true;
        hv::files::Walk(folder, options, [&](const hv::files::WalkEntry& e) {
            if (task->m_evAbort.IsSet()) return hv::files::WalkAction::Stop;
            ShredSignOfLife(); // a long count is no silence of the drive
            if (e.depth == 0) return hv::files::WalkAction::Continue;
            if (e.kind == hv::files::EntryKind::File) ++*files;
            if (e.kind == hv::files::EntryKind::Directory && !e.other_device) ++*folders;
            return hv::files::WalkAction::Continue;
        });
    } catch (...) {
        // the counts stay what the walk reached; they only size the progress
    }
}

// Starts the item count at zero and turns an exception from the walk into a failed result.
// ShredFolderTips does neither, so a direct caller has to see to both.
BOOL ShredClusterTips(CShredTask* task) {
    task->m_nItemsDone = 0;
    try {
        return ShredFolderTips(task, task->m_volume.rootDir);
    } catch (const std::exception& e) {
        task->AddExceptionText(e);
        return FALSE;
    }
}

BOOL ShredFolderTips(CShredTask* task, const std::string& folder) {
    // Without a cluster size the end of a file's last cluster is unknown, and no tip can be
    // measured.
    if (task->m_volume.clusterSize == 0) return FALSE;
    if (!IsFolder(folder)) {
        // An unmounted volume has no files to reach.
        task->AddFailed(std::string(task->m_volume.root) + " (Not mounted)");
        return FALSE;
    }
    BOOL result = TRUE;
    hv::files::WalkOptions options;
    options.one_file_system = true;
    options.regular_files_only = true;
    hv::files::Walk(folder, options, [&](const hv::files::WalkEntry& e) {
        if (task->m_evAbort.IsSet()) {
            result = FALSE;
            return hv::files::WalkAction::Stop;
        }
        if (e.error != ERROR_SUCCESS || e.kind != hv::files::EntryKind::File)
            return hv::files::WalkAction::Continue;
        {
            shred::ShredLockGuard lock(task->m_lock);
            task->m_strItem = e.path;
            ShredPostNotification(task, kShredNotifyStart);
        }
        bool skipped = false;
        const BOOL ok = WipeTip(task, e.path, &skipped);
        // A compressed or encrypted file comes back TRUE with skipped set and is not listed as
        // failed. With FALSE, skipped marks a refused lease. One failed file makes the whole
        // result FALSE, but the walk goes on.
        if (!ok) {
            task->AddFailed(skipped ? e.path + " (File In Use)" : e.path);
            result = FALSE;
        }
        ProgressStep(task, task->m_nItemsTotal);
        return hv::files::WalkAction::Continue;
    });
    return result;
}

// Runs ShredFatDirectories up to ten times; only kShredFatBusy earns another try. Other results
// except success add one message and end the loop, and kShredFatDeletedFound, a wipe that had to
// leave entries in place, takes message 6018. The last attempt's result is returned.
int ShredDirectoryEntries(CShredTask* task, const char* retryFormat) {
    int result = kShredFatFailed;
    DWORD attempt = 0;
    std::string item;
    {
        shred::ShredLockGuard lock(task->m_lock);
        item = task->m_strItem;
    }
    for (attempt = 1; attempt <= 10; ++attempt) {
        {
            shred::ShredLockGuard lock(task->m_lock);
            ShredPostNotification(task, kShredNotifyStart);
        }
        try {
            result = ShredFatDirectories(task);
        } catch (const std::exception& e) {
            task->AddExceptionText(e);
            result = kShredFatFailed;
        }
        if (result == kShredFatDone) break;
        if (result == kShredFatBusy) {
            if (task->m_evAbort.IsSet()) break;
            std::string text = retryFormat ? retryFormat : "Retrying %u"; // the caller's text: no printf
            if (const size_t at = text.find("%u"); at != std::string::npos) text.replace(at, 2, std::to_string(attempt));
            {
                shred::ShredLockGuard lock(task->m_lock);
                task->m_strPhase = text;
            }
            Sleep(0);
            if (attempt == 10) ShredAddMessage(task, 6021, item);
            continue;
        }
        ShredAddMessage(task,
                        result == kShredFatNotFat         ? 6019
                        : result == kShredFatInconsistent ? 6020
                                                          : 6018,
                        item);
        break;
    }
    // Ten busy attempts leave the counter at 11, so it is brought back to the number of tries
    // made.
    if (attempt > 10) attempt = 10;
    shred::RandomAddBytes(&attempt, sizeof attempt);
    return result;
}

// Makes one attempt, in which each step rests on the one before: open, lock, boot sector,
// geometry, FAT type, table, walk. ShredFatClose also runs after a failed open, so ShredFatInit
// has to come first.
int ShredFatDirectories(CShredTask* task) {
    SHRED_FATVOLUME v;
    ShredFatInit(&v);
    int result = ShredFatOpen(&v, &task->m_volume);
    if (result != kShredFatDone) {
        ShredFatClose(&v);
        return result;
    }
    BYTE* boot = static_cast<BYTE*>(calloc(1, 2048));
    ShredFatSelectBackEnd(&v, &task->m_volume);
    // Without the lock or the boot sector nothing is wiped; that is a failure of the
    // attempt, not something a retry can mend.
    result = kShredFatFailed;
    try {
        if (boot && v.pfnLock(&v, 1, 1) == 0) {
            if (ShredFatRead(&v, 0, 1, boot) == 1) {
                if (v.pfnGeometry(&v, boot) != 0) {
                    result = kShredFatInconsistent;
                } else {
                    ShredFatSetFatType(&v, &task->m_volume);
                    result = ShredFatLoadFat(&v);
                    if (result == kShredFatDone) result = ShredFatWalkDirectories(&v, task);
                }
            }
            v.pfnUnlock(&v);
        }
    } catch (const std::exception& e) {
        task->AddExceptionText(e);
        result = kShredFatFailed;
    }
    free(boot);
    ShredFatClose(&v);
    return result;
}

// Wipes directory by directory without recursion: ShredFatWipeEntries pushes the subdirectories it
// meets onto v->directories, and the loop pops them until none is left. A FAT32 root is an
// ordinary cluster chain and goes through the same loop. On the other types the root is a fixed
// run of sectors with no chain to follow, so it is read and written first by sector number.
int ShredFatWalkDirectories(SHRED_FATVOLUME* v, CShredTask* task) {
    task->m_nItemsDone = 0;
    int result = kShredFatDone;
    bool leftAlone = false;
    const char letter = task->m_volume.root[0];
    if (v->fileSystem == kShredFsFat32) {
        ShredDirPush(&v->directories, v->rootStart, "\\");
    } else {
        const size_t size = static_cast<size_t>(v->rootDirSectors) * v->bytesPerSector;
        BYTE* buffer = size ? static_cast<BYTE*>(calloc(1, size)) : nullptr;
        if (buffer && ShredFatRead(v, v->rootStart, v->rootDirSectors, buffer) == 1) {
            result = ShredFatWipeEntries(v, task, buffer, size, "\\");
            if (result == kShredFatDeletedFound && WriteTest(task, "\\")) {
                const int w = ShredFatWriteLocked(v, v->rootStart, v->rootDirSectors, buffer);
                result = w == 1 ? kShredFatDone : w;
            } else if (result == kShredFatDeletedFound) {
                result = kShredFatDone; // not asked for: nothing to write
            }
        } else {
            result = kShredFatFailed;
        }
        free(buffer);
        ProgressStep(task, task->m_nFoldersTotal);
    }
    SHRED_DIRNODE node;
    while ((result == kShredFatDone || result == kShredFatDeletedFound) &&
           ShredDirPop(&v->directories, &node)) {
        // A start cluster beyond the last one can only come from a damaged entry, and following it
        // would lead outside the table.
        if (task->m_evAbort.IsSet() || node.cluster > v->lastChain) return kShredFatFailed;
        if (v->lockCount == 0 && v->directoryHandle == INVALID_HANDLE_VALUE && v->pfnOpenDir) {
            char where[300];
            snprintf(where, sizeof where, "%c:%s", letter, node.path.c_str());
            v->pfnOpenDir(v, where);
        }
        ULONGLONG bytes = 0;
        // A directory chain longer than any directory can be is a damaged volume.
        if (!ShredFatChainLength(v, node.cluster, &bytes) ||
            bytes > kShredMaxDirectoryBytes + v->bytesPerCluster) {
            result = kShredFatFailed;
        } else {
            BYTE* buffer = static_cast<BYTE*>(calloc(1, static_cast<size_t>(bytes)));
            if (buffer && ShredFatReadChain(v, node.cluster, buffer, bytes) == 1) {
                result = ShredFatWipeEntries(v, task, buffer, static_cast<size_t>(bytes), node.path);
                if (result == kShredFatDeletedFound && WriteTest(task, node.path)) {
                    // Neither the volume nor this directory is held, so writing the buffer could
                    // undo what another program has just changed. The directory is reported
                    // instead, and leftAlone remembers it because the next directory replaces
                    // result.
                    if (v->lockCount == 0 && v->directoryHandle == INVALID_HANDLE_VALUE) {
                        char where[300];
                        snprintf(where, sizeof where, "%c:%s", letter, node.path.c_str());
                        ShredAddMessage(task, 6024, where);
                        leftAlone = true;
                    } else {
                        result = ShredFatWriteChain(v, node.cluster, buffer, bytes) == 1 ? kShredFatDone
                                                                                         : kShredFatFailed;
                    }
                } else if (result == kShredFatDeletedFound) {
                    result = kShredFatDone;
                }
            } else {
                result = kShredFatFailed;
            }
            free(buffer);
        }
        if (v->pfnCloseDir) v->pfnCloseDir(v);
        ProgressStep(task, task->m_nFoldersTotal);
    }
    // A directory whose deleted entries had to stay makes the wipe incomplete.
    if (result == kShredFatDone && leftAlone) result = kShredFatDeletedFound;
    return result;
}

// Clears deleted entries in the buffer only; the caller decides whether to write it.
// kShredFatDeletedFound says that at least one such entry was cleared. Live subdirectories are
// queued on the way if the filter lets them through.
int ShredFatWipeEntries(SHRED_FATVOLUME* v, CShredTask* task, BYTE* buffer, size_t length,
                        const std::string& path) {
    int result = kShredFatDone;
    for (size_t at = 0; at + 32 <= length; at += 32) {
        BYTE* e = buffer + at;
        if (e[0] == 0x00) {
            memset(e + 1, 0, length - at - 1);
            break;
        }
        if (e[0] == hv::fat::kDeletedEntry) {
            // The mark in byte 0 stays and the 31 bytes behind it go, with the rest of the name,
            // the size and the start cluster. Clearing byte 0 as well would read as the end of the
            // directory and hide live entries after it.
            memset(e + 1, 0, 31);
            result = kShredFatDeletedFound;
            continue;
        }
        if (e[11] == hv::fat::kAttrLongName) continue;
        // The dot entries lead to the directory itself and its parent; following them would send
        // the walk round in circles.
        if ((e[11] & hv::fat::kAttrDirectory) && memcmp(e, ".       ", 8) != 0 && memcmp(e, "..      ", 8) != 0) {
            const std::string ext = Trimmed(e + 8, 3);
            const std::string sub = path + Trimmed(e, 8) + (ext.empty() ? "" : "." + ext) + "\\";
            if (WalkTest(task, sub)) {
                // The upper half of the start cluster has a meaning only on FAT32, so the width is
                // passed along.
                ShredDirPush(&v->directories, hv::fat::EntryCluster(e, v->fileSystem == kShredFsFat32 ? 32 : 16), sub);
            }
        }
    }
    return result;
}
