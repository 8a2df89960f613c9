#include "volume/format.h"

#include "platform/fat/fat.h"
#include "volume/crypto.h"
#include "volume/endian.h"
#include "volume/random_pool.h"
#include "volume/secure_wipe.h"
#include "volume/volume_results.h"

#include <cstring>
#include <ctime>
#include <memory>

using hv::SecureFill;
using hv::SecureWipe;

namespace {

constexpr uint64_t kFat32MaxClusters = 0x0FFFFFF5 - 2;

void StoreLe16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

uint32_t ReservedFor(int type) {
    return type == 32 ? 32 : 1;
}

// Sectors of the fixed root directory (FAT32 keeps its root in cluster 2 of the data area).
uint32_t FixedRootSectors(const FatParameters& ft) {
    return ft.fatType == 32 ? 0 : ft.rootDirectorySize / 512;
}

uint64_t ClustersFor(uint64_t total, uint32_t metadata, uint32_t spc) {
    return total > metadata ? (total - metadata) / spc : 0;
}

uint32_t SectorsForEntries(uint64_t entries, int type) {
    const uint64_t bytes = (entries * static_cast<uint64_t>(type) + 7) / 8;
    return static_cast<uint32_t>((bytes + 511) / 512);
}

// Sets the type and the values that follow from it alone.
void SetType(FatParameters* ft, int type) {
    ft->fatType = type;
    ft->reservedSectors = ReservedFor(type);
    ft->rootDirectorySize = type == 32 ? ft->sectorsPerCluster * 512 : 512 * 32;
}

// The smallest FAT that covers every cluster the layout then has, for the type already set.
uint64_t FitFat(FatParameters* ft) {
    uint32_t spf = 1;
    for (;;) {
        const uint32_t metadata = ft->reservedSectors + 2 * spf + FixedRootSectors(*ft);
        const uint64_t clusters = ClustersFor(ft->totalSectors, metadata, ft->sectorsPerCluster);
        const uint32_t needed = SectorsForEntries(clusters + 2, ft->fatType);
        if (needed <= spf) {
            ft->sectorsPerFat = spf;
            return clusters;
        }
        spf = needed;
    }
}

// For a volume in the gap between two types, where the smaller type has too many
// clusters and the larger too few: the smaller type over fewer sectors, the rest unused.
void ShrinkToType(FatParameters* ft, int type) {
    SetType(ft, type);
    const uint64_t clusters = (type == 12 ? hv::fat::kFat12Clusters : hv::fat::kFat16Clusters) - 1;
    ft->sectorsPerFat = SectorsForEntries(clusters + 2, type);
    ft->totalSectors = static_cast<uint32_t>(ft->reservedSectors + 2 * ft->sectorsPerFat +
                                             FixedRootSectors(*ft) + clusters * ft->sectorsPerCluster);
}

BOOL FlushSectorCache(VolumeSectorWriter* w) {
    if (w->cacheFill == 0) return TRUE;
    const int64_t written = w->write(w->file, w->cache, w->cacheFill);
    if (written != static_cast<int64_t>(w->cacheFill)) {
        if (written >= 0) SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    w->cacheFill = 0;
    return TRUE;
}

// Reports progress directly (outside the every-n-sectors rhythm); false when asked to stop.
bool ReportProgress(VolumeSectorWriter* w, int64_t sectorsDone) {
    if (w->progress && w->progress->UpdateFormatProgress(sectorsDone) == 1) {
        w->cancelled = true;
        SetLastError(ERROR_CANCELLED);
        return false;
    }
    return true;
}

int FinishRun(VolumeSectorWriter* w, bool ok) {
    if (!ok) return w->cancelled ? VOLUME_RESULT_CANCELLED : VOLUME_RESULT_OS_ERROR;
    return FlushSectorCache(w) ? VOLUME_RESULT_SUCCESS : VOLUME_RESULT_OS_ERROR;
}

// Replaces the key in the key data by a random one that nobody keeps: the fill of the
// data area is then indistinguishable from data.
bool MakeThrowawayKey(KeyData* keyData) {
    uint8_t keyBytes[256];
    bool ok = GetRandomBytes(keyBytes, sizeof keyBytes, FALSE) && GetRandomBytes(keyData->ivSeed, 32, FALSE) &&
              ScheduleAlgorithmKeys(keyData->algorithmId, keyBytes, keyData->keySchedule);
    SecureWipe(keyBytes, sizeof keyBytes);
    if (!ok) SetLastError(ERROR_INVALID_PARAMETER);
    return ok;
}

// A run of sectors written through one writer, with the writer's own cache.
struct SectorRun {
    std::unique_ptr<uint8_t[]> cache;
    VolumeSectorWriter writer;
};

// Places the run at its first sector and sets its writer up: VOLUME_RESULT_SUCCESS, or the
// result the caller gives back.
int StartSectorRun(SectorRun* run, int64_t startSector, int file, KeyData* keyData, int progressInterval,
                   VolumeWriteFunction write, FormatProgress* progress) {
    if (!SeekContainer(file, startSector * 512)) return VOLUME_RESULT_SEEK_FAILED;
    run->cache.reset(new (std::nothrow) uint8_t[VolumeSectorWriter::kCacheSize]);
    if (!run->cache) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return VOLUME_RESULT_OS_ERROR;
    }
    VolumeSectorWriter& w = run->writer;
    w.file = file;
    w.cache = run->cache.get();
    w.sectorNumber = w.firstSector = startSector;
    w.keyData = keyData;
    w.progressInterval = progressInterval > 0 ? progressInterval : 1000;
    w.write = write ? write : ContainerWriteFunction();
    w.progress = progress;
    return VOLUME_RESULT_SUCCESS;
}

} // namespace

// ---- FAT parameters ----------------------------------------------------------------------

uint32_t FatMetadataSectors(const FatParameters& ft) {
    return ft.reservedSectors + static_cast<uint32_t>(ft.numberOfFats) * ft.sectorsPerFat +
           FixedRootSectors(ft);
}

uint64_t FatDerivedClusterCount(const FatParameters& ft) {
    return ClustersFor(ft.totalSectors, FatMetadataSectors(ft), ft.sectorsPerCluster);
}

namespace {

// The total as the boot sector holds it: the 16-bit field where it fits (FAT12/16), else
// the 32-bit one.
void SetTotalSectorFields(FatParameters* ft) {
    if (ft->totalSectors < 65536 && ft->fatType != 32) {
        ft->totalSectors16 = static_cast<uint16_t>(ft->totalSectors);
        ft->totalSectors32 = 0;
    } else {
        ft->totalSectors16 = 0;
        ft->totalSectors32 = ft->totalSectors;
    }
}

} // namespace

// Checked by the FAT reader the drives are served with, on the boot sector these parameters
// write: the type follows from the cluster count, and the FAT holds an entry for every
// cluster and the two reserved ones.
bool FatLayoutIsValid(const FatParameters& ft) {
    if (ft.sectorsPerCluster == 0 || ft.sectorsPerFat == 0) return false;
    FatParameters written = ft;
    SetTotalSectorFields(&written);
    uint8_t sector[512];
    WriteFatBootSector(&written, sector);
    hv::fat::Layout layout;
    if (!hv::fat::ParseBootSector(sector, sizeof sector, UINT64_MAX, &layout).empty()) return false;
    return layout.type == ft.fatType && layout.clusterCount <= kFat32MaxClusters;
}

bool ComputeFatParameters(FatParameters* ft) {
    const uint64_t sectors = ft->totalSectors;
    const uint64_t bytes = sectors * 512;
    ft->volumeSectors = ft->totalSectors;
    if (ft->sectorsPerCluster == 0) {
        if (bytes >= (1ull << 38))
            ft->sectorsPerCluster = 128;
        else if (bytes >= (1ull << 36))
            ft->sectorsPerCluster = 64;
        else if (bytes >= (1ull << 34))
            ft->sectorsPerCluster = 32;
        else if (bytes >= (1ull << 33))
            ft->sectorsPerCluster = 16;
        else if (bytes >= (1ull << 27))
            ft->sectorsPerCluster = 8;
        else if (bytes >= (1ull << 26))
            ft->sectorsPerCluster = 4;
        else if (bytes >= (1ull << 25))
            ft->sectorsPerCluster = 2;
        else
            ft->sectorsPerCluster = 1;
    }
    ft->heads = 1;
    ft->sectorsPerTrack = 1;
    ft->rootEntries = 512;
    ft->numberOfFats = 2;
    ft->creationTime = static_cast<uint32_t>(time(nullptr));
    ft->rootDirectorySize = 512 * 32;
    ft->media = 0xF8;
    ft->bytesPerSector = 512;
    ft->hiddenSectors = 0;
    ft->fatType = 12;
    ft->reservedSectors = 1;

    const uint64_t clusterBytes = static_cast<uint64_t>(ft->sectorsPerCluster) * 512;
    const uint64_t r = (ft->rootDirectorySize + 513) / 512;
    if (sectors <= r + 1) return false;
    uint64_t clusters = ((sectors - r - 1) * 512) / (clusterBytes + 3);
    uint64_t spf = ((clusters * 3 + 1) / 2 + 513) / 512;
    if (clusters > 4087) {
        ft->fatType = 16;
        clusters = ((sectors - r - 1) * 512) / (clusterBytes + 4);
        spf = (clusters * 2 + 513) / 512;
    }
    if (clusters > 66038) {
        ft->fatType = 32;
        ft->reservedSectors = 32;
        ft->rootDirectorySize = static_cast<uint32_t>(clusterBytes);
        if (sectors <= ft->sectorsPerCluster + 32u) return false;
        clusters = ((sectors - ft->sectorsPerCluster - 32) * 512) / (clusterBytes + 4);
        spf = (clusters * 4 + 513) / 512;
    }
    if (clusters > 4053 && clusters < 4085) clusters = 4053;
    if (clusters > 65493 && clusters < 65525) clusters = 65493;
    ft->clusterCount = static_cast<uint32_t>(clusters > UINT32_MAX ? UINT32_MAX : clusters);
    ft->sectorsPerFat = static_cast<uint32_t>(spf > UINT32_MAX ? UINT32_MAX : spf);

    // The estimate above leaves some sizes with a layout that FAT readers refuse (too many
    // clusters for FAT16, a FAT an entry or two short, the FAT12/FAT16 boundary off by a
    // few clusters). Such a layout is rebuilt from what will be written: the type follows
    // from the cluster count, and the FAT covers every cluster.
    if (!FatLayoutIsValid(*ft)) {
        int type = ft->fatType;
        bool fitted = false;
        for (int attempt = 0; attempt < 4 && !fitted; ++attempt) {
            SetType(ft, type);
            const uint64_t count = FitFat(ft);
            if (count < 1) return false;
            const int wanted = hv::fat::TypeForClusterCount(count);
            if (wanted == type) {
                ft->clusterCount = static_cast<uint32_t>(count);
                fitted = true;
            } else if (wanted > type) {
                // Too many clusters for this type: the next type up, unless that one is
                // then left with too few; this type is then kept over fewer sectors.
                FatParameters larger = *ft;
                SetType(&larger, type == 12 ? 16 : 32);
                if (hv::fat::TypeForClusterCount(FitFat(&larger)) >= larger.fatType) {
                    type = larger.fatType;
                } else {
                    ShrinkToType(ft, type);
                    ft->clusterCount = static_cast<uint32_t>(FatDerivedClusterCount(*ft));
                    fitted = true;
                }
            } else {
                type = type == 32 ? 16 : 12;
            }
        }
        if (!fitted || !FatLayoutIsValid(*ft)) return false;
    }
    if (FatDerivedClusterCount(*ft) > kFat32MaxClusters) return false;
    SetTotalSectorFields(ft);
    return true;
}

void WriteFatBootSector(const FatParameters* ft, uint8_t* sector) {
    memset(sector, 0, 512);
    sector[0] = 0xEB;
    sector[1] = 0x3C;
    sector[2] = 0x90;
    memcpy(sector + 3, "MSWIN4.1", 8);
    StoreLe16(sector + 11, ft->bytesPerSector);
    sector[13] = static_cast<uint8_t>(ft->sectorsPerCluster);
    StoreLe16(sector + 14, ft->reservedSectors);
    sector[16] = static_cast<uint8_t>(ft->numberOfFats);
    StoreLe16(sector + 17, ft->fatType == 32 ? 0 : ft->rootEntries);
    StoreLe16(sector + 19, ft->totalSectors16);
    sector[21] = ft->media;
    StoreLe16(sector + 22, ft->fatType == 32 ? 0 : ft->sectorsPerFat);
    StoreLe16(sector + 24, ft->sectorsPerTrack);
    StoreLe16(sector + 26, ft->heads);
    hv::StoreLe32(sector + 28, ft->hiddenSectors);
    hv::StoreLe32(sector + 32, ft->totalSectors32);
    size_t ext = 36;
    const char* type = ft->fatType == 12 ? "FAT12   " : ft->fatType == 16 ? "FAT16   " : "FAT32   ";
    if (ft->fatType == 32) {
        hv::StoreLe32(sector + 36, ft->sectorsPerFat);
        StoreLe16(sector + 40, 1);     // extended flags
        StoreLe16(sector + 42, 0);     // file-system version
        hv::StoreLe32(sector + 44, 2); // root directory cluster
        StoreLe16(sector + 48, 1);     // FSInfo sector
        StoreLe16(sector + 50, 6);     // backup boot sector
        ext = 64;
    }
    sector[ext] = 0x80;
    sector[ext + 1] = 0;
    sector[ext + 2] = 0x29;
    hv::StoreLe32(sector + ext + 3, ft->creationTime);
    memcpy(sector + ext + 7, ft->volumeLabel, 11);
    memcpy(sector + ext + 18, type, 8);
    sector[510] = 0x55;
    sector[511] = 0xAA;
}

// The free-cluster hints are left unknown: the first FAT reader counts them.
void WriteFsInfoSector(uint8_t* sector) { hv::fat::MakeFsInfoSector(sector, 512, 0xFFFFFFFFu, 0xFFFFFFFFu); }

// ---- writing sectors -----------------------------------------------------------------------

BOOL WriteVolumeSector(VolumeSectorWriter* w, uint8_t* sector) {
    // A sector that could not be encrypted is wiped and never written.
    if (!EncryptVolumeSectors(sector, static_cast<uint64_t>(w->sectorNumber), 1, w->keyData->keySchedule,
                              w->keyData->ivSeed, w->keyData->algorithmId)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ++w->sectorNumber;
    memcpy(w->cache + w->cacheFill, sector, 512);
    w->cacheFill += 512;
    if (w->cacheFill == VolumeSectorWriter::kCacheSize && !FlushSectorCache(w)) return FALSE;
    if (++w->progressCounter >= w->progressInterval) {
        w->progressCounter = 0;
        if (!ReportProgress(w, w->sectorNumber - w->firstSector)) return FALSE;
    }
    return TRUE;
}

int FormatFatVolume(int64_t startSector, FatParameters* ft, int file, KeyData* keyData, int progressInterval,
                    VolumeWriteFunction write, BOOL quick, FormatProgress* progress) {
    SectorRun run;
    const int started = StartSectorRun(&run, startSector, file, keyData, progressInterval, write, progress);
    if (started != VOLUME_RESULT_SUCCESS) return started;
    VolumeSectorWriter& w = run.writer;

    uint8_t sector[512];
    auto put = [&](void (*fill)(const FatParameters*, uint8_t*)) {
        fill(ft, sector);
        return WriteVolumeSector(&w, sector) != FALSE;
    };
    auto boot = [](const FatParameters* p, uint8_t* s) { WriteFatBootSector(p, s); };
    auto info = [](const FatParameters*, uint8_t* s) { WriteFsInfoSector(s); };
    auto zero = [](const FatParameters*, uint8_t* s) { memset(s, 0, 512); };
    auto signature = [](const FatParameters*, uint8_t* s) {
        memset(s, 0, 512);
        s[510] = 0x55;
        s[511] = 0xAA;
    };

    bool ok = put(boot);
    if (ok && ft->fatType == 32) {
        ok = put(info);
        for (int i = 2; ok && i <= 5; ++i)
            ok = put(signature);
        ok = ok && put(boot) && put(info);
        for (uint32_t i = 8; ok && i < ft->reservedSectors; ++i)
            ok = put(zero);
    }
    for (int copy = 0; ok && copy < ft->numberOfFats; ++copy) {
        for (uint32_t i = 0; ok && i < ft->sectorsPerFat; ++i) {
            memset(sector, 0, 512);
            if (i == 0) {
                hv::fat::SetReservedFatEntries(sector, ft->fatType, ft->media);
                // FAT32's root folder: its one cluster.
                if (ft->fatType == 32) hv::fat::SetFatEntryAt(sector, 32, 2, 0x0FFFFFFF);
            }
            ok = WriteVolumeSector(&w, sector) != FALSE;
        }
    }
    for (uint32_t i = 0; ok && i < ft->rootDirectorySize / 512; ++i)
        ok = put(zero);
    if (!ok) return FinishRun(&w, false);

    if (quick) {
        if (!ReportProgress(&w, ft->volumeSectors)) return FinishRun(&w, false);
        return FinishRun(&w, true);
    }

    // The data area, and any tail of the volume the file system leaves unused.
    const uint64_t written = static_cast<uint64_t>(w.sectorNumber - startSector);
    const uint64_t remaining = ft->volumeSectors > written ? ft->volumeSectors - written : 0;
    if (!MakeThrowawayKey(keyData)) return VOLUME_RESULT_OS_ERROR;
    if (!GetRandomBytes(sector, 256, FALSE) || !GetRandomBytes(sector + 256, 256, FALSE))
        return VOLUME_RESULT_OS_ERROR;
    for (uint64_t i = 0; ok && i < remaining; ++i)
        ok = WriteVolumeSector(&w, sector) != FALSE;
    SecureWipe(sector, sizeof sector);
    if (!ok) return FinishRun(&w, false);
    if (!ReportProgress(&w, w.sectorNumber - startSector)) return FinishRun(&w, false);
    return FinishRun(&w, true);
}

int FillVolumeSectors(int64_t startSector, int64_t sectorCount, int file, KeyData* keyData,
                      int progressInterval, VolumeWriteFunction write, BOOL quick, FormatProgress* progress) {
    SectorRun run;
    const int started = StartSectorRun(&run, startSector, file, keyData, progressInterval, write, progress);
    if (started != VOLUME_RESULT_SUCCESS) return started;
    VolumeSectorWriter& w = run.writer;
    if (quick) return ReportProgress(&w, sectorCount) ? VOLUME_RESULT_SUCCESS : VOLUME_RESULT_CANCELLED;

    if (!MakeThrowawayKey(keyData)) return VOLUME_RESULT_OS_ERROR;
    uint8_t sector[512] = {};
    bool ok = true;
    for (int64_t i = 0; ok && i < sectorCount; ++i)
        ok = WriteVolumeSector(&w, sector) != FALSE;
    SecureWipe(sector, sizeof sector);
    return FinishRun(&w, ok);
}
