// The wiping routines the worker runs: files and folders, free space, NTFS table records
// and file names, cluster tips and FAT directory entries. They report failures only by
// appending to the task's failed items and messages.
//
// Nothing here follows a symbolic link or leaves the file system it started on; FIFOs,
// sockets and device nodes are never opened; every write and delete passes the fence of
// the files layer.
#pragma once

#include "platform/win32/win32.h"
#include "shredder/fat.h"

#include <functional>
#include <string>
#include <vector>

class CShredTask;

// One data stream of a file: the file's data, or an extended attribute (the streams of a
// file on this system).
struct SHRED_STREAM {
    std::string strPath;   // the file, or the file followed by ":" and the attribute name
    std::string attribute; // "" for the file's data
    ULONGLONG nSize = 0;
    bool bSizeFromHandle = false;
};

// ---- files and folders -------------------------------------------------------------------------
// Shreds m_strItem (a native path): a regular file is overwritten with all its streams,
// truncated, stamped, renamed seven times and deleted; a folder has every regular file below
// it shredded and its emptied folders removed. TRUE when everything went.
BOOL ShredFile(CShredTask* task);
BOOL ShredShredFolder(CShredTask* task, const std::string& folder);
// Shreds m_strItem, a file a caller collected below the folder `root`: only while it is the
// file collected (`device`, `inode`), reached without a link below `root`.
BOOL ShredCollectedFile(CShredTask* task, const std::string& root, uint64_t device, uint64_t inode);
BOOL ShredListStreams(CShredTask* task, const std::string& path, std::vector<SHRED_STREAM>& streams);
BOOL ShredOverwriteStreams(CShredTask* task, std::vector<SHRED_STREAM>& streams);
// 0 failed, 1 shredded and deleted, 2 not applicable (use the ordinary path), 3 the raw
// volume did not open.
int ShredFileByClusters(CShredTask* task);
// Writes the file's extents on the raw volume: `volume` is open for writing.
BOOL ShredWriteClusterRuns(HANDLE volume, CShredTask* task, bool* written);
// The cluster path writes a mounted file system's device below it; it is off unless a
// caller turns it on (and then still refuses shared, delayed or encoded extents).
bool ShredSetClusterPathEnabled(bool enabled);
// The seam between collecting an item of a folder and acting on it, for tests: `hook` runs
// with the item's path just before the shredder acts on it (empty: none).
void ShredSetBeforeActingHook(std::function<void(const std::string& path)> hook);
// Deletion with name scrambling of native paths: 0 deleted, -1 failed.
int ShredDeleteFileNative(const std::string& path);
BOOL ShredRenameRandom(const std::string& path, std::string* lastName);
int ShredRemoveFolderNative(const std::string& path, BOOL withContents);
BOOL ShredEmptyFolder(const std::string& folder);
BOOL ShredFolderIsEmpty(const std::string& folder);
void ShredNarrowStreamName(const uint16_t* name, size_t units, std::string& out);

// ---- free space and NTFS -----------------------------------------------------------------------
inline constexpr const char* kShredFreeSpaceFolder = "~BVCESWD.TMP";
inline constexpr const char* kShredNameFolderPrefix = "~BVCEEWD.";
constexpr ULONGLONG kShredFreeSpaceFileSize = 42270720;
BOOL ShredFreeSpace(CShredTask* task);
BOOL ShredDisableCompression(const std::string& folder);
// Free bytes of the file system at a native folder (what this process may still fill).
BOOL ShredFreeBytes(const std::string& folder, ULONGLONG* bytes);
BOOL ShredMftRecords(CShredTask* task);
BOOL ShredNtfsNames(CShredTask* task);
// The size of the NTFS master file table in use (its valid data length) and the size of
// one record, read from the volume's boot sector and the table's own first record.
BOOL ShredNtfsVolumeData(const std::string& device, ULONGLONG* mftValidLength, DWORD* recordSize);
// Removes a leftover folder of an earlier wipe: only a real folder owned by this user.
BOOL ShredRemoveLeftover(const std::string& folder);

// ---- cluster tips and directory entries -------------------------------------------------------
void ShredCountFiles(CShredTask* task, const std::string& folder, DWORD* files, DWORD* folders);
BOOL ShredClusterTips(CShredTask* task);
BOOL ShredFolderTips(CShredTask* task, const std::string& folder);
int ShredDirectoryEntries(CShredTask* task, const char* retryFormat);
int ShredFatDirectories(CShredTask* task);
int ShredFatWalkDirectories(SHRED_FATVOLUME* volume, CShredTask* task);
int ShredFatWipeEntries(SHRED_FATVOLUME* volume, CShredTask* task, BYTE* buffer, size_t length,
                        const std::string& path);
constexpr int kShredFatDeletedFound = 5;
// The largest directory the wipe reads: 65536 entries of 32 bytes.
constexpr ULONGLONG kShredMaxDirectoryBytes = 65536ULL * 32;
