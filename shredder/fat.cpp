/*
 * Reads and overwrites a FAT volume below its file system, with the whole state in one
 * SHRED_FATVOLUME record. The order is ShredFatInit, ShredFatOpen, ShredFatSelectBackEnd, a read
 * of sector 0 handed to pfnGeometry, ShredFatSetFatType and ShredFatLoadFat; the later steps use
 * fields the earlier ones filled. The chain functions then follow the FAT copy in memory and turn
 * its cluster numbers into sector transfers. Writes pass through ShredFatWriteLocked to NtWrite,
 * which checks the range against what Geometry found.
 */
#include "shredder/fat.h"

#include "platform/fat/fat.h"
#include "shredder/file_io.h"
#include "shredder/shims.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr ULONGLONG kMaxFatBytes = 4ULL * 0x10000000ULL; // 2^28 entries of 4 bytes

WORD Le16(const BYTE* p) {
    return static_cast<WORD>(p[0] | (p[1] << 8));
}

// Returns 0, or -1 with the last error set. pread and pwrite may move less than asked, so the loop
// goes on from `done`; they take explicit offsets and leave the file position alone.
int Transfer(SHRED_FATVOLUME* v, DWORD first, WORD count, void* buffer, bool write) {
    const int fd = ShredFileDescriptor(v->volumeHandle);
    if (fd < 0 || !buffer) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    ShredSignOfLife(); // a long run of transfers is no silence of the drive
    // Widened before the multiplication: sector 8388608 times 512 is 4 GiB, which no longer fits a
    // DWORD.
    const ULONGLONG offset = static_cast<ULONGLONG>(first) * v->bytesPerSector;
    const size_t length = static_cast<size_t>(count) * v->bytesPerSector;
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write ? pwrite(fd, static_cast<const BYTE*>(buffer) + done, length - done,
                                         static_cast<off_t>(offset + done))
                                : pread(fd, static_cast<BYTE*>(buffer) + done, length - done,
                                        static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 makes no progress and would loop for ever, so it ends the transfer: as end
        // of file when reading, as a write fault when writing.
        if (n <= 0) {
            SetLastError(n < 0 ? win32::ErrorFromErrno(errno)
                               : (write ? ERROR_WRITE_FAULT : ERROR_HANDLE_EOF));
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

int NtRead(SHRED_FATVOLUME* v, DWORD first, WORD count, void* buffer) {
    return Transfer(v, first, count, buffer, false);
}

int NtWrite(SHRED_FATVOLUME* v, DWORD first, WORD count, void* buffer) {
    // Only a volume held exclusively is written, and only behind its FATs and inside it.
    if (!v->exclusive) {
        SetLastError(ERROR_ACCESS_DENIED);
        return -1;
    }
    // Summed in 64 bits, so a first sector near 0xFFFFFFFF cannot wrap round and pass the range
    // test. A device size of 0 means unknown and leaves the sector count as the only upper limit.
    const ULONGLONG end = static_cast<ULONGLONG>(first) + count;
    if (v->writeFloor == 0 || first < v->writeFloor || end > v->totalSectors ||
        (v->deviceSize && end * v->bytesPerSector > v->deviceSize)) {
        SetLastError(ERROR_SECTOR_NOT_FOUND);
        return -1;
    }
    if (Transfer(v, first, count, buffer, true) != 0) return -1;
    // The write is flushed before it counts as done, so a 0 from here means that fdatasync
    // succeeded as well.
    if (!ShredFlushFileBuffers(v->volumeHandle)) return -1;
    return 0;
}

// The lock stands for exclusive use, which the volume either got when it was opened or
// not; like the platform's volume lock it nests, and a refused lock still returns 0.
int NtLock(SHRED_FATVOLUME* v, int, int) {
    // With exclusive use the two nested locks of ShredFatWriteLocked take the count to 1 and then
    // 2. Without it the count stays 0, and it is NtWrite that refuses the write.
    if (v->lockCount > 0)
        ++v->lockCount;
    else if (v->exclusive)
        v->lockCount = 1;
    return 0;
}

int NtUnlock(SHRED_FATVOLUME* v) {
    if (v->lockCount >= 2) {
        --v->lockCount;
        return 0;
    }
    if (v->lockCount == 1) {
        v->lockCount = 0;
        return 0;
    }
    return -1;
}

int NtLockState(SHRED_FATVOLUME*) {
    return 1;
}

// Directories of a mounted volume cannot be held exclusively here: a volume that is not
// held as a whole keeps its directories as they are.
int NtOpenDir(SHRED_FATVOLUME*, const char*) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return -1;
}

int NtCloseDir(SHRED_FATVOLUME* v) {
    if (v->directoryHandle == INVALID_HANDLE_VALUE) return -1;
    CloseHandle(v->directoryHandle);
    v->directoryHandle = INVALID_HANDLE_VALUE;
    return 0;
}

// The FAT's entries as the drives' FAT file system reads them (the caller checks the range).
DWORD NextFat32(const BYTE* fat, DWORD n) { return hv::fat::FatEntryAt(fat, 32, n); }
DWORD NextFat16(const BYTE* fat, DWORD n) { return hv::fat::FatEntryAt(fat, 16, n); }
DWORD NextFat12(const BYTE* fat, DWORD n) { return hv::fat::FatEntryAt(fat, 12, n); }

// The boot sector as the drives' FAT file system reads it (the type from the cluster count,
// every area inside the device, a FAT that holds every cluster), which must be of the kind
// the volume was named; sets the write floor, behind the FATs, when it is.
int Geometry(SHRED_FATVOLUME* v, const BYTE* b, bool fat32) {
    // Cleared first, so that a boot sector refused below leaves the volume closed to writing even
    // when an earlier one had been accepted.
    v->writeFloor = 0;
    hv::fat::Layout l;
    if (!hv::fat::ParseBootSector(b, 512, v->deviceSize ? v->deviceSize : UINT64_MAX, &l).empty()) return -1;
    if ((l.type == 32) != fat32 || uint64_t(l.sectorsPerFat) * l.bytesPerSector > kMaxFatBytes) return -1;
    v->bytesPerSector = static_cast<WORD>(l.bytesPerSector);
    v->sectorsPerCluster = static_cast<BYTE>(l.sectorsPerCluster);
    v->fatSize = l.sectorsPerFat;
    v->reservedSectors = l.reservedSectors;
    v->numberOfFats = static_cast<BYTE>(l.numberOfFats);
    v->totalSectors = l.totalSectors;
    v->rootEntries = static_cast<WORD>(l.rootEntries);
    v->rootDirSectors = static_cast<WORD>((l.dataOffset - l.rootOffset) / l.bytesPerSector);
    // The unit depends on the type: a cluster number on FAT32, where the root is an ordinary
    // chain, but a sector number on FAT12 and FAT16, where it lies in a fixed area.
    v->rootStart = fat32 ? l.rootCluster : static_cast<DWORD>(l.rootOffset / l.bytesPerSector);
    v->firstDataSector = static_cast<DWORD>(l.dataOffset / l.bytesPerSector);
    // Taken from the start of the root area and not of the data area, so the fixed root directory
    // of FAT12 and FAT16 can be written too.
    v->writeFloor = static_cast<DWORD>(l.rootOffset / l.bytesPerSector);
    return 0;
}

int GeometryFat32(SHRED_FATVOLUME* v, const BYTE* b) { return Geometry(v, b, true); }
int GeometryFat16(SHRED_FATVOLUME* v, const BYTE* b) { return Geometry(v, b, false); }

// A data cluster number as the FAT or a directory may hold it.
bool ClusterInRange(const SHRED_FATVOLUME* v, DWORD cluster) {
    // Entries 0 and 1 of a FAT are reserved, so clusters count from 2: 100 clusters are the
    // numbers 2 to 101.
    return cluster >= 2 && static_cast<ULONGLONG>(cluster) <= static_cast<ULONGLONG>(v->clusterCount) + 1;
}

// Walks a chain; calls visit(cluster, index) for each cluster and stops at the first
// result other than 1. Returns 1, the visitor's result, or 0 for a chain that leaves the
// data area, loops, ends in a bad or reserved value, or is empty.
template <class Visit> int WalkChain(SHRED_FATVOLUME* v, DWORD first, Visit visit, ULONGLONG* bytes) {
    if (!v->fat || !v->pfnNextCluster || v->bytesPerCluster == 0) return 0;
    ULONGLONG length = 0;
    DWORD cluster = first;
    DWORD steps = 0;
    while (cluster <= v->lastChain) {
        // A sound chain visits no cluster twice, so it has at most clusterCount steps; one step
        // more proves a loop.
        if (!ClusterInRange(v, cluster) || ++steps > v->clusterCount) return 0;
        // The visitor acts before the rest of the chain is known, so on a chain that breaks off
        // later the first clusters have been handled already. ShredFatChainLength tells beforehand
        // whether a chain is whole.
        const int r = visit(cluster, steps - 1);
        if (r != 1) return r;
        length += v->bytesPerCluster;
        cluster = v->pfnNextCluster(v->fat, cluster);
    }
    // On FAT16 an end value of 0xFFF7 fails here and 0xFFFF passes. The length test catches a
    // first cluster that is itself an end mark and so skipped the loop.
    if (cluster <= v->badValue || length == 0) return 0;
    if (bytes) *bytes = length;
    return 1;
}

} // namespace

// The record must be constructed already, as the stack and table it points to are freed before the
// defaults overwrite the pointers. Handles are not closed, so an open volume goes through
// ShredFatClose first.
void ShredFatInit(SHRED_FATVOLUME* volume) {
    ShredDirClear(&volume->directories);
    free(volume->fat);
    *volume = SHRED_FATVOLUME{};
}

int ShredFatOpen(SHRED_FATVOLUME* volume, const SHRED_VOLUME* sv) {
    if (!sv || sv->fileSystem < kShredFsFat || sv->fileSystem > kShredFsFat32) return kShredFatNotFat;
    volume->driveNumber = toupper(static_cast<unsigned char>(sv->root[0])) - 64;
    volume->fileSystem = sv->fileSystem;
    if (volume->volumeHandle != INVALID_HANDLE_VALUE) CloseHandle(volume->volumeHandle);
    if (volume->directoryHandle != INVALID_HANDLE_VALUE) CloseHandle(volume->directoryHandle);
    volume->volumeHandle = volume->directoryHandle = INVALID_HANDLE_VALUE;
    volume->exclusive = false;
    volume->lockCount = 0;

    std::string device = sv->device;
    if (device.empty()) {
        const std::string dir = !sv->rootDir.empty() ? sv->rootDir : ShredDriveRoot(sv->root[0]);
        if (!ShredQueryVolume(dir, nullptr, &device)) return kShredFatFailed;
    }
    HANDLE h = ShredOpenFile(device, kShredOpenRead | kShredOpenWrite | kShredOpenExclusive);
    if (h != INVALID_HANDLE_VALUE) {
        volume->exclusive = true;
    } else {
        // Put back as the last error after the second open, so a caller that gets kShredFatDone
        // with `exclusive` false can still learn why the volume is read-only.
        const DWORD why = GetLastError();
        h = ShredOpenFile(device, kShredOpenRead);
        if (h == INVALID_HANDLE_VALUE) return kShredFatFailed;
        SetLastError(why);
    }
    volume->volumeHandle = h;
    volume->deviceSize = ShredDeviceSize(h);
    return volume->volumeHandle != INVALID_HANDLE_VALUE ? kShredFatDone : kShredFatFailed;
}

void ShredFatSelectBackEnd(SHRED_FATVOLUME* volume, const SHRED_VOLUME* sv) {
    // The only back end: sector I/O on the raw volume. (Systems of the Windows 9x family,
    // with their own disk services, do not exist here.)
    volume->pfnRead = NtRead;
    volume->pfnWrite = NtWrite;
    volume->pfnLock = NtLock;
    volume->pfnUnlock = NtUnlock;
    volume->pfnLockState = NtLockState;
    volume->pfnOpenDir = NtOpenDir;
    volume->pfnCloseDir = NtCloseDir;
    volume->pfnGeometry = sv && sv->fileSystem == kShredFsFat32 ? GeometryFat32 : GeometryFat16;
    // A starting value for reading sector 0, before Geometry puts in the volume's own sector size.
    volume->bytesPerSector = 512;
}

int ShredFatRead(SHRED_FATVOLUME* volume, DWORD firstSector, WORD count, void* buffer) {
    try {
        return volume->pfnRead && volume->pfnRead(volume, firstSector, count, buffer) == 0 ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

void ShredFatSetFatType(SHRED_FATVOLUME* v, SHRED_VOLUME* sv) {
    // Needs the fields Geometry filled. With 100000 sectors, data from sector 200 and 4 sectors
    // per cluster there are 24950 clusters; sectors left over at the end belong to none.
    v->clusterCount = v->sectorsPerCluster && v->totalSectors > v->firstDataSector
                          ? (v->totalSectors - v->firstDataSector) / v->sectorsPerCluster
                          : 0;
    v->bytesPerCluster = static_cast<DWORD>(v->sectorsPerCluster) * v->bytesPerSector;
    BYTE code = sv ? sv->fileSystem : v->fileSystem;
    // The plain FAT code covers both smaller types, and the cluster count tells them apart. The
    // result also goes into `sv`, so the caller's record names the exact type from here on.
    if (code == kShredFsFat) code = hv::fat::TypeForClusterCount(v->clusterCount) == 12 ? kShredFsFat12 : kShredFsFat16;
    if (sv) sv->fileSystem = code;
    v->fileSystem = code;
    switch (code) {
    case kShredFsFat32:
        v->pfnNextCluster = NextFat32;
        v->mask = 0x0FFFFFFF;
        v->lastChain = 0x0FFFFFF0;
        v->badValue = 0x0FFFFFF7;
        break;
    case kShredFsFat16:
        v->pfnNextCluster = NextFat16;
        v->mask = 0xFFFF;
        v->lastChain = 0xFFF0;
        v->badValue = 0xFFF7;
        break;
    default:
        v->pfnNextCluster = NextFat12;
        v->mask = 0x0FFF;
        v->lastChain = 0x0FF0;
        v->badValue = 0x0FF7;
        break;
    }
    v->directories.limit = static_cast<size_t>(v->clusterCount) + 1;
}

int ShredFatLoadFat(SHRED_FATVOLUME* v) {
    // The old table goes first, so after any failure `fat` is null and the chain functions refuse
    // to run.
    free(v->fat);
    v->fat = nullptr;
    v->fatBytes = 0;
    // The tables must lie where the boot sector says and hold an entry for every cluster.
    if (v->writeFloor == 0 || !v->pfnNextCluster || v->clusterCount == 0) return kShredFatInconsistent;
    const ULONGLONG bytes = static_cast<ULONGLONG>(v->fatSize) * v->bytesPerSector;
    const int type = v->fileSystem == kShredFsFat32 ? 32 : v->fileSystem == kShredFsFat16 ? 16 : 12;
    if (bytes > kMaxFatBytes || hv::fat::FatBytesNeeded(v->clusterCount, type) > bytes) return kShredFatInconsistent;
    BYTE* fat = static_cast<BYTE*>(calloc(1, static_cast<size_t>(bytes)));
    if (!fat) return kShredFatFailed;
    // The whole first FAT, in transfers of at most 65535 sectors.
    DWORD done = 0;
    while (done < v->fatSize) {
        // The transfer count is a WORD: a FAT of 70000 sectors is read as 65535 and then 4465.
        const DWORD n = v->fatSize - done > 0xFFFF ? 0xFFFF : v->fatSize - done;
        if (ShredFatRead(v, v->reservedSectors + done, static_cast<WORD>(n),
                         fat + static_cast<size_t>(done) * v->bytesPerSector) != 1) {
            free(fat);
            return kShredFatFailed;
        }
        done += n;
    }
    v->fat = fat;
    v->fatBytes = static_cast<size_t>(bytes);
    if (!ShredFatCheckFat(v)) {
        free(v->fat);
        v->fat = nullptr;
        v->fatBytes = 0;
        return kShredFatInconsistent;
    }
    return kShredFatDone;
}

// Looks at each entry by itself. Loops and chains that share clusters pass here; loops are left to
// WalkChain's step count.
BOOL ShredFatCheckFat(SHRED_FATVOLUME* v) {
    try {
        if (!v->fat || !v->pfnNextCluster) return FALSE;
        const ULONGLONG last = static_cast<ULONGLONG>(v->clusterCount) + 1;
        // With 100 clusters on FAT16, an entry of 1 or 102 fails, while 0, 57, 0xFFF7 and 0xFFFF
        // pass. The 64-bit counter cannot wrap at the largest cluster count.
        for (ULONGLONG c = 2; c <= last; ++c) {
            const DWORD e = v->pfnNextCluster(v->fat, static_cast<DWORD>(c));
            // A chain pointer must name a data cluster; 0 is free.
            if (e <= v->lastChain && e != 0 && (e < 2 || e > last)) return FALSE;
        }
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

BOOL ShredFatChainLength(SHRED_FATVOLUME* v, DWORD firstCluster, ULONGLONG* bytes) {
    if (bytes) *bytes = 0;
    try {
        return WalkChain(
                   v, firstCluster, [](DWORD, DWORD) { return 1; }, bytes) == 1;
    } catch (...) {
        return FALSE;
    }
}

int ShredFatReadChain(SHRED_FATVOLUME* v, DWORD firstCluster, void* buffer, ULONGLONG size) {
    try {
        auto* out = static_cast<BYTE*>(buffer);
        return WalkChain(
            v, firstCluster,
            [&](DWORD cluster, DWORD index) {
                const ULONGLONG at = static_cast<ULONGLONG>(index) * v->bytesPerCluster;
                // The whole cluster must fit, so a 5000-byte file in 2048-byte clusters needs a
                // buffer of 6144 bytes.
                if (!out || at + v->bytesPerCluster > size) return 0;
                return ShredFatRead(v, ShredFatClusterSector(v, cluster), v->sectorsPerCluster, out + at);
            },
            nullptr);
    } catch (...) {
        return 0;
    }
}

// Rewrites the chain in place from a buffer laid out as ShredFatReadChain fills it. Each cluster
// is locked, written and flushed on its own; the first result other than 1 ends the walk and is
// returned.
int ShredFatWriteChain(SHRED_FATVOLUME* v, DWORD firstCluster, const void* buffer, ULONGLONG size) {
    try {
        const auto* in = static_cast<const BYTE*>(buffer);
        return WalkChain(
            v, firstCluster,
            [&](DWORD cluster, DWORD index) {
                const ULONGLONG at = static_cast<ULONGLONG>(index) * v->bytesPerCluster;
                if (!in || at + v->bytesPerCluster > size) return 0;
                return ShredFatWriteLocked(v, ShredFatClusterSector(v, cluster), v->sectorsPerCluster,
                                           in + at);
            },
            nullptr);
    } catch (...) {
        return 0;
    }
}

int ShredFatWriteLocked(SHRED_FATVOLUME* v, DWORD firstSector, WORD count, const void* buffer) {
    if (!v->pfnLock || !v->pfnUnlock || !v->pfnLockState || !v->pfnWrite) return 0;
    // Two nested locks, so two unlocks on the way out; when the second is refused the first is
    // released at once.
    if (v->pfnLock(v, 2, 0) != 0) return 0;
    if (v->pfnLock(v, 3, 0) != 0) {
        v->pfnUnlock(v);
        return 0;
    }
    int result = kShredFatBusy;
    if (v->pfnLockState(v) == 1)
        result = v->pfnWrite(v, firstSector, count, const_cast<void*>(buffer)) == 0 ? 1 : 0;
    v->pfnUnlock(v);
    v->pfnUnlock(v);
    return result;
}

// FALSE for a cluster pushed before, a reached limit or no memory. Popping lowers neither
// `visited` nor `pushes`, so both bounds hold for the whole walk, not just for what is on the
// stack now.
BOOL ShredDirPush(SHRED_DIRSTACK* stack, DWORD cluster, const std::string& path) {
    if (!stack) return FALSE;
    if (stack->limit && stack->pushes >= stack->limit) return FALSE;
    if (!stack->visited.insert(cluster).second) return FALSE;
    auto* node = new (std::nothrow) SHRED_DIRNODE;
    if (!node) return FALSE;
    node->cluster = cluster;
    node->path = path;
    node->next = stack->head;
    stack->head = node;
    ++stack->pushes;
    return TRUE;
}

BOOL ShredDirPop(SHRED_DIRSTACK* stack, SHRED_DIRNODE* node) {
    if (!stack || !stack->head) return FALSE;
    SHRED_DIRNODE* head = stack->head;
    stack->head = head->next;
    if (node) {
        node->cluster = head->cluster;
        node->path = head->path;
        node->next = nullptr;
    }
    delete head;
    return TRUE;
}

void ShredDirClear(SHRED_DIRSTACK* stack) {
    while (ShredDirPop(stack, nullptr)) {
    }
    stack->visited.clear();
    stack->pushes = 0;
}

// Works after a failed open and when called twice, since each released field goes back to its
// empty value. Geometry must run again before the next write.
void ShredFatClose(SHRED_FATVOLUME* v) {
    if (v->volumeHandle != INVALID_HANDLE_VALUE) CloseHandle(v->volumeHandle);
    if (v->directoryHandle != INVALID_HANDLE_VALUE) CloseHandle(v->directoryHandle);
    v->volumeHandle = v->directoryHandle = INVALID_HANDLE_VALUE;
    free(v->fat);
    v->fat = nullptr;
    v->fatBytes = 0;
    ShredDirClear(&v->directories);
    v->lockCount = 0;
    v->exclusive = false;
    v->writeFloor = 0;
}

BOOL ShredFatReadBootSector(const char* root, DWORD* clusterSize, DWORD* sectorSize) {
    if (clusterSize) *clusterSize = 0;
    if (sectorSize) *sectorSize = 512;
    SHRED_VOLUME sv;
    const std::string text = root ? root : "";
    if (text.size() >= 2 && text[1] == ':') {
        sv.root[0] = static_cast<char>(toupper(static_cast<unsigned char>(text[0])));
        sv.rootDir = ShredDriveRoot(sv.root[0]);
    } else {
        sv.rootDir = text;
    }
    if (!ShredGetFileSystem(&sv)) return FALSE;
    SHRED_FATVOLUME v;
    ShredFatInit(&v);
    if (ShredFatOpen(&v, &sv) != kShredFatDone) {
        ShredFatClose(&v);
        return FALSE;
    }
    BYTE* boot = static_cast<BYTE*>(calloc(1, 2048));
    ShredFatSelectBackEnd(&v, &sv);
    bool read = false;
    DWORD cluster = 0, sector = 512;
    // NtLock does not refuse, so the first round reads and ends the loop, whether the read worked
    // or not. Further rounds serve a back end whose lock can fail.
    for (int attempt = 0; boot && attempt < 10; ++attempt) {
        if (v.pfnLock(&v, 1, 1) == 0) {
            read = ShredFatRead(&v, 0, 1, boot) == 1;
            v.pfnUnlock(&v);
            if (read) {
                // The boot sector holds the bytes per sector at offset 11 and the sectors per
                // cluster at 13: 00 02 and 08 give 512 and 4096.
                sector = Le16(boot + 11);
                cluster = static_cast<DWORD>(boot[13]) * sector;
            }
            break;
        }
        Sleep(0);
    }
    free(boot);
    ShredFatClose(&v);
    if (clusterSize) *clusterSize = cluster;
    if (sectorSize) *sectorSize = sector;
    return read && cluster != 0;
}
