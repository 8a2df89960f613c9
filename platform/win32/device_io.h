// Devices of the kernel host as user mode opens them: CreateFile("\\.\Name") connects to
// the device's socket in the run folder, DeviceIoControl sends one request and returns
// with the buffered-I/O rules of the system, CloseHandle disconnects. Each open handle is
// one reference on the device for as long as it is open.
#pragma once

#include "platform/win32/win32.h"

// CreateFile itself is the file layer's (platform/files); it connects "\\.\Name" devices through
// win32::ConnectDevice below.
HANDLE CreateFile(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                  DWORD flags, HANDLE template_file);
// Input is copied into a system buffer of max(input, output) bytes; the driver's
// Information bytes come back into `output` unless the status is an error (warnings still
// copy). TRUE exactly when the status is a success; otherwise GetLastError holds the
// status's Win32 error. Overlapped I/O is not supported (the call completes first).
// File-system control codes (FSCTL_*, device type 9) go as IRP_MJ_FILE_SYSTEM_CONTROL.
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
