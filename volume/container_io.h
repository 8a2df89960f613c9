// Byte access to container files and devices for the volume routines that write them:
// 64-bit positions, whole reads and writes (a short transfer is a failure), sizes of
// files and block devices, file times. Errors are reported through SetLastError with
// the Win32 code that matches the errno. Every opening for writing passes the
// destructive-operation fence first.
#pragma once

#include "platform/win32/win32.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

enum class ContainerAccess {
    ReadWriteExisting,  // an existing file or device, shared
    ReadWriteExclusive, // an existing device nobody else has open (O_EXCL on block devices)
    CreateTruncate,     // a new file, or an existing one cut to 0
    ReadOnly,           // an existing file or device, for reading only (no fence: nothing changes)
};

// The descriptor, or -1 with the last error set. Writes outside the allowed roots are
// refused with ERROR_ACCESS_DENIED before anything is opened.
int OpenContainer(const std::string& path, ContainerAccess access);
void CloseContainer(int file);
// Removes a container file (one this process made and could not finish).
bool DeleteContainer(const std::string& path);

// Size of a regular file or of a block device.
bool GetContainerSize(int file, int64_t* size);
bool IsBlockDevice(int file);
// Moves to an absolute byte position; fails when it cannot be reached.
bool SeekContainer(int file, int64_t offset);
// Reads up to length bytes at the current position, looping over partial reads; the
// count read (short only at the end of the container), or -1.
int64_t ReadContainerBytes(int file, void* data, size_t length);
// Writes the whole buffer at the current position, looping over partial writes: the
// length written, or -1 when any part could not be written.
int64_t WriteContainerBytes(int file, const void* data, size_t length);
bool FlushContainer(int file);
// Sets the end of a file container (sparse where the file system allows).
bool SetContainerEnd(int file, int64_t size);

// The write function the volume routines write through. Tests replace it to inject
// failures; nullptr restores the plain write. Returns the previous one.
typedef int64_t (*VolumeWriteFunction)(int file, const void* data, size_t length);
VolumeWriteFunction SetContainerWriteFunction(VolumeWriteFunction function);
VolumeWriteFunction ContainerWriteFunction();

// The times of a file container that survive its rewriting. Linux cannot set a file's
// change (or birth) time from user space, so only access and modification times are kept.
struct ContainerTimes {
    struct timespec access {};
    struct timespec modification {};
};
bool GetContainerTimes(int file, ContainerTimes* times);
bool SetContainerTimes(int file, const ContainerTimes& times);
