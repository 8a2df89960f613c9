// Formatting of new volumes: the encrypted fill of the data area and a FAT12, FAT16 or
// FAT32 file system written directly in encrypted form, each sector under its position in
// the container exactly as the driver will read it. The creation procedure around it (the
// container, the header, the messages) is the client's: volume/client/creation.h.
#pragma once

#include "platform/win32/win32.h"
#include "volume/container_io.h"
#include "volume/progress.h"

#include <cstddef>
#include <cstdint>

struct KeyData;

struct FatParameters {
    char volumeLabel[11];
    uint32_t totalSectors; // sectors the file system covers
    uint32_t clusterCount;
    uint32_t rootDirectorySize; // bytes
    int fatType;                // 12, 16 or 32
    int numberOfFats;
    uint32_t creationTime; // seconds since 1970; the volume serial number
    uint8_t media;
    uint32_t sectorsPerCluster;
    uint32_t sectorsPerFat;
    uint32_t rootEntries;
    uint32_t bytesPerSector;
    uint32_t hiddenSectors;
    uint16_t totalSectors16;
    uint32_t totalSectors32;
    uint16_t heads;
    uint16_t sectorsPerTrack;
    uint32_t reservedSectors; // 1, or 32 for FAT32
    uint32_t volumeSectors;   // sectors of the volume; the file system may leave a tail unused
};

// Completes the parameters from totalSectors and sectorsPerCluster (0: chosen by size).
// false when no valid FAT fits (the volume is too small, or the cluster size asked for
// gives more clusters than FAT32 can address).
bool ComputeFatParameters(FatParameters* ft);
// Checks a layout the way a FAT reader does: the type follows from the cluster count
// (4085, 65525), and the FAT holds an entry for every cluster and the two reserved ones.
bool FatLayoutIsValid(const FatParameters& ft);
// Clusters as a FAT reader derives them from the layout.
uint64_t FatDerivedClusterCount(const FatParameters& ft);
// Sectors from the start of the volume to the first data cluster (FAT32: to its root).
uint32_t FatMetadataSectors(const FatParameters& ft);

void WriteFatBootSector(const FatParameters* ft, uint8_t* sector);
void WriteFsInfoSector(uint8_t* sector);

// The state of a run of sector writes: sectors are encrypted under their numbers one by
// one and written through a 64 KiB cache.
struct VolumeSectorWriter {
    static constexpr size_t kCacheSize = 65536;
    int file = -1;
    uint8_t* cache = nullptr;
    size_t cacheFill = 0;
    int64_t sectorNumber = 0; // number of the next sector
    int64_t firstSector = 0;  // where the run began (progress counts from here)
    int progressCounter = 0;
    KeyData* keyData = nullptr;
    int progressInterval = 1000;
    VolumeWriteFunction write = nullptr;
    FormatProgress* progress = nullptr;
    bool cancelled = false;
};
// Encrypts the sector in place, appends it to the cache and writes the cache when full.
// FALSE when a write failed or the progress display asked to stop (writer.cancelled).
BOOL WriteVolumeSector(VolumeSectorWriter* writer, uint8_t* sector);

// 0, 1 (a write failed), 12 (the start cannot be reached) or 100 (cancelled).
int FormatFatVolume(int64_t startSector, FatParameters* ft, int file, KeyData* keyData, int progressInterval,
                    VolumeWriteFunction write, BOOL quick, FormatProgress* progress);
int FillVolumeSectors(int64_t startSector, int64_t sectorCount, int file, KeyData* keyData,
                      int progressInterval, VolumeWriteFunction write, BOOL quick, FormatProgress* progress);
