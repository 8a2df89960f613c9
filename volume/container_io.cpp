#include "volume/container_io.h"

#include "platform/files/files.h"
#include "platform/files/locations.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace {

void SetErrno(int err) {
    SetLastError(win32::ErrorFromErrno(err));
}

std::atomic<VolumeWriteFunction> g_writeFunction{nullptr};

} // namespace

int OpenContainer(const std::string& path, ContainerAccess access) {
    if (path.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return -1;
    }
    // Opened inside the folder the fence saw (a path with ".." is refused there), so the
    // check and the open can never see two different folders.
    hv::files::UniqueFd folder;
    std::string name;
    const DWORD rc = hv::files::OpenFolderForChange(path, &folder, &name);
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return -1;
    }
    int flags = O_RDWR | O_CLOEXEC;
    switch (access) {
    case ContainerAccess::ReadWriteExisting:
        break;
    case ContainerAccess::ReadWriteExclusive:
        // On a block device O_EXCL refuses a device that is mounted or claimed.
        flags |= O_EXCL;
        break;
    case ContainerAccess::CreateTruncate:
        flags |= O_CREAT | O_TRUNC | O_NOFOLLOW;
        break;
    }
    int fd;
    do {
        fd = openat(folder.get(), name.c_str(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        SetLastError(errno == EBUSY   ? static_cast<DWORD>(ERROR_SHARING_VIOLATION)
                     : errno == ELOOP ? static_cast<DWORD>(ERROR_ACCESS_DENIED)
                                      : win32::ErrorFromErrno(errno));
        return -1;
    }
    // An existing container may be named through a link (/dev/disk/by-id/...): what was
    // opened must lie inside the fence as well.
    const std::string real = "/proc/self/fd/" + std::to_string(fd);
    char resolved[PATH_MAX];
    const ssize_t n = readlink(real.c_str(), resolved, sizeof resolved - 1);
    if (hv::locations::Sandboxed() && (n <= 0 || hv::locations::CheckDestructiveTarget(std::string(
                                                     resolved, static_cast<size_t>(n))) != ERROR_SUCCESS)) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return -1;
    }
    if (access == ContainerAccess::CreateTruncate) {
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            SetLastError(ERROR_ACCESS_DENIED);
            return -1;
        }
    }
    return fd;
}

void CloseContainer(int file) {
    if (file >= 0) close(file);
}

bool IsBlockDevice(int file) {
    struct stat st {};
    return fstat(file, &st) == 0 && S_ISBLK(st.st_mode);
}

bool GetContainerSize(int file, int64_t* size) {
    struct stat st {};
    if (fstat(file, &st) != 0) {
        SetErrno(errno);
        return false;
    }
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        if (ioctl(file, BLKGETSIZE64, &bytes) != 0) {
            SetErrno(errno);
            return false;
        }
        *size = static_cast<int64_t>(bytes);
        return true;
    }
    *size = static_cast<int64_t>(st.st_size);
    return true;
}

bool SeekContainer(int file, int64_t offset) {
    if (offset < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return false;
    }
    if (lseek(file, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) {
        SetErrno(errno);
        return false;
    }
    return true;
}

int64_t ReadContainerBytes(int file, void* data, size_t length) {
    uint8_t* p = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        ssize_t n = read(file, p + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetErrno(errno);
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

static int64_t PlainWrite(int file, const void* data, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(file, p + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetErrno(errno);
            return -1;
        }
        if (n == 0) {
            SetLastError(ERROR_DISK_FULL);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

int64_t WriteContainerBytes(int file, const void* data, size_t length) {
    VolumeWriteFunction f = ContainerWriteFunction();
    const int64_t written = f(file, data, length);
    if (written != static_cast<int64_t>(length)) {
        if (written >= 0) SetLastError(ERROR_DISK_FULL);
        return -1;
    }
    return written;
}

VolumeWriteFunction SetContainerWriteFunction(VolumeWriteFunction function) {
    VolumeWriteFunction previous = g_writeFunction.exchange(function);
    return previous ? previous : &PlainWrite;
}

VolumeWriteFunction ContainerWriteFunction() {
    VolumeWriteFunction f = g_writeFunction.load();
    return f ? f : &PlainWrite;
}

bool FlushContainer(int file) {
    if (fsync(file) != 0 && errno != EINVAL && errno != EROFS) {
        SetErrno(errno);
        return false;
    }
    return true;
}

bool SetContainerEnd(int file, int64_t size) {
    int rc;
    do {
        rc = ftruncate(file, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        SetErrno(errno);
        return false;
    }
    return true;
}

bool GetContainerTimes(int file, ContainerTimes* times) {
    struct stat st {};
    if (fstat(file, &st) != 0) {
        SetErrno(errno);
        return false;
    }
    times->access = st.st_atim;
    times->modification = st.st_mtim;
    return true;
}

bool SetContainerTimes(int file, const ContainerTimes& times) {
    const struct timespec ts[2] = {times.access, times.modification};
    if (futimens(file, ts) != 0) {
        SetErrno(errno);
        return false;
    }
    return true;
}
