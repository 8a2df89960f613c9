#include "shredder/file_io.h"

#include "platform/files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

struct ShredFileObject : win32::HandleObject {
    int fd = -1;
    ULONGLONG written = 0; // bytes written through this handle
    DWORD firstError = 0;  // why the first write failed, when it wrote nothing
    ~ShredFileObject() override {
        if (fd >= 0) close(fd);
    }
};

ShredFileObject* FileOf(HANDLE h) {
    return win32::HandleAs<ShredFileObject>(h);
}

BOOL Fail(int err) {
    SetLastError(err == EBUSY ? ERROR_SHARING_VIOLATION : win32::ErrorFromErrno(err));
    return FALSE;
}

bool SameFile(const std::string& path, const struct stat& target) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino;
}

// Mount sources in mountinfo escape blanks and the like as octal.
std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && isdigit(static_cast<unsigned char>(s[i + 1]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

} // namespace

BOOL ShredImageInUse(const std::string& path) {
    struct stat target {};
    if (stat(path.c_str(), &target) != 0) return FALSE;
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream rest(line.substr(dash + 3));
        std::string type, source;
        rest >> type >> source;
        source = Unescape(source);
        if (!source.empty() && source[0] == '/' && SameFile(source, target)) return TRUE;
    }
    // Another program holding the image open (a FUSE file-system driver names no source
    // in the mount table).
    const std::string self = std::to_string(getpid());
    if (DIR* proc = opendir("/proc")) {
        bool held = false;
        while (struct dirent* p = readdir(proc)) {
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
    if (DIR* dir = opendir("/sys/block")) {
        while (struct dirent* e = readdir(dir)) {
            if (strncmp(e->d_name, "loop", 4) != 0) continue;
            std::ifstream backing(std::string("/sys/block/") + e->d_name + "/loop/backing_file");
            std::string file;
            if (!std::getline(backing, file)) continue;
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
    const DWORD rc = hv::files::OpenFolderForChange(path, folder, name);
    if (rc == ERROR_SUCCESS) return true;
    SetLastError(rc);
    return false;
}

BOOL ShredMakeFolder(const std::string& path) {
    hv::files::UniqueFd folder;
    std::string name;
    if (!ShredOpenForChange(path, &folder, &name)) return FALSE;
    if (mkdirat(folder.get(), name.c_str(), 0700) != 0) return Fail(errno);
    return TRUE;
}

BOOL ShredUnlink(const std::string& path) {
    hv::files::UniqueFd folder;
    std::string name;
    if (!ShredOpenForChange(path, &folder, &name)) return FALSE;
    if (unlinkat(folder.get(), name.c_str(), 0) != 0) return Fail(errno);
    return TRUE;
}

HANDLE ShredOpenFile(const std::string& path, DWORD flags) {
    const bool write = flags & kShredOpenWrite;
    // A handle that can write is opened inside the folder the fence saw, never through a
    // final link; a reading handle opens the path as the kernel resolves it.
    hv::files::UniqueFd folder;
    std::string name = path;
    int dirfd = AT_FDCWD;
    if (write) {
        if (!ShredOpenForChange(path, &folder, &name)) return INVALID_HANDLE_VALUE;
        dirfd = folder.get();
    }
    int oflags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    if (write || (flags & kShredOpenRegularOnly)) oflags |= O_NOFOLLOW;
    if (flags & kShredOpenWriteThrough) oflags |= O_DSYNC;
    if (flags & kShredOpenCreateNew) oflags |= O_CREAT | O_EXCL;
    if (flags & kShredOpenCreate) oflags |= O_CREAT;
    // A FIFO would block the open; it is refused below anyway.
    if (flags & kShredOpenRegularOnly) oflags |= O_NONBLOCK;
    struct stat st {};
    const bool exists = fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const bool block = exists && S_ISBLK(st.st_mode);
    // A block device opened exclusively is refused by the kernel while it is mounted.
    if ((flags & kShredOpenExclusive) && block) oflags |= O_EXCL;
    int fd = -1;
    if ((flags & kShredOpenNoBuffering) && !block) {
        fd = openat(dirfd, name.c_str(), oflags | O_DIRECT, 0600);
        // File systems without direct I/O (tmpfs, some FUSE) refuse the flag itself.
        if (fd < 0 && errno == EINVAL) fd = openat(dirfd, name.c_str(), oflags | O_DSYNC, 0600);
    } else {
        fd = openat(dirfd, name.c_str(), oflags, 0600);
    }
    if (fd < 0) {
        Fail(errno);
        return INVALID_HANDLE_VALUE;
    }
    if (flags & kShredOpenRegularOnly) {
        struct stat opened {};
        if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            close(fd);
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    if ((flags & kShredOpenExclusive) && !block) {
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ShredImageInUse(path)) {
            close(fd);
            SetLastError(ERROR_SHARING_VIOLATION);
            return INVALID_HANDLE_VALUE;
        }
    }
    auto* object = new ShredFileObject;
    object->fd = fd;
    return win32::MakeHandle(object);
}

HANDLE ShredHandleFromFd(int fd) {
    if (fd < 0) return INVALID_HANDLE_VALUE;
    auto* object = new ShredFileObject;
    object->fd = fd;
    return win32::MakeHandle(object);
}

int ShredFileDescriptor(HANDLE file) {
    ShredFileObject* f = FileOf(file);
    return f ? f->fd : -1;
}

BOOL ShredSetFilePointer(HANDLE file, ULONGLONG offset) {
    ShredFileObject* f = FileOf(file);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (offset > static_cast<ULONGLONG>(INT64_MAX)) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return FALSE;
    }
    if (lseek(f->fd, static_cast<off_t>(offset), SEEK_SET) < 0) return Fail(errno);
    return TRUE;
}

BOOL ShredWriteFile(HANDLE file, const void* data, DWORD n, DWORD* done) {
    if (done) *done = 0;
    ShredFileObject* f = FileOf(file);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const auto* p = static_cast<const BYTE*>(data);
    DWORD total = 0;
    while (total < n) {
        const ssize_t w = write(f->fd, p + total, n - total);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (done) *done = total;
            Fail(errno);
            if (f->written == 0 && f->firstError == 0) f->firstError = GetLastError();
            return FALSE;
        }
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

BOOL ShredReadFile(HANDLE file, void* data, DWORD n, DWORD* done) {
    if (done) *done = 0;
    ShredFileObject* f = FileOf(file);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto* p = static_cast<BYTE*>(data);
    DWORD total = 0;
    while (total < n) {
        const ssize_t r = read(f->fd, p + total, n - total);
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
    ShredFileObject* f = FileOf(file);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The data and what is needed to read it back; the pass loops sync every chunk.
    if (fdatasync(f->fd) != 0) return Fail(errno);
    return TRUE;
}

BOOL ShredGetFileSize(HANDLE file, ULONGLONG* size) {
    ShredFileObject* f = FileOf(file);
    if (!f || !size) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    struct stat st {};
    if (fstat(f->fd, &st) != 0) return Fail(errno);
    *size = static_cast<ULONGLONG>(st.st_size);
    return TRUE;
}

BOOL ShredSetEndOfFile(HANDLE file) {
    ShredFileObject* f = FileOf(file);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const off_t at = lseek(f->fd, 0, SEEK_CUR);
    if (at < 0 || ftruncate(f->fd, at) != 0) return Fail(errno);
    return TRUE;
}

ULONGLONG ShredDeviceSize(HANDLE file) {
    ShredFileObject* f = FileOf(file);
    if (!f) return 0;
    struct stat st {};
    if (fstat(f->fd, &st) != 0) return 0;
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        return ioctl(f->fd, BLKGETSIZE64, &bytes) == 0 ? bytes : 0;
    }
    return static_cast<ULONGLONG>(st.st_size);
}
