// File and folder I/O as the suite's code calls it: Win32-shaped functions (BOOL results,
// GetLastError with Win32 error numbers, 64-bit sizes and offsets, FILETIME times, Win32
// attribute bits) over POSIX.
//
// Paths are native POSIX paths. A path that starts with a drive letter ("X:\dir\file" or
// "X:/dir/file") is taken through the drive table of drives.h first, so code that builds
// "%c:\" roots keeps working; "\\.\X:" in CreateFile names the raw device of drive X.
//
// Destructive operations (delete, truncate, opening for writing, rename over, attribute
// changes, raw writes) pass the fence of locations.h: while HV_ROOT is set they are refused
// with ERROR_ACCESS_DENIED outside the allowed roots. They never follow a link in the last
// component of the path: they act on the link itself or fail with ERROR_ACCESS_DENIED. A
// path with a ".." component is refused with ERROR_ACCESS_DENIED (after a link ".." leads
// elsewhere than the text reads), and a drive text with a "." or ".." component names
// nothing (ERROR_INVALID_NAME).
//
// Attributes mapped from POSIX: FILE_ATTRIBUTE_DIRECTORY; FILE_ATTRIBUTE_READONLY when the
// owner has no write permission; FILE_ATTRIBUTE_HIDDEN for a name starting with a dot;
// FILE_ATTRIBUTE_ARCHIVE for every regular file; FILE_ATTRIBUTE_REPARSE_POINT for a
// symbolic link; COMPRESSED and ENCRYPTED when the file system says so; NORMAL when none
// of these applies. Only READONLY can be changed (it clears or restores write permission).
// A file whose owner has no write permission cannot be opened for writing or deleted, even
// by root, as on Windows: clear READONLY first.
//
// Share modes are accepted but not enforced between files (POSIX has no mandatory sharing),
// except that a block device opened with no sharing is opened exclusively (O_EXCL), which
// fails while it is mounted or held by another exclusive opener.
#pragma once

#include "platform/win32/win32.h"
#include "platform/win32/device_io.h"
#include "platform/files/unique_fd.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

// ---- constants ------------------------------------------------------------------------------
// (the access rights and attributes the kernel knows too: platform/win32/win32.h)
#define FILE_ADD_FILE 0x0002
#define FILE_GENERIC_READ                                                                                    \
    (STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE)
#define FILE_GENERIC_WRITE                                                                                   \
    (STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | FILE_APPEND_DATA |    \
     SYNCHRONIZE)

#define FILE_ATTRIBUTE_TEMPORARY 0x00000100
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400
#define FILE_ATTRIBUTE_OFFLINE 0x00001000
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000
#define FILE_ATTRIBUTE_ENCRYPTED 0x00004000
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
#define FILE_FLAG_POSIX_SEMANTICS 0x01000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu

#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004
#define MOVEFILE_WRITE_THROUGH 0x00000008

// ---- records ---------------------------------------------------------------------------------
typedef struct _WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA, *PWIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;
typedef WIN32_FIND_DATAA WIN32_FIND_DATA;
typedef LPWIN32_FIND_DATAA LPWIN32_FIND_DATA;
static_assert(sizeof(WIN32_FIND_DATAA) == 320 && offsetof(WIN32_FIND_DATAA, cFileName) == 44);

typedef struct _BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;
static_assert(sizeof(BY_HANDLE_FILE_INFORMATION) == 52);

typedef enum _GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0 } GET_FILEEX_INFO_LEVELS;
typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA, *LPWIN32_FILE_ATTRIBUTE_DATA;
static_assert(sizeof(WIN32_FILE_ATTRIBUTE_DATA) == 36);

// ---- handles and I/O -------------------------------------------------------------------------
// Dispositions, access and flags as on Windows. GENERIC_READ/GENERIC_WRITE or the FILE_*
// data rights choose the open mode; access 0 opens for queries only. FILE_FLAG_NO_BUFFERING
// is O_DIRECT (O_DSYNC where the file system refuses O_DIRECT), FILE_FLAG_WRITE_THROUGH is
// O_DSYNC, FILE_FLAG_DELETE_ON_CLOSE removes the name when the handle closes, and folders
// open only with FILE_FLAG_BACKUP_SEMANTICS. FILE_ATTRIBUTE_READONLY on a new file makes it
// read-only. CREATE_ALWAYS and OPEN_ALWAYS set ERROR_ALREADY_EXISTS when the file existed.
// Opening for writing, truncating or deleting on close is a destructive operation (fenced,
// no link followed in the last component). The handle closes with CloseHandle.
HANDLE CreateFile(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                  DWORD flags_and_attributes, HANDLE template_file);
// Reads up to `size` bytes; at the end of the file: TRUE with 0 bytes. With an OVERLAPPED
// the transfer starts at its offset (the file pointer ends after it, as for synchronous
// handles on Windows).
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED overlapped);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER new_position, DWORD method);
// 32-bit form: returns the low part (INVALID_SET_FILE_POINTER with a last error on failure;
// the last error is NO_ERROR on success so a low part of 0xFFFFFFFF can be told apart).
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distance_high, DWORD method);
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
// Low part returned, high part stored; INVALID_FILE_SIZE with a last error on failure, and
// the last error is NO_ERROR on success.
DWORD GetFileSize(HANDLE file, LPDWORD size_high);
// Cuts or extends the file at the current file pointer.
BOOL SetEndOfFile(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);
// Creation time is the birth time where the file system keeps one (else the older of the
// change and modification times). SetFileTime changes the access and last-write times;
// a creation time cannot be set on POSIX and is ignored. Null or all-ones times are left.
BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME last_access, LPFILETIME last_write);
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* last_access,
                 const FILETIME* last_write);
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);

// ---- paths -------------------------------------------------------------------------------------
// Attributes of the entry itself (a link is not followed: REPARSE_POINT, plus DIRECTORY when
// it names a folder). INVALID_FILE_ATTRIBUTES with a last error on failure.
DWORD GetFileAttributes(LPCSTR path);
BOOL GetFileAttributesEx(LPCSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info);
BOOL SetFileAttributes(LPCSTR path, DWORD attributes);
// Deletes a file or a link (never what it names). A folder gives ERROR_ACCESS_DENIED.
BOOL DeleteFile(LPCSTR path);
// Creates one folder; its parent must exist (ERROR_PATH_NOT_FOUND), an existing entry gives
// ERROR_ALREADY_EXISTS.
BOOL CreateDirectory(LPCSTR path, LPSECURITY_ATTRIBUTES security);
// Removes an empty folder (ERROR_DIR_NOT_EMPTY otherwise, ERROR_DIRECTORY for a file); a link
// to a folder is removed itself.
BOOL RemoveDirectory(LPCSTR path);
// Renames a file or folder. Without MOVEFILE_REPLACE_EXISTING an existing target gives
// ERROR_ALREADY_EXISTS; with it a file target is replaced (never a folder). Across file
// systems files are copied and deleted when MOVEFILE_COPY_ALLOWED is given, else
// ERROR_NOT_SAME_DEVICE. MOVEFILE_WRITE_THROUGH syncs the folders; MOVEFILE_DELAY_UNTIL_REBOOT
// is not supported. Both names are fenced.
BOOL MoveFileEx(LPCSTR existing, LPCSTR new_name, DWORD flags);
BOOL MoveFile(LPCSTR existing, LPCSTR new_name); // MoveFileEx with MOVEFILE_COPY_ALLOWED
// Copies a file with its permissions and times; fail_if_exists gives ERROR_FILE_EXISTS.
BOOL CopyFile(LPCSTR existing, LPCSTR new_name, BOOL fail_if_exists);

// The user's own temporary folder (locations.h UserTempDir) with a trailing "/": its length,
// or, when the buffer (of `size` characters) is too small, the size needed with the
// terminator. 0 with a last error when there is no such folder.
DWORD GetTempPath(DWORD size, LPSTR buffer);

// Folder enumeration: "folder/*", "folder/*.hvd", "folder/name". The name pattern matches
// without regard to case ('*' and '?'; "*.*" matches every name). "." and ".." are never
// listed (a caller that forgets to skip them would walk upwards). A link is listed as
// FILE_ATTRIBUTE_REPARSE_POINT only, never as a folder, so code that recurses on
// FILE_ATTRIBUTE_DIRECTORY does not leave the tree. A missing folder gives
// ERROR_PATH_NOT_FOUND, no match ERROR_FILE_NOT_FOUND; FindNextFile ends with
// ERROR_NO_MORE_FILES. The handle closes with FindClose (or CloseHandle).
HANDLE FindFirstFile(LPCSTR pattern, LPWIN32_FIND_DATAA data);
BOOL FindNextFile(HANDLE find, LPWIN32_FIND_DATAA data);
BOOL FindClose(HANDLE find);

// ANSI names of the same functions, as code written against the -A entry points calls them.
inline HANDLE CreateFileA(LPCSTR p, DWORD a, DWORD s, LPSECURITY_ATTRIBUTES sa, DWORD d, DWORD f, HANDLE t) {
    return CreateFile(p, a, s, sa, d, f, t);
}
inline DWORD GetFileAttributesA(LPCSTR p) {
    return GetFileAttributes(p);
}
inline BOOL GetFileAttributesExA(LPCSTR p, GET_FILEEX_INFO_LEVELS l, LPVOID i) {
    return GetFileAttributesEx(p, l, i);
}
inline BOOL SetFileAttributesA(LPCSTR p, DWORD a) {
    return SetFileAttributes(p, a);
}
inline BOOL DeleteFileA(LPCSTR p) {
    return DeleteFile(p);
}
inline BOOL CreateDirectoryA(LPCSTR p, LPSECURITY_ATTRIBUTES s) {
    return CreateDirectory(p, s);
}
inline BOOL RemoveDirectoryA(LPCSTR p) {
    return RemoveDirectory(p);
}
inline BOOL MoveFileExA(LPCSTR a, LPCSTR b, DWORD f) {
    return MoveFileEx(a, b, f);
}
inline BOOL MoveFileA(LPCSTR a, LPCSTR b) {
    return MoveFile(a, b);
}
inline BOOL CopyFileA(LPCSTR a, LPCSTR b, BOOL f) {
    return CopyFile(a, b, f);
}
inline HANDLE FindFirstFileA(LPCSTR p, LPWIN32_FIND_DATAA d) {
    return FindFirstFile(p, d);
}
inline BOOL FindNextFileA(HANDLE h, LPWIN32_FIND_DATAA d) {
    return FindNextFile(h, d);
}

namespace hv::files {

// What the layer knows about one entry.
struct FileInfo {
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    uint64_t size = 0;
    FILETIME creation{}, last_access{}, last_write{};
    uint64_t device = 0; // st_dev
    uint64_t inode = 0;
    uint32_t mode = 0; // st_mode
    uint32_t links = 0;
    bool is_link = false;
};
// Information about a path; `follow` decides whether a final link is followed. Returns a
// Win32 error (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND...).
DWORD GetFileInfo(const std::string& path, FileInfo* info, bool follow = false);
// The attribute bits for a POSIX mode and name (see above).
DWORD AttributesFromMode(uint32_t mode, const std::string& name, uint64_t statx_attributes = 0);

// The file descriptor behind a file handle (-1 for any other handle). Owned by the handle.
int HandleFd(HANDLE file);
// The path a file handle was opened with ("" for any other handle).
std::string HandlePath(HANDLE file);

// "\\.\name" opens go to this opener; without one they reach the kernel host's device of
// that name (win32::OpenDevice). A drive letter ("\\.\M:") goes there as "M:" while the
// host serves a socket for it (a volume of our driver), else it opens the drive's device
// file. Returns the previous opener.
using DeviceOpener =
    std::function<HANDLE(const std::string& name, DWORD access, DWORD share, DWORD disposition, DWORD flags)>;
DeviceOpener SetDeviceOpener(DeviceOpener opener);
// The socket in the run directory that stands for the device "\\.\Name" ("" when the name
// is not a device name).
std::string DeviceSocketPath(const std::string& name);

// Replaces the file at `path` as one step: the new contents go to a temporary file in the
// same folder, are synced, renamed over the old name, and the folder is synced. Readers see
// either the old or the new contents; on failure the old file stays and the temporary file
// is removed. An existing file keeps its permissions (and owner, when run as root); a new
// one gets `mode` less the umask. A link at `path` is replaced itself, never followed.
// The writer fills the open temporary file and returns false to abandon the replacement.
// With ReplaceMode::Exactly the file gets `mode` itself whatever it had (keys, installed
// programs), and the umask does not apply.
enum class ReplaceMode { KeepExisting, Exactly };
DWORD ReplaceFileAtomically(const std::string& path, const std::function<bool(int fd)>& writer,
                            unsigned mode = 0644, ReplaceMode how = ReplaceMode::KeepExisting);
DWORD ReplaceFileContents(const std::string& path, const void* data, size_t size, unsigned mode = 0644,
                          ReplaceMode how = ReplaceMode::KeepExisting);
inline DWORD ReplaceFileContents(const std::string& path, const std::string& data, unsigned mode = 0644,
                                 ReplaceMode how = ReplaceMode::KeepExisting) {
    return ReplaceFileContents(path, data.data(), data.size(), mode, how);
}
// Reads a whole file (ERROR_SUCCESS or the Win32 error).
DWORD ReadFileContents(const std::string& path, std::string* data);
// Reads a whole file that came from anyone (a page, its pictures): only a regular file of at
// most `limit` bytes is read. A link as the last name, a device, FIFO or socket is refused
// with ERROR_ACCESS_DENIED without waiting on it; a file over `limit`, or one that grows past
// it while read, gives ERROR_FILE_TOO_LARGE. Links in the folder part are followed;
// `allow_folder`, when given, is asked with the real path of the folder the file sits in
// before the file is opened, and false refuses with ERROR_ACCESS_DENIED.
DWORD ReadRegularFile(const std::string& path, size_t limit, std::string* data,
                      const std::function<bool(const std::string& real_folder)>& allow_folder = {});


// True when a path holds a ".." component ('/' separates components). A change never goes
// through one: after a link ".." leads elsewhere than the text reads, so such paths are
// refused rather than folded as text or followed.
bool HasParentComponent(const std::string& path);

// Opens the folder that holds the last name of `path` for a change to that name (delete,
// rename, create, open for writing, attributes): a path with a ".." component is refused
// with ERROR_ACCESS_DENIED, the folder is opened as the kernel resolves it (links in the
// folder part are followed), and the fence is checked on where that folder really is, so
// the check and the change always see the same folder. Gives the folder and the last name
// ("/" and paths ending in "." name nothing and are refused). Every change of this layer
// starts here; code that must work beside it (on descriptors) starts here too.
DWORD OpenFolderForChange(const std::string& path, UniqueFd* folder, std::string* name);
// While one lives on a thread, the changes of that thread to paths below `root` (a folder
// the user chose, its own links followed) reach their folders without following any link
// below it: a folder swapped for a link while a task works through the tree fails the
// change (ERROR_ACCESS_DENIED) instead of leading it outside. Paths elsewhere are
// opened as before.
class ChosenRoot {
public:
    explicit ChosenRoot(const std::string& root);
    ~ChosenRoot();
    ChosenRoot(const ChosenRoot&) = delete;
    ChosenRoot& operator=(const ChosenRoot&) = delete;

private:
    std::string root_;
    const std::string* saved_;
};
// The fence check for `name` inside an already open folder (ERROR_SUCCESS while not
// sandboxed; ERROR_ACCESS_DENIED for "", ".", ".." and names holding '/').
DWORD CheckFenceAt(int folder_fd, const std::string& name);

// Whether a destructive operation may act on `path`: the fence of locations.h, checked on
// the real folder the path resolves to. For callers that hand a path to another program
// (a formatter, a mount) rather than doing the operation here.
DWORD CheckDestructivePath(const std::string& path);

// Win32 name matching: '*' any run of characters (none included), '?' exactly one, letters
// without regard to case; "*.*" matches every name, a mask ending in ".*" also the name
// without extension ("abc.*" matches "abc"); a mask holding '/' matches nothing.
bool MatchesWildcard(const std::string& pattern, const std::string& name);

// folder + "/" + name, without doubling the separator.
std::string JoinPath(const std::string& folder, const std::string& name);

} // namespace hv::files

namespace win32 {
// Opens the kernel host's device "\\.\<device>": its socket in the run directory.
HANDLE OpenDevice(const std::string& device, DWORD access, DWORD share, DWORD disposition, DWORD flags);
} // namespace win32
