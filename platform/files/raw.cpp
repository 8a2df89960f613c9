// Raw access to image files and block devices.
#include "platform/files/raw.h"
#include "platform/files/internal.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace hv::files {

HANDLE OpenRawDevice(const std::string& path, const RawOpenOptions& options) {
    const DWORD access = GENERIC_READ | (options.write ? GENERIC_WRITE : 0);
    // Exclusive use is asked for by sharing nothing. OPEN_EXISTING means a mistyped path fails
    // rather than creating a file.
    const DWORD share = options.exclusive ? 0 : (FILE_SHARE_READ | FILE_SHARE_WRITE);
    const DWORD flags = options.direct ? FILE_FLAG_NO_BUFFERING : 0;
    return ::CreateFile(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
}

DWORD GetRawGeometry(HANDLE device, RawGeometry* geometry) {
    const int fd = HandleFd(device);
    if (fd < 0) return ERROR_INVALID_HANDLE;
    struct stat st;
    if (fstat(fd, &st) != 0) return win32::ErrorFromErrno(errno);
    // Everything is gathered in a local and handed over at the end, so *geometry is unchanged
    // after an error.
    RawGeometry g;
    const int fl = fcntl(fd, F_GETFL);
    // Read from the open descriptor's flags, so it tells whether direct access is in force now,
    // not what was asked for at opening.
    g.direct = fl >= 0 && (fl & O_DIRECT);
    if (S_ISBLK(st.st_mode)) {
        g.block_device = true;
        uint64_t bytes = 0;
        // st_size is 0 for a block device, so the size has to come from the driver; without it the
        // call fails. The queries below are optional and fall back to defaults.
        if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) return win32::ErrorFromErrno(errno);
        g.size = bytes;
        int logical = 0;
        unsigned int physical = 0;
        if (ioctl(fd, BLKSSZGET, &logical) == 0 && logical > 0)
            g.sector_size = static_cast<uint32_t>(logical);
        if (ioctl(fd, BLKPBSZGET, &physical) == 0 && physical > 0)
            g.physical_sector_size = physical;
        else
            g.physical_sector_size = g.sector_size;
        int ro = 0;
        if (ioctl(fd, BLKROGET, &ro) == 0) g.read_only = ro != 0;
    } else if (S_ISREG(st.st_mode)) {
        g.size = static_cast<uint64_t>(st.st_size);
        // The file system's preferred block size, but at least 512: 4096 stays 4096.
        g.physical_sector_size = st.st_blksize > 512 ? static_cast<uint32_t>(st.st_blksize) : 512;
    } else {
        return ERROR_INVALID_FUNCTION;
    }
    *geometry = g;
    return ERROR_SUCCESS;
}

namespace {
DWORD TransferError(int err) {
    if (err == EBADF) return ERROR_ACCESS_DENIED; // the handle was not opened for this direction
    return win32::ErrorFromErrno(err);
}
} // namespace

// Repeats pread until `size` bytes are in or the data ends, and leaves the file position alone.
// *done is right on failure too: 4096 bytes asked for 1000 before the end give 1000 and
// ERROR_HANDLE_EOF.
DWORD ReadAt(HANDLE device, uint64_t offset, void* buffer, size_t size, size_t* done) {
    if (done) *done = 0;
    const int fd = HandleFd(device);
    if (fd < 0) return ERROR_INVALID_HANDLE;
    size_t moved = 0;
    while (moved < size) {
        const ssize_t n =
            pread(fd, static_cast<char*>(buffer) + moved, size - moved, static_cast<off_t>(offset + moved));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (done) *done = moved;
            return TransferError(errno);
        }
        if (n == 0) break;
        moved += static_cast<size_t>(n);
    }
    if (done) *done = moved;
    return moved == size ? ERROR_SUCCESS : ERROR_HANDLE_EOF;
}

DWORD WriteAt(HANDLE device, uint64_t offset, const void* buffer, size_t size, size_t* done) {
    if (done) *done = 0;
    const int fd = HandleFd(device);
    if (fd < 0) return ERROR_INVALID_HANDLE;
    size_t moved = 0;
    while (moved < size) {
        const ssize_t n = pwrite(fd, static_cast<const char*>(buffer) + moved, size - moved,
                                 static_cast<off_t>(offset + moved));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (done) *done = moved;
            return errno == ENOSPC ? ERROR_DISK_FULL : TransferError(errno);
        }
        // A write that moves nothing without an error would repeat forever, so it is reported as a
        // full disk.
        if (n == 0) {
            if (done) *done = moved;
            return ERROR_DISK_FULL;
        }
        moved += static_cast<size_t>(n);
    }
    if (done) *done = moved;
    return ERROR_SUCCESS;
}

AlignedBuffer::AlignedBuffer(size_t size) : size_(size) {
    // aligned_alloc wants a multiple of the alignment, so the size is rounded up to whole
    // 4096-byte blocks: 1 and 4096 give 4096, 4097 gives 8192. A size of 0 still gets one block,
    // while size_ keeps the size asked for.
    const size_t rounded = ((size ? size : 1) + 4095) / 4096 * 4096;
    data_ = static_cast<unsigned char*>(std::aligned_alloc(4096, rounded));
    if (!data_) throw std::bad_alloc();
    memset(data_, 0, rounded);
}

AlignedBuffer::~AlignedBuffer() {
    // Memory from aligned_alloc must go back through free, not delete.
    std::free(data_);
}

} // namespace hv::files
