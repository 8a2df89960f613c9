// The system's version as programs ask for it: this platform answers one fixed record, the
// NT family, version 5.1, build 2600, no service pack, a workstation.
#pragma once

#include "platform/win32/win32.h"

#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2
#define VER_NT_WORKSTATION 1

typedef struct _OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
} OSVERSIONINFO, *LPOSVERSIONINFO;

// The longer record: the shorter one followed by the service pack and the product.
struct OSVERSIONINFOEX : OSVERSIONINFO {
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
typedef OSVERSIONINFOEX* LPOSVERSIONINFOEX;
static_assert(sizeof(OSVERSIONINFO) == 148 && sizeof(OSVERSIONINFOEX) == 156);

// Fills the record whose size field says which of the two it is; ERROR_INSUFFICIENT_BUFFER
// (FALSE) for any other size, ERROR_INVALID_PARAMETER for none.
BOOL GetVersionEx(LPOSVERSIONINFO info);
