/*
 * Answers the version query with one fixed record, using the caller's size field to tell the short
 * layout from the long one.
 */
#include "platform/win32/version.h"

#include <cstring>

BOOL GetVersionEx(LPOSVERSIONINFO info) {
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD size = info->dwOSVersionInfoSize;
    if (size != sizeof(OSVERSIONINFO) && size != sizeof(OSVERSIONINFOEX)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // This wipes the size field too, so it is written back from the copy.
    memset(info, 0, size);
    info->dwOSVersionInfoSize = size;
    info->dwMajorVersion = 5;
    info->dwMinorVersion = 1;
    info->dwBuildNumber = 2600;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    if (size == sizeof(OSVERSIONINFOEX)) static_cast<LPOSVERSIONINFOEX>(info)->wProductType = VER_NT_WORKSTATION;
    return TRUE;
}
