// Files and raw volumes as the engine reads and writes them. Every handle that can write
// passes the destructive-operation fence first: a target outside the allowed roots is
// refused with ERROR_ACCESS_DENIED.
#pragma once

#include "platform/win32/win32.h"

#include <string>

constexpr DWORD kShredOpenRead = 0x1;
constexpr DWORD kShredOpenWrite = 0x2;
constexpr DWORD kShredOpenWriteThrough = 0x4; // each write reaches the medium
// Exclusive use: a block device that is mounted or held by someone else is refused
// (ERROR_SHARING_VIOLATION), and so is an image file that is mounted, attached to a loop
// device or locked by another opener.
constexpr DWORD kShredOpenExclusive = 0x8;
// Unbuffered: data goes straight to the medium (O_DIRECT); file systems that do not offer
// it get write-through instead. Transfers must then be sector-aligned, as the pass loop's are.
constexpr DWORD kShredOpenNoBuffering = 0x10;
constexpr DWORD kShredOpenCreateNew = 0x20;   // a new file; an existing name fails
constexpr DWORD kShredOpenCreate = 0x40;      // the file, made when missing
constexpr DWORD kShredOpenRegularOnly = 0x80; // anything but a regular file is refused

// Opens an existing file or device; INVALID_HANDLE_VALUE and the last error on failure.
HANDLE ShredOpenFile(const std::string& path, DWORD flags);
BOOL ShredSetFilePointer(HANDLE file, ULONGLONG offset);
// Writes all n bytes unless an error stops it; *done gets the bytes written.
BOOL ShredWriteFile(HANDLE file, const void* data, DWORD n, DWORD* done);
BOOL ShredReadFile(HANDLE file, void* data, DWORD n, DWORD* done);
BOOL ShredFlushFileBuffers(HANDLE file);
BOOL ShredGetFileSize(HANDLE file, ULONGLONG* size);
BOOL ShredSetEndOfFile(HANDLE file);
// A file descriptor of ours as a handle (the handle owns it from then on).
HANDLE ShredHandleFromFd(int fd);
// File descriptor behind a handle of this module, or -1.
int ShredFileDescriptor(HANDLE file);
// Size of a device or file in bytes (0 when unknown).
ULONGLONG ShredDeviceSize(HANDLE file);
// TRUE when the image file is the source of a mount, the backing file of a loop device, or
// open in another process.
BOOL ShredImageInUse(const std::string& path);
