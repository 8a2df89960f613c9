// The shell's file operation: copy, move, delete or rename lists of files and folders, with
// progress, cancel and an error report, as SHFileOperation does. Every change goes through
// the fenced primitives of platform/files; folders are walked without following links
// (a link is copied, moved or deleted as the link itself).
#pragma once

#include "platform/win32/win32.h"

#include <cstdint>
#include <functional>
#include <string>

#define FO_MOVE 0x0001
#define FO_COPY 0x0002
#define FO_DELETE 0x0003
#define FO_RENAME 0x0004

#define FOF_MULTIDESTFILES 0x0001
#define FOF_SILENT 0x0004
#define FOF_RENAMEONCOLLISION 0x0008
#define FOF_NOCONFIRMATION 0x0010
#define FOF_ALLOWUNDO 0x0040
#define FOF_FILESONLY 0x0080
#define FOF_SIMPLEPROGRESS 0x0100
#define FOF_NOCONFIRMMKDIR 0x0200

typedef WORD FILEOP_FLAGS;

typedef struct _SHFILEOPSTRUCTA {
    HWND hwnd;
    UINT wFunc;
    LPCSTR pFrom; // paths, each ended by a NUL, the list by one more
    LPCSTR pTo;   // the same; one folder or file, or one per source with FOF_MULTIDESTFILES
    FILEOP_FLAGS fFlags;
    BOOL fAnyOperationsAborted;
    LPVOID hNameMappings;
    LPCSTR lpszProgressTitle;
} SHFILEOPSTRUCTA, *LPSHFILEOPSTRUCTA, SHFILEOPSTRUCT, *LPSHFILEOPSTRUCT;

namespace hv::shell {

// What a running operation tells its watcher (all optional).
struct FileOperationObserver {
    // Bytes done of the total after each piece; false cancels the operation.
    std::function<bool(uint64_t done, uint64_t total, const std::string& current)> progress;
    // An existing target without FOF_NOCONFIRMATION: true replaces it.
    std::function<bool(const std::string& target)> confirm_replace;
    // An error the operation stops at (not called with FOF_SILENT).
    std::function<void(const std::string& path, DWORD error)> error;
};

// Runs the operation: 0 or a Win32 error (ERROR_CANCELLED after a cancel, which also sets
// fAnyOperationsAborted). A cancelled or failed copy leaves no partial target and an
// existing target as it was; sources are never changed by a copy. "Allow undo" deletes move
// to the user's trash.
int RunFileOperation(LPSHFILEOPSTRUCT operation, const FileOperationObserver& observer);

} // namespace hv::shell

// RunFileOperation without a watcher (targets replaced, no progress).
int SHFileOperation(LPSHFILEOPSTRUCT operation);
