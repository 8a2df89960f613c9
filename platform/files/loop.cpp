// Loop devices through the kernel's loop-control device. The backing file is opened (and
// fenced) here like every file this layer changes; the device itself is a fresh one bound to
// that file only, so writing to it changes nothing else.
#include "platform/files/loop.h"

#include "platform/files/changes.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hv::files {

LoopDevice& LoopDevice::operator=(LoopDevice&& other) noexcept {
    if (this != &other) {
        Detach();
        device_ = std::move(other.device_);
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

DWORD LoopDevice::Flush() {
    if (!device_) return ERROR_INVALID_HANDLE;
    // fsync on a block device writes its dirty pages back and sends a flush, which the loop
    // driver turns into an fsync of the backing file.
    return fsync(device_.get()) == 0 ? ERROR_SUCCESS : win32::ErrorFromErrno(errno);
}

void LoopDevice::Detach() {
    if (!device_) return;
    fsync(device_.get());
    // Pages that stay clean after the flush (or whose write failed) would keep the file's
    // content in memory as long as somebody holds the device: drop them now.
    ioctl(device_.get(), BLKFLSBUF, 0);
    // Marks the device to come apart at its last close (at once when this is the last).
    ioctl(device_.get(), LOOP_CLR_FD, 0);
    device_.reset();
    path_.clear();
}

void LoopDevice::Release() {
    device_.reset();
    path_.clear();
}

std::string LoopDevicesUnavailableHere() {
    if (geteuid() != 0) return "attaching a loop device is root's";
    if (access("/dev/loop-control", R_OK | W_OK) != 0)
        return std::string("/dev/loop-control: ") + strerror(errno);
    return {};
}

DWORD AttachLoopDevice(const std::string& backing, bool read_only, LoopDevice* out) {
    UniqueFd file;
    if (read_only) {
        file.reset(open(backing.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!file) return win32::ErrorFromErrno(errno);
    } else if (const DWORD rc = OpenDeviceForWriting(backing, O_RDWR, &file); rc != ERROR_SUCCESS) {
        return rc;
    }
    struct stat st;
    if (fstat(file.get(), &st) != 0) return win32::ErrorFromErrno(errno);
    if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
    UniqueFd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control) return win32::ErrorFromErrno(errno);
    // Another process may take the free device between the question and the attach: ask again.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int number = ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0) return win32::ErrorFromErrno(errno);
        const std::string path = "/dev/loop" + std::to_string(number);
        // A device just handed out as free, bound below to the fenced file alone.
        UniqueFd device(open(path.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC));
        if (!device) {
            if (errno == ENOENT || errno == ENXIO) continue; // its node is still being made
            return win32::ErrorFromErrno(errno);
        }
        struct loop_config config;
        memset(&config, 0, sizeof config);
        config.fd = static_cast<__u32>(file.get());
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (read_only ? LO_FLAGS_READ_ONLY : 0);
        if (ioctl(device.get(), LOOP_CONFIGURE, &config) != 0) {
            if (errno == EBUSY) continue;
            return win32::ErrorFromErrno(errno);
        }
        out->device_ = std::move(device);
        out->path_ = path;
        return ERROR_SUCCESS;
    }
    return ERROR_BUSY;
}

} // namespace hv::files
