// Devices of the kernel host as user mode opens them: CreateFile("\\.\Name") connects to
// the device's socket in the run folder, DeviceIoControl sends one request and returns
// with the buffered-I/O rules of the system, CloseHandle disconnects. Each open handle is
// one reference on the device for as long as it is open.
#pragma once

#include "platform/win32/win32.h"

// Same spellings as the kernel's header, so both may be included together.
#ifndef FILE_SHARE_READ
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#endif
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_FLAG_WRITE_THROUGH 0x80000000
#define FILE_FLAG_OVERLAPPED 0x40000000
#define FILE_FLAG_NO_BUFFERING 0x20000000

#ifndef ERROR_NO_DATA
#define ERROR_NO_DATA 232L
#endif
#ifndef ERROR_MR_MID_NOT_FOUND
#define ERROR_MR_MID_NOT_FOUND 317L
#endif
#ifndef ERROR_MEDIA_CHANGED
#define ERROR_MEDIA_CHANGED 1110L
#endif
#ifndef ERROR_NO_SYSTEM_RESOURCES
#define ERROR_NO_SYSTEM_RESOURCES 1450L
#endif
#ifndef ERROR_NOT_A_REPARSE_POINT
#define ERROR_NOT_A_REPARSE_POINT 4390L
#endif

typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

// CreateFile itself is the file layer's (platform/files); it connects "\\.\Name" devices through
// win32::ConnectDevice below.
HANDLE CreateFile(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                  DWORD flags, HANDLE template_file);
// Input is copied into a system buffer of max(input, output) bytes; the driver's
// Information bytes come back into `output` unless the status is an error (warnings still
// copy). TRUE exactly when the status is a success; otherwise GetLastError holds the
// status's Win32 error. Overlapped I/O is not supported (the call completes first).
BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD input_size, LPVOID output, DWORD output_size,
                     LPDWORD bytes_returned, LPOVERLAPPED overlapped);

namespace win32 {
// Connects to the socket that stands for a kernel-host device and takes the host's answer
// to the create. A missing device (no socket, nobody listening) gives ERROR_FILE_NOT_FOUND.
// The file layer's CreateFile finds the socket for "\\.\<device>" (win32::OpenDevice there).
HANDLE ConnectDevice(const std::string& socket_path, DWORD disposition);
// The system's translation of a kernel status into a Win32 error (ERROR_MR_MID_NOT_FOUND
// for a status it does not know).
DWORD ErrorFromNtStatus(NTSTATUS status);
// Any request on a device handle (reads and writes with 64-bit offsets, flushes): major
// function, data, and the bytes that came back. Same rules and answer as DeviceIoControl.
BOOL SendDeviceRequest(HANDLE device, BYTE major, const void* input, DWORD input_size, void* output,
                       DWORD output_size, LONGLONG offset, LPDWORD bytes_returned, NTSTATUS* status = nullptr);
} // namespace win32
