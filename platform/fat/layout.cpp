// The boot sector, the FAT entries and the descriptor device.
#include "platform/fat/fat.h"

#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace hv::fat {
namespace {

// Decodes and encodes the on-disk structures of FAT12, FAT16 and FAT32 byte by byte in
// little-endian order, and moves bytes between memory and a file descriptor. A boot sector is
// checked and turned into a Layout, whose type then selects how FAT entries are packed in the
// calls that take one. The FAT helpers come in two forms: those on a raw pointer trust the
// caller's range, those on a vector check it first. Device calls return 0 or a negative errno,
// while boot sector parsing returns an empty string or the reason for refusal.
uint32_t Le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t Le32(const uint8_t* p) { return Le16(p) | Le16(p + 2) << 16; }
bool PowerOfTwo(uint32_t v) { return v && !(v & (v - 1)); }

} // namespace

PageBuffer::PageBuffer(size_t size) {
    const size_t rounded = (size + kPage - 1) / kPage * kPage;
    // aligned_alloc wants a size that is a multiple of the alignment, so one byte over a page
    // takes two pages. A request for zero bytes still gets a page, which keeps data() non-null
    // unless allocation failed.
    bytes_.reset(static_cast<uint8_t*>(std::aligned_alloc(kPage, rounded ? rounded : kPage)));
    // The size kept is the one asked for, not the rounded one, and it is 0 when there is no
    // memory.
    size_ = bytes_ ? size : 0;
}

void PageBuffer::Free::operator()(uint8_t* p) const { std::free(p); }

namespace {
constexpr size_t kBounceSize = size_t(1) << 20; // the largest transfer of a drive's disk file
constexpr size_t kBounceFrom = 64 << 10;        // below this the extra request costs little
} // namespace

DescriptorDevice::DescriptorDevice(int fd, uint64_t size) : fd_(fd), size_(size) {
    struct statfs st {};
    // If fstatfs fails, the descriptor counts as an ordinary one and reads go straight to the
    // caller's buffer.
    pageWise_ = fstatfs(fd, &st) == 0 && st.f_type == 0x65735546; // FUSE
}

int DescriptorDevice::Read(uint64_t offset, void* data, size_t size) {
    // Comparing with what is left after offset avoids the sum offset + size, which could wrap
    // around and pass the check.
    if (offset > size_ || size > size_ - offset) return -EIO;
    auto* p = static_cast<uint8_t*>(data);
    if (!pageWise_ || size < kBounceFrom || PageBuffer::Aligned(p)) return ReadAt(offset, p, size);
    // All callers share the one bounce buffer, so the lock is held until the last piece has been
    // copied out.
    std::lock_guard<std::mutex> guard(bounceLock_);
    if (!bounce_.data()) bounce_ = PageBuffer(kBounceSize);
    // Without memory for the buffer the read still works, only directly; the next such read tries
    // the allocation again.
    if (!bounce_.data()) return ReadAt(offset, p, size);
    while (size) {
        const size_t n = std::min(size, bounce_.size());
        const int r = ReadAt(offset, bounce_.data(), n);
        // Pieces copied before the error stay in the caller's buffer, so its contents count only
        // when 0 is returned.
        if (r < 0) return r;
        memcpy(p, bounce_.data(), n);
        p += n;
        size -= n;
        offset += n;
    }
    return 0;
}

// pread may return fewer bytes than asked, so the loop goes on from where it stopped until the
// whole range is read. The caller has already checked the range.
int DescriptorDevice::ReadAt(uint64_t offset, uint8_t* p, size_t size) {
    while (size) {
        const ssize_t n = pread(fd_, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) return -EIO; // past the end of the device
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return 0;
}

int DescriptorDevice::Write(uint64_t offset, const void* data, size_t size) {
    if (offset > size_ || size > size_ - offset) return -EIO; // never past the device
    const auto* p = static_cast<const uint8_t*>(data);
    while (size) {
        const ssize_t n = pwrite(fd_, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        // A write that takes nothing would otherwise repeat forever. Bytes written before an error
        // stay written.
        if (n == 0) return -ENOSPC;
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return 0;
}

int DescriptorDevice::Flush() { return fsync(fd_) == 0 ? 0 : -errno; }

// Fills *out only when every check has passed; on a refusal the caller's Layout is untouched.
std::string ParseBootSector(const uint8_t* s, size_t size, uint64_t deviceSize, Layout* out) {
    if (size < 512) return "the boot sector is short";
    if (s[510] != 0x55 || s[511] != 0xAA) return "the boot sector has no signature";
    Layout l;
    l.bytesPerSector = Le16(s + 11);
    l.sectorsPerCluster = s[13];
    l.reservedSectors = Le16(s + 14);
    l.numberOfFats = s[16];
    l.rootEntries = Le16(s + 17);
    l.totalSectors = Le16(s + 19);
    // The 16-bit count is zero when the total is held in the 32-bit field.
    if (l.totalSectors == 0) l.totalSectors = Le32(s + 32);
    l.sectorsPerFat = Le16(s + 22);
    const bool fat32Header = l.sectorsPerFat == 0;
    if (fat32Header) l.sectorsPerFat = Le32(s + 36);
    if (l.bytesPerSector < 512 || l.bytesPerSector > 4096 || !PowerOfTwo(l.bytesPerSector))
        return "the sector size is not 512, 1024, 2048 or 4096";
    if (!PowerOfTwo(l.sectorsPerCluster) || l.sectorsPerCluster > 128) return "the cluster size is invalid";
    l.clusterSize = l.bytesPerSector * l.sectorsPerCluster;
    if (l.clusterSize > 65536) return "clusters are larger than 64 KiB";
    if (l.reservedSectors == 0) return "no reserved sectors";
    if (l.numberOfFats == 0 || l.numberOfFats > 4) return "the number of FATs is invalid";
    if (l.sectorsPerFat == 0) return "the FAT has no sectors";
    if (uint64_t(l.totalSectors) * l.bytesPerSector > deviceSize) return "the file system is larger than its device";
    // Rounded up to whole sectors: 512 entries of 32 bytes take 32 sectors of 512 bytes. With no
    // fixed root folder this is 0.
    const uint64_t rootSectors = (uint64_t(l.rootEntries) * kEntrySize + l.bytesPerSector - 1) / l.bytesPerSector;
    const uint64_t meta = l.reservedSectors + uint64_t(l.numberOfFats) * l.sectorsPerFat + rootSectors;
    // This also keeps the subtraction below from wrapping.
    if (meta >= l.totalSectors) return "the FATs and root folder fill the file system";
    const uint64_t clusters = (l.totalSectors - meta) / l.sectorsPerCluster;
    if (clusters == 0) return "the file system has no data clusters";
    // The cluster count decides the type; the header's form is only compared with it afterwards.
    l.type = TypeForClusterCount(clusters);
    // Numbering starts at 2, so this limit makes the highest cluster 0x0FFFFFF6, just below the
    // bad-cluster mark 0x0FFFFFF7.
    if (clusters > 0x0FFFFFF5) return "too many clusters";
    l.clusterCount = static_cast<uint32_t>(clusters);
    // The FAT must hold an entry for every cluster and the two reserved ones.
    const uint64_t fatBytes = uint64_t(l.sectorsPerFat) * l.bytesPerSector;
    if (fatBytes < FatBytesNeeded(l.clusterCount, l.type)) return "the FAT is too small for the clusters";
    if (l.type == 32) {
        if (!fat32Header) return "a FAT32 file system without a FAT32 boot sector";
        if (l.rootEntries != 0) return "a FAT32 file system with a fixed root folder";
        l.rootCluster = Le32(s + 44);
        if (l.rootCluster < 2 || l.rootCluster > l.clusterCount + 1) return "the root folder's cluster is out of range";
        l.fsInfoSector = Le16(s + 48);
        // An unusable FSInfo position is no reason to refuse the volume; 0 stands for having none.
        if (l.fsInfoSector == 0 || l.fsInfoSector >= l.reservedSectors) l.fsInfoSector = 0;
    } else if (l.rootEntries == 0) {
        return "a FAT12/16 file system without a root folder";
    }
    l.fatOffset = uint64_t(l.reservedSectors) * l.bytesPerSector;
    l.rootOffset = l.fatOffset + uint64_t(l.numberOfFats) * fatBytes;
    // On FAT32 rootSectors is 0, so the data area starts right after the last FAT.
    l.dataOffset = l.rootOffset + rootSectors * l.bytesPerSector;
    *out = l;
    return "";
}

uint64_t FatBytesNeeded(uint64_t clusterCount, int type) {
    const uint64_t entries = clusterCount + 2;
    // FAT12 entries take a byte and a half, rounded up: 3 clusters make 5 entries, 7.5 bytes,
    // hence 8.
    return type == 12 ? (entries * 3 + 1) / 2 : entries * (type == 16 ? 2 : 4);
}

uint32_t FatEntryAt(const uint8_t* fat, int type, uint32_t cluster) {
    if (type == 12) {
        // Two FAT12 entries share three bytes. Cluster 2 starts at byte 3 and takes the low 12
        // bits; cluster 3 starts at byte 4 and takes the high 12.
        const uint32_t v = Le16(fat + cluster + cluster / 2);
        return cluster & 1 ? v >> 4 : v & 0xFFF;
    }
    if (type == 16) return Le16(fat + size_t(cluster) * 2);
    return Le32(fat + size_t(cluster) * 4) & 0x0FFFFFFF;
}

uint32_t FatEntry(const std::vector<uint8_t>& fat, int type, uint32_t cluster) {
    // The index of the entry's last byte, so that an entry cut off by the end of the vector counts
    // as outside.
    const size_t last = type == 12 ? size_t(cluster) + cluster / 2 + 1 : size_t(cluster) * (type == 16 ? 2 : 4) + (type == 16 ? 1 : 3);
    // An entry outside the vector reads as 0, the same value as a free cluster.
    return last < fat.size() ? FatEntryAt(fat.data(), type, cluster) : 0;
}

void SetFatEntryAt(uint8_t* fat, int type, uint32_t cluster, uint32_t value) {
    if (type == 12) {
        const size_t at = cluster + cluster / 2;
        uint32_t v = Le16(fat + at);
        // The neighbouring entry's four bits in the shared byte are kept. Storing 0xABC for odd
        // cluster 3 gives 0xABC0 plus the old low nibble, which belongs to cluster 2.
        v = cluster & 1 ? (v & 0x000F) | (value & 0xFFF) << 4 : (v & 0xF000) | (value & 0xFFF);
        fat[at] = uint8_t(v);
        fat[at + 1] = uint8_t(v >> 8);
    } else if (type == 16) {
        const size_t at = size_t(cluster) * 2;
        fat[at] = uint8_t(value);
        fat[at + 1] = uint8_t(value >> 8);
    } else {
        const size_t at = size_t(cluster) * 4;
        // The top four bits are reserved: they keep what they held.
        const uint32_t v = (Le32(fat + at) & 0xF0000000) | (value & 0x0FFFFFFF);
        for (int i = 0; i < 4; ++i) fat[at + i] = uint8_t(v >> (8 * i));
    }
}

void SetFatEntry(std::vector<uint8_t>& fat, int type, uint32_t cluster, uint32_t value) {
    const size_t last = type == 12 ? size_t(cluster) + cluster / 2 + 1 : size_t(cluster) * (type == 16 ? 2 : 4) + (type == 16 ? 1 : 3);
    // An entry outside the vector is dropped without any sign to the caller.
    if (last < fat.size()) SetFatEntryAt(fat.data(), type, cluster, value);
}

void SetReservedFatEntries(uint8_t* fat, int type, uint8_t media) {
    const uint32_t end = type == 12 ? 0xFFF : type == 16 ? 0xFFFF : 0x0FFFFFFF;
    // Entry 0 carries the media byte under set bits: media 0xF8 gives 0xFF8 on FAT12 and 0xFFF8 on
    // FAT16.
    SetFatEntryAt(fat, type, 0, (end & ~0xFFu) | media);
    SetFatEntryAt(fat, type, 1, end);
}

namespace {
constexpr uint32_t kFsInfoLead = 0x41615252;
constexpr uint32_t kFsInfoStructure = 0x61417272;
void Store32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
} // namespace

// The sector must have at least 512 bytes; in a larger one the rest stays zero.
void MakeFsInfoSector(uint8_t* sector, size_t size, uint32_t freeClusters, uint32_t nextFree) {
    memset(sector, 0, size);
    Store32(sector, kFsInfoLead);
    Store32(sector + 484, kFsInfoStructure);
    SetFsInfoCounts(sector, freeClusters, nextFree);
    sector[510] = 0x55;
    sector[511] = 0xAA;
}

bool IsFsInfoSector(const uint8_t* sector, size_t size) {
    return size >= 512 && Le32(sector) == kFsInfoLead && Le32(sector + 484) == kFsInfoStructure;
}

// Changes just the two counts, so an existing sector keeps its signatures and other bytes.
void SetFsInfoCounts(uint8_t* sector, uint32_t freeClusters, uint32_t nextFree) {
    Store32(sector + 488, freeClusters);
    Store32(sector + 492, nextFree);
}

// The high half at byte 20 is used on FAT32 alone; for the other types whatever is stored there is
// ignored.
uint32_t EntryCluster(const uint8_t* e, int type) { return (type == 32 ? Le16(e + 20) << 16 : 0) | Le16(e + 26); }

uint8_t ShortNameChecksum(const uint8_t name[11]) {
    uint8_t sum = 0;
    // Rotates the sum right by one bit, then adds the next byte modulo 256: a sum of 0x01 becomes
    // 0x80 before the addition.
    for (int i = 0; i < 11; ++i) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + name[i]);
    return sum;
}

} // namespace hv::fat
