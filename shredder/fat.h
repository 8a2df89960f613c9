// The raw FAT layer: a FAT volume below its file system (boot sector, first FAT, cluster
// chains and directory clusters) on an image file or block device. It writes only to a
// volume it holds exclusively (an image or device that is not mounted), and only behind the
// file allocation tables: every cluster number read from the disk is checked against the
// data area, and chains are bounded, so a damaged or crafted volume cannot steer a write
// into the boot sector or the tables, nor make a walk loop for ever.
#pragma once

#include "platform/win32/win32.h"
#include "shredder/volume.h"

#include <string>
#include <unordered_set>

// Result codes passed up by the layer.
constexpr int kShredFatFailed = 0;
constexpr int kShredFatDone = 1;
constexpr int kShredFatNotFat = 2;
constexpr int kShredFatBusy = 3;
constexpr int kShredFatInconsistent = 4;

struct SHRED_DIRNODE {
    DWORD cluster = 0xFFFFFFFF; // -1 when new
    std::string path;           // upper case, with leading and trailing "\"
    SHRED_DIRNODE* next = nullptr;
};

// Directories still to visit, last in first out, with the clusters already pushed so that
// a directory that is its own descendant is visited once, and a bound on the pushes.
struct SHRED_DIRSTACK {
    SHRED_DIRNODE* head = nullptr;
    std::unordered_set<DWORD> visited;
    size_t pushes = 0;
    size_t limit = 0; // 0: no bound yet (the volume sets it from its cluster count)
};

struct SHRED_FATVOLUME;
typedef int (*SHRED_FAT_TRANSFER)(SHRED_FATVOLUME* volume, DWORD firstSector, WORD count, void* buffer);
typedef DWORD (*SHRED_FAT_NEXT)(const BYTE* fat, DWORD cluster);
typedef int (*SHRED_FAT_LOCK)(SHRED_FATVOLUME* volume, int level, int permissions);
typedef int (*SHRED_FAT_VOLOP)(SHRED_FATVOLUME* volume);
typedef int (*SHRED_FAT_OPENDIR)(SHRED_FATVOLUME* volume, const char* path);
typedef int (*SHRED_FAT_GEOMETRY)(SHRED_FATVOLUME* volume, const BYTE* bootSector);

struct SHRED_FATVOLUME {
    int driveNumber = 0;
    int lockCount = 0;
    HANDLE volumeHandle = INVALID_HANDLE_VALUE;
    HANDLE directoryHandle = INVALID_HANDLE_VALUE;
    BYTE sectorsPerCluster = 0;
    WORD bytesPerSector = 512;
    DWORD fatSize = 0;
    DWORD reservedSectors = 0;
    DWORD firstDataSector = 0;
    DWORD totalSectors = 0;
    DWORD bytesPerCluster = 0;
    DWORD clusterCount = 0;
    WORD rootDirSectors = 0;
    DWORD rootStart = 0;
    SHRED_DIRSTACK directories;
    BYTE* fat = nullptr;
    SHRED_FAT_TRANSFER pfnRead = nullptr;
    SHRED_FAT_TRANSFER pfnWrite = nullptr;
    SHRED_FAT_NEXT pfnNextCluster = nullptr;
    SHRED_FAT_LOCK pfnLock = nullptr;
    SHRED_FAT_VOLOP pfnUnlock = nullptr;
    SHRED_FAT_VOLOP pfnLockState = nullptr;
    SHRED_FAT_OPENDIR pfnOpenDir = nullptr;
    SHRED_FAT_VOLOP pfnCloseDir = nullptr;
    SHRED_FAT_GEOMETRY pfnGeometry = nullptr;
    DWORD mask = 0;
    DWORD lastChain = 0; // R: values up to R continue a chain
    DWORD badValue = 0;  // B: values in (R, B] end a chain in error, above B normally

    // What this system adds: the volume's code, the number of FATs and root entries, the
    // size of the device, whether it is held exclusively, and the first sector writes may
    // touch (behind the FATs; 0 until a sound boot sector was parsed: no writes at all).
    BYTE fileSystem = 0;
    BYTE numberOfFats = 0;
    WORD rootEntries = 0;
    bool exclusive = false;
    ULONGLONG deviceSize = 0;
    DWORD writeFloor = 0;
    size_t fatBytes = 0;
};

void ShredFatInit(SHRED_FATVOLUME* volume);
// 1 opened, 0 open failed, 2 not a FAT volume. A volume that cannot be had exclusively
// (mounted, in use, or outside the allowed roots) opens for reading only; its writes are
// refused.
int ShredFatOpen(SHRED_FATVOLUME* volume, const SHRED_VOLUME* shredVolume);
void ShredFatSelectBackEnd(SHRED_FATVOLUME* volume, const SHRED_VOLUME* shredVolume);
int ShredFatRead(SHRED_FATVOLUME* volume, DWORD firstSector, WORD count, void* buffer);
// Cluster count, bytes per cluster, FAT type and its constants; a code of 1 (FAT) becomes
// 2 (FAT12) or 3 (FAT16) in the volume record.
void ShredFatSetFatType(SHRED_FATVOLUME* volume, SHRED_VOLUME* shredVolume);
// 1 loaded and consistent, 4 inconsistent (or tables that do not fit the volume), 0 read failed.
int ShredFatLoadFat(SHRED_FATVOLUME* volume);
BOOL ShredFatCheckFat(SHRED_FATVOLUME* volume);
BOOL ShredFatChainLength(SHRED_FATVOLUME* volume, DWORD firstCluster, ULONGLONG* bytes);
// The buffer holds `size` bytes (the chain length); a chain that does not fit fails.
int ShredFatReadChain(SHRED_FATVOLUME* volume, DWORD firstCluster, void* buffer, ULONGLONG size);
int ShredFatWriteChain(SHRED_FATVOLUME* volume, DWORD firstCluster, const void* buffer, ULONGLONG size);
// 1 written, 3 written by someone else since the lock (not on this system), 0 failed.
int ShredFatWriteLocked(SHRED_FATVOLUME* volume, DWORD firstSector, WORD count, const void* buffer);
BOOL ShredDirPush(SHRED_DIRSTACK* stack, DWORD cluster, const std::string& path);
BOOL ShredDirPop(SHRED_DIRSTACK* stack, SHRED_DIRNODE* node);
void ShredDirClear(SHRED_DIRSTACK* stack);
void ShredFatClose(SHRED_FATVOLUME* volume);
BOOL ShredFatReadBootSector(const char* root, DWORD* clusterSize, DWORD* sectorSize);

// The sectors of a data cluster.
inline DWORD ShredFatClusterSector(const SHRED_FATVOLUME* v, DWORD cluster) {
    return v->firstDataSector + (cluster - 2) * v->sectorsPerCluster;
}
