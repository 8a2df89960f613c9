/*
 * Gives the shredder Win32-style file calls on Linux: a HANDLE wraps a ShredFileObject that owns a
 * descriptor, and failures of the calls come back through the last error. Opening for writing,
 * creating, truncating and removing go through hv::files, while read-only opens use open()
 * directly. Reads, writes, ShredSetFilePointer and ShredSetEndOfFile share the descriptor's file
 * position, so their order matters. Calls that may block carry a CallSign, which stamps the
 * calling thread's clock before and after.
 */
#include "shredder/file_io.h"

#include "platform/files/changes.h"
#include "platform/files/files.h"
#include "platform/files/mounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

namespace {

// Each thread has its own pointer, null until ShredKeepSignsIn sets it. The clock is not owned and
// must outlive its use here.
thread_local std::atomic<uint64_t>* t_signs = nullptr;

// A sign of life before a file-system call and after it.
struct CallSign {
    CallSign() { ShredSignOfLife(); }
    ~CallSign() { ShredSignOfLife(); }
    CallSign(const CallSign&) = delete;
    CallSign& operator=(const CallSign&) = delete;
};

struct ShredFileObject : win32::HandleObject {
    // Closing a file of a file system that does not answer waits for it as well.
    ~ShredFileObject() override {
        const CallSign sign;
        // Reset in the body, so the close falls between the two signs; left to the member's own
        // destructor it would run after the second.
        fd.reset();
    }

    hv::files::UniqueFd fd;
    ULONGLONG written = 0; // bytes written through this handle
    DWORD firstError = 0;  // why the first write failed, when it wrote nothing
};

ShredFileObject* FileOf(HANDLE h) {
    return win32::HandleAs<ShredFileObject>(h);
}

BOOL Fail(int err) {
    // EBUSY, which the kernel gives for an exclusive open of a mounted block device, reads as a
    // sharing violation to the callers.
    SetLastError(err == EBUSY ? ERROR_SHARING_VIOLATION : win32::ErrorFromErrno(err));
    return FALSE;
}

// TRUE for ERROR_SUCCESS, else FALSE with the error as the last error.
BOOL Done(DWORD rc) {
    if (rc == ERROR_SUCCESS) return TRUE;
    SetLastError(rc);
    return FALSE;
}

// Compares device and inode, so two paths to one file match. Links are followed, which makes an
// entry under /proc/N/fd stand for the file it has open. A path that cannot be examined counts as
// different.
bool SameFile(const std::string& path, const struct stat& target) {
    // From what the kernel already knows: a file another program holds on a file system that
    // does not answer must not hold the shred.
    struct statx st {};
    return statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT, STATX_INO, &st) == 0 &&
           makedev(st.stx_dev_major, st.stx_dev_minor) == target.st_dev && st.stx_ino == target.st_ino;
}

} // namespace

uint64_t ShredSteadyMs() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // The added 1 keeps the result above 0, so a stamp differs from a zeroed clock.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) + 1;
}

void ShredKeepSignsIn(std::atomic<uint64_t>* clock) {
    t_signs = clock;
}

void ShredSignOfLife() {
    if (t_signs) t_signs->store(ShredSteadyMs(), std::memory_order_relaxed);
}

// Looks in three places: mount sources, descriptors of other processes, and loop devices. It sees
// only what this process may read, so FALSE means that no user was found.
BOOL ShredImageInUse(const std::string& path) {
    struct stat target {};
    if (stat(path.c_str(), &target) != 0) return FALSE;
    for (const hv::files::MountEntry& m : hv::files::MountTable())
        if (!m.source.empty() && m.source[0] == '/' && SameFile(m.source, target)) return TRUE;
    // Another program holding the image open (a FUSE file-system driver names no source
    // in the mount table).
    const std::string self = std::to_string(getpid());
    if (DIR* proc = opendir("/proc")) {
        bool held = false;
        while (struct dirent* p = readdir(proc)) {
            // This process is left out, since ShredOpenFile calls here with the image already open
            // itself.
            if (!isdigit(static_cast<unsigned char>(p->d_name[0])) || self == p->d_name) continue;
            const std::string fds = std::string("/proc/") + p->d_name + "/fd";
            DIR* dir = opendir(fds.c_str());
            if (!dir) continue;
            while (struct dirent* f = readdir(dir)) {
                if (f->d_name[0] == '.') continue;
                if (SameFile(fds + "/" + f->d_name, target)) {
                    held = true;
                    break;
                }
            }
            closedir(dir);
            if (held) break;
        }
        closedir(proc);
        if (held) return TRUE;
    }
    // A loop device holds its backing file inside the kernel, where no process's descriptors show
    // it.
    if (DIR* dir = opendir("/sys/block")) {
        while (struct dirent* e = readdir(dir)) {
            if (strncmp(e->d_name, "loop", 4) != 0) continue;
            std::ifstream backing(std::string("/sys/block/") + e->d_name + "/loop/backing_file");
            std::string file;
            if (!std::getline(backing, file)) continue;
            // The kernel adds this suffix once the backing file is unlinked; the path may name
            // another file by now, so it is not compared.
            const std::string deleted = " (deleted)";
            if (file.size() > deleted.size() &&
                file.compare(file.size() - deleted.size(), deleted.size(), deleted) == 0)
                continue;
            if (SameFile(file, target)) {
                closedir(dir);
                return TRUE;
            }
        }
        closedir(dir);
    }
    return FALSE;
}

bool ShredOpenForChange(const std::string& path, hv::files::UniqueFd* folder, std::string* name) {
    const CallSign sign;
    const DWORD rc = hv::files::OpenFolderForChange(path, folder, name);
    if (rc == ERROR_SUCCESS) return true;
    SetLastError(rc);
    return false;
}

BOOL ShredMakeFolder(const std::string& path) {
    const CallSign sign;
    return Done(hv::files::CreateFolder(path, 0700));
}

BOOL ShredUnlink(const std::string& path) {
    const CallSign sign;
    return Done(hv::files::RemoveFile(path));
}

// The request becomes open flags first; then the opened descriptor is checked for kind and
// exclusive use. An early return closes it through `fd`.
HANDLE ShredOpenFile(const std::string& path, DWORD flags) {
    const CallSign sign;
    const bool write = flags & kShredOpenWrite;
    int oflags = write ? O_RDWR : O_RDONLY;
    if (flags & kShredOpenWriteThrough) oflags |= O_DSYNC;
    if (flags & kShredOpenCreateNew) oflags |= O_CREAT | O_EXCL;
    if (flags & kShredOpenCreate) oflags |= O_CREAT;
    // A FIFO would block the open; it is refused below anyway.
    if (flags & kShredOpenRegularOnly) oflags |= O_NONBLOCK;
    struct stat st {};
    const bool block = lstat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
    // A block device opened exclusively is refused by the kernel while it is mounted.
    if ((flags & kShredOpenExclusive) && block) oflags |= O_EXCL;
    // Where the file system has no direct I/O the file layer writes through instead.
    if ((flags & kShredOpenNoBuffering) && !block) oflags |= O_DIRECT;
    hv::files::UniqueFd fd;
    if (write || (oflags & O_CREAT)) {
        // A handle that can write, or one that makes the file, is opened by the file layer:
        // inside the folder the fence saw and never through a final link.
        const DWORD rc = hv::files::OpenForWriting(path, oflags, 0600, &fd);
        if (rc != ERROR_SUCCESS) {
            SetLastError(rc);
            return INVALID_HANDLE_VALUE;
        }
    } else {
        const int follow = (flags & kShredOpenRegularOnly) ? O_NOFOLLOW : 0;
        fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | follow | (oflags & (O_NONBLOCK | O_DSYNC))));
        if (!fd) {
            Fail(errno);
            return INVALID_HANDLE_VALUE;
        }
    }
    if (flags & kShredOpenRegularOnly) {
        struct stat opened {};
        // Asked of the open descriptor and not of the path, so the answer is about the file that
        // was really opened.
        if (fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        // O_NONBLOCK was wanted for the open alone; later reads and writes run as usual.
        fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    }
    if ((flags & kShredOpenExclusive) && !block) {
        // flock is advisory and stays until the descriptor closes; LOCK_NB fails at once rather
        // than waits. Holders that take no flock, such as a loop mount, are left to
        // ShredImageInUse.
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ShredImageInUse(path)) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return INVALID_HANDLE_VALUE;
        }
    }
    auto* object = new ShredFileObject;
    object->fd = std::move(fd);
    return win32::MakeHandle(object);
}

// The handle takes the descriptor over and closes it, so the caller must not.
HANDLE ShredHandleFromFd(int fd) {
    if (fd < 0) return INVALID_HANDLE_VALUE;
    auto* object = new ShredFileObject;
    object->fd.reset(fd);
    return win32::MakeHandle(object);
}

DWORD ShredDirectAlignment(HANDLE file) {
    ShredFileObject* f = FileOf(file);
    if (!f) return 0;
    struct statx st {};
    if (statx(f->fd.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_DIOALIGN, &st) != 0 ||
        !S_ISREG(st.stx_mode))
        return 0;
    const long page = sysconf(_SC_PAGESIZE);
    // Where the kernel does not report the value, the page size is taken, or 4096 when that is not
    // known either.
    if (!(st.stx_mask & STATX_DIOALIGN)) return page > 0 ? static_cast<DWORD>(page) : 4096;
    // Both zero: the file system has no direct transfers for this file.
    const DWORD align = std::max(st.stx_dio_mem_align, st.stx_dio_offset_align);
    // Of two powers of two the larger meets both needs: 4 and 512 give 512. A value such as 1536
    // fails the bit test, as 1536 & 1535 is 1024, and yields 0.
    return align && (align & (align - 1)) == 0 ? align : 0;
}

BOOL ShredSetDirect(HANDLE file, bool direct) {
    const CallSign sign;
    ShredFileObject* f = FileOf(file);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const int flags = fcntl(f->fd.get(), F_GETFL);
    if (flags < 0) return Fail(errno);
    const int wanted = direct ? flags | O_DIRECT : flags & ~O_DIRECT;
    if (wanted != flags && fcntl(f->fd.get(), F_SETFL, wanted) != 0) return Fail(errno);
    return TRUE;
}

int ShredFileDescriptor(HANDLE file) {
    ShredFileObject* f = FileOf(file);
    return f ? f->fd.get() : -1;
}

BOOL ShredSetFilePointer(HANDLE file, ULONGLONG offset) {
    ShredFileObject* f = FileOf(file);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // off_t is signed, so a larger value would turn negative in the cast.
    if (offset > static_cast<ULONGLONG>(INT64_MAX)) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return FALSE;
    }
    if (lseek(f->fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return Fail(errno);
    return TRUE;
}

BOOL ShredWriteFile(HANDLE file, const void* data, DWORD n, DWORD* done) {
    const CallSign sign;
    if (done) *done = 0;
    ShredFileObject* f = FileOf(file);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const auto* p = static_cast<const BYTE*>(data);
    DWORD total = 0;
    while (total < n) {
        // write may take less than asked: after 4096 of 10000 bytes the next call starts at 4096
        // for the remaining 5904. `done` reports the bytes taken even when a later call fails.
        const ssize_t w = write(f->fd.get(), p + total, n - total);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (done) *done = total;
            Fail(errno);
            // Read after Fail, which has turned errno into the last error. The first failure is
            // kept only while nothing was written through this handle in any call.
            if (f->written == 0 && f->firstError == 0) f->firstError = GetLastError();
            return FALSE;
        }
        // Without progress the loop would not end, so 0 bytes count as a full disk.
        if (w == 0) {
            if (done) *done = total;
            SetLastError(ERROR_HANDLE_DISK_FULL);
            return FALSE;
        }
        total += static_cast<DWORD>(w);
        f->written += static_cast<ULONGLONG>(w);
    }
    if (done) *done = total;
    return TRUE;
}

DWORD ShredFirstWriteError(HANDLE file) {
    ShredFileObject* f = FileOf(file);
    return f && f->written == 0 ? f->firstError : ERROR_SUCCESS;
}

// TRUE does not mean a full buffer; the caller compares `done` with `n`.
BOOL ShredReadFile(HANDLE file, void* data, DWORD n, DWORD* done) {
    const CallSign sign;
    if (done) *done = 0;
    ShredFileObject* f = FileOf(file);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto* p = static_cast<BYTE*>(data);
    DWORD total = 0;
    while (total < n) {
        const ssize_t r = read(f->fd.get(), p + total, n - total);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (done) *done = total;
            return Fail(errno);
        }
        if (r == 0) break; // end of file: a short read, as ReadFile gives it
        total += static_cast<DWORD>(r);
    }
    if (done) *done = total;
    return TRUE;
}

BOOL ShredFlushFileBuffers(HANDLE file) {
    const CallSign sign;
    ShredFileObject* f = FileOf(file);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The data and what is needed to read it back; the pass loops sync every chunk.
    if (fdatasync(f->fd.get()) != 0) return Fail(errno);
    return TRUE;
}

// Linux gives a block device a st_size of 0; ShredDeviceSize asks the driver for those.
BOOL ShredGetFileSize(HANDLE file, ULONGLONG* size) {
    const CallSign sign;
    ShredFileObject* f = FileOf(file);
    if (!f || !size) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    struct stat st {};
    if (fstat(f->fd.get(), &st) != 0) return Fail(errno);
    *size = static_cast<ULONGLONG>(st.st_size);
    return TRUE;
}

BOOL ShredSetEndOfFile(HANDLE file) {
    const CallSign sign;
    ShredFileObject* f = FileOf(file);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The new length is the current position, so ShredSetFilePointer comes first; reads and writes
    // move that position as well.
    const off_t at = lseek(f->fd.get(), 0, SEEK_CUR);
    if (at < 0) return Fail(errno);
    return Done(hv::files::TruncateFile(f->fd.get(), static_cast<uint64_t>(at)));
}

// 0 stands for failure too, and the FAT layer then treats the size as unknown.
ULONGLONG ShredDeviceSize(HANDLE file) {
    const CallSign sign;
    ShredFileObject* f = FileOf(file);
    if (!f) return 0;
    struct stat st {};
    if (fstat(f->fd.get(), &st) != 0) return 0;
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        return ioctl(f->fd.get(), BLKGETSIZE64, &bytes) == 0 ? bytes : 0;
    }
    return static_cast<ULONGLONG>(st.st_size);
}
