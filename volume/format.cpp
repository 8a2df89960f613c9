#include "volume/format.h"

#include "volume/endian.h"
#include "volume/header.h"
#include "volume/crypto.h"
#include "volume/locked_buffer.h"
#include "volume/random_pool.h"
#include "volume/secure_wipe.h"
#include "volume/volume_results.h"
#include "volume/volume_utils.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

using hv::SecureFill;
using hv::SecureWipe;

namespace {

constexpr uint32_t kFat12Limit = 4085;  // fewer clusters: FAT12
constexpr uint32_t kFat16Limit = 65525; // fewer clusters: FAT16, else FAT32
constexpr uint64_t kFat32MaxClusters = 0x0FFFFFF5 - 2;

std::atomic<NtfsFinishFunction> g_ntfsFinish{nullptr};

void StoreLe16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

int TypeForClusters(uint64_t clusters) {
    return clusters < kFat12Limit ? 12 : clusters < kFat16Limit ? 16 : 32;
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

uint64_t FatEntriesIn(uint32_t sectorsPerFat, int type) {
    return static_cast<uint64_t>(sectorsPerFat) * 512 * 8 / static_cast<uint64_t>(type);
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
    const uint64_t clusters = (type == 12 ? kFat12Limit : kFat16Limit) - 1;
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
    bool ok = GetRandomBytes(keyBytes, sizeof keyBytes, FALSE) && GetRandomBytes(keyData->ivSeed, 32, FALSE);
    if (ok) ScheduleAlgorithmKeys(keyData->algorithmId, keyBytes, keyData->keySchedule);
    SecureWipe(keyBytes, sizeof keyBytes);
    return ok;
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

bool FatLayoutIsValid(const FatParameters& ft) {
    if (ft.sectorsPerCluster == 0 || ft.sectorsPerFat == 0) return false;
    const uint64_t clusters = FatDerivedClusterCount(ft);
    if (clusters < 1 || clusters > kFat32MaxClusters) return false;
    if (TypeForClusters(clusters) != ft.fatType) return false;
    return FatEntriesIn(ft.sectorsPerFat, ft.fatType) >= clusters + 2;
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
            const int wanted = TypeForClusters(count);
            if (wanted == type) {
                ft->clusterCount = static_cast<uint32_t>(count);
                fitted = true;
            } else if (wanted > type) {
                // Too many clusters for this type: the next type up, unless that one is
                // then left with too few; this type is then kept over fewer sectors.
                FatParameters larger = *ft;
                SetType(&larger, type == 12 ? 16 : 32);
                if (TypeForClusters(FitFat(&larger)) >= larger.fatType) {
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

    if (ft->totalSectors < 65536 && ft->fatType != 32) {
        ft->totalSectors16 = static_cast<uint16_t>(ft->totalSectors);
        ft->totalSectors32 = 0;
    } else {
        ft->totalSectors16 = 0;
        ft->totalSectors32 = ft->totalSectors;
    }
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

void WriteFsInfoSector(uint8_t* sector) {
    memset(sector, 0, 512);
    const uint8_t lead[4] = {0x52, 0x52, 0x61, 0x41};
    const uint8_t structure[4] = {0x72, 0x72, 0x41, 0x61};
    memcpy(sector, lead, 4);
    memcpy(sector + 484, structure, 4);
    hv::StoreLe32(sector + 488, 0xFFFFFFFFu);
    hv::StoreLe32(sector + 492, 0xFFFFFFFFu);
    sector[510] = 0x55;
    sector[511] = 0xAA;
}

// ---- writing sectors -----------------------------------------------------------------------

BOOL WriteVolumeSector(VolumeSectorWriter* w, uint8_t* sector) {
    EncryptVolumeSectors(sector, static_cast<uint64_t>(w->sectorNumber), 1, w->keyData->keySchedule,
                         w->keyData->ivSeed, w->keyData->algorithmId);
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
    if (!SeekContainer(file, startSector * 512)) return VOLUME_RESULT_SEEK_FAILED;
    std::unique_ptr<uint8_t[]> cache(new (std::nothrow) uint8_t[VolumeSectorWriter::kCacheSize]);
    if (!cache) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return VOLUME_RESULT_OS_ERROR;
    }
    VolumeSectorWriter w;
    w.file = file;
    w.cache = cache.get();
    w.sectorNumber = w.firstSector = startSector;
    w.keyData = keyData;
    w.progressInterval = progressInterval > 0 ? progressInterval : 1000;
    w.write = write ? write : ContainerWriteFunction();
    w.progress = progress;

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
                static const uint8_t fat32[12] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF,
                                                  0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
                static const uint8_t fat16[4] = {0xF8, 0xFF, 0xFF, 0xFF};
                static const uint8_t fat12[4] = {0xF8, 0xFF, 0xFF, 0x00};
                if (ft->fatType == 32)
                    memcpy(sector, fat32, sizeof fat32);
                else if (ft->fatType == 16)
                    memcpy(sector, fat16, sizeof fat16);
                else
                    memcpy(sector, fat12, sizeof fat12);
                sector[0] = ft->media;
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
    if (!SeekContainer(file, startSector * 512)) return VOLUME_RESULT_SEEK_FAILED;
    std::unique_ptr<uint8_t[]> cache(new (std::nothrow) uint8_t[VolumeSectorWriter::kCacheSize]);
    if (!cache) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return VOLUME_RESULT_OS_ERROR;
    }
    VolumeSectorWriter w;
    w.file = file;
    w.cache = cache.get();
    w.sectorNumber = w.firstSector = startSector;
    w.keyData = keyData;
    w.progressInterval = progressInterval > 0 ? progressInterval : 1000;
    w.write = write ? write : ContainerWriteFunction();
    w.progress = progress;
    if (quick) return ReportProgress(&w, sectorCount) ? VOLUME_RESULT_SUCCESS : VOLUME_RESULT_CANCELLED;

    if (!MakeThrowawayKey(keyData)) return VOLUME_RESULT_OS_ERROR;
    uint8_t sector[512] = {};
    bool ok = true;
    for (int64_t i = 0; ok && i < sectorCount; ++i)
        ok = WriteVolumeSector(&w, sector) != FALSE;
    SecureWipe(sector, sizeof sector);
    return FinishRun(&w, ok);
}

// ---- result texts --------------------------------------------------------------------------

std::string NoFileSystemResultText(int64_t sectors, unsigned long seconds) {
    char text[256];
    snprintf(text, sizeof text,
             "Volume size:\t\t%" PRId64 " sectors (%" PRId64
             " MB)\nFile system:\t\tNone\n\nFormatting took %lu seconds.",
             sectors, sectors * 512 / (1 << 20) + 1, seconds);
    return text;
}

std::string FatResultText(const FatParameters& ft, unsigned long seconds) {
    char text[320];
    snprintf(text, sizeof text,
             "Volume size:\t\t%d sectors (%" PRId64 " MB)\nFile system:\t\tFAT%d\nFAT size:\t\t%d bytes\n"
             "Cluster size:\t\t%d bytes\nClusters available:\t%d\nFormatting took %lu seconds.",
             static_cast<int>(ft.totalSectors), static_cast<int64_t>(ft.totalSectors) * 512 / (1 << 20) + 1,
             ft.fatType, static_cast<int>(ft.sectorsPerFat * 2 * 512),
             static_cast<int>(ft.sectorsPerCluster * 512), static_cast<int>(ft.clusterCount), seconds);
    return text;
}

// ---- creation ------------------------------------------------------------------------------

NtfsFinishFunction SetNtfsFinishFunction(NtfsFinishFunction function) {
    return g_ntfsFinish.exchange(function);
}

namespace {

void ShowLastError(HWND window) {
    const DWORD error = GetLastError();
    ShowVolumeMessage(window, 0, win32::ErrorText(error).c_str(), nullptr, VOLUME_MB_ICONERROR);
    SetLastError(error);
}

int Fail(int result, DWORD error) {
    SetLastError(error);
    return result;
}

// Checks that need nothing opened; 0 or the result code.
int CheckCreationParams(const VolumeCreationParams& p) {
    if (!p.password || strnlen(p.password, MAX_PASSWORD + 1) > static_cast<size_t>(MAX_PASSWORD) ||
        p.algorithmId < 1 || GetAlgorithmMode(p.algorithmId) == 0 || (p.prfId != 1 && p.prfId != 2) ||
        p.fileSystem < FILESYS_NONE || p.fileSystem > FILESYS_NTFS || p.clusterSize < 0 ||
        p.clusterSize > 128 || (p.clusterSize & (p.clusterSize - 1)) != 0 || p.containerPath.empty())
        return Fail(VOLUME_RESULT_OS_ERROR, ERROR_INVALID_PARAMETER);
    if (p.hidden) {
        // As the driver checks it when it mounts: the hidden volume lies between the outer
        // header and the hidden header, on a sector boundary.
        if (p.size <= 0 || p.hostSize < 40960 || p.hostSize > (1ll << 40) - 512 ||
            p.hostSize < p.size + 2048 || (p.hostSize - p.size) % 512 != 0)
            return Fail(VOLUME_RESULT_BAD_SIZE, ERROR_INVALID_PARAMETER);
    } else if (p.size < MIN_VOLUME_CONTAINER_SIZE) {
        return Fail(VOLUME_RESULT_BAD_SIZE, ERROR_INVALID_PARAMETER);
    }
    return VOLUME_RESULT_SUCCESS;
}

enum class NewContainer { Plain, Sparse };

int CreateVolumeCore(VolumeCreationParams* p, NewContainer kind) {
    int result = CheckCreationParams(*p);
    if (result != VOLUME_RESULT_SUCCESS) return result;

    const int64_t volumeBytes = p->hidden ? p->size : p->size - HEADER_SIZE;
    const int64_t sectors = volumeBytes / 512;
    FatParameters ft{};
    if (p->fileSystem == FILESYS_FAT) {
        if (sectors >= (1ll << 32)) return Fail(VOLUME_RESULT_BAD_SIZE, ERROR_INVALID_PARAMETER);
        memcpy(ft.volumeLabel, "NO NAME    ", 11);
        ft.totalSectors = static_cast<uint32_t>(sectors);
        ft.sectorsPerCluster = static_cast<uint32_t>(p->clusterSize);
        if (!ComputeFatParameters(&ft)) return Fail(VOLUME_RESULT_BAD_SIZE, ERROR_INVALID_PARAMETER);
    }

    // Open the container.
    const bool newFile = !p->hidden && !p->isDevice;
    int file = -1;
    if (p->isDevice) {
        file = OpenContainer(p->containerPath, ContainerAccess::ReadWriteExclusive);
        if (file < 0 && GetLastError() == ERROR_SHARING_VIOLATION) {
            file = OpenContainer(p->containerPath, ContainerAccess::ReadWriteExisting);
            if (file >= 0 && ShowVolumeMessage(p->window, 25080, nullptr, nullptr,
                                               VOLUME_MB_YESNO | VOLUME_MB_ICONWARNING |
                                                   VOLUME_MB_DEFBUTTON2) != VOLUME_IDYES) {
                CloseContainer(file);
                return Fail(VOLUME_RESULT_OS_ERROR, ERROR_CANCELLED);
            }
        }
    } else if (p->hidden) {
        file = OpenContainer(p->containerPath, ContainerAccess::ReadWriteExisting);
    } else {
        file = OpenContainer(p->containerPath, ContainerAccess::CreateTruncate);
    }
    if (file < 0) {
        ShowLastError(p->window);
        return VOLUME_RESULT_OS_ERROR;
    }

    ContainerTimes times;
    bool restoreTimes = false;
    if (p->hidden && !p->isDevice) {
        restoreTimes = GetContainerTimes(file, &times);
        if (!restoreTimes) ShowVolumeMessage(p->window, 25067, nullptr, "Marrowin", VOLUME_MB_ICONWARNING);
    }

    int64_t actualSize = 0;
    int64_t headerPosition = 0;
    int64_t startSector = 1;
    KeyData* keyData = nullptr;
    LockedBuffer header(2 * HEADER_SIZE); // the new header, and what it replaces
    bool headerWritten = false;
    const time_t started = time(nullptr);

    if (!header) {
        result = Fail(VOLUME_RESULT_OUT_OF_MEMORY, ERROR_NOT_ENOUGH_MEMORY);
    } else if (!newFile && !GetContainerSize(file, &actualSize)) {
        result = VOLUME_RESULT_OS_ERROR;
    } else if (p->hidden && actualSize != p->hostSize) {
        // The driver finds the hidden header from the container's real size.
        result = Fail(VOLUME_RESULT_BAD_SIZE, ERROR_INVALID_PARAMETER);
    } else if (p->isDevice && !p->hidden && actualSize < p->size) {
        result = Fail(VOLUME_RESULT_BAD_SIZE, ERROR_INVALID_PARAMETER);
    } else if (kind == NewContainer::Sparse && newFile && !SetContainerEnd(file, p->size)) {
        ShowLastError(p->window);
        result = VOLUME_RESULT_OS_ERROR;
    }

    if (result == VOLUME_RESULT_SUCCESS) {
        result = CreateVolumeHeader(header.data(), p->algorithmId, p->password, p->prfId, nullptr, 0,
                                    &keyData, p->hidden ? static_cast<uint64_t>(p->size) : 0);
    }
    if (result == VOLUME_RESULT_SUCCESS) {
        if (p->progress) p->progress->InitFormatProgress(sectors);
        if (p->hidden) {
            headerPosition = p->hostSize - HIDDEN_HEADER_FROM_END;
            startSector = (p->hostSize - p->size - HIDDEN_HEADER_FROM_END) / 512;
            if (!SeekHiddenHeader(file, p->hostSize, p->isDevice)) result = VOLUME_RESULT_SEEK_FAILED;
        } else if (!SeekContainer(file, 0)) {
            result = VOLUME_RESULT_SEEK_FAILED;
        }
    }
    if (result == VOLUME_RESULT_SUCCESS && !newFile) {
        // Keep what the header replaces, to put it back if the volume cannot be finished.
        if (!SeekContainer(file, headerPosition) ||
            ReadContainerBytes(file, header.data() + HEADER_SIZE, HEADER_SIZE) != HEADER_SIZE ||
            !SeekContainer(file, headerPosition))
            result = VOLUME_RESULT_SEEK_FAILED;
    }
    if (result == VOLUME_RESULT_SUCCESS) {
        if (WriteContainerBytes(file, header.data(), HEADER_SIZE) != HEADER_SIZE)
            result = VOLUME_RESULT_OS_ERROR;
        headerWritten = true;
    }

    if (result == VOLUME_RESULT_SUCCESS) {
        // A hidden volume is never filled: the outer volume's random data already hides it.
        const BOOL quick = p->hidden ? TRUE : p->quickFormat;
        if (p->fileSystem == FILESYS_FAT) {
            p->clusterSizeOut = static_cast<int>(ft.sectorsPerCluster * 512);
            result = FormatFatVolume(startSector, &ft, file, keyData, 1000, ContainerWriteFunction(), quick,
                                     p->progress);
        } else {
            result = FillVolumeSectors(startSector, sectors, file, keyData, 1000, ContainerWriteFunction(),
                                       quick, p->progress);
        }
    }
    if (result == VOLUME_RESULT_SUCCESS && newFile) {
        // A quick format writes only the file system's structures: the file still has to
        // hold every sector the volume claims.
        int64_t now = 0;
        if (!GetContainerSize(file, &now) || (now < p->size && !SetContainerEnd(file, p->size)))
            result = VOLUME_RESULT_OS_ERROR;
    }
    if (result == VOLUME_RESULT_SUCCESS && !FlushContainer(file)) result = VOLUME_RESULT_OS_ERROR;

    // A volume that could not be finished must not open: its header goes.
    const DWORD error = GetLastError();
    if (result != VOLUME_RESULT_SUCCESS && newFile) {
        // The file was made (or emptied) here: nothing of it is worth keeping.
        SetContainerEnd(file, 0);
        DeleteContainer(p->containerPath);
    } else if (result != VOLUME_RESULT_SUCCESS && headerWritten) {
        // A device or an outer volume gets back what the header replaced.
        if (SeekContainer(file, headerPosition) &&
            WriteContainerBytes(file, header.data() + HEADER_SIZE, HEADER_SIZE) == HEADER_SIZE)
            FlushContainer(file);
    }
    const time_t ended = time(nullptr);
    if (keyData) FreeKeyData(keyData);
    if (restoreTimes && !SetContainerTimes(file, times))
        ShowVolumeMessage(p->window, 25068, nullptr, "Marrowin", VOLUME_MB_ICONWARNING);
    CloseContainer(file);
    if (result != VOLUME_RESULT_SUCCESS) {
        SetLastError(error);
        return result;
    }

    if (p->fileSystem == FILESYS_NTFS) {
        NtfsFinishFunction finish = g_ntfsFinish.load();
        if (!finish) {
            ShowVolumeMessage(p->window, 0, "NTFS formatting failed.\nTry using FAT file system instead.",
                              nullptr, VOLUME_MB_ICONERROR);
            return Fail(VOLUME_RESULT_FORMAT_FAILED, ERROR_NOT_SUPPORTED);
        }
        const int finished = finish(p);
        if (finished != VOLUME_RESULT_SUCCESS) return finished;
        // The time counts up to the end of the temporary dismount.
        char text[200];
        snprintf(text, sizeof text, "Volume size:\t\t%" PRId64 " sectors (%" PRId64 " MB)\nFile system:\t\tNTFS\n\n"
                 "Formatting took %lu seconds.", sectors, sectors * 512 / (1 << 20),
                 static_cast<unsigned long>(time(nullptr) - started));
        p->resultText = text;
        return VOLUME_RESULT_SUCCESS;
    }
    const unsigned long seconds = static_cast<unsigned long>(ended - started);
    p->resultText =
        p->fileSystem == FILESYS_FAT ? FatResultText(ft, seconds) : NoFileSystemResultText(sectors, seconds);
    return VOLUME_RESULT_SUCCESS;
}

} // namespace

int CreateVolume(VolumeCreationParams* params) {
    return CreateVolumeCore(params, NewContainer::Plain);
}

int CreateSparseVolume(VolumeCreationParams* params) {
    return CreateVolumeCore(params, NewContainer::Sparse);
}
