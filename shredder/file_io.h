// Files and raw volumes as the engine reads and writes them. Every change (a handle that
// can write, a new folder, a removed name) starts in the file layer's folder for a change:
// a target outside the allowed roots, or a path with a ".." component, is refused with
// ERROR_ACCESS_DENIED, and the change happens in the very folder that was checked.
#pragma once

#include "platform/files/files.h"
#include "platform/win32/win32.h"

#include <atomic>
#include <cstdint>
#include <string>

// Steady-clock milliseconds (never 0).
uint64_t ShredSteadyMs();
// The clock where the calling thread's file-system calls through this module leave their
// signs of life, before and after each call (null: none). A job's worker keeps one, so a
// call held by a drive that stopped answering shows as signs that stopped.
void ShredKeepSignsIn(std::atomic<uint64_t>* clock);
// A sign of life of the calling thread outside a call of this module.
void ShredSignOfLife();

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
// The folder holding `path`'s last name, opened for a change to it (see
// hv::files::OpenFolderForChange); false with the last error set.
bool ShredOpenForChange(const std::string& path, hv::files::UniqueFd* folder, std::string* name);
// A new folder (mode 0700), and the removal of one name (a file or link, as it is).
BOOL ShredMakeFolder(const std::string& path);
BOOL ShredUnlink(const std::string& path);
BOOL ShredSetFilePointer(HANDLE file, ULONGLONG offset);
// Writes all n bytes unless an error stops it; *done gets the bytes written.
BOOL ShredWriteFile(HANDLE file, const void* data, DWORD n, DWORD* done);
// The error of the first write through a handle of this module when that write failed and
// nothing has been written through the handle; ERROR_SUCCESS otherwise.
DWORD ShredFirstWriteError(HANDLE file);
BOOL ShredReadFile(HANDLE file, void* data, DWORD n, DWORD* done);
BOOL ShredFlushFileBuffers(HANDLE file);
BOOL ShredGetFileSize(HANDLE file, ULONGLONG* size);
BOOL ShredSetEndOfFile(HANDLE file);
// A file descriptor of ours as a handle (the handle owns it from then on).
HANDLE ShredHandleFromFd(int fd);
// Direct transfers (O_DIRECT) on an open regular file of this module: the alignment the file
// system asks of a direct transfer's memory, file offset and length (the larger of the
// two it states; the page size where it states none), or 0 where it has no direct
// transfers for the file.
DWORD ShredDirectAlignment(HANDLE file);
// Turns direct transfers on or off for an open file of this module; FALSE, the mode as it
// was, where the file system refuses.
BOOL ShredSetDirect(HANDLE file, bool direct);
// File descriptor behind a handle of this module, or -1.
int ShredFileDescriptor(HANDLE file);
// Size of a device or file in bytes (0 when unknown).
ULONGLONG ShredDeviceSize(HANDLE file);
// TRUE when the image file is the source of a mount, the backing file of a loop device, or
// open in another process.
BOOL ShredImageInUse(const std::string& path);
