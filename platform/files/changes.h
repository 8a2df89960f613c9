// The fenced primitives every change to a file goes through, for code that works on
// descriptors (the shredder, the volume routines, writers of their own formats). Each
// checks the fence of locations.h once, inside, and answers ERROR_SUCCESS or a Win32
// error: while HV_ROOT is set a target outside the allowed roots is refused with
// ERROR_ACCESS_DENIED, and so is every path with a ".." component (after a link ".." leads
// elsewhere than the text reads). A path starts as in OpenFolderForChange: its folder is
// opened as the kernel resolves it and the change happens in that very folder. A link in
// the last component is never followed: it is opened as nothing (ERROR_ACCESS_DENIED),
// and removed or renamed as itself. Drive texts ("X:\dir\file") are taken through the
// drive table.
//
// The "At" forms act on a name in a folder already open (from OpenFolderForChange, or a
// folder opened level by level); the descriptor forms act on an open file and check the
// fence on where that file really is, so a descriptor opened for reading elsewhere cannot
// be used to change what it names.
#pragma once

#include "platform/files/files.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace hv::files {

// ---- opening ----------------------------------------------------------------------------------
// Opens `path` for a change. `flags` holds the access mode (O_WRONLY, O_RDWR; O_RDONLY for a
// file that is only created) and any of O_CREAT, O_EXCL, O_TRUNC, O_APPEND, O_DSYNC, O_SYNC,
// O_DIRECT and O_NONBLOCK; O_NOFOLLOW, O_CLOEXEC and O_NOCTTY are always added. O_DIRECT
// falls back to O_DSYNC where the file system has no direct I/O, so writes still reach the
// medium before they complete. O_EXCL without O_CREAT asks for exclusive use of a block
// device (ERROR_SHARING_VIOLATION while it is mounted or claimed). Other flags:
// ERROR_INVALID_PARAMETER.
DWORD OpenForWriting(const std::string& path, int flags, unsigned mode, UniqueFd* fd);
DWORD OpenForWritingAt(int folder, const std::string& name, int flags, unsigned mode, UniqueFd* fd);

// Opens an existing image file or block device for raw writing (`flags`: O_WRONLY or O_RDWR,
// with O_EXCL, O_DSYNC, O_SYNC, O_DIRECT, O_NONBLOCK). Unlike OpenForWriting a link in the
// last component is followed, since devices are named through links (/dev/disk/by-id/...);
// the fence is then checked again on what was opened. Anything else than a regular file or
// a block device is refused (ERROR_ACCESS_DENIED).
DWORD OpenDeviceForWriting(const std::string& path, int flags, UniqueFd* fd);

// A new file with a name of its own: `prefix` followed by six random characters, made with
// O_CREAT | O_EXCL and given `mode` exactly (not less the umask). `*path` gets its name.
DWORD CreateUniqueFile(const std::string& prefix, unsigned mode, UniqueFd* fd, std::string* path);

// ---- names ----------------------------------------------------------------------------------
// One new folder (ERROR_ALREADY_EXISTS when the name is taken).
DWORD CreateFolder(const std::string& path, unsigned mode);
DWORD CreateFolderAt(int folder, const std::string& name, unsigned mode);
// The folder and every missing folder above it, each through CreateFolder; ERROR_SUCCESS when
// it exists as a folder afterwards (also when it was there), else the first failure.
DWORD CreateFolders(const std::string& path, unsigned mode);
// A symbolic link at `path` that points to `target` (never over an existing name).
DWORD CreateSymbolicLink(const std::string& target, const std::string& path);
// Removes a file, a link or any other entry that is not a folder (a folder: ERROR_ACCESS_DENIED).
DWORD RemoveFile(const std::string& path);
DWORD RemoveFileAt(int folder, const std::string& name);
// Removes an empty folder (ERROR_DIR_NOT_EMPTY; ERROR_DIRECTORY for anything else).
DWORD RemoveFolder(const std::string& path);
DWORD RemoveFolderAt(int folder, const std::string& name);
// Empties the open folder `folder` (named `path`, for `before_acting` and `keep`) and every
// folder below it, deepest first, by the folders' own descriptors: no link is followed (a
// link goes as itself, any other special entry as an entry, never opened), and a folder on
// another device than `device` is neither entered nor removed. Every entry is acted on only
// while it is still the entry that was listed (device and inode); one swapped meanwhile is
// left alone and counts as an error (ERROR_FILE_INVALID). `keep`, when set, leaves an entry
// alone (and so its folder); `before_removing`, when set, runs on a regular file's folder
// and name just before it goes. Entries that cannot go are passed over; the first error
// is returned once the rest was tried.
struct ContentsRemoval {
    std::function<bool(const std::string& path, const struct stat& st)> keep;
    std::function<void(int folder, const std::string& name)> before_removing;
};
DWORD RemoveContentsAt(int folder, const std::string& path, uint64_t device, const ContentsRemoval& how = {});
// The seam between listing an entry and acting on it, for tests: `hook` runs with the
// entry's path just before RemoveContentsAt checks and acts on it (empty: none).
void SetRemovalSeam(std::function<void(const std::string& path)> hook);
// Renames within or between open folders. Without `replace` an existing name is never
// replaced (ERROR_ALREADY_EXISTS), also on file systems without an atomic no-replace rename.
DWORD Rename(const std::string& from, const std::string& to, bool replace);
DWORD RenameAt(int from_folder, const std::string& from, int to_folder, const std::string& to, bool replace);

// ---- open files -------------------------------------------------------------------------------
// Cuts or extends the file to `size` bytes.
DWORD TruncateFile(int fd, uint64_t size);
// Access and modification times (UTIME_OMIT leaves one as it is).
DWORD SetFileTimes(int fd, const struct timespec times[2]);
// Permission bits (07777).
DWORD SetFileMode(int fd, unsigned mode);
// Extended attributes; `flags` as for fsetxattr (XATTR_CREATE, XATTR_REPLACE).
DWORD SetExtendedAttribute(int fd, const std::string& name, const void* data, size_t size, int flags);
DWORD RemoveExtendedAttribute(int fd, const std::string& name);
// The fence check for an open file, on where it really is (ERROR_SUCCESS while not sandboxed).
DWORD CheckFenceFd(int fd);

} // namespace hv::files
