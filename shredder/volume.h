// The task's record of the drive it works on and the helpers the wiping routines share:
// file-system and cluster-size queries, the allocation unit, random 8.3 names, messages and
// fixed file times.
#pragma once

#include "platform/win32/win32.h"

#include <functional>
#include <string>
#include <vector>

class CShredTask;

// File-system codes.
constexpr BYTE kShredFsOther = 0;
constexpr BYTE kShredFsFat = 1; // FAT12 or FAT16, told apart by the cluster count
constexpr BYTE kShredFsFat12 = 2;
constexpr BYTE kShredFsFat16 = 3;
constexpr BYTE kShredFsFat32 = 4;
constexpr BYTE kShredFsNtfs = 5;

struct SHRED_VOLUME {
    char root[4] = {' ', ':', '\\', 0}; // drive root, the letter first
    BYTE fileSystem = 0;
    DWORD clusterSize = 0; // 0: not yet queried
    DWORD sectorSize = 512;
    BYTE valid = 0;
    // Where the drive lives on this system: its root directory (from the drive table) and
    // the raw volume (block device or image file) behind it. An empty device is looked up
    // from the mount table when the raw layer needs it.
    std::string rootDir;
    std::string device;
};

// Drive letters name root directories through the platform's drive table. A resolver may
// replace it (tests map letters to folders of their own); it may also name an image file or
// a block device, a volume that is not mounted, which only the raw FAT layer can reach.
using ShredDriveResolver = std::function<std::string(char letter)>;
ShredDriveResolver ShredSetDriveResolver(ShredDriveResolver resolver);
// The root directory of a drive letter, or "" when the letter names no drive.
std::string ShredDriveRoot(char letter);
// A path given as drive text ("X:\dir\file") as the native path under the drive's folder,
// "" when the letter names no drive or the text holds a "." or ".." component; other texts
// as they are.
std::string ShredNativePath(const std::string& text);
// TRUE when a drive resolves to an image file or block device (a volume not mounted).
BOOL ShredIsRawVolume(const std::string& path);
// A root given as "X:\" (or "X:") through the drive table, any other text as a directory.
std::string ShredResolveRoot(const std::string& root);

// What the system reports of the file system mounted at a directory: its name as the
// platform's volume query gives it ("FAT", "FAT32", "NTFS", or the Linux type) and the
// device behind it. FALSE when nothing is mounted there or it cannot be queried.
BOOL ShredQueryVolume(const std::string& directory, std::string* fileSystemName, std::string* device);

BOOL ShredVolumeInfo(CShredTask* task, char letter);
BOOL ShredGetFileSystem(SHRED_VOLUME* volume);
BOOL ShredGetClusterSize(const char* root, DWORD* clusterSize, DWORD* sectorSize);
ULONGLONG ShredAllocationUnit(const CShredTask* task, ULONGLONG count);
char* ShredRandomFileName(char* buffer, DWORD nameLength, DWORD extensionLength, DWORD counter);
void ShredNextPhase(CShredTask* task);
void ShredWidenPath(const char* source, uint16_t* target);
void ShredFill3BytePattern(BYTE* buffer, size_t length, BYTE count, BYTE b1, BYTE b2, BYTE b3);
void ShredWin32ErrorText(std::string& text);
BOOL ShredStampFileTimes(HANDLE file);
void ShredAddMessage(CShredTask* task, UINT messageId, const std::string& path);
void ShredAddMessageNoPath(CShredTask* task, UINT messageId);
void ShredSearchFiles(const std::string& pattern, std::vector<std::string>& files, BOOL recurse);

// Texts by message id, as the resource library gives them. The user-interface layer binds
// the resource library; by default the engine's own English texts are used.
using ShredStringLoader = std::function<std::string(UINT id)>;
ShredStringLoader ShredSetStringLoader(ShredStringLoader loader);
std::string ShredLoadString(UINT id);
