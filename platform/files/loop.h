// Loop devices: a block device in front of a file, with the kernel's page cache between the
// two. A file system mounted on it gathers, reads ahead and writes back in large pieces
// instead of sending every block to the file on its own.
#pragma once

#include "platform/files/files.h"
#include "platform/files/unique_fd.h"

#include <string>

namespace hv::files {

class LoopDevice {
public:
    LoopDevice() = default;
    ~LoopDevice() { Detach(); }
    LoopDevice(LoopDevice&& other) noexcept = default;
    LoopDevice& operator=(LoopDevice&& other) noexcept;
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    explicit operator bool() const { return static_cast<bool>(device_); }
    // "/dev/loopN", empty when nothing is attached.
    const std::string& path() const { return path_; }

    // Writes back every cached block and has the file flushed in turn; ERROR_SUCCESS once
    // everything written before the call is in the file (and flushed by it).
    DWORD Flush();
    // Flush, drop every cached block (clean or failed) so nothing of the file's content
    // stays in memory, and let the device go. The kernel takes the device apart when its
    // last user closes it: at once, unless a file system still holds it.
    void Detach();
    // Lets the descriptor go and leaves the device attached to whoever else holds it (it
    // comes apart at their last close). A process that serves the backing file itself must
    // hold no descriptor of the device when it ends: the last close writes back what is
    // cached, through the process that is ending, and never returns.
    void Release();

private:
    friend DWORD AttachLoopDevice(const std::string&, bool, LoopDevice*);
    UniqueFd device_;
    std::string path_;
};

// Empty when this process can attach loop devices, else why not.
std::string LoopDevicesUnavailableHere();

// Attaches a free loop device to the existing file `backing` (regular, inside the fence: its
// content is what the device changes), read-only when asked. The device detaches itself when
// its last user closes it.
DWORD AttachLoopDevice(const std::string& backing, bool read_only, LoopDevice* out);

} // namespace hv::files
