#include "legacy/format.h"

#include "volume/format.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr uint32_t kFat12Limit = 4085;  // fewer clusters: FAT12
// The largest counts a rebuilt layout takes: one below each limit, where blkid already
// disagrees with the other FAT readers (it calls 4084 clusters FAT16 and gives 65524 no type).
constexpr uint32_t kFat12Largest = kFat12Limit - 2;
constexpr uint32_t kFat16Largest = 65525 - 2;
constexpr uint32_t kRootSectors = 32;   // 512 entries of 32 bytes

void PutLe16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLe32(uint8_t* p, uint32_t v) {
    PutLe16(p, v);
    PutLe16(p + 2, v >> 16);
}

// The layout as the volume core's FAT rule sees it.
FatParameters AsFat(uint32_t totalSectors, uint32_t spc, uint32_t spf, int type) {
    FatParameters ft{};
    ft.totalSectors = totalSectors;
    ft.sectorsPerCluster = spc;
    ft.sectorsPerFat = spf;
    ft.fatType = type;
    ft.numberOfFats = 2;
    ft.reservedSectors = 1;
    ft.rootDirectorySize = kRootSectors * 512;
    ft.rootEntries = 512;
    ft.bytesPerSector = 512;
    return ft;
}

uint32_t FatSectorsFor(uint64_t entries, int type) {
    const uint64_t bytes = (entries * static_cast<uint64_t>(type) + 7) / 8;
    return static_cast<uint32_t>((bytes + 511) / 512);
}

// The smallest FAT of the type that has an entry for every cluster the layout then leaves.
bool FitFat(uint32_t n, uint32_t spc, int type, uint32_t* spf, uint64_t* clusters) {
    uint32_t s = 1;
    for (;;) {
        const uint64_t metadata = 1 + 2ull * s + kRootSectors;
        if (n <= metadata) return false;
        const uint64_t count = (n - metadata) / spc;
        const uint32_t needed = FatSectorsFor(count + 2, type);
        if (needed <= s) {
            *spf = s;
            *clusters = count;
            return true;
        }
        s = needed;
    }
}

struct Layout {
    uint32_t spc, spf, fsSectors;
    int type;
};

// A FAT12 or FAT16 layout for n sectors from the cluster size asked for upward: the type
// the cluster count calls for; a larger cluster where FAT16 would hold too many clusters;
// where neither type fits exactly, the smaller type at its largest count, ending before the
// volume does.
bool FitLayout(uint32_t n, uint32_t spc, Layout* out) {
    for (; spc <= 64; spc *= 2) {
        uint32_t spf12, spf16;
        uint64_t count12, count16;
        if (!FitFat(n, spc, 12, &spf12, &count12)) return false;
        if (count12 <= kFat12Largest) {
            *out = {spc, spf12, n, 12};
            return true;
        }
        if (!FitFat(n, spc, 16, &spf16, &count16)) return false;
        if (count16 >= kFat12Limit && count16 <= kFat16Largest) {
            *out = {spc, spf16, n, 16};
            return true;
        }
        // Too few clusters for FAT16 and too many for FAT12, or too many for FAT16 with
        // the largest cluster: the smaller type at its largest count, over fewer sectors.
        if (count16 < kFat12Limit || spc == 64) {
            const int type = count16 < kFat12Limit ? 12 : 16;
            const uint64_t clusters = type == 12 ? kFat12Largest : kFat16Largest;
            const uint32_t spf = FatSectorsFor(clusters + 2, type);
            *out = {spc, spf, static_cast<uint32_t>(1 + 2 * spf + kRootSectors + clusters * spc), type};
            return true;
        }
    }
    return false;
}

} // namespace

LegacyFormatParams* fatParamsCompute(LegacyFormatParams* p) {
    const int32_t n = p->totalSectors;
    int32_t spc = 1;
    if (n >= 2098000)
        spc = 64;
    else if (n >= 1050000)
        spc = 32;
    else if (n >= 526000)
        spc = 16;
    else if (n >= 264000)
        spc = 8;
    else if (n >= 132000)
        spc = 4;
    else if (n >= 68000)
        spc = 2;
    p->sectorsPerCluster = spc;
    int32_t heads = 2;
    while (n / heads >= 65536)
        heads *= 2;
    p->heads = heads;
    p->sectorsPerTrack = n / heads;
    p->rootEntries = 512;
    p->numberOfFats = 2;
    p->creationTime = static_cast<int32_t>(time(nullptr));
    p->media = 0xF8;
    p->bytesPerSector = 512;
    p->hiddenSectors = 0;
    p->rootDirectorySize = 512 * 32;

    const int64_t d = static_cast<int64_t>(n) - (16384 + 513) / 512 - 1;
    int64_t clusters = d * 512 / (spc * 512 + 3);
    int64_t spf = ((clusters * 3 + 1) / 2 + 513) / 512;
    p->fatType = 12;
    if (clusters > 4086) {
        p->fatType = 16;
        clusters = d * 512 / (spc * 512 + 4);
        spf = (clusters * 2 + 513) / 512;
    }
    p->clusterCount = static_cast<int32_t>(clusters);
    p->sectorsPerFat = static_cast<int32_t>(spf);
    uint32_t fsSectors = static_cast<uint32_t>(n);

    // The formulas above give a few sizes a layout FAT readers refuse (a FAT short of
    // entries, a cluster count outside its type's range). Those get a layout rebuilt from
    // what is written.
    if (n > 0 && spf > 0 && !FatLayoutIsValid(AsFat(static_cast<uint32_t>(n), static_cast<uint32_t>(spc),
                                                       static_cast<uint32_t>(spf), p->fatType))) {
        Layout layout;
        if (FitLayout(static_cast<uint32_t>(n), static_cast<uint32_t>(spc), &layout)) {
            p->sectorsPerCluster = static_cast<int32_t>(layout.spc);
            p->sectorsPerFat = static_cast<int32_t>(layout.spf);
            p->fatType = layout.type;
            fsSectors = layout.fsSectors;
        }
    }
    if (n > 0 && p->sectorsPerFat > 0)
        p->clusterCount = static_cast<int32_t>(FatDerivedClusterCount(
            AsFat(fsSectors, static_cast<uint32_t>(p->sectorsPerCluster), static_cast<uint32_t>(p->sectorsPerFat),
                  p->fatType)));
    p->totalSectors16 = fsSectors < 65536 ? static_cast<int32_t>(fsSectors) : 0;
    p->totalSectors32 = fsSectors < 65536 ? 0 : static_cast<int32_t>(fsSectors);
    return p;
}

void fatBootSectorBuild(const LegacyFormatParams* p, uint8_t* s) {
    std::memset(s, 0, 512);
    s[0] = 0xEB;
    s[1] = 0x3C;
    s[2] = 0x90;
    std::memcpy(s + 3, "HV1  ", 5);
    PutLe16(s + 11, static_cast<uint32_t>(p->bytesPerSector));
    s[13] = static_cast<uint8_t>(p->sectorsPerCluster);
    PutLe16(s + 14, 1);
    s[16] = static_cast<uint8_t>(p->numberOfFats);
    PutLe16(s + 17, static_cast<uint32_t>(p->rootEntries));
    PutLe16(s + 19, static_cast<uint32_t>(p->totalSectors16));
    s[21] = static_cast<uint8_t>(p->media);
    PutLe16(s + 22, static_cast<uint32_t>(p->sectorsPerFat));
    PutLe16(s + 24, static_cast<uint32_t>(p->sectorsPerTrack));
    PutLe16(s + 26, static_cast<uint32_t>(p->heads));
    PutLe32(s + 28, static_cast<uint32_t>(p->hiddenSectors));
    PutLe32(s + 32, static_cast<uint32_t>(p->totalSectors32));
    s[38] = 0x29;
    PutLe32(s + 39, static_cast<uint32_t>(p->creationTime));
    // FAT readers refuse a label of blanks: such a volume is marked as having none.
    if (std::memcmp(p->volumeLabel, "           ", 11) == 0)
        std::memcpy(s + 43, "NO NAME    ", 11);
    else
        std::memcpy(s + 43, p->volumeLabel, 11);
    std::memcpy(s + 54, p->fatType == 16 ? "FAT16   " : "FAT12   ", 8);
    s[510] = 0x55;
    s[511] = 0xAA;
}

void formatProgressStart(int) {}

int formatProgressStep(uint32_t) {
    return 0;
}

int formatWriteSector(void* handle, uint8_t sector[512], uint8_t* buffer, int* bufferFill, uint32_t* sectorCounter,
                      int* sinceProgress, LegacyKeyContext* context, int progressStep, LegacyWriteFunction write) {
    context->encryptSectors(sector, *sectorCounter, 1, context->keySchedule, context->ivArea, context->cipherId);
    ++*sectorCounter;
    std::memcpy(buffer + *bufferFill, sector, 512);
    *bufferFill += 512;
    if (*bufferFill == kLegacyFormatBufferSize) {
        if (write(handle, buffer, kLegacyFormatBufferSize) != kLegacyFormatBufferSize) return 0;
        *bufferFill = 0;
    }
    if (++*sinceProgress >= progressStep) {
        *sinceProgress = 0;
        if (formatProgressStep(*sectorCounter) == 1) return 0;
    }
    return 1;
}

int formatVolumeBody(LegacyFormatParams* p, void* handle, int32_t volumeType, LegacyKeyContext* context,
                     int progressStep, LegacyWriteFunction write) {
    if (write(handle, p->header, 512) != 512) return 1;
    auto* buffer = static_cast<uint8_t*>(std::malloc(kLegacyFormatBufferSize));
    if (!buffer) return 1;
    if (progressStep < 1) progressStep = 1;
    int fill = 0, since = 0;
    uint32_t counter = 1;
    uint8_t sector[512];
    bool ok = true;
    auto put = [&](void) {
        ok = ok && formatWriteSector(handle, sector, buffer, &fill, &counter, &since, context, progressStep, write);
    };
    if (volumeType == LEGACY_VOLUME_CAV || volumeType == LEGACY_VOLUME_HV10) {
        fatBootSectorBuild(p, sector);
        put();
    }
    for (int fat = 0; fat < 2 && ok; ++fat) {
        for (int32_t i = 0; i < p->sectorsPerFat && ok; ++i) {
            std::memset(sector, 0, sizeof sector);
            if (i == 0) {
                sector[0] = static_cast<uint8_t>(p->media);
                sector[1] = 0xFF;
                sector[2] = 0xFF;
                sector[3] = p->fatType == 16 ? 0xFF : 0x00;
            }
            put();
        }
    }
    const int64_t rest = static_cast<int64_t>(p->rootDirectorySize / 512) +
                         (static_cast<int64_t>(p->totalSectors) - 1 - 32 - 2 * static_cast<int64_t>(p->sectorsPerFat));
    for (int64_t i = 0; i < rest && ok; ++i) {
        std::memset(sector, 0, sizeof sector);
        put();
    }
    if (ok && fill > 0) ok = write(handle, buffer, fill) == fill;
    std::free(buffer);
    return ok ? 0 : 1;
}
