// Helpers shared by the file layer's sources; not part of its interface.
#pragma once

#include "platform/files/files.h"
#include "platform/files/unique_fd.h"

#include <sys/stat.h>

#include <string>

namespace hv::files::detail {

using UniqueFd = hv::files::UniqueFd;

// Sets the last error and gives FALSE, for one-line failure returns.
inline BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// A path as the caller gave it, turned native: drive-letter texts go through the drive
// table. Empty result with `*error` set when it cannot be used.
std::string NativePath(LPCSTR path, DWORD* error);

// The Win32 error for an errno from an operation on `path`: a missing entry is
// ERROR_FILE_NOT_FOUND when its folder exists, else ERROR_PATH_NOT_FOUND.
DWORD PathError(int err, const std::string& path);

// Splits a path into its folder ("." when it has none) and last name, ignoring trailing
// slashes. The name is empty for "/" and paths ending in "." or "..".
void SplitPath(const std::string& path, std::string* folder, std::string* name);

// Writes a new file through `writer` into a temporary file in the folder and renames it over
// `name` (see ReplaceFileAtomically). `mode` is used for a new file, or always when
// `keep_existing_mode` is false. `times` (access, write), when given, are set before the rename.
DWORD ReplaceAt(int folder_fd, const std::string& name, const std::function<bool(int fd)>& writer,
                unsigned mode, bool keep_existing_mode, const struct timespec* times = nullptr);

// The path of an open descriptor (from /proc/self/fd), "" when unknown.
std::string FdPath(int fd);

// Fills FileInfo from statx of (dirfd, name) with the given AT_* flags.
int StatxInfo(int dirfd, const char* name, int flags, const std::string& display_name, FileInfo* info);

} // namespace hv::files::detail
