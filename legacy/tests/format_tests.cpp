// The legacy FAT geometry and the writing of a whole volume: every creatable size against an
// independent check of the FAT rules, the sizes where the geometry must stay as the format
// gives it, and what formatVolumeBody hands to the write function.
#include "legacy/format.h"
#include "legacy/header.h"
#include "legacy/tests/legacy_fat_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

LegacyFormatParams Params(int32_t n) {
    LegacyFormatParams p{};
    std::memset(p.volumeLabel, ' ', 11);
    p.totalSectors = n;
    fatParamsCompute(&p);
    return p;
}

// The geometry as the original formulas give it: sectors per cluster, FAT type and
// sectors per FAT.
struct Formula {
    int spc, type, spf;
};
Formula OriginalFormula(int64_t n) {
    const int spc = n >= 2098000 ? 64 : n >= 1050000 ? 32 : n >= 526000 ? 16 : n >= 264000 ? 8 : n >= 132000 ? 4
                    : n >= 68000 ? 2 : 1;
    const int64_t d = n - 34;
    int64_t clusters = d * 512 / (spc * 512 + 3);
    if (clusters <= 4086) return {spc, 12, static_cast<int>(((clusters * 3 + 1) / 2 + 513) / 512)};
    clusters = d * 512 / (spc * 512 + 4);
    return {spc, 16, static_cast<int>((clusters * 2 + 513) / 512)};
}

} // namespace

TEST(LegacyFatLayout, EveryCreatableSizeIsValidAndKeepsTheFormulaWhereItWas) {
    int kept = 0, rebuilt = 0;
    for (int64_t mb = 1; mb <= 2048; ++mb) {
        // The header in front of the volume (families 1 and 4), or the header as its first
        // sector (family 2).
        for (int64_t n : {mb * 2048 - 1, mb * 2048}) {
            const LegacyFormatParams p = Params(static_cast<int32_t>(n));
            ASSERT_EQ(legacy_test::LayoutFault(p), "") << n;
            const Formula f = OriginalFormula(n);
            LegacyFormatParams original = p;
            original.sectorsPerCluster = f.spc;
            original.fatType = f.type;
            original.sectorsPerFat = f.spf;
            original.totalSectors16 = n < 65536 ? static_cast<int32_t>(n) : 0;
            original.totalSectors32 = n < 65536 ? 0 : static_cast<int32_t>(n);
            const int64_t metadata = 1 + 2 * f.spf + 32;
            original.clusterCount = static_cast<int32_t>((n - metadata) / f.spc);
            if (legacy_test::LayoutFault(original).empty()) {
                ++kept;
                EXPECT_EQ(+p.sectorsPerCluster, f.spc) << n;
                EXPECT_EQ(+p.fatType, f.type) << n;
                EXPECT_EQ(+p.sectorsPerFat, f.spf) << n;
                EXPECT_EQ(legacy_test::FileSystemSectors(p), n);
            } else {
                ++rebuilt;
            }
        }
    }
    // 14, 33, 60 and 2048 MB are among the few the formulas get wrong.
    EXPECT_GT(kept, 4000);
    EXPECT_GE(rebuilt, 4);
    for (int64_t mb : {14, 33, 60, 2048}) {
        const int64_t n = mb * 2048 - 1;
        const Formula f = OriginalFormula(n);
        const LegacyFormatParams p = Params(static_cast<int32_t>(n));
        EXPECT_TRUE(p.sectorsPerFat != f.spf || p.sectorsPerCluster != f.spc || p.fatType != f.type ||
                    legacy_test::FileSystemSectors(p) != n)
            << mb;
    }
}

TEST(LegacyFatLayout, EdgeSizes) {
    struct Case {
        int32_t n;
        int spc, heads, spt, type, spf, clusters;
        int32_t total16, total32;
    };
    const Case cases[] = {
        {2048, 1, 2, 1024, 12, 6, 2003, 2048, 0},
        // Between FAT12 and FAT16: a FAT12 of 4083 clusters (the largest every reader calls
        // FAT12) ending before the volume does.
        {4144, 1, 2, 2072, 12, 12, 4083, 4140, 0},
        {4145, 1, 2, 2072, 12, 12, 4083, 4140, 0},
        {4150, 1, 2, 2075, 16, 16, 4085, 4150, 0},
        {65535, 1, 2, 32767, 16, 254, 64994, 65535, 0},
        {65536, 1, 2, 32768, 16, 254, 64995, 0, 65536},
        // FAT16 cannot hold 67438 clusters of one sector: two sectors per cluster.
        {67999, 2, 2, 33999, 16, 133, 33850, 0, 67999},
        {68000, 2, 2, 34000, 16, 133, 33850, 0, 68000},
        {131072, 2, 4, 32768, 16, 255, 65264, 0, 131072},
        {28671, 1, 2, 14335, 16, 112, 28414, 28671, 0}, // 14 MB: the formula's FAT is short
        // 2048 MB: even 64 sectors per cluster leave too many clusters for FAT16; the file
        // system ends after its 65523rd cluster.
        {4194303, 64, 64, 65535, 16, 256, 65523, 0, 4194017},
    };
    for (const Case& c : cases) {
        const LegacyFormatParams p = Params(c.n);
        SCOPED_TRACE(c.n);
        EXPECT_EQ(legacy_test::LayoutFault(p), "");
        EXPECT_EQ(+p.sectorsPerCluster, c.spc);
        EXPECT_EQ(+p.heads, c.heads);
        EXPECT_EQ(+p.sectorsPerTrack, c.spt);
        EXPECT_EQ(+p.fatType, c.type);
        EXPECT_EQ(+p.sectorsPerFat, c.spf);
        EXPECT_EQ(+p.clusterCount, c.clusters);
        EXPECT_EQ(+p.totalSectors16, c.total16);
        EXPECT_EQ(+p.totalSectors32, c.total32);
        EXPECT_EQ(+p.totalSectors, c.n);
        EXPECT_EQ(+p.rootEntries, 512);
        EXPECT_EQ(+p.rootDirectorySize, 16384);
        EXPECT_EQ(+p.media, 0xF8);
        EXPECT_EQ(+p.numberOfFats, 2);
    }
}

namespace {

// Keeps every write of a volume in memory.
struct Recorder {
    std::vector<int32_t> writes;
    std::vector<uint8_t> bytes;
    int failAt = -1; // index of the write that fails
};

int64_t Record(void* handle, const void* buffer, int32_t count) {
    auto* r = static_cast<Recorder*>(handle);
    if (static_cast<int>(r->writes.size()) == r->failAt) return -1;
    r->writes.push_back(count);
    const auto* p = static_cast<const uint8_t*>(buffer);
    r->bytes.insert(r->bytes.end(), p, p + count);
    return count;
}

} // namespace

TEST(LegacyFormatVolume, WritesTheWholeVolumeInFullBuffersAndTheRest) {
    uint8_t header[512];
    for (int32_t n : {2048, 2047, 4145, 65536}) {
        SCOPED_TRACE(n);
        LegacyFormatParams p = Params(n);
        LegacyKeyContext* context = nullptr;
        ASSERT_EQ(legacyHeaderCreate(&p, header, 1, 0, "", 0, &context), 0);
        std::memcpy(p.header, header, 512);
        Recorder r;
        ASSERT_EQ(formatVolumeBody(&p, &r, 1, context, 64, Record), 0);
        keyContextFree(context);
        // The header, then N sectors in 64 KiB buffers, the last one partly filled.
        ASSERT_EQ(r.bytes.size(), 512u * (n + 1));
        EXPECT_EQ(r.writes.front(), 512);
        const size_t full = static_cast<size_t>(n) / 128;
        const int32_t rest = (n % 128) * 512;
        ASSERT_EQ(r.writes.size(), 1 + full + (rest ? 1 : 0));
        for (size_t i = 1; i <= full; ++i)
            EXPECT_EQ(r.writes[i], 65536);
        if (rest) {
            EXPECT_EQ(r.writes.back(), rest);
        }
        EXPECT_EQ(std::memcmp(r.bytes.data(), header, 512), 0);

        // Cipher 0 writes the plain file system: the boot sector, then both FATs.
        const uint8_t* boot = r.bytes.data() + 512;
        EXPECT_EQ(std::memcmp(boot, "\xEB\x3C\x90HV1  \0\0\0", 11), 0);
        EXPECT_EQ(std::memcmp(boot + 43, "NO NAME    ", 11), 0);
        EXPECT_EQ(std::memcmp(boot + 54, p.fatType == 16 ? "FAT16   " : "FAT12   ", 8), 0);
        EXPECT_EQ(boot[38], 0x29);
        EXPECT_EQ(boot[13], +p.sectorsPerCluster);
        EXPECT_EQ(boot[14] | boot[15] << 8, 1);
        EXPECT_EQ(boot[19] | boot[20] << 8, +p.totalSectors16);
        EXPECT_EQ(static_cast<int32_t>(boot[32] | boot[33] << 8 | boot[34] << 16 | boot[35] << 24), +p.totalSectors32);
        EXPECT_EQ(static_cast<int32_t>(boot[39] | boot[40] << 8 | boot[41] << 16 | boot[42] << 24), +p.creationTime);
        EXPECT_EQ(boot[510], 0x55);
        EXPECT_EQ(boot[511], 0xAA);
        const std::string start = p.fatType == 16 ? std::string("\xF8\xFF\xFF\xFF", 4) : std::string("\xF8\xFF\xFF\x00", 4);
        for (int fat = 0; fat < 2; ++fat) {
            const uint8_t* first = boot + 512 + static_cast<size_t>(fat) * p.sectorsPerFat * 512;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(first), 4), start) << fat;
        }
    }
}

TEST(LegacyFormatVolume, AFailedWriteAnswersOne) {
    LegacyFormatParams p = Params(4096);
    LegacyKeyContext* context = nullptr;
    ASSERT_EQ(legacyHeaderCreate(&p, p.header, 1, 0, "", 0, &context), 0);
    for (int failAt : {0, 1, 32}) {
        Recorder r;
        r.failAt = failAt;
        EXPECT_EQ(formatVolumeBody(&p, &r, 1, context, 1, Record), 1) << failAt;
        EXPECT_EQ(static_cast<int>(r.writes.size()), failAt);
    }
    keyContextFree(context);
}

TEST(LegacyFormatVolume, BootSectorLabel) {
    LegacyFormatParams p = Params(2048);
    uint8_t sector[512];
    fatBootSectorBuild(&p, sector);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sector + 43), 11), "NO NAME    ");
    EXPECT_EQ(std::string(p.volumeLabel, 11), "           ") << "the record keeps its blanks";
    std::memcpy(p.volumeLabel, "LEGACY     ", 11);
    fatBootSectorBuild(&p, sector);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sector + 43), 11), "LEGACY     ");
}

// In the SFS family the header is the volume's first sector and stands for its boot
// sector: the FATs follow it directly and the container holds N sectors.
TEST(LegacyFormatVolume, Family2HasNoBootSectorOfItsOwn) {
    LegacyFormatParams p = Params(2880);
    LegacyKeyContext* context = nullptr;
    ASSERT_EQ(legacyHeaderCreate(&p, p.header, 2, 0, "", 0, &context), 0);
    Recorder r;
    ASSERT_EQ(formatVolumeBody(&p, &r, 2, context, 8, Record), 0);
    keyContextFree(context);
    ASSERT_EQ(r.bytes.size(), 512u * 2880);
    EXPECT_EQ(std::memcmp(r.bytes.data(), "SFS1", 4), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.bytes.data() + 512), 4), std::string("\xF8\xFF\xFF\x00", 4));
    const size_t secondFat = 512 + static_cast<size_t>(+p.sectorsPerFat) * 512;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.bytes.data() + secondFat), 4),
              std::string("\xF8\xFF\xFF\x00", 4));
}
