// File shredding: streams overwritten through the pass loops, truncation, fixed times, seven
// random names and the delete; folders emptied and removed the same way.
#include "platform/files/changes.h"
#include "platform/files/walker.h"
#include "shredder/file_io.h"
#include "shredder/methods.h"
#include "shredder/random_pool.h"
#include "shredder/task.h"
#include "shredder/volume.h"
#include "shredder/wipe.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

namespace {

std::atomic<bool> g_clusterPath{false};
std::function<void(const std::string&)> g_beforeActing;

// The file a folder's walk collected (device and inode) while it is being shredded: every
// open and the delete check that what they reach is still that file.
struct Collected {
    dev_t device = 0;
    ino_t inode = 0;
};
thread_local const Collected* t_collected = nullptr;

constexpr const char* kChanged = "Changed since it was collected; left alone";

bool IsCollected(const struct stat& st) {
    return !t_collected || (st.st_dev == t_collected->device && st.st_ino == t_collected->inode);
}

// Whether the walk's entry is still there, in the folder the walk holds open.
bool StillCollected(const hv::files::WalkEntry& e) {
    struct stat st {};
    return e.folder_fd >= 0 && fstatat(e.folder_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           st.st_dev == e.info.device && st.st_ino == e.info.inode;
}

void BeforeActing(const std::string& path) {
    if (g_beforeActing) g_beforeActing(path);
}

void SetErrno(int err) {
    SetLastError(win32::ErrorFromErrno(err));
}

// "path (system text)", or the bare path when the system has no text for the error.
void AddFailedWithError(CShredTask* task, const std::string& path) {
    std::string text;
    // A write the user's cancel broke off is no fault of the device: the report says why.
    if (task->m_evAbort.IsSet())
        text = "Cancelled by the user";
    else
        ShredWin32ErrorText(text);
    task->AddFailed(text.empty() ? path : path + " (" + text + ")");
}

void AddFailedReason(CShredTask* task, const std::string& path, const char* reason) {
    task->AddFailed(path + " (" + reason + ")");
}

// Whether the file's data lies elsewhere than its blocks say: compressed or encrypted by the
// file system, or sparse.
bool StoredSpecially(int fd, const struct stat& st) {
    struct statx sx {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_attributes & (STATX_ATTR_COMPRESSED | STATX_ATTR_ENCRYPTED)))
        return true;
    return st.st_size > 0 && static_cast<ULONGLONG>(st.st_blocks) * 512 < static_cast<ULONGLONG>(st.st_size);
}

// TRUE for ERROR_SUCCESS, else FALSE with the error as the last error.
BOOL Done(DWORD rc) {
    if (rc == ERROR_SUCCESS) return TRUE;
    SetLastError(rc);
    return FALSE;
}

// Overwrites one extended attribute with the method's number of passes of random data,
// then removes it.
BOOL OverwriteAttribute(CShredTask* task, const SHRED_STREAM& s, const std::string& file) {
    // The data stream was just written through the same name; the attributes are changed on
    // a descriptor of that very file, which the file layer opens (never through a link).
    hv::files::UniqueFd fd;
    if (!Done(hv::files::OpenForWriting(file, O_WRONLY | O_NONBLOCK, 0, &fd))) return FALSE;
    const size_t size = static_cast<size_t>(s.nSize);
    std::vector<BYTE> data(size ? size : 1);
    const WORD passes = task->m_pMethod && task->m_pMethod->passCount ? task->m_pMethod->passCount : 1;
    const DWORD start = shred::ShredTickCount();
    BOOL ok = TRUE;
    for (WORD p = 0; ok && p < passes && size; ++p) {
        if (task->m_evAbort.IsSet() || !shred::RandomFill(data.data(), size)) {
            SetLastError(ERROR_OPERATION_ABORTED);
            ok = FALSE;
        } else if (!Done(hv::files::SetExtendedAttribute(fd.get(), s.attribute, data.data(), size,
                                                         XATTR_REPLACE))) {
            ok = FALSE;
        } else {
            task->m_nWritten += size;
        }
    }
    shred::ShredSecureZero(data.data(), data.size());
    if (ok && !Done(hv::files::RemoveExtendedAttribute(fd.get(), s.attribute))) ok = FALSE;
    if (ok) task->m_nErased += size;
    const DWORD now = shred::ShredTickCount();
    if (now > start) task->m_dwWriteTime += now - start;
    return ok;
}

BOOL OverwriteData(CShredTask* task, SHRED_STREAM& s) {
    task->m_hFile =
        // Buffered: the pass loop brings every chunk to the medium itself, and the device
        // keeps working while the next chunk is made.
        ShredOpenFile(s.strPath, kShredOpenRead | kShredOpenWrite | kShredOpenRegularOnly);
    if (task->m_hFile == INVALID_HANDLE_VALUE) return FALSE;
    if (t_collected) {
        struct stat st {};
        if (fstat(ShredFileDescriptor(task->m_hFile), &st) != 0 || !IsCollected(st)) {
            CloseHandle(task->m_hFile);
            task->m_hFile = INVALID_HANDLE_VALUE;
            SetLastError(ERROR_FILE_INVALID);
            return FALSE;
        }
    }
    BOOL ok = TRUE;
    try {
        task->SetItem(s.strPath);
        ULONGLONG size = s.nSize;
        if (s.bSizeFromHandle && !ShredGetFileSize(task->m_hFile, &size)) ok = FALSE;
        if (ok && size != 0) {
            shred::RandomAddBytes(&size, sizeof size);
            const ULONGLONG rounded = ShredAllocationUnit(task, size);
            task->m_nTail = static_cast<DWORD>(rounded - size);
            task->m_nOffset = 0;
            task->m_nLength = rounded;
            task->m_nRunDone = 0;
            task->m_nRunTotal = rounded;
            task->m_nStartTick = shred::ShredTickCount();
            ok = task->m_pMethod && task->m_pMethod->run && task->m_pMethod->run(task);
            if (ok)
                ok = ShredSetFilePointer(task->m_hFile, 0) && ShredSetEndOfFile(task->m_hFile) &&
                     ShredFlushFileBuffers(task->m_hFile);
            if (ok) ShredStampFileTimes(task->m_hFile);
        } else if (ok) {
            ShredStampFileTimes(task->m_hFile);
        }
        if (!ok && GetLastError() == 0) SetLastError(ERROR_WRITE_FAULT);
    } catch (const std::exception& e) {
        task->AddExceptionText(e);
        SetLastError(ERROR_GEN_FAILURE);
        ok = FALSE;
    }
    const DWORD error = GetLastError();
    CloseHandle(task->m_hFile);
    task->m_hFile = INVALID_HANDLE_VALUE;
    SetLastError(error);
    return ok;
}

// Shreds one regular file found by lstat at `path`; when a walk collected it, only while it
// is still the file collected (`collected`).
BOOL ShredRegularFile(CShredTask* task, const std::string& path, const hv::files::FileInfo* collected = nullptr) {
    Collected identity;
    if (collected) identity = {static_cast<dev_t>(collected->device), static_cast<ino_t>(collected->inode)};
    const Collected* saved = t_collected;
    t_collected = collected ? &identity : nullptr;
    struct Restore {
        const Collected* saved;
        ~Restore() { t_collected = saved; }
    } restore{saved};
    task->SetItem(path);
    hv::files::UniqueFd folder;
    std::string name;
    if (!ShredOpenForChange(path, &folder, &name)) {
        AddFailedWithError(task, path);
        return FALSE;
    }
    // A read-only file is shredded: the owner gets write permission first (not given back
    // on failure, as the attribute is not).
    {
        const hv::files::UniqueFd fd(
            openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            SetErrno(!fd ? errno : EINVAL);
            AddFailedWithError(task, path);
            return FALSE;
        }
        if (!IsCollected(st)) {
            AddFailedReason(task, path, kChanged);
            return FALSE;
        }
        if (!(st.st_mode & S_IWUSR)) hv::files::SetFileMode(fd.get(), (st.st_mode & 07777) | S_IWUSR);
        if (StoredSpecially(fd.get(), st)) {
            const int r = ShredFileByClusters(task);
            if (r == 0) {
                AddFailedWithError(task, path);
                return FALSE;
            }
            if (r == 3) {
                // The device did not open for another reason than a refusal (those take the
                // ordinary path): the system's own text says which.
                AddFailedWithError(task, path);
                return FALSE;
            }
            if (r == 1) return TRUE;
        }
    }
    std::vector<SHRED_STREAM> streams;
    streams.push_back(SHRED_STREAM{path, "", 0, true});
    if (task->m_library.m_nOptions & kShredOptionStreams) {
        if (!ShredListStreams(task, path, streams)) {
            // A file whose streams cannot be listed is not counted as shredded.
            AddFailedWithError(task, path);
            return FALSE;
        }
    }
    if (!ShredOverwriteStreams(task, streams)) return FALSE;
    if (ShredDeleteFileNative(path) != 0) {
        AddFailedWithError(task, path);
        return FALSE;
    }
    return TRUE;
}

// The answers of a device that will not take writes from us: busy (mounted, on kernels that
// guard mounted devices), not permitted or denied (no privilege, a read-only device, the
// fence), or write-protected.
bool DeviceRefusesWriters(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_BUSY || error == ERROR_ACCESS_DENIED ||
           error == ERROR_WRITE_PROTECT;
}

} // namespace

bool ShredSetClusterPathEnabled(bool enabled) {
    return g_clusterPath.exchange(enabled);
}

BOOL ShredFile(CShredTask* task) {
    std::string path;
    {
        shred::ShredLockGuard lock(task->m_lock);
        path = task->m_strItem;
    }
    try {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            SetErrno(errno);
            AddFailedWithError(task, path);
            return FALSE;
        }
        if (S_ISDIR(st.st_mode)) {
            // A whole file system (a drive root or any mount point) is never emptied as a
            // folder: that is what the drive wipes are for.
            struct stat parent {};
            if (stat((path + "/..").c_str(), &parent) != 0 || parent.st_dev != st.st_dev ||
                parent.st_ino == st.st_ino) {
                AddFailedReason(task, path, "The root of a file system; left alone");
                return FALSE;
            }
            return ShredShredFolder(task, path);
        }
        if (S_ISLNK(st.st_mode)) {
            // The link itself goes; what it names is never touched.
            if (ShredDeleteFileNative(path) == 0) return TRUE;
            AddFailedWithError(task, path);
            return FALSE;
        }
        if (!S_ISREG(st.st_mode)) {
            AddFailedReason(task, path, "Not a regular file; left alone");
            return FALSE;
        }
        return ShredRegularFile(task, path);
    } catch (const std::exception& e) {
        task->AddExceptionText(e);
        return FALSE;
    }
}

BOOL ShredCollectedFile(CShredTask* task, const std::string& root, uint64_t device, uint64_t inode) {
    std::string path;
    {
        shred::ShredLockGuard lock(task->m_lock);
        path = task->m_strItem;
    }
    try {
        const hv::files::ChosenRoot chosen(root);
        BeforeActing(path);
        hv::files::UniqueFd folder;
        std::string name;
        if (!ShredOpenForChange(path, &folder, &name)) {
            AddFailedWithError(task, path);
            return FALSE;
        }
        struct stat st {};
        if (fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            SetErrno(errno);
            AddFailedWithError(task, path);
            return FALSE;
        }
        if (!S_ISREG(st.st_mode) || st.st_dev != device || st.st_ino != inode) {
            AddFailedReason(task, path, kChanged);
            return FALSE;
        }
        hv::files::FileInfo info;
        info.device = device;
        info.inode = inode;
        return ShredRegularFile(task, path, &info);
    } catch (const std::exception& e) {
        task->AddExceptionText(e);
        return FALSE;
    }
}

BOOL ShredShredFolder(CShredTask* task, const std::string& folder) {
    // Below the chosen folder no link is followed on the way to an item's folder, and every
    // item is acted on only while it is the one the walk collected.
    const hv::files::ChosenRoot chosen(folder);
    hv::files::WalkOptions options;
    options.one_file_system = true;
    options.folders_after_contents = true;
    BOOL ok = TRUE;
    const DWORD result = hv::files::Walk(folder, options, [&](const hv::files::WalkEntry& e) {
        if (task->m_evAbort.IsSet()) {
            ok = FALSE;
            return hv::files::WalkAction::Stop;
        }
        if (e.error != ERROR_SUCCESS) {
            SetLastError(e.error);
            AddFailedWithError(task, e.path);
            ok = FALSE;
            return hv::files::WalkAction::Continue;
        }
        if (e.depth > 0 && (e.kind != hv::files::EntryKind::Directory || e.after_contents)) {
            BeforeActing(e.path);
            if (!StillCollected(e)) {
                AddFailedReason(task, e.path, kChanged);
                ok = FALSE;
                return hv::files::WalkAction::Continue;
            }
        }
        switch (e.kind) {
        case hv::files::EntryKind::File:
            if (!ShredRegularFile(task, e.path, &e.info)) ok = FALSE;
            break;
        case hv::files::EntryKind::Link:
            if (ShredDeleteFileNative(e.path) != 0) {
                AddFailedWithError(task, e.path);
                ok = FALSE;
            }
            break;
        case hv::files::EntryKind::Directory:
            if (e.other_device) {
                AddFailedReason(task, e.path, "On another file system; left alone");
                ok = FALSE;
                return hv::files::WalkAction::SkipFolder;
            }
            // Folders that still hold something (entries left alone) stay; they are reported.
            if (e.after_contents && ShredFolderIsEmpty(e.path)) {
                if (ShredRemoveFolderNative(e.path, FALSE) != 0) {
                    AddFailedWithError(task, e.path);
                    ok = FALSE;
                }
            }
            break;
        case hv::files::EntryKind::Other:
            AddFailedReason(task, e.path, "Not a regular file; left alone");
            ok = FALSE;
            break;
        }
        return hv::files::WalkAction::Continue;
    });
    if (result != ERROR_SUCCESS && result != ERROR_CANCELLED) {
        SetLastError(result);
        AddFailedWithError(task, folder);
        ok = FALSE;
    }
    return ok;
}

BOOL ShredListStreams(CShredTask*, const std::string& path, std::vector<SHRED_STREAM>& streams) {
    ssize_t n = llistxattr(path.c_str(), nullptr, 0);
    if (n < 0) {
        // A file system without attributes has no further streams.
        if (errno == ENOTSUP) return TRUE;
        SetErrno(errno);
        return FALSE;
    }
    std::vector<char> names(static_cast<size_t>(n) + 1);
    n = llistxattr(path.c_str(), names.data(), names.size());
    if (n < 0) {
        SetErrno(errno);
        return FALSE;
    }
    for (size_t at = 0; at < static_cast<size_t>(n);) {
        const std::string name(names.data() + at);
        at += name.size() + 1;
        // Only user data: security labels and access lists describe the file, they are
        // not content of it.
        if (name.compare(0, 5, "user.") != 0) continue;
        const ssize_t size = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
        if (size < 0) {
            SetErrno(errno);
            return FALSE;
        }
        streams.push_back(SHRED_STREAM{path + ":" + name, name, static_cast<ULONGLONG>(size), false});
    }
    return TRUE;
}

BOOL ShredOverwriteStreams(CShredTask* task, std::vector<SHRED_STREAM>& streams) {
    const std::string file = streams.empty() ? std::string() : streams.front().strPath;
    for (auto& s : streams) {
        const BOOL ok = s.attribute.empty() ? OverwriteData(task, s) : OverwriteAttribute(task, s, file);
        if (!ok) {
            AddFailedWithError(task, s.strPath);
            if (streams.size() > 1) ShredAddMessage(task, 6026, s.strPath);
            return FALSE;
        }
    }
    return TRUE;
}

int ShredFileByClusters(CShredTask* task) {
    if (!g_clusterPath.load()) return 2;
    std::string path;
    {
        shred::ShredLockGuard lock(task->m_lock);
        path = task->m_strItem;
    }
    const std::string device = task->m_volume.device;
    struct stat dst {};
    if (device.empty() || device[0] != '/' || stat(device.c_str(), &dst) != 0 || !S_ISBLK(dst.st_mode))
        return 2;
    HANDLE file = ShredOpenFile(path, kShredOpenRead | kShredOpenRegularOnly);
    if (file == INVALID_HANDLE_VALUE) return 0;
    HANDLE volume = ShredOpenFile(device, kShredOpenRead | kShredOpenWrite | kShredOpenWriteThrough);
    if (volume == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        // A device this process may not write, or that the kernel keeps from writers while it
        // is mounted: the file goes the ordinary way instead of staying whole.
        if (DeviceRefusesWriters(error)) return 2;
        SetLastError(error);
        return 3;
    }
    task->m_hFile = file;
    bool written = false;
    BOOL ok = FALSE;
    try {
        ok = ShredWriteClusterRuns(volume, task, &written);
    } catch (const std::exception& e) {
        task->AddExceptionText(e);
    }
    const DWORD error = GetLastError();
    // Refused at its very first write (kernels that guard mounted devices open them but
    // refuse every write): nothing reached the device, so the ordinary path takes over. A
    // failure after anything was written stays a failure.
    const bool refused = !ok && DeviceRefusesWriters(ShredFirstWriteError(volume));
    CloseHandle(file);
    CloseHandle(volume);
    task->m_hFile = INVALID_HANDLE_VALUE;
    SetLastError(error);
    if (refused) return 2;
    if (!ok) return 0;
    if (!written) return 2;
    return ShredDeleteFileNative(path) == 0 ? 1 : 0;
}

BOOL ShredWriteClusterRuns(HANDLE volume, CShredTask* task, bool* written) {
    *written = false;
    if (task->m_volume.clusterSize == 0) return FALSE;
    const int fd = ShredFileDescriptor(task->m_hFile);
    const HANDLE fileHandle = task->m_hFile;
    constexpr unsigned kExtents = 256;
    std::vector<BYTE> raw(sizeof(struct fiemap) + kExtents * sizeof(struct fiemap_extent));
    auto* map = reinterpret_cast<struct fiemap*>(raw.data());
    // Collect every extent first: a single one the volume cannot be trusted with (shared
    // with another file, not yet placed, encoded) sends the file down the ordinary path.
    struct Run {
        ULONGLONG physical, length;
    };
    std::vector<Run> runs;
    ULONGLONG start = 0;
    for (;;) {
        memset(raw.data(), 0, raw.size());
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = kExtents;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
            SetErrno(errno);
            return FALSE;
        }
        if (map->fm_mapped_extents == 0) break;
        bool last = false;
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const struct fiemap_extent& x = map->fm_extents[i];
            constexpr unsigned kRefused = FIEMAP_EXTENT_SHARED | FIEMAP_EXTENT_DELALLOC |
                                          FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_ENCODED |
                                          FIEMAP_EXTENT_DATA_ENCRYPTED | FIEMAP_EXTENT_NOT_ALIGNED |
                                          FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL;
            if (x.fe_flags & kRefused) return TRUE; // nothing written: the ordinary path
            runs.push_back(Run{x.fe_physical, x.fe_length});
            start = x.fe_logical + x.fe_length;
            if (x.fe_flags & FIEMAP_EXTENT_LAST) last = true;
        }
        if (last) break;
    }
    task->m_nRunTotal = 0;
    for (const Run& r : runs)
        task->m_nRunTotal += r.length;
    task->m_nRunDone = 0;
    task->m_nStartTick = shred::ShredTickCount();
    task->m_hFile = volume;
    BOOL ok = TRUE;
    for (const Run& r : runs) {
        *written = true;
        task->m_nOffset = r.physical;
        task->m_nLength = r.length;
        task->m_nTail = 0;
        if (!task->m_pMethod || !task->m_pMethod->run || !task->m_pMethod->run(task)) {
            ok = FALSE;
            break;
        }
    }
    task->m_hFile = fileHandle;
    return ok;
}

namespace {

// Gives the entry `name` of the open folder seven random names of its length (dots kept in
// place) and answers the last name it got. Never over an existing name.
std::string RenameRandomAt(int folder, const std::string& name) {
    static const char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string current = name;
    std::vector<BYTE> random(current.size());
    std::string next = current;
    for (int round = 0; round < 7; ++round) {
        if (!shred::RandomFill(random.data(), random.size()) &&
            getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size()))
            break;
        for (size_t i = 0; i < current.size(); ++i) {
            const auto wide = static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(random[i])));
            next[i] = current[i] == '.' ? '.' : kChars[wide % 36];
        }
        if (next == current || next == "." || next == "..") continue;
        // Never over an existing name, also where the file system has no atomic form of it.
        const DWORD rc = hv::files::RenameAt(folder, current, folder, next, false);
        if (rc == ERROR_SUCCESS) current = next;
    }
    shred::ShredSecureZero(random.data(), random.size());
    return current;
}

// The entry `name` of an open folder, as it is (never followed), once the fence allows a
// change to it; false with the last error set.
bool StatForChange(int folder, const std::string& name, struct stat* st) {
    const DWORD rc = hv::files::CheckFenceAt(folder, name);
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return false;
    }
    if (fstatat(folder, name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
        SetErrno(errno);
        return false;
    }
    return true;
}

// Deletes the file or link `name` of an open folder, names scrambled first.
int DeleteAt(int folder, const std::string& name) {
    struct stat st {};
    if (!StatForChange(folder, name, &st)) return -1;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        SetLastError(S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_INVALID_FUNCTION);
        return -1;
    }
    const std::string last = RenameRandomAt(folder, name);
    return Done(hv::files::RemoveFileAt(folder, last)) ? 0 : -1;
}

// Whether the folder `name` of an open folder holds nothing; one that cannot be read
// counts as empty (its removal then answers for it).
bool FolderIsEmptyAt(int folder, const std::string& name) {
    hv::files::UniqueFd fd(openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return true;
    DIR* dir = fdopendir(fd.get());
    if (!dir) return true;
    fd.release(); // the folder stream owns it now
    bool empty = true;
    while (struct dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    closedir(dir);
    return empty;
}

int RemoveFolderAt(int folder, const std::string& name, BOOL withContents);

// Removes everything in the folder `name` of an open folder: files and links through
// DeleteAt, folders of the same file system through RemoveFolderAt. Nothing is followed:
// each level is opened from the one above it without following a link.
bool EmptyFolderAt(int folder, const std::string& name) {
    const hv::files::UniqueFd self(
        openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!self) return false;
    const int fd = self.get();
    struct stat own {};
    if (fstat(fd, &own) != 0) return false;
    DIR* dir = fdopendir(dup(fd));
    if (!dir) return false;
    std::vector<std::pair<std::string, struct stat>> entries;
    while (struct dirent* e = readdir(dir)) {
        const std::string entry = e->d_name;
        if (entry == "." || entry == "..") continue;
        struct stat st {};
        if (fstatat(fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        entries.emplace_back(entry, st);
    }
    closedir(dir);
    bool ok = true;
    for (const auto& [entry, st] : entries) {
        if (S_ISDIR(st.st_mode)) {
            // Another file system mounted inside is never entered.
            if (st.st_dev != own.st_dev || RemoveFolderAt(fd, entry, TRUE) != 0) ok = false;
        } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
            if (DeleteAt(fd, entry) != 0) ok = false;
        } else {
            ok = false; // FIFOs, sockets and devices are left alone
        }
    }
    return ok;
}

int RemoveFolderAt(int folder, const std::string& name, BOOL withContents) {
    struct stat st {};
    if (!StatForChange(folder, name, &st)) return -1;
    if (!S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return -1;
    }
    if (withContents) EmptyFolderAt(folder, name);
    if (!FolderIsEmptyAt(folder, name)) {
        SetLastError(ERROR_DIR_NOT_EMPTY);
        return -1;
    }
    const std::string last = RenameRandomAt(folder, name);
    return Done(hv::files::RemoveFolderAt(folder, last)) ? 0 : -1;
}

} // namespace

int ShredDeleteFileNative(const std::string& path) {
    hv::files::UniqueFd folder;
    std::string name;
    if (!ShredOpenForChange(path, &folder, &name)) return -1;
    struct stat st {};
    if (t_collected && (fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !IsCollected(st))) {
        SetLastError(ERROR_FILE_INVALID);
        return -1;
    }
    return DeleteAt(folder.get(), name);
}

void ShredSetBeforeActingHook(std::function<void(const std::string& path)> hook) {
    g_beforeActing = std::move(hook);
}

BOOL ShredRenameRandom(const std::string& path, std::string* lastName) {
    *lastName = path;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 >= path.size()) return FALSE;
    hv::files::UniqueFd folder;
    std::string name;
    if (!ShredOpenForChange(path, &folder, &name)) return FALSE;
    *lastName = path.substr(0, slash + 1) + RenameRandomAt(folder.get(), name);
    return TRUE;
}

int ShredRemoveFolderNative(const std::string& input, BOOL withContents) {
    std::string path = input;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    hv::files::UniqueFd folder;
    std::string name;
    if (!ShredOpenForChange(path, &folder, &name)) return -1;
    return RemoveFolderAt(folder.get(), name, withContents);
}

BOOL ShredEmptyFolder(const std::string& path) {
    hv::files::UniqueFd folder;
    std::string name;
    if (!ShredOpenForChange(path, &folder, &name)) return FALSE;
    return EmptyFolderAt(folder.get(), name) ? TRUE : FALSE;
}

BOOL ShredFolderIsEmpty(const std::string& path) {
    return FolderIsEmptyAt(AT_FDCWD, path) ? TRUE : FALSE;
}

void ShredNarrowStreamName(const uint16_t* name, size_t units, std::string& out) {
    out.clear();
    for (size_t i = 0; name && i < units; ++i) {
        const char c = static_cast<char>(name[i] & 0xFF);
        if (c == 0) break;
        out += c;
    }
}
