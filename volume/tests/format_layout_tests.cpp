// FAT layout arithmetic, checked by reading the boot sector back the way a FAT reader
// does (cluster count from the BPB, type from the count, FAT size against the entries).
#include "volume/format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

uint32_t Le16(const uint8_t* p) {
    return p[0] | (p[1] << 8);
}
uint32_t Le32(const uint8_t* p) {
    return Le16(p) | (Le16(p + 2) << 16);
}

struct ReaderView {
    int type = 0; // from the cluster count, as readers decide it
    uint64_t clusters = 0;
    uint64_t fatEntries = 0; // entries the FAT has room for at that type
    uint64_t totalSectors = 0;
    uint32_t sectorsPerCluster = 0;
    uint32_t reserved = 0;
    uint32_t fatSectors = 0;
    std::string typeLabel;
};

// The reader's view of a boot sector.
ReaderView Read(const uint8_t* boot) {
    ReaderView v;
    const uint32_t bytesPerSector = Le16(boot + 11);
    v.sectorsPerCluster = boot[13];
    v.reserved = Le16(boot + 14);
    const uint32_t fats = boot[16];
    const uint32_t rootEntries = Le16(boot + 17);
    const uint32_t rootSectors = (rootEntries * 32 + bytesPerSector - 1) / bytesPerSector;
    v.fatSectors = Le16(boot + 22) ? Le16(boot + 22) : Le32(boot + 36);
    v.totalSectors = Le16(boot + 19) ? Le16(boot + 19) : Le32(boot + 32);
    const uint64_t data = v.totalSectors - (v.reserved + fats * v.fatSectors + rootSectors);
    v.clusters = data / v.sectorsPerCluster;
    v.type = v.clusters < 4085 ? 12 : v.clusters < 65525 ? 16 : 32;
    v.fatEntries = static_cast<uint64_t>(v.fatSectors) * bytesPerSector * 8 / v.type;
    const bool fat32 = Le16(boot + 22) == 0;
    v.typeLabel.assign(reinterpret_cast<const char*>(boot + (fat32 ? 82 : 54)), 8);
    return v;
}

FatParameters Compute(uint64_t sectors, uint32_t sectorsPerCluster) {
    FatParameters ft{};
    memcpy(ft.volumeLabel, "NO NAME    ", 11);
    ft.totalSectors = static_cast<uint32_t>(sectors);
    ft.sectorsPerCluster = sectorsPerCluster;
    EXPECT_TRUE(ComputeFatParameters(&ft)) << sectors << " sectors";
    return ft;
}

// Everything a reader needs for the layout to be sound.
void ExpectReadable(const FatParameters& ft, uint64_t volumeSectors) {
    uint8_t boot[512];
    WriteFatBootSector(&ft, boot);
    const ReaderView v = Read(boot);
    SCOPED_TRACE(::testing::Message()
                 << volumeSectors << " sectors, " << ft.sectorsPerCluster << " per cluster");
    ASSERT_GE(v.clusters, 1u);
    EXPECT_EQ(v.type, ft.fatType) << "the count " << v.clusters << " makes it another FAT type";
    EXPECT_GE(v.fatEntries, v.clusters + 2) << "the FAT has no entry for every cluster";
    EXPECT_LE(v.totalSectors, volumeSectors);
    EXPECT_EQ(v.typeLabel, ft.fatType == 12 ? "FAT12   " : ft.fatType == 16 ? "FAT16   " : "FAT32   ");
    EXPECT_EQ(v.reserved, ft.fatType == 32 ? 32u : 1u);
}

constexpr uint64_t MB = 1ull << 20;
uint64_t SectorsOfContainer(uint64_t bytes) {
    return (bytes - 512) / 512;
}

} // namespace

TEST(FormatLayoutTest, ClusterSizeFollowsTheVolumeSize) {
    // Exactly 2^25 bytes: 2 sectors per cluster; one sector less: 1.
    EXPECT_EQ(Compute(65536, 0).sectorsPerCluster, 2u);
    EXPECT_EQ(Compute(65535, 0).sectorsPerCluster, 1u);
    const struct {
        uint64_t bytes;
        uint32_t expected;
    } table[] = {{(1ull << 26), 4},  {(1ull << 27), 8},   {(1ull << 33), 16},      {(1ull << 34), 32},
                 {(1ull << 36), 64}, {(1ull << 38), 128}, {(1ull << 38) - 512, 64}};
    for (const auto& row : table)
        EXPECT_EQ(Compute(row.bytes / 512, 0).sectorsPerCluster, row.expected) << row.bytes;
}

TEST(FormatLayoutTest, ValidLayoutsKeepTheirComputedValues) {
    // 100 MB container: 204799 sectors after the header, 4 sectors per cluster, FAT16.
    FatParameters ft = Compute(204799, 0);
    EXPECT_EQ(ft.sectorsPerCluster, 4u);
    EXPECT_EQ(ft.fatType, 16);
    EXPECT_EQ(ft.sectorsPerFat, 200u);
    EXPECT_EQ(ft.clusterCount, 51091u);
    EXPECT_EQ(ft.totalSectors16, 0u);
    EXPECT_EQ(ft.totalSectors32, 204799u);

    // 10 GB: 16 sectors per cluster, FAT32, 32 reserved sectors, backup boot sector at 6.
    ft = Compute(SectorsOfContainer(10240 * MB), 0);
    EXPECT_EQ(ft.sectorsPerCluster, 16u);
    EXPECT_EQ(ft.fatType, 32);
    EXPECT_EQ(ft.reservedSectors, 32u);
    EXPECT_EQ(ft.sectorsPerFat, 10235u);
    EXPECT_EQ(ft.rootDirectorySize, 16u * 512);
    uint8_t boot[512];
    WriteFatBootSector(&ft, boot);
    EXPECT_EQ(Le16(boot + 50), 6u);
    EXPECT_EQ(Le16(boot + 48), 1u);
    EXPECT_EQ(Le32(boot + 44), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(boot + 82), 8), "FAT32   ");

    // 1 MB and 2 MB: FAT12 with one sector per cluster.
    ft = Compute(SectorsOfContainer(1 * MB), 0);
    EXPECT_EQ(ft.fatType, 12);
    EXPECT_EQ(ft.sectorsPerFat, 6u);
    EXPECT_EQ(ft.totalSectors16, 2047u);
    ft = Compute(SectorsOfContainer(2 * MB), 0);
    EXPECT_EQ(ft.fatType, 12);
    EXPECT_EQ(ft.sectorsPerFat, 12u);
}

TEST(FormatLayoutTest, InvalidComputedLayoutsAreCorrected) {
    // 14 MB and 60 MB: the estimate leaves the FAT one entry short.
    for (uint64_t mb : {14, 60})
        ExpectReadable(Compute(SectorsOfContainer(mb * MB), 0), SectorsOfContainer(mb * MB));
    // 257 MB and 258 MB with 8-sector clusters: too many clusters for FAT16.
    for (uint64_t mb : {257, 258}) {
        const uint64_t sectors = SectorsOfContainer(mb * MB);
        const FatParameters ft = Compute(sectors, 8);
        EXPECT_EQ(ft.fatType, 32);
        EXPECT_EQ(ft.clusterCount, FatDerivedClusterCount(ft));
        ExpectReadable(ft, sectors);
    }
}

TEST(FormatLayoutTest, EverySizeGivesAReadableLayout) {
    // Every volume size up to 300 MB with the automatic cluster size, and with 1, 8 and 64
    // sectors per cluster, including the gaps where neither of two neighbouring types fits.
    for (uint32_t spc : {0u, 1u, 8u, 64u}) {
        const uint64_t limit = spc == 64 ? 4'300'000 : 614'400;
        const uint64_t step = spc == 64 ? 7 : 1;
        for (uint64_t sectors = 35 + 2 * (spc ? spc : 1); sectors < limit; sectors += step) {
            FatParameters ft{};
            ft.totalSectors = static_cast<uint32_t>(sectors);
            ft.sectorsPerCluster = spc;
            if (!ComputeFatParameters(&ft)) {
                ADD_FAILURE() << "no layout for " << sectors << " sectors, " << spc << " per cluster";
                return;
            }
            uint8_t boot[512];
            WriteFatBootSector(&ft, boot);
            const ReaderView v = Read(boot);
            if (v.type != ft.fatType || v.fatEntries < v.clusters + 2 || v.totalSectors > sectors ||
                v.clusters < 1) {
                ADD_FAILURE() << sectors << " sectors, " << spc << " per cluster: type " << ft.fatType
                              << ", reader sees " << v.clusters << " clusters (" << v.type << "), FAT room "
                              << v.fatEntries;
                return;
            }
        }
    }
}

TEST(FormatLayoutTest, TooSmallOrTooManyClustersIsRefused) {
    FatParameters ft{};
    ft.totalSectors = 30;
    EXPECT_FALSE(ComputeFatParameters(&ft));
    // One sector per cluster over 2^32 - 1 sectors needs more clusters than FAT32 has.
    ft = FatParameters{};
    ft.totalSectors = 0xFFFFFFFFu;
    ft.sectorsPerCluster = 1;
    EXPECT_FALSE(ComputeFatParameters(&ft));
}

TEST(FormatLayoutTest, BootAndInformationSectors) {
    FatParameters ft = Compute(SectorsOfContainer(1 * MB), 0);
    ft.creationTime = 0x12345678;
    uint8_t boot[512];
    WriteFatBootSector(&ft, boot);
    const uint8_t jump[3] = {0xEB, 0x3C, 0x90};
    EXPECT_EQ(memcmp(boot, jump, 3), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(boot + 3), 8), "MSWIN4.1");
    EXPECT_EQ(Le16(boot + 11), 512u);
    EXPECT_EQ(Le16(boot + 17), 512u);
    EXPECT_EQ(boot[21], 0xF8);
    EXPECT_EQ(boot[36], 0x80);
    EXPECT_EQ(boot[38], 0x29);
    EXPECT_EQ(Le32(boot + 39), 0x12345678u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(boot + 43), 11), "NO NAME    ");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(boot + 54), 8), "FAT12   ");
    EXPECT_EQ(boot[510], 0x55);
    EXPECT_EQ(boot[511], 0xAA);

    uint8_t info[512];
    WriteFsInfoSector(info);
    EXPECT_EQ(Le32(info), 0x41615252u);
    EXPECT_EQ(Le32(info + 484), 0x61417272u);
    EXPECT_EQ(Le32(info + 488), 0xFFFFFFFFu);
    EXPECT_EQ(Le32(info + 492), 0xFFFFFFFFu);
    EXPECT_EQ(Le32(info + 508), 0xAA550000u);
}
