// The raw FAT layer on real images made by mkfs.fat and filled with mtools; what we read
// is checked against minfo, mshowfat and fsck.fat, and what we write must leave fsck.fat
// content. Crafted images must be refused without a write outside their data area.
#include "platform/testing/sandbox.h"
#include "shredder/fat.h"
#include "shredder/file_io.h"
#include "shredder/tests/test_support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>

using hv::testing::RunCommand;
using shredtest::ReadFile;
using shredtest::WriteFile;

namespace {

// Runs the raw FAT code against FAT12, FAT16 and FAT32 images and against small tables built in
// memory. For each image test the fixture makes and fills a fresh image, and OpenVolume then goes
// through open, back end, lock, boot sector, FAT type and FAT load, in that order, because each
// step uses what the earlier ones put into the shared volume v. Tests then read through v and
// compare with the command line tools, or edit the closed image file and open it again. Whatever
// is refused must leave the image file byte for byte as it was.
struct Geometry {
    int bits;
    int kib;
    std::vector<std::string> extra;
};

// The bytes follow from position and seed, so a test can rebuild the expected data without keeping
// it. Since i * 31 repeats every 256 bytes, the term i >> 8 makes neighbouring blocks differ: with
// seed 2, byte 0 is 2 and byte 256 is 3. Clusters read in the wrong order therefore do not compare
// equal.
std::vector<uint8_t> Content(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
    return v;
}

// Start cluster of an 8.3 entry ("NAME    EXT") in a directory buffer; 0 when absent.
DWORD FindEntry(const std::vector<uint8_t>& dir, const char* name11, bool fat32) {
    // Directory entries are 32 bytes long; a rest shorter than that is not looked at.
    for (size_t at = 0; at + 32 <= dir.size(); at += 32) {
        // A first byte of 0 marks the end of the directory; what follows is not valid.
        if (dir[at] == 0) break;
        // Attribute 0x0F marks a piece of a long file name, which has no start cluster of its own.
        if (memcmp(&dir[at], name11, 11) != 0 || dir[at + 11] == 0x0F) continue;
        // The low half of the start cluster is at offset 26, low byte first: 0x05, 0x01 gives
        // 0x0105.
        DWORD c = dir[at + 26] | (dir[at + 27] << 8);
        // Only FAT32 keeps the upper half of the cluster number at offset 20, so it must not be
        // added for the smaller types.
        if (fat32) c |= static_cast<DWORD>(dir[at + 20] | (dir[at + 21] << 8)) << 16;
        return c;
    }
    return 0;
}

// Zeroes deleted entries (keeping their 0xE5) and everything after the end mark; true when
// a deleted entry was found.
bool WipeDeleted(std::vector<uint8_t>& dir) {
    bool found = false;
    for (size_t at = 0; at + 32 <= dir.size(); at += 32) {
        if (dir[at] == 0) {
            // The end mark itself is already 0, so filling starts one byte after it and runs to
            // the end of the buffer.
            std::fill(dir.begin() + static_cast<long>(at) + 1, dir.end(), 0);
            break;
        }
        if (dir[at] == 0xE5) {
            // Clears 31 bytes and leaves the 0xE5. A 0 in its place would be an end mark and hide
            // the entries that follow.
            std::fill(dir.begin() + static_cast<long>(at) + 1, dir.begin() + static_cast<long>(at) + 32, 0);
            found = true;
        }
    }
    return found;
}

// Expands the cluster ranges that mshowfat prints between angle brackets into single numbers in
// chain order. A range of 5-7 followed by a lone 9 gives 5, 6, 7, 9.
std::vector<DWORD> ParseShowFat(const std::string& out) {
    std::vector<DWORD> clusters;
    std::regex range("<(\\d+)(?:-(\\d+))?>");
    for (std::sregex_iterator it(out.begin(), out.end(), range), end; it != end; ++it) {
        const DWORD a = std::stoul((*it)[1]);
        const DWORD b = (*it)[2].matched ? std::stoul((*it)[2]) : a;
        for (DWORD c = a; c <= b; ++c)
            clusters.push_back(c);
    }
    return clusters;
}

// Reads the decimal number right after the label; strtol skips blanks before it. A missing label
// gives -1, which matches no real size and so fails the comparison.
long MinfoNumber(const std::string& info, const std::string& label) {
    const size_t at = info.find(label);
    if (at == std::string::npos) return -1;
    return strtol(info.c_str() + at + label.size(), nullptr, 10);
}

class FatImageTest : public ::testing::TestWithParam<Geometry> {
protected:
    void SetUp() override {
        const char* path = getenv("PATH");
        std::string p = path ? path : "";
        // mkfs.fat and fsck.fat are often installed in the sbin folders, which an ordinary user's
        // PATH may lack.
        if (p.find("/usr/sbin") == std::string::npos) setenv("PATH", (p + ":/usr/sbin:/sbin").c_str(), 1);
        // Tells mtools to skip its own sanity checks of the disk geometry, which an image file may
        // not meet.
        setenv("MTOOLS_SKIP_CHECK", "1", 1);
        for (const char* tool :
             {"mkfs.fat", "fsck.fat", "mcopy", "mmd", "mdel", "mdir", "minfo", "mshowfat", "mtype"})
            if (!hv::testing::HaveProgram(tool))
                GTEST_SKIP() << tool << " is not installed (dosfstools, mtools)";
        dir = hv::testing::MakeTempDir("fat");
        image = dir + "/volume.img";
        const Geometry& g = GetParam();
        // -C makes mkfs.fat create the image file itself; the size in KiB has to come last, after
        // the file name.
        std::vector<std::string> mkfs = {"mkfs.fat", "-C", "-F", std::to_string(g.bits)};
        mkfs.insert(mkfs.end(), g.extra.begin(), g.extra.end());
        mkfs.push_back(image);
        mkfs.push_back(std::to_string(g.kib));
        std::string out;
        ASSERT_EQ(RunCommand(mkfs, &out), 0) << out;
        WriteFile(dir + "/a.bin", Content(5000, 1));
        WriteFile(dir + "/b.bin", Content(20000, 2));
        WriteFile(dir + "/c.bin", Content(100, 3));
        WriteFile(dir + "/gone.bin", Content(3000, 4));
        // The order matters. Folders come before the files copied into them, and the deletions
        // come last, since a later copy could reuse the freed entry. This leaves one deleted entry
        // in the root and one in DIR for the wipe test to find.
        const std::vector<std::vector<std::string>> fill = {
            {"mmd", "-i", image, "::/DIR"},
            {"mmd", "-i", image, "::/DIR/SUB"},
            {"mcopy", "-i", image, dir + "/a.bin", "::/A.BIN"},
            {"mcopy", "-i", image, dir + "/gone.bin", "::/GONE1.BIN"},
            {"mcopy", "-i", image, dir + "/b.bin", "::/DIR/B.BIN"},
            {"mcopy", "-i", image, dir + "/gone.bin", "::/DIR/GONE2.BIN"},
            {"mcopy", "-i", image, dir + "/c.bin", "::/DIR/C.BIN"},
            {"mcopy", "-i", image, dir + "/c.bin", "::/DIR/SUB/C.BIN"},
            {"mdel", "-i", image, "::/GONE1.BIN"},
            {"mdel", "-i", image, "::/DIR/GONE2.BIN"},
        };
        for (const auto& cmd : fill)
            ASSERT_EQ(RunCommand(cmd, &out), 0) << cmd[0] << ": " << out;
        sv.root[0] = 'Z';
        sv.device = image;
        // FAT12 and FAT16 both start with the general code; ShredFatSetFatType later replaces it
        // by the exact one, judged by the cluster count.
        sv.fileSystem = g.bits == 32 ? kShredFsFat32 : kShredFsFat;
    }
    // Also runs after a skip in SetUp and after tests that have closed the volume themselves, so
    // ShredFatClose must accept a volume that is not open.
    void TearDown() override { ShredFatClose(&v); }

    // Opens the image and reads its boot sector, geometry and FAT.
    void OpenVolume(int expectLoad = kShredFatDone) {
        ShredFatInit(&v);
        ASSERT_EQ(ShredFatOpen(&v, &sv), kShredFatDone);
        ShredFatSelectBackEnd(&v, &sv);
        // A return of 0 does not prove that the lock was granted: a volume in use gives 0 too,
        // with lockCount left at 0.
        ASSERT_EQ(v.pfnLock(&v, 1, 1), 0);
        std::vector<uint8_t> boot(2048);
        ASSERT_EQ(ShredFatRead(&v, 0, 1, boot.data()), 1);
        // The result is kept and not asserted, because the crafted boot sector test expects -1
        // here and still goes on to the load.
        geometry = v.pfnGeometry(&v, boot.data());
        // Works out the cluster count and with it the FAT type, so it needs the geometry from the
        // line before and must come ahead of the FAT check in the load.
        ShredFatSetFatType(&v, &sv);
        ASSERT_EQ(ShredFatLoadFat(&v), expectLoad);
    }

    std::vector<uint8_t> ReadChain(DWORD cluster) {
        // The length is asked for first, both to size the buffer and to have a broken chain
        // refused before anything is read. On failure the result is empty, so callers test for
        // that.
        ULONGLONG bytes = 0;
        if (!ShredFatChainLength(&v, cluster, &bytes)) return {};
        std::vector<uint8_t> buf(bytes);
        if (ShredFatReadChain(&v, cluster, buf.data(), bytes) != 1) return {};
        return buf;
    }

    std::vector<uint8_t> RootDirectory() {
        // rootStart has two meanings. On FAT32 it is the first cluster of an ordinary chain; on
        // FAT12 and FAT16 it is the first sector of a fixed area of rootDirSectors sectors.
        if (v.fileSystem == kShredFsFat32) return ReadChain(v.rootStart);
        std::vector<uint8_t> buf(static_cast<size_t>(v.rootDirSectors) * v.bytesPerSector);
        EXPECT_EQ(ShredFatRead(&v, v.rootStart, v.rootDirSectors, buf.data()), 1);
        return buf;
    }

    // Returns the output of the command. The exit code is dropped unless the caller passes rc.
    std::string Run(const std::vector<std::string>& cmd, int* rc = nullptr) {
        std::string out;
        const int r = RunCommand(cmd, &out);
        if (rc) *rc = r;
        return out;
    }

    // The boot sector, reserved sectors and FATs.
    std::vector<uint8_t> Metadata() {
        // writeFloor is a sector number, hence the multiplication. On FAT12 and FAT16 the root
        // directory lies above it, so a wiped root does not change these bytes.
        auto all = ReadFile(image);
        all.resize(static_cast<size_t>(v.writeFloor) * v.bytesPerSector);
        return all;
    }

    bool fat32() const { return GetParam().bits == 32; }

    std::string dir, image;
    SHRED_VOLUME sv;
    SHRED_FATVOLUME v;
    // What the geometry step returned: 0 for an accepted boot sector, -1 for a refused one. It
    // starts as -1 so that a step not reached does not look like success.
    int geometry = -1;
};

TEST_P(FatImageTest, BootSectorAndClusterCountAgreeWithTheTools) {
    OpenVolume();
    EXPECT_EQ(geometry, 0);
    const std::string info = Run({"minfo", "-i", image, "::"});
    EXPECT_EQ(v.bytesPerSector, MinfoNumber(info, "sector size: "));
    EXPECT_EQ(v.sectorsPerCluster, MinfoNumber(info, "cluster size: "));
    EXPECT_EQ(static_cast<long>(v.reservedSectors), MinfoNumber(info, "reserved (boot) sectors: "));
    EXPECT_EQ(v.numberOfFats, MinfoNumber(info, "fats: "));
    // FAT32 keeps its FAT size and sector total in 32-bit fields, which minfo prints under other
    // labels. At 512 bytes per sector, 40000 KiB are 80000 sectors, too many for the 16-bit field,
    // while the 40960 sectors of the FAT16 image still fit.
    if (fat32()) {
        EXPECT_EQ(static_cast<long>(v.fatSize), MinfoNumber(info, "Big fatlen="));
        EXPECT_EQ(static_cast<long>(v.totalSectors), MinfoNumber(info, "big size: "));
        EXPECT_EQ(static_cast<long>(v.rootStart), MinfoNumber(info, "rootCluster="));
        EXPECT_EQ(v.fileSystem, kShredFsFat32);
    } else {
        EXPECT_EQ(static_cast<long>(v.fatSize), MinfoNumber(info, "sectors per fat: "));
        EXPECT_EQ(static_cast<long>(v.totalSectors), MinfoNumber(info, "small size: "));
        EXPECT_EQ(v.rootEntries, MinfoNumber(info, "max available root directory slots: "));
        EXPECT_EQ(v.fileSystem, GetParam().bits == 12 ? kShredFsFat12 : kShredFsFat16);
        EXPECT_EQ(sv.fileSystem, v.fileSystem); // the task's code is refined too
    }
    // fsck.fat reports "<used>/<count> clusters".
    int rc = 0;
    // With -n fsck.fat only reports and does not repair, so the image stays as it is.
    const std::string fsck = Run({"fsck.fat", "-n", image}, &rc);
    ASSERT_EQ(rc, 0) << fsck;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(fsck, m, std::regex("(\\d+)/(\\d+) clusters")));
    EXPECT_EQ(v.clusterCount, std::stoul(m[2]));
}

TEST_P(FatImageTest, ChainsAndDirectoriesAgreeWithMshowfat) {
    OpenVolume();
    // The list mixes files and folders, and chains of different lengths: B.BIN has 20000 bytes,
    // C.BIN only 100.
    for (const char* file : {"::/A.BIN", "::/DIR", "::/DIR/B.BIN", "::/DIR/C.BIN", "::/DIR/SUB"}) {
        const auto expected = ParseShowFat(Run({"mshowfat", "-i", image, file}));
        ASSERT_FALSE(expected.empty()) << file;
        std::vector<DWORD> ours;
        // Follows the links by hand, independent of ShredFatChainLength. A value above lastChain
        // is no link to a further cluster and ends the walk.
        for (DWORD c = expected[0]; c <= v.lastChain; c = v.pfnNextCluster(v.fat, c))
            ours.push_back(c);
        EXPECT_EQ(ours, expected) << file;
        ULONGLONG bytes = 0;
        EXPECT_TRUE(ShredFatChainLength(&v, expected[0], &bytes));
        // The length counts whole clusters, not the file size. With clusters of 512 bytes, the
        // 5000 bytes of A.BIN take 10 clusters, so 5120 is expected.
        EXPECT_EQ(bytes, expected.size() * v.bytesPerCluster);
    }
    const auto root = RootDirectory();
    // On disk a name is 8 characters plus 3 for the extension, padded with blanks and without a
    // dot.
    const DWORD dirCluster = FindEntry(root, "DIR        ", fat32());
    EXPECT_EQ(dirCluster, ParseShowFat(Run({"mshowfat", "-i", image, "::/DIR"}))[0]);
    const auto sub = ReadChain(dirCluster);
    ASSERT_FALSE(sub.empty());
    const DWORD b = FindEntry(sub, "B       BIN", fat32());
    const auto data = ReadChain(b);
    // The chain also holds the unused rest of the last cluster, so it may be longer than the file;
    // only the first 20000 bytes are compared.
    ASSERT_GE(data.size(), 20000u);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 20000), Content(20000, 2));
}

TEST_P(FatImageTest, WipedDirectoriesWrittenBackKeepTheFileSystemSound) {
    OpenVolume();
    // Taken before the first write, to prove at the end that wiping directories leaves the area
    // below writeFloor alone.
    const auto metadata = Metadata();
    // The root directory.
    auto root = RootDirectory();
    ASSERT_TRUE(WipeDeleted(root));
    // The fixed root area of FAT12 and FAT16 belongs to no chain and is written by sector number
    // instead.
    if (fat32())
        ASSERT_EQ(ShredFatWriteChain(&v, v.rootStart, root.data(), root.size()), 1);
    else
        ASSERT_EQ(ShredFatWriteLocked(&v, v.rootStart, v.rootDirSectors, root.data()), 1);
    // A subdirectory.
    const DWORD dirCluster = FindEntry(root, "DIR        ", fat32());
    auto sub = ReadChain(dirCluster);
    ASSERT_TRUE(WipeDeleted(sub));
    ASSERT_EQ(ShredFatWriteChain(&v, dirCluster, sub.data(), sub.size()), 1);
    // Closed first, so the tools look at the image without this volume open on it.
    ShredFatClose(&v);

    int rc = 0;
    const std::string fsck = Run({"fsck.fat", "-n", image}, &rc);
    EXPECT_EQ(rc, 0) << fsck;
    const std::string listing = Run({"mdir", "-i", image, "::/DIR"});
    // mdir pads the name to 8 characters and adds a blank before the extension, so B is followed
    // by 8 blanks here but by only 7 in the directory entry.
    EXPECT_NE(listing.find("B        BIN"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("GONE2"), std::string::npos) << listing;
    Run({"mcopy", "-i", image, "::/DIR/B.BIN", dir + "/b.out"});
    EXPECT_EQ(ReadFile(dir + "/b.out"), Content(20000, 2));
    // The deleted names are gone from the disk; the tables were not touched.
    const auto after = ReadFile(image);
    for (const char* name : {"ONE1    BIN", "ONE2    BIN"})
        EXPECT_EQ(std::search(after.begin(), after.end(), name, name + 11), after.end()) << name;
    EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + static_cast<long>(metadata.size())),
              metadata);
}

TEST_P(FatImageTest, AVolumeInUseIsReadButNeverWritten) {
    // flock locks belong to the open file, not to the process, so this second descriptor stands in
    // the way of the volume's own lock even within one program.
    const int holder = open(image.c_str(), O_RDWR);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    OpenVolume();
    EXPECT_FALSE(v.exclusive);
    EXPECT_EQ(v.lockCount, 0); // the lock was refused, and said nothing
    const auto before = ReadFile(image);
    auto root = RootDirectory();
    // The altered buffer differs from the disk, so a write that slipped through would show when
    // the file is compared below.
    WipeDeleted(root);
    if (fat32())
        EXPECT_EQ(ShredFatWriteChain(&v, v.rootStart, root.data(), root.size()), 0);
    else
        EXPECT_EQ(ShredFatWriteLocked(&v, v.rootStart, v.rootDirSectors, root.data()), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(ReadFile(image), before);
    close(holder);
}

TEST_P(FatImageTest, CraftedClustersAndLoopsAreRefusedWithoutWrites) {
    OpenVolume();
    const auto root = RootDirectory();
    const DWORD dirCluster = FindEntry(root, "DIR        ", fat32());
    auto dirBytes = ReadChain(dirCluster);
    const DWORD subCluster = FindEntry(dirBytes, "SUB        ", fat32());
    // These values are copied while the volume is open, because the image is edited between
    // closing and opening again.
    const DWORD fatStart = v.reservedSectors * v.bytesPerSector;
    const DWORD fatBytes = v.fatSize * v.bytesPerSector;
    const DWORD count = v.clusterCount;
    const BYTE code = v.fileSystem;
    ShredFatClose(&v);

    // Writes an entry into both FATs of the image.
    auto setEntry = [&](std::vector<uint8_t>& img, DWORD n, DWORD value) {
        // Both copies get the same value, so the tests do not depend on which FAT is loaded.
        for (int f = 0; f < 2; ++f) {
            uint8_t* fat = img.data() + fatStart + f * fatBytes;
            if (code == kShredFsFat32) {
                const DWORD old =
                    fat[4 * n] | (fat[4 * n + 1] << 8) | (fat[4 * n + 2] << 16) | (fat[4 * n + 3] << 24);
                // A FAT32 entry uses only the lower 28 bits; the top four are reserved and keep
                // their old value.
                const DWORD nv = (old & 0xF0000000u) | (value & 0x0FFFFFFF);
                for (int k = 0; k < 4; ++k)
                    fat[4 * n + k] = static_cast<uint8_t>(nv >> (8 * k));
            } else if (code == kShredFsFat16) {
                fat[2 * n] = static_cast<uint8_t>(value);
                fat[2 * n + 1] = static_cast<uint8_t>(value >> 8);
            } else {
                // Two FAT12 entries share three bytes, so entry n starts at byte 3 * n / 2,
                // rounded down. An odd entry begins in the upper half of that byte, an even one
                // ends in the lower half of the next; the other half belongs to the neighbour and
                // must be kept.
                uint8_t* p = fat + 3 * n / 2;
                if (n & 1) {
                    p[0] = static_cast<uint8_t>((p[0] & 0x0F) | ((value & 0x0F) << 4));
                    p[1] = static_cast<uint8_t>(value >> 4);
                } else {
                    p[0] = static_cast<uint8_t>(value);
                    p[1] = static_cast<uint8_t>((p[1] & 0xF0) | ((value >> 8) & 0x0F));
                }
            }
        }
    };
    const auto pristine = ReadFile(image);

    // A chain pointer beyond the last cluster: the FAT is inconsistent.
    auto img = pristine;
    // Clusters are numbered from 2, so the last one is count + 1 and count + 2 is the first number
    // outside the data area.
    setEntry(img, subCluster, count + 2);
    WriteFile(image, img);
    OpenVolume(kShredFatInconsistent);
    ShredFatClose(&v);
    // The last cluster may point to a valid cluster: still consistent.
    img = pristine;
    setEntry(img, count + 1, 2);
    WriteFile(image, img);
    OpenVolume(kShredFatDone);
    ShredFatClose(&v);

    // A chain that comes back on itself: refused, nothing written.
    img = pristine;
    // Each single entry is in range here, so the FAT still loads as consistent. The loop shows
    // only when the chain is followed, which is why the chain calls must refuse it themselves.
    setEntry(img, subCluster, subCluster);
    WriteFile(image, img);
    OpenVolume();
    ULONGLONG bytes = 0;
    EXPECT_FALSE(ShredFatChainLength(&v, subCluster, &bytes));
    std::vector<uint8_t> buf(1 << 16, 0);
    EXPECT_EQ(ShredFatReadChain(&v, subCluster, buf.data(), buf.size()), 0);
    EXPECT_EQ(ShredFatWriteChain(&v, subCluster, buf.data(), buf.size()), 0);
    // Start clusters outside the data area.
    for (DWORD bad : {0u, 1u, count + 2, v.lastChain}) {
        // Numbers 0 and 1 name no data cluster, and the other two lie past the last one.
        EXPECT_FALSE(ShredFatChainLength(&v, bad, &bytes)) << bad;
        EXPECT_EQ(ShredFatWriteChain(&v, bad, buf.data(), buf.size()), 0) << bad;
    }
    // A directory that is its own descendant is visited once.
    ShredDirClear(&v.directories);
    EXPECT_TRUE(ShredDirPush(&v.directories, dirCluster, "\\DIR\\"));
    // The cluster alone decides, not the path: the second push names another path but the same
    // cluster and is refused. Without this a looped tree would be walked without end.
    EXPECT_FALSE(ShredDirPush(&v.directories, dirCluster, "\\DIR\\SUB\\"));
    // No write reaches the boot sector, the reserved sectors, the FATs or beyond the volume.
    EXPECT_EQ(ShredFatWriteLocked(&v, 0, 1, buf.data()), 0);
    // Starts one sector too low and ends in the permitted area; the whole write is refused, not
    // just its first half.
    EXPECT_EQ(ShredFatWriteLocked(&v, v.writeFloor - 1, 2, buf.data()), 0);
    // Starts on the last sector of the volume and would run one sector past it.
    EXPECT_EQ(ShredFatWriteLocked(&v, v.totalSectors - 1, 2, buf.data()), 0);
    ShredFatClose(&v);
    EXPECT_EQ(ReadFile(image), img);

    // A boot sector whose FATs would not fit the volume: nothing is loaded or written.
    img = pristine;
    if (code == kShredFsFat32) {
        // Offset 36 holds the 32-bit FAT size of FAT32. The three bytes make it 0x0FFFFF, or
        // 1048575 sectors, in a volume of 80000.
        img[36] = 0xFF;
        img[37] = 0xFF;
        img[38] = 0x0F;
    } else {
        // Offset 22 holds the 16-bit FAT size. It becomes 65535 sectors, more than either of the
        // smaller images has in all.
        img[22] = 0xFF;
        img[23] = 0xFF;
    }
    WriteFile(image, img);
    OpenVolume(kShredFatInconsistent);
    EXPECT_EQ(geometry, -1);
    // After a refused geometry even a write of a single sector must fail.
    EXPECT_EQ(ShredFatWriteLocked(&v, v.totalSectors - 1, 1, buf.data()), 0);
    ShredFatClose(&v);
    EXPECT_EQ(ReadFile(image), img);
}

// The size and the cluster size settle which FAT type fits. FAT32 needs at least 65525 clusters:
// 80000 sectors give enough with one sector per cluster, which -s 1 forces, but two per cluster
// would give fewer than 40000.
INSTANTIATE_TEST_SUITE_P(Images, FatImageTest,
                         ::testing::Values(Geometry{12, 1024, {}}, Geometry{16, 20480, {}},
                                           Geometry{32, 40000, {"-s", "1"}}),
                         [](const ::testing::TestParamInfo<Geometry>& row) {
                             return "FAT" + std::to_string(row.param.bits);
                         });

// ---- without an image ------------------------------------------------------------------------

void Set12(std::vector<uint8_t>& fat, DWORD n, DWORD value) {
    // Entry 2 with value 3 starts at byte 3, which becomes 0x03, and clears the lower half of byte
    // 4. Entry 3 with value 0xFFF starts at byte 4, fills its upper half and sets byte 5 to 0xFF,
    // leaving entry 2 intact.
    uint8_t* p = fat.data() + 3 * n / 2;
    if (n & 1) {
        p[0] = static_cast<uint8_t>((p[0] & 0x0F) | ((value & 0x0F) << 4));
        p[1] = static_cast<uint8_t>(value >> 4);
    } else {
        p[0] = static_cast<uint8_t>(value);
        p[1] = static_cast<uint8_t>((p[1] & 0xF0) | ((value >> 8) & 0x0F));
    }
}

// 4084 clusters are the most FAT12 can have and 4085 the fewest for FAT16. The fields are set by
// hand so that the data area holds exactly that many clusters of one sector.
TEST(FatLayer, TypeFollowsTheClusterCount) {
    for (DWORD clusters : {4084u, 4085u}) {
        SHRED_FATVOLUME v;
        SHRED_VOLUME sv;
        sv.fileSystem = kShredFsFat;
        v.sectorsPerCluster = 1;
        v.bytesPerSector = 512;
        v.firstDataSector = 100;
        v.totalSectors = 100 + clusters;
        ShredFatSetFatType(&v, &sv);
        EXPECT_EQ(v.clusterCount, clusters);
        EXPECT_EQ(sv.fileSystem, clusters == 4084 ? kShredFsFat12 : kShredFsFat16);
    }
}

TEST(FatLayer, Fat12EntriesChainsAndConsistency) {
    SHRED_FATVOLUME v;
    SHRED_VOLUME sv;
    sv.fileSystem = kShredFsFat12;
    v.sectorsPerCluster = 1;
    v.bytesPerSector = 512;
    v.firstDataSector = 10;
    v.totalSectors = 10 + 8; // clusters 2..9
    ShredFatSetFatType(&v, &sv);
    std::vector<uint8_t> fat(512, 0);
    Set12(fat, 2, 3);
    Set12(fat, 3, 0x0FFF); // odd entry: upper 12 bits of the word at 4
    Set12(fat, 4, 5);
    Set12(fat, 5, 0x0FF7); // bad cluster ends the chain in error
    Set12(fat, 9, 2);      // the last cluster may point to a valid one
    // The volume only borrows the vector's memory here, so the pointer is taken back at the end of
    // the test.
    v.fat = fat.data();
    EXPECT_EQ(v.pfnNextCluster(v.fat, 3), 0x0FFFu);
    EXPECT_EQ((fat[4] >> 4) | (fat[5] << 4), 0x0FFF);
    ULONGLONG bytes = 0;
    EXPECT_TRUE(ShredFatChainLength(&v, 2, &bytes));
    // Cluster 2 leads to 3, which ends the chain: two clusters of 512 bytes.
    EXPECT_EQ(bytes, 1024u);
    // Cluster 4 leads to 5, which carries the bad mark 0xFF7. That is no proper end, so no length
    // is given.
    EXPECT_FALSE(ShredFatChainLength(&v, 4, &bytes));
    // The bad mark of entry 5 does not make the table inconsistent; only following the chain
    // fails.
    EXPECT_TRUE(ShredFatCheckFat(&v));
    Set12(fat, 9, 10); // cluster count + 2: outside the data area
    EXPECT_FALSE(ShredFatCheckFat(&v));
    // 1 is neither free nor a data cluster, so the table is refused at the lower bound too.
    Set12(fat, 9, 1);
    EXPECT_FALSE(ShredFatCheckFat(&v));
    v.fat = nullptr;
}

TEST(FatLayer, NotFatAndFencedVolumes) {
    SHRED_FATVOLUME v;
    ShredFatInit(&v);
    SHRED_VOLUME sv;
    sv.fileSystem = kShredFsNtfs;
    EXPECT_EQ(ShredFatOpen(&v, &sv), kShredFatNotFat);
    // A device outside the allowed roots opens for reading only.
    sv.fileSystem = kShredFsFat;
    sv.device = "/etc/hostname";
    if (access(sv.device.c_str(), R_OK) != 0) GTEST_SKIP() << "no readable file outside the sandbox";
    ASSERT_EQ(ShredFatOpen(&v, &sv), kShredFatDone);
    EXPECT_FALSE(v.exclusive);
    ShredFatSelectBackEnd(&v, &sv);
    EXPECT_EQ(v.pfnLock(&v, 1, 1), 0);
    EXPECT_EQ(v.lockCount, 0);
    // No lock was counted, so there is none to give back.
    EXPECT_EQ(v.pfnUnlock(&v), -1);
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(v.pfnWrite(&v, 0, 1, buf.data()), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(v.pfnOpenDir(&v, "\\"), -1);
    ShredFatClose(&v);
    EXPECT_EQ(v.volumeHandle, INVALID_HANDLE_VALUE);
}

TEST(FatLayer, DirectoryStackIsLastInFirstOut) {
    SHRED_DIRSTACK s;
    EXPECT_TRUE(ShredDirPush(&s, 5, "\\A\\"));
    EXPECT_TRUE(ShredDirPush(&s, 6, "\\A\\B\\"));
    // The stack already holds two nodes, so the lowered limit is reached and the next push fails.
    s.limit = 2;
    EXPECT_FALSE(ShredDirPush(&s, 7, "\\C\\")); // bounded
    SHRED_DIRNODE n;
    ASSERT_TRUE(ShredDirPop(&s, &n));
    EXPECT_EQ(n.cluster, 6u);
    EXPECT_EQ(n.path, "\\A\\B\\");
    ASSERT_TRUE(ShredDirPop(&s, &n));
    EXPECT_EQ(n.cluster, 5u);
    // An empty stack answers false, which is how a walk over the directories can tell that it is
    // done.
    EXPECT_FALSE(ShredDirPop(&s, &n));
}

} // namespace
