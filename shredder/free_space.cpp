// Free-space wiping with temporary files, and on NTFS the free records of the master file
// table and the names they still hold.
#include "shredder/file_io.h"
#include "shredder/methods.h"
#include "shredder/random_pool.h"
#include "shredder/task.h"
#include "shredder/volume.h"
#include "shredder/wipe.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string Join(const std::string& folder, const std::string& name) {
    return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

// lstat does not follow links, so a symbolic link to a folder is refused here.
bool IsFolder(const std::string& path) {
    struct stat st {};
    return !path.empty() && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives the file as many real blocks as the file system still grants, up to `length`. The
// free count may include blocks the file system keeps for its own records, so the file
// grows in steps that halve on refusal until one allocation unit is refused.
ULONGLONG Reserve(CShredTask* task, int fd, ULONGLONG length) {
    // Space is asked for in whole units, so the result is rounded down: with a unit of 4096 and a
    // length of 10000, a step of 8192 is granted and the remaining 1808 are not requested.
    const ULONGLONG unit = ShredAllocationUnit(task, 1);
    ULONGLONG have = 0;
    ULONGLONG step = length - length % unit;
    while (step >= unit && have < length) {
        if (step > length - have) step = (length - have) - (length - have) % unit;
        if (step < unit) break;
        if (fallocate(fd, 0, static_cast<off_t>(have), static_cast<off_t>(step)) == 0) {
            have += step;
            continue;
        }
        if (errno == EOPNOTSUPP || errno == ENOSYS) {
            // Without preallocation the pass loop's writes take the blocks themselves.
            return have ? have : length;
        }
        if (errno != ENOSPC) break;
        // With a unit of 4096, a refused step of 12288 halves to 6144 and is cut to 4096. A
        // granted step is tried again at the same size. Once a single unit is refused, the step
        // rounds to zero and the loop ends.
        step /= 2;
        step -= step % unit;
    }
    return have;
}

} // namespace

// On failure *bytes stays zero and the last error is set, so callers must test the result: only
// zero together with TRUE means a full volume, which ShredMftRecords depends on.
BOOL ShredFreeBytes(const std::string& folder, ULONGLONG* bytes) {
    *bytes = 0;
    struct statvfs sv {};
    if (folder.empty() || statvfs(folder.c_str(), &sv) != 0) {
        SetLastError(win32::ErrorFromErrno(folder.empty() ? ENOENT : errno));
        return FALSE;
    }
    // The blocks kept for the superuser can be filled only by the superuser.
    const ULONGLONG blocks = geteuid() == 0 ? sv.f_bfree : sv.f_bavail;
    *bytes = blocks * static_cast<ULONGLONG>(sv.f_frsize ? sv.f_frsize : sv.f_bsize);
    return TRUE;
}

BOOL ShredRemoveLeftover(const std::string& folder) {
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0) return errno == ENOENT;
    // Only what an earlier wipe of ours can have left: a real folder of this user. A link
    // or someone else's folder under the fixed name stays as it is.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return FALSE;
    return ShredRemoveFolderNative(folder, TRUE) == 0;
}

// Repeated patterns compress to far fewer blocks than their length, so compressed files would
// leave free space unwritten. Where new files take this flag from their folder, it must be cleared
// before the first one is created. ShredFreeSpace ignores the result, so a file system without
// such flags does not stop the wipe.
BOOL ShredDisableCompression(const std::string& folder) {
    const hv::files::UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return FALSE;
    int flags = 0;
    BOOL ok = ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0;
    if (ok && (flags & FS_COMPR_FL)) {
        flags = (flags & ~FS_COMPR_FL) | FS_NOCOMP_FL;
        ok = ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
    }
    return ok;
}

// Fills the volume with files in one temporary folder and runs the chosen method over them. The
// files stay until the end, because deleting one early would hand its blocks to the next file and
// leave others unwritten. Failures inside the loop only leave the loop, so the folder is still
// removed below.
BOOL ShredFreeSpace(CShredTask* task) {
    const std::string root = task->m_volume.rootDir;
    std::string item;
    {
        shred::ShredLockGuard lock(task->m_lock);
        item = task->m_strItem;
    }
    BOOL ok = TRUE;
    if (!IsFolder(root)) {
        // A volume that is not mounted has no free space to fill through files.
        ShredAddMessage(task, 6016, task->m_volume.root);
        task->AddFailed(item);
        return FALSE;
    }
    const std::string folder = Join(root, kShredFreeSpaceFolder);
    try {
        // Files left by an interrupted run still hold blocks, which the free count below would
        // miss. The result is not tested, as ShredMakeFolder reports whether the folder can be
        // used.
        ShredRemoveLeftover(folder);
        if (!ShredMakeFolder(folder)) {
            ShredAddMessage(task, 6016, task->m_volume.root);
            task->AddFailed(item);
            return FALSE;
        }
        ShredDisableCompression(folder);
        ULONGLONG free = 0;
        if (!ShredFreeBytes(folder, &free)) {
            ShredAddMessage(task, 6017, task->m_volume.root);
            task->AddFailed(item);
            ok = FALSE;
        } else {
            const ULONGLONG size = ShredAllocationUnit(task, kShredFreeSpaceFileSize);
            // Rounded down, with at least one file. With a size of 100 and 250 free the count is
            // 2: the first file takes 100 and the last one takes the roughly 150 that remain.
            const ULONGLONG count = free > size ? free / size : 1;
            task->m_nRunDone = 0;
            task->m_nRunTotal = free;
            task->m_nStartTick = shred::ShredTickCount();
            task->m_nOffset = 0;
            task->m_nLength = size;
            task->m_nTail = 0;
            for (ULONGLONG i = 1; i <= count; ++i) {
                if (task->m_evAbort.IsSet()) {
                    ok = FALSE;
                    break;
                }
                char name[16];
                ShredRandomFileName(name, 8, 3, static_cast<DWORD>(i));
                const std::string path = Join(folder, name);
                const bool last = i == count;
                // The pass loop brings every chunk to the medium; the file needs no flags for it.
                task->m_hFile = ShredOpenFile(path, kShredOpenRead | kShredOpenWrite | kShredOpenCreateNew);
                if (task->m_hFile == INVALID_HANDLE_VALUE) {
                    ShredAddMessageNoPath(task, 6025);
                    ok = FALSE;
                    break;
                }
                BOOL fileOk = TRUE;
                // A file that does not get its full size (the free count held blocks the
                // file system keeps for itself) becomes the last one.
                bool lastHere = last;
                // Taking the blocks up front shows whether a full-size file still fits. Only
                // ENOSPC makes this the last file; without preallocation the method's writes take
                // the blocks.
                if (!last &&
                    fallocate(ShredFileDescriptor(task->m_hFile), 0, 0, static_cast<off_t>(size)) != 0 &&
                    errno == ENOSPC)
                    lastHere = true;
                if (!lastHere) {
                    task->m_nLength = size;
                    fileOk = task->m_pMethod->run(task);
                } else if (!ShredFreeBytes(folder, &free)) {
                    ShredAddMessage(task, 6017, task->m_volume.root);
                    task->AddFailed(item);
                    fileOk = FALSE;
                } else {
                    // The last file takes all that is left before it is written.
                    const ULONGLONG length = Reserve(task, ShredFileDescriptor(task->m_hFile), free);
                    task->m_nLength = length;
                    // The earlier files had the full size: with a size of 100, a third file of 40
                    // makes the total 240.
                    task->m_nRunTotal = size * (i - 1) + length;
                    fileOk = length == 0 ? TRUE : task->m_pMethod->run(task);
                }
                ShredStampFileTimes(task->m_hFile);
                CloseHandle(task->m_hFile);
                task->m_hFile = INVALID_HANDLE_VALUE;
                if (!fileOk) {
                    if (!task->m_evAbort.IsSet()) task->AddFailed(path);
                    ok = FALSE;
                    break;
                }
                if (lastHere) break;
            }
            // This has to come before the folder is removed, since ShredMftRecords refuses to
            // start unless the files still fill the volume.
            if (ok && task->m_volume.fileSystem == kShredFsNtfs) {
                ShredNextPhase(task);
                if (!ShredMftRecords(task)) ok = FALSE;
            }
        }
    } catch (const std::exception& e) {
        task->AddExceptionText(e);
        if (task->m_hFile != INVALID_HANDLE_VALUE) CloseHandle(task->m_hFile);
        task->m_hFile = INVALID_HANDLE_VALUE;
        ok = FALSE;
    }
    // Also after an abort or a failure: the temporary files go, names shredded.
    if (ShredRemoveFolderNative(folder, TRUE) < 0) {
        ShredAddMessage(task, 6023, task->m_volume.root);
        task->AddFailed(folder);
        ok = FALSE;
    }
    return ok;
}

// With no free cluster left, a new NTFS file can hold data only inside its own record of the
// master file table, so small files written now overwrite free records. The free count must
// therefore be exactly zero. FALSE means the step could not begin; an abort during it still ends
// in TRUE.
BOOL ShredMftRecords(CShredTask* task) {
    if (task->m_volume.fileSystem != kShredFsNtfs) return FALSE;
    const std::string root = task->m_volume.rootDir;
    ULONGLONG free = 0;
    if (!IsFolder(root) || !ShredFreeBytes(root, &free) || free != 0) return FALSE;
    BYTE data[4096];
    if (!shred::RandomFill(data, sizeof data)) return FALSE;
    // Carried from file to file, so a length that fitted is where the next file starts. If the
    // first file took 700 bytes, the second tries 700 before anything smaller.
    ULONGLONG size = sizeof data;
    DWORD n = 1;
    {
        shred::ShredLockGuard lock(task->m_lock);
        task->m_wPhaseFlags = kShredPhaseQuiet | kShredPhaseReset;
        task->m_strPhase = "Master File Table Records...";
        ShredPostNotification(task, kShredNotifyStart);
    }
    task->m_nTail = 0;
    std::vector<std::string> made;
    try {
        bool written = true;
        while (written) {
            written = false;
            char name[16];
            ShredRandomFileName(name, 8, 3, n);
            ++n;
            const std::string path = Join(root, name);
            task->m_hFile =
                ShredOpenFile(path, kShredOpenWrite | kShredOpenCreateNew | kShredOpenWriteThrough);
            if (task->m_hFile == INVALID_HANDLE_VALUE) break;
            made.push_back(path);
            const int fd = ShredFileDescriptor(task->m_hFile);
            task->m_nOffset = 0;
            task->m_nLength = size;
            while (task->m_nLength != 0) {
                // This leaves only the inner loop, but `written` is still false then, so the outer
                // loop ends as well once the file is closed.
                if (task->m_evAbort.IsSet()) break;
                // A length fits only if the write, the flush and the method's run all succeed. The
                // flush matters because a file system may report missing space only when the data
                // goes out. Otherwise one byte less is tried, down to zero.
                if (pwrite(fd, data, static_cast<size_t>(task->m_nLength), 0) ==
                        static_cast<ssize_t>(task->m_nLength) &&
                    fdatasync(fd) == 0 && task->m_pMethod->run(task)) {
                    char text[64];
                    snprintf(text, sizeof text, "Master File Table Records... File %u", n);
                    task->SetPhase(text, kShredNotifyProgress);
                    size = task->m_nLength;
                    written = true;
                    break;
                }
                task->SetPhase("Master File Table Records...", kShredNotifyProgress);
                --task->m_nLength;
                task->SetRunPercent((4096 - task->m_nLength) * 100 / 4096);
                task->Post(kShredNotifyProgress);
            }
            ShredStampFileTimes(task->m_hFile);
            CloseHandle(task->m_hFile);
            task->m_hFile = INVALID_HANDLE_VALUE;
        }
    } catch (const std::exception& e) {
        task->AddExceptionText(e);
        if (task->m_hFile != INVALID_HANDLE_VALUE) CloseHandle(task->m_hFile);
        task->m_hFile = INVALID_HANDLE_VALUE;
    }
    task->SetRunPercent(100);
    task->SetPhase("Shredding Temporary Files...", kShredNotifyProgress);
    // Deleted only now, because a record freed earlier could be taken again by the next file while
    // other free records stayed untouched.
    for (size_t i = 0; i < made.size(); ++i) {
        task->SetRunPercent(i * 100 / made.size());
        task->Post(kShredNotifyProgress);
        ShredUnlink(made[i]);
    }
    const DWORD count = static_cast<DWORD>(made.size());
    shred::RandomAddBytes(&count, sizeof count);
    task->SetRunPercent(100);
    task->Post(kShredNotifyProgress);
    shred::ShredSecureZero(data, sizeof data);
    return TRUE;
}

// Finds the master file table through the boot sector, reads its first record, which describes the
// table itself, and takes the valid length from its data attribute. The outputs are written only
// on success, so the caller's earlier values survive a failed read.
BOOL ShredNtfsVolumeData(const std::string& device, ULONGLONG* mftValidLength, DWORD* recordSize) {
    if (device.empty()) return FALSE;
    const hv::files::UniqueFd file(open(device.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return FALSE;
    const int fd = file.get();
    BYTE boot[512];
    bool ok = pread(fd, boot, sizeof boot, 0) == static_cast<ssize_t>(sizeof boot) &&
              memcmp(boot + 3, "NTFS    ", 8) == 0;
    ULONGLONG valid = 0;
    DWORD size = 0;
    if (ok) {
        const DWORD bps = boot[11] | (boot[12] << 8);
        const DWORD cluster = bps * boot[13];
        int64_t lcn = 0;
        memcpy(&lcn, boot + 0x30, 8);
        const auto perRecord = static_cast<int8_t>(boot[0x40]);
        // A positive value counts clusters and a negative one is a power of two in bytes: 0xF6 is
        // -10 and gives 1024. Values of -32 and below give 0, which the range check refuses.
        size = perRecord > 0 ? static_cast<DWORD>(perRecord) * cluster
                             : (perRecord > -32 ? 1u << -perRecord : 0);
        ok = bps >= 256 && cluster && lcn > 0 && size >= 512 && size <= 65536;
        std::vector<BYTE> r(ok ? size : 0);
        ok = ok &&
             pread(fd, r.data(), size, static_cast<off_t>(lcn) * cluster) == static_cast<ssize_t>(size) &&
             memcmp(r.data(), "FILE", 4) == 0;
        if (ok) {
            // Undo the update sequence: the last two bytes of every sector are kept in
            // the record's header.
            const DWORD usaOffset = r[4] | (r[5] << 8), usaCount = r[6] | (r[7] << 8);
            // Slot 0 holds the check value, so the saved bytes start at slot 1. With 512-byte
            // sectors, slot 1 goes back to bytes 510 and 511. Without this, a field lying on a
            // sector's end would be misread.
            for (DWORD i = 1; i < usaCount && i * bps <= size && usaOffset + 2 * i + 1 < size; ++i) {
                r[i * bps - 2] = r[usaOffset + 2 * i];
                r[i * bps - 1] = r[usaOffset + 2 * i + 1];
            }
            DWORD at = r[0x14] | (r[0x15] << 8);
            ok = false;
            while (at + 0x40 <= size) {
                DWORD type = 0, length = 0;
                memcpy(&type, &r[at], 4);
                memcpy(&length, &r[at + 4], 4);
                if (type == 0xFFFFFFFF || length < 16 || at + length > size) break;
                // Type 0x80 is the data attribute, and a 1 at offset 8 marks its content as stored
                // outside the record; only that form has a valid length at 0x38. A record without
                // one leaves ok false.
                if (type == 0x80 && r[at + 8] == 1) {
                    memcpy(&valid, &r[at + 0x38], 8);
                    ok = true;
                    break;
                }
                at += length;
            }
        }
    }
    if (!ok) return FALSE;
    *mftValidLength = valid;
    *recordSize = size;
    return TRUE;
}

// Creates empty files with long names until the table's valid length grows. Growth is taken as the
// sign that the free records have been used up and their old names overwritten, and it alone
// decides success. Whichever way the lambda returns, the files and folders made so far are
// removed.
BOOL ShredNtfsNames(CShredTask* task) {
    if (task->m_volume.fileSystem != kShredFsNtfs) return FALSE;
    const std::string root = task->m_volume.rootDir;
    BOOL success = FALSE;
    std::string item;
    {
        shred::ShredLockGuard lock(task->m_lock);
        item = task->m_strItem;
    }
    ULONGLONG start = 0, now = 0;
    DWORD record = 0;
    std::vector<std::string> folders;
    DWORD i = 0;
    const bool aborted = [&] {
        if (!IsFolder(root) || !ShredNtfsVolumeData(task->m_volume.device, &start, &record)) return false;
        // An estimate for the percentage and the time left, which does not end the loop: a valid
        // length of 104857600 with 1024-byte records gives 102400.
        ULONGLONG target = start / record;
        if (target == 0) target = 1;
        if (task->m_nItemsTotal < target) target -= task->m_nItemsTotal;
        {
            shred::ShredLockGuard lock(task->m_lock);
            task->m_wPhaseFlags |= kShredPhaseShowTime;
            task->m_nStartTick = shred::ShredTickCount();
            ShredPostNotification(task, kShredNotifyStart);
        }
        now = start;
        bool readOk = true;
        std::string folder;
        // With the eight digits this makes names of 241 characters, within the 255 that NTFS
        // allows. The cleanup rebuilds the same names, so both places must agree.
        const std::string zeros(233, '0');
        do {
            // Starts a new folder every 3000 files: file 3000 goes into the second one, with
            // suffix 0001. The test also holds for 0, so a folder exists before the first file.
            if (i % 3000 == 0) {
                char name[32];
                snprintf(name, sizeof name, "%s%04X", kShredNameFolderPrefix,
                         static_cast<unsigned>(folders.size()));
                folder = Join(root, name);
                ShredRemoveLeftover(folder);
                if (!ShredMakeFolder(folder)) {
                    ShredAddMessageNoPath(task, 6025);
                    return false;
                }
                folders.push_back(folder);
            }
            char number[16];
            snprintf(number, sizeof number, "%08X", i);
            const std::string path = Join(folder, zeros + number);
            const HANDLE made = ShredOpenFile(path, kShredOpenWrite | kShredOpenCreateNew);
            if (made == INVALID_HANDLE_VALUE) {
                ShredAddMessageNoPath(task, 6025);
                return false;
            }
            CloseHandle(made);
            ++i;
            const bool abort = task->m_evAbort.IsSet();
            // The device is read only after every 20 files to limit the cost. An abort takes one
            // last reading, so growth reached by then still counts as success.
            if (i % 20 == 0 || abort) {
                readOk = ShredNtfsVolumeData(task->m_volume.device, &now, &record);
                if (abort) return true;
                const DWORD elapsed = shred::ShredTickCount() - task->m_nStartTick;
                if (elapsed > 0) {
                    // Files per second: 2000 files in 4000 ms give 500, and with a target of 10000
                    // the 8000 still to come take 16 seconds.
                    const ULONGLONG rate = static_cast<ULONGLONG>(i) * 1000 / elapsed;
                    shred::ShredLockGuard lock(task->m_lock);
                    task->m_nSecondsLeft =
                        rate ? static_cast<DWORD>((target > i ? target - i : 0) / rate) : 0;
                }
                task->SetRunPercent(static_cast<ULONGLONG>(i) * 100 / target);
                task->Post(kShredNotifyProgress);
            }
        } while (readOk && now <= start);
        return false;
    }();
    // `now` stays 0 until just before the loop, so an early exit cannot pass for growth.
    if (now > start) {
        success = TRUE;
        task->SetRunPercent(100);
        shred::RandomAddBytes(&i, sizeof i);
    }
    if (!aborted) task->SetPhase("Shredding Temporary Files...", kShredNotifyStart);
    DWORD deleted = 0;
    for (const std::string& folder : folders) {
        // Mirrors the creation loop, so the 3000 must match. With 3500 files the first folder
        // gives up numbers 0 to 2999 and the second 3000 to 3499.
        for (DWORD k = 0; k < 3000 && deleted < i; ++k, ++deleted) {
            char number[16];
            snprintf(number, sizeof number, "%08X", deleted);
            const std::string path = Join(folder, std::string(233, '0') + number);
            ShredUnlink(path);
            if (!aborted && i) {
                task->SetRunPercent(static_cast<ULONGLONG>(deleted + 1) * 100 / i);
                task->Post(kShredNotifyProgress);
            }
        }
        if (ShredRemoveFolderNative(folder, TRUE) < 0) task->AddFailed(folder);
    }
    if (!aborted) {
        task->SetRunPercent(100);
        task->Post(kShredNotifyProgress);
    }
    if (!success) ShredAddMessage(task, 6018, item);
    return success;
}
