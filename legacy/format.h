// Formatting of a new legacy volume: the FAT12 or FAT16 geometry from the volume's size,
// the boot sector, and the whole volume written sector by sector (the header in the clear,
// everything after it encrypted under its sector number) through the caller's write
// function in 64 KiB pieces.
#pragma once

#include "legacy/header.h"

#include <cstdint>

#pragma pack(push, 1)
struct LegacyFormatParams {
    char volumeLabel[11]; // eleven blanks: no label
    int32_t totalSectors; // N: sectors of 512 bytes the volume offers its file system
    int32_t clusterCount;
    int32_t rootDirectorySize; // bytes
    int32_t fatType;           // 12 or 16
    int32_t numberOfFats;
    int32_t creationTime; // seconds since 1970; the volume serial number
    int32_t media;
    int32_t sectorsPerCluster;
    int32_t sectorsPerFat;
    int32_t rootEntries;
    int32_t bytesPerSector;
    int32_t hiddenSectors;
    // The file system's own size; below N where no layout fills the volume exactly.
    int32_t totalSectors16;
    int32_t totalSectors32;
    int32_t heads;
    int32_t sectorsPerTrack;
    uint8_t header[512];
};
#pragma pack(pop)

// Fills the geometry from totalSectors (the label is the caller's); returns params.
LegacyFormatParams* fatParamsCompute(LegacyFormatParams* params);
void fatBootSectorBuild(const LegacyFormatParams* params, uint8_t sector[512]);

// Writes byteCount bytes; answers byteCount, or -1 on failure.
using LegacyWriteFunction = int64_t (*)(void* handle, const void* buffer, int32_t byteCount);

// 0 success, 1 a write failed, the progress hook asked to stop or the write buffer could not
// be had. progressStep: sectors between two calls of formatProgressStep (at least 1).
int formatVolumeBody(LegacyFormatParams* params, void* handle, int32_t volumeType, LegacyKeyContext* context,
                     int progressStep, LegacyWriteFunction write);
// Encrypts the sector under the counter, appends it to the 64 KiB buffer and writes the
// buffer when full; 1 to go on, 0 to stop.
int formatWriteSector(void* handle, uint8_t sector[512], uint8_t* buffer, int* bufferFill, uint32_t* sectorCounter,
                      int* sinceProgress, LegacyKeyContext* context, int progressStep, LegacyWriteFunction write);
constexpr int kLegacyFormatBufferSize = 65536;

// Progress hooks: the first does nothing, the second never asks to stop (answers 0).
void formatProgressStart(int steps);
int formatProgressStep(uint32_t sector);
