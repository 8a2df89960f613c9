// Raw access to image files and block devices: whole-device reads and writes at byte
// offsets, optionally bypassing the page cache, with the device's size and sector size.
#pragma once

#include "platform/files/files.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace hv::files {

struct RawOpenOptions {
    bool write = false;     // open for writing too: a destructive operation (fenced)
    bool direct = false;    // bypass the page cache (O_DIRECT); where the file system has no
                            // direct I/O the handle writes through instead (O_DSYNC)
    bool exclusive = false; // a block device is opened exclusively (fails while mounted)
};
// Opens an image file, a block device or "\\.\X:" (the device of drive X). The handle is a
// file handle: CloseHandle closes it, ReadFile/WriteFile/SetFilePointerEx work on it.
// Failure gives INVALID_HANDLE_VALUE and the last error.
HANDLE OpenRawDevice(const std::string& path, const RawOpenOptions& options);

struct RawGeometry {
    uint64_t size = 0;          // bytes (BLKGETSIZE64 for a device)
    uint32_t sector_size = 512; // logical sector size (BLKSSZGET; 512 for an image file)
    uint32_t physical_sector_size = 512;
    bool block_device = false;
    bool read_only = false; // the device refuses writes (BLKROGET)
    bool direct = false;    // the handle bypasses the page cache
};
DWORD GetRawGeometry(HANDLE device, RawGeometry* geometry);

// Positioned transfers that do not move the file pointer. `done` receives the bytes moved.
// With direct I/O, offset, size and buffer address must be multiples of the sector size
// (ERROR_INVALID_PARAMETER otherwise, as on Windows without buffering).
DWORD ReadAt(HANDLE device, uint64_t offset, void* buffer, size_t size, size_t* done = nullptr);
DWORD WriteAt(HANDLE device, uint64_t offset, const void* buffer, size_t size, size_t* done = nullptr);

// A zero-filled buffer aligned to 4096 bytes, for direct I/O.
class AlignedBuffer {
public:
    explicit AlignedBuffer(size_t size);
    ~AlignedBuffer();
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    unsigned char* data() { return data_; }
    const unsigned char* data() const { return data_; }
    size_t size() const { return size_; }

private:
    unsigned char* data_ = nullptr;
    size_t size_ = 0;
};

} // namespace hv::files
