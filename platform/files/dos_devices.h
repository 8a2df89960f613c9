// MS-DOS device names. A drive letter ("X:") names the drive of that letter: the drive
// links of the kernel host's volumes are made by the driver as it mounts, for the user who
// mounted, so defining "X:" confirms that the volume handle "\\.\X:" opens for the caller
// and removing it that it no longer does. Any other name is a raw-target name: a link
// "<run folder>/dosdevices/<name>" to a native device or file path, which CreateFile opens as
// "\\.\<name>" with the caller's own rights. Which devices may be named is the caller's
// check (the raw-device allow-list of the kernel host for NT names); here a definition is
// made only for a target that exists, and removed only by its own user and, with
// DDD_EXACT_MATCH_ON_REMOVE, only when it still names that target.
#pragma once

#include "platform/win32/win32.h"

#include <string>

#define DDD_RAW_TARGET_PATH 0x00000001
#define DDD_REMOVE_DEFINITION 0x00000002
#define DDD_EXACT_MATCH_ON_REMOVE 0x00000004
#define DDD_NO_BROADCAST_SYSTEM 0x00000008

// TRUE on success, else the last error: ERROR_INVALID_NAME for a name that is neither a
// letter nor a plain file name, ERROR_INVALID_PARAMETER for a raw name without
// DDD_RAW_TARGET_PATH or a relative target, ERROR_FILE_NOT_FOUND for a target that is not
// there (or a definition that is not there to remove, or not exactly the target's),
// ERROR_ACCESS_DENIED for another user's definition, ERROR_BUSY for a drive whose volume
// still opens.
BOOL DefineDosDevice(DWORD flags, LPCSTR name, LPCSTR target);
// The target of a name, followed by two NULs: the link's target for a raw name, the drive's
// device (or its folder) for a letter. The characters written, 0 with the last error
// (ERROR_FILE_NOT_FOUND, ERROR_INSUFFICIENT_BUFFER). A null name is not supported here.
DWORD QueryDosDevice(LPCSTR name, LPSTR buffer, DWORD size);

namespace hv::files {
// The native path a raw-target name stands for, "" when there is no such definition of the
// caller's own (or root's).
std::string DosDeviceTarget(const std::string& name);
} // namespace hv::files
