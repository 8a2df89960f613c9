// Creation of new volumes: opening the container, the header, the formatting of the data
// area (volume/format.h) and, for NTFS, the driver's temporary mount; with the messages it
// shows and the summary it gives. This is the client's side of creation; the core writes
// the sectors.
#pragma once

#include "platform/win32/win32.h"
#include "volume/format.h"
#include "volume/progress.h"

#include <cstdint>
#include <string>

enum VolumeFileSystem : int { FILESYS_NONE = 0, FILESYS_FAT = 1, FILESYS_NTFS = 2 };

struct VolumeCreationParams {
    std::string containerPath;      // file path, or the device for a partition
    BOOL isDevice = FALSE;          // the container is a partition or other device
    std::string volumePath;         // path handed to the driver for the temporary NTFS mount
    int64_t size = 0;               // normal: whole container with header; hidden: the hidden volume
    int64_t hostSize = 0;           // hidden only: size of the existing container
    const char* password = nullptr; // at most 64 bytes of UTF-8, zero-terminated
    int algorithmId = 1;
    int prfId = 1;
    BOOL quickFormat = FALSE;
    int fileSystem = FILESYS_NONE;
    int clusterSize = 0;    // sectors per cluster; 0 lets FAT choose
    std::string resultText; // out: the summary shown after success
    HWND window = nullptr;  // owner of messages
    BOOL hidden = FALSE;    // create a hidden volume inside the existing container
    int clusterSizeOut = 0; // out: FAT cluster size in bytes
    FormatProgress* progress = nullptr;
};

// 0 or a volume result code. The caller starts the random pool first.
int CreateVolume(VolumeCreationParams* params);
// The same for a new sparse container file.
int CreateSparseVolume(VolumeCreationParams* params);

// What the NTFS path does after the volume is written (temporary mount, format, dismount):
// bound by the driver connection (InitVolumeApplication); without it NTFS creation fails
// with result 4.
typedef int (*NtfsFinishFunction)(VolumeCreationParams* params);
NtfsFinishFunction SetNtfsFinishFunction(NtfsFinishFunction function);

// ---- the message table of creation --------------------------------------------------------------
// The summaries shown after creation.
std::string NoFileSystemResultText(int64_t sectors, unsigned long seconds);
std::string FatResultText(const FatParameters& ft, unsigned long seconds);
std::string NtfsResultText(int64_t sectors, unsigned long seconds);
// The texts of the NTFS step (the resource library has no numbers for them).
extern const char kNtfsNoFreeDriveText[];
extern const char kNtfsCannotMountText[];
extern const char kNtfsFormatFailedText[];
extern const char kNtfsDismountFailedText[];
extern const char kNtfsFormattedNotDismountedText[];
