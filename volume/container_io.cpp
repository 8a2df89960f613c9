/*
 * Opens, sizes, positions, reads, writes and resizes containers through plain file descriptors,
 * turning failures into a Win32 last error. OpenContainer hands out the descriptor that the other
 * calls take, and CloseContainer ends its use. Reads and writes start at the current file
 * position, so a caller seeks first, and threads sharing a descriptor would move each other's
 * position. Writes go through one replaceable function shared by the whole module, with PlainWrite
 * standing in when none is set.
 */
#include "volume/container_io.h"

#include "platform/files/changes.h"
#include "platform/files/files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
    // The file layer opens it inside the folder the fence saw (a path with ".." is refused
    // there). An existing container may be named through a link (/dev/disk/by-id/...): the
    // layer checks what was opened as well. A new one is never made through a link.
    hv::files::UniqueFd fd;
    // The cases that may write leave their result here for the common check after the switch; the
    // read-only case returns by itself.
    DWORD rc;
    switch (access) {
    case ContainerAccess::ReadWriteExisting:
        rc = hv::files::OpenDeviceForWriting(path, O_RDWR, &fd);
        break;
    case ContainerAccess::ReadWriteExclusive:
        // On a block device O_EXCL refuses a device that is mounted or claimed.
        rc = hv::files::OpenDeviceForWriting(path, O_RDWR | O_EXCL, &fd);
        break;
    case ContainerAccess::ReadOnly: {
        // Reading leaves even the access time alone where we may ask for that (our own files).
        int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOATIME);
        // Linux answers O_NOATIME with EPERM when the caller neither owns the file nor has the
        // privilege, so only that error is worth a second try without the flag.
        if (file < 0 && errno == EPERM) file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (file < 0) {
            SetLastError(win32::ErrorFromErrno(errno));
            return -1;
        }
        return file;
    }
    case ContainerAccess::CreateTruncate:
    default:
        rc = hv::files::OpenForWriting(path, O_RDWR | O_CREAT | O_TRUNC, 0600, &fd);
        if (rc == ERROR_SUCCESS) {
            struct stat st {};
            // Creation must end with a regular file; if the path led to a device or another
            // special file, the open is reported as denied.
            if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) rc = ERROR_ACCESS_DENIED;
        }
        break;
    }
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return -1;
    }
    // Ownership passes to the caller here, who must close the descriptor with CloseContainer.
    return fd.release();
}

void CloseContainer(int file) {
    // Accepts the -1 of a failed OpenContainer, so cleanup code need not test for it.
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
        // fstat gives no usable length for a block device, so the kernel is asked for its size in
        // bytes.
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
    // Refused before lseek so that the caller gets the Win32 code for a negative seek. A position
    // past the end is not refused.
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
            // A signal that arrived before any byte was moved is no error; the same read is tried
            // again.
            if (errno == EINTR) continue;
            SetErrno(errno);
            return -1;
        }
        // End of the container: asking for 1000 bytes with 600 left returns 600, and at the very
        // end 0. Callers that need the full length must compare the count.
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
        // Without this a write that keeps accepting nothing would loop for ever.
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
        // A negative result leaves the last error as the write function set it. A short count
        // carries no error of its own, so a full disk is reported: 300 of 512 bytes written gives
        // -1 and ERROR_DISK_FULL.
        if (written >= 0) SetLastError(ERROR_DISK_FULL);
        return -1;
    }
    return written;
}

VolumeWriteFunction SetContainerWriteFunction(VolumeWriteFunction function) {
    VolumeWriteFunction previous = g_writeFunction.exchange(function);
    // The previous function is never returned as null, so a caller can call it directly or hand it
    // back later to restore it.
    return previous ? previous : &PlainWrite;
}

VolumeWriteFunction ContainerWriteFunction() {
    VolumeWriteFunction f = g_writeFunction.load();
    return f ? f : &PlainWrite;
}

bool FlushContainer(int file) {
    // EINVAL and EROFS mean that the descriptor does not support syncing, so they count as
    // success; other errors, such as a failed write-back, are reported.
    if (fsync(file) != 0 && errno != EINVAL && errno != EROFS) {
        SetErrno(errno);
        return false;
    }
    return true;
}

bool SetContainerEnd(int file, int64_t size) {
    // Checked before the cast below, which would turn -1 into an enormous unsigned length.
    if (size < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return false;
    }
    const DWORD rc = hv::files::TruncateFile(file, static_cast<uint64_t>(size));
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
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
    // Access first and modification second, the order the system's own file time calls use.
    const struct timespec ts[2] = {times.access, times.modification};
    const DWORD rc = hv::files::SetFileTimes(file, ts);
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return false;
    }
    return true;
}

bool DeleteContainer(const std::string& path) {
    const DWORD rc = hv::files::RemoveFile(path);
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return false;
    }
    return true;
}
