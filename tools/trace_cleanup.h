// The trace-cleanup engine: removes what browsing and everyday use leave behind, by the
// categories of a 32-bit mask (CVelkristSettings::ClearSettings). It deletes, it does not
// overwrite: files and folders are deleted through the file layer (and so through its
// fence), registry keys and values are removed, cache entries deleted through the URL
// cache; only "index.dat" files in the history folders are zero-filled first, and the
// recycle bin is handed to the sibling shredding program.
#pragma once

#include "platform/registry/registry.h"
#include "shared/core/security.h"

#include <string>

// Category bits, in the order in which CleanInternetTraces runs them.
constexpr DWORD kTraceTempInternetFiles = 0x4;
constexpr DWORD kTraceCookies = 0x8;
constexpr DWORD kTraceTypedUrls = 0x2;
constexpr DWORD kTraceFormCompletions = 0x10;
constexpr DWORD kTracePasswordCompletions = 0x20;
constexpr DWORD kTraceFavorites = 0x40;
constexpr DWORD kTraceAutodialAddresses = 0x80;
constexpr DWORD kTraceTempFiles = 0x1000;
constexpr DWORD kTraceRecycleBin = 0x100000;
constexpr DWORD kTraceRunHistory = 0x2000;
constexpr DWORD kTraceDocumentHistory = 0x4000;
constexpr DWORD kTraceLastLogonUser = 0x8000;
constexpr DWORD kTraceFindFilesHistory = 0x10000;
constexpr DWORD kTraceFindComputerHistory = 0x20000;
constexpr DWORD kTraceNetworkShortcuts = 0x40000;
constexpr DWORD kTraceTelnetHistory = 0x80000;
constexpr DWORD kTraceUrlHistory = 0x1;
constexpr DWORD kTraceAll = 0x1FF0FF;

// Removes everything inside the folder, recursively, leaving the folder itself; read-only
// entries are made writable first. "desktop.ini" files stay unless deleteDesktopIni;
// with wipeIndexFiles each "index.dat" is zero-filled before it is deleted. Links go as
// themselves, other special files as entries, never opened; a file system mounted inside
// is neither entered nor removed. Entries that cannot be deleted are left without notice.
// FALSE when the folder cannot be listed, and for a folder given as a link, or that is the
// root, the home folder, an XDG base folder itself or a drive root: nothing is removed.
BOOL DeleteFolderContents(const char* folder, BOOL deleteDesktopIni, BOOL wipeIndexFiles);
// Zero-fills folder/name from byte 64 to its end and syncs it (a file of 64 bytes or less
// is left as it is); FALSE when it is not a regular file (links are not followed, pipes
// and devices never opened) or cannot be opened for writing.
BOOL OverwriteFileContents(const char* folder, const char* name);
// The same for `name` in an open folder.
BOOL OverwriteFileAt(int folder, const std::string& name);
// Mode 0 deletes every URL cache entry that is not a cookie, mode 1 every cookie entry;
// TRUE when the cache held at least one entry.
BOOL ClearUrlCache(int mode);
// A special folder's path into a buffer of MAX_PATH characters; TRUE on success.
BOOL GetSpecialFolderPath(HWND owner, int csidl, char* path);

BOOL IsWindowsNT4();
BOOL IsWindowsNT5OrLater();
// Tests replace the version that the two predicates read (platform id, major version);
// null restores the platform's record. Returns the previous probe.
typedef BOOL (*TraceVersionProbe)(DWORD* platformId, DWORD* majorVersion);
TraceVersionProbe SetTraceVersionProbe(TraceVersionProbe probe);

// The SID of the process's user, as this platform names Unix users: S-1-22-1-<uid>. The
// block comes from malloc; the caller frees it with free.
BOOL GetCurrentUserSid(PSID* sid);
// "S-1-<authority>-<sub>-<sub>..." (authority from the last of its six bytes).
BOOL SidToText(PSID sid, std::string& text);
// The access list of a key, as a self-relative descriptor; empty on failure.
BOOL SaveKeySecurity(HKEY root, const char* subKey, CSecurityDescriptor& descriptor);
// A descriptor whose list grants full key access (0xF003F), inherited by subkeys and
// values, first to the user, then to LocalSystem (S-1-5-18). The list (malloc) is handed
// back for the caller to free.
BOOL BuildOpenKeySecurity(PSID user, CSecurityDescriptor& descriptor, PACL* acl);
// Sets the descriptor's access list on the key and, when recursive, on every key below it.
BOOL ApplyKeySecurity(HKEY root, const char* subKey, const CSecurityDescriptor& descriptor, BOOL recursive);
