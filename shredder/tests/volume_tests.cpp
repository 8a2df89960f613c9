// Volume record and the small helpers of the wiping routines.
#include "shredder/tests/test_support.h"

#include "platform/files/drives.h"
#include "platform/files/mounts.h"
#include "platform/files/tests/mount_namespace.h"
#include "platform/testing/sandbox.h"
#include "shredder/file_io.h"
#include "shredder/task.h"
#include "shredder/volume.h"

#include <sys/stat.h>

#include <cstring>

using shredtest::PoolTest;

namespace {

TEST(AllocationUnit, RaisesToTheLargestUnit) {
    CShredTask t;
    t.m_volume.clusterSize = 4096;
    t.m_volume.sectorSize = 512;
    // Sizes round up to a multiple of the larger unit: 1 becomes 4096, while 0 and the exact
    // multiple 8192 stay as they are.
    EXPECT_EQ(ShredAllocationUnit(&t, 1), 4096u);
    EXPECT_EQ(ShredAllocationUnit(&t, 0), 0u);
    EXPECT_EQ(ShredAllocationUnit(&t, 8192), 8192u);
    // Five GiB does not fit in 32 bits, so a rounding mask or sum cut to a DWORD would fail here.
    const ULONGLONG fiveGb = 5ULL << 30;
    EXPECT_EQ(ShredAllocationUnit(&t, fiveGb + 1), fiveGb + 4096);
    t.m_volume.clusterSize = 0; // not queried: the sector size
    EXPECT_EQ(ShredAllocationUnit(&t, 1), 512u);
    t.m_volume.sectorSize = 4096;
    EXPECT_EQ(ShredAllocationUnit(&t, 513), 4096u);
    t.m_volume.sectorSize = 512;
    // Rounding this value up to 512 would overflow to 0 and make a huge file look empty, so it
    // must come back unchanged.
    EXPECT_EQ(ShredAllocationUnit(&t, ~0ULL), ~0ULL); // no wrap
}

TEST_F(PoolTest, RandomFileNames) {
    // The names draw on the pool, so it must be running; the fixture's TearDown undoes this start.
    shred::RandomPoolStart();
    char name[260];
    // The eight characters are four random ones and the number as four hex digits; with the dot
    // and three random extension characters that makes 12.
    ShredRandomFileName(name, 8, 3, 0x1A);
    ASSERT_EQ(strlen(name), 12u);
    EXPECT_EQ(std::string(name + 4, 4), "001A");
    EXPECT_EQ(name[8], '.');
    for (int i : {0, 1, 2, 3, 9, 10, 11})
        EXPECT_TRUE(isdigit(name[i]) || isupper(name[i])) << name;
    ShredRandomFileName(name, 8, 3, 0x1234A); // only the low 16 bits
    EXPECT_EQ(std::string(name + 4, 4), "234A");
    // An extension length of 0 drops the dot as well, which leaves exactly eight characters.
    ShredRandomFileName(name, 8, 0, 0);
    EXPECT_EQ(strlen(name), 8u);
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(isdigit(name[i]) || isupper(name[i]));
    // The request for 300 characters is cut to 259, which with the terminator just fills the
    // 260-byte buffer.
    ShredRandomFileName(name, 300, 3, 0);
    EXPECT_EQ(strlen(name), 259u);
    char other[260];
    ShredRandomFileName(other, 8, 0, 0);
    ShredRandomFileName(name, 8, 0, 0);
    // The fake sources and the clock are constant here, so the two names can differ only through
    // state that moves on between calls.
    EXPECT_STRNE(name, other);
}

TEST(Helpers, PatternWidenPhasesAndErrorText) {
    BYTE b[8];
    memset(b, 0xEE, sizeof b);
    // Seven bytes take the three-byte pattern twice and then its first byte; the eighth keeps
    // 0xEE, which shows that nothing is written past the length.
    ShredFill3BytePattern(b, 7, 3, 1, 2, 3);
    EXPECT_EQ(0, memcmp(b, "\x01\x02\x03\x01\x02\x03\x01\xEE", 8));
    ShredFill3BytePattern(b, 8, 4, 9, 9, 9); // count above 3: nothing
    EXPECT_EQ(b[0], 1);
    ShredFill3BytePattern(b, 8, 0, 9, 9, 9);
    EXPECT_EQ(b[0], 1);

    uint16_t wide[8];
    // 0xE9 is negative as a signed char (-23), so widening it gives 0xFFE9 and not 0x00E9.
    ShredWidenPath("a\xE9", wide);
    EXPECT_EQ(wide[0], 'a');
    EXPECT_EQ(wide[1], 0xFFE9); // sign-extended
    EXPECT_EQ(wide[2], 0);

    CShredTask t;
    t.m_nPhases = 3;
    ShredNextPhase(&t);
    ShredNextPhase(&t);
    // Two of three phases give 66 in whole numbers, with the fraction dropped.
    EXPECT_EQ(t.m_nPhasesPercent, 66);
    // With a single phase the call must leave the percentage where it was.
    t.m_nPhases = 1;
    ShredNextPhase(&t);
    EXPECT_EQ(t.m_nPhasesPercent, 66);

    std::string text = "x";
    // Error 0 has to clear the text, so the old "x" must not survive the call.
    SetLastError(0);
    ShredWin32ErrorText(text);
    EXPECT_EQ(text, "");
    SetLastError(ERROR_FILE_NOT_FOUND);
    ShredWin32ErrorText(text);
    EXPECT_EQ(text, "The system cannot find the file specified.");
}

TEST(Helpers, MessagesTakeThePathAsText) {
    CShredTask t;
    // The loader is shared by the whole process, so the old one is kept and put back below. Only
    // id 6013 has a text here.
    auto old = ShredSetStringLoader(
        [](UINT id) { return id == 6013 ? std::string("No cluster size for %s.") : ""; });
    // The path itself holds %n and %s. It must appear in the message letter for letter, which
    // fails if it is ever used as a format string.
    ShredAddMessage(&t, 6013, "Q:\\%n%s");
    ShredAddMessageNoPath(&t, 6099); // empty text: nothing added
    ASSERT_EQ(t.m_messages.size(), 1u);
    EXPECT_EQ(t.m_messages[0], "No cluster size for Q:\\%n%s.");
    ShredSetStringLoader(old);
    ShredAddMessageNoPath(&t, 6022);
    EXPECT_EQ(t.m_messages.size(), 2u);
    EXPECT_FALSE(t.m_messages[1].empty());
}

class VolumeInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = hv::testing::MakeTempDir("drive");
        // Only Q resolves to a folder; an empty string means that there is no such drive. The
        // lambda holds this, so TearDown has to put the old resolver back before the fixture goes.
        old = ShredSetDriveResolver([this](char letter) { return letter == 'Q' ? dir : std::string(); });
    }
    void TearDown() override { ShredSetDriveResolver(old); }
    std::string dir;
    ShredDriveResolver old;
};

TEST_F(VolumeInfoTest, ClusterSizeOnlyWhenNeeded) {
    CShredTask t;
    t.m_library.SetDefaults();
    t.m_library.m_nOptions = 0; // files mode without overwriting to the cluster end
    // The letter is given in lower case to show that the root is stored in upper case.
    EXPECT_TRUE(ShredVolumeInfo(&t, 'q'));
    EXPECT_EQ(t.m_volume.root[0], 'Q');
    EXPECT_EQ(t.m_volume.rootDir, dir);
    EXPECT_EQ(t.m_volume.clusterSize, 0u);
    EXPECT_EQ(t.m_volume.sectorSize, 512u);

    CShredTask d;
    // Mode 0 needs the cluster size, so this task must query it where the one above left it at 0.
    d.m_nMode = 0;
    EXPECT_TRUE(ShredVolumeInfo(&d, 'Q'));
    EXPECT_GT(d.m_volume.clusterSize, 0u);
    EXPECT_GE(d.m_volume.sectorSize, 512u);
    const DWORD cluster = d.m_volume.clusterSize;
    // No real query would return 1, so finding it again proves that the stored record was used.
    d.m_volume.clusterSize = 1; // cached: no new query for the same drive
    EXPECT_TRUE(ShredVolumeInfo(&d, 'Q'));
    EXPECT_EQ(d.m_volume.clusterSize, 1u);
    DWORD c = 0, s = 0;
    // The direct call does not go through the task's record and so returns the real size, not the
    // planted 1.
    EXPECT_TRUE(ShredGetClusterSize("Q:\\", &c, &s));
    EXPECT_EQ(c, cluster);
    EXPECT_TRUE(d.m_messages.empty());
}

TEST_F(VolumeInfoTest, InvalidAndMissingDrives) {
    CShredTask t;
    // A character that is no letter fails quietly: the root stays blank and no message is added.
    EXPECT_FALSE(ShredVolumeInfo(&t, '1'));
    EXPECT_EQ(t.m_volume.root[0], ' ');
    EXPECT_FALSE(t.m_volume.valid);
    EXPECT_TRUE(t.m_messages.empty());
    // In mode 0 the cluster size is needed, so this time the failure is also reported.
    t.m_nMode = 0;
    EXPECT_FALSE(ShredVolumeInfo(&t, 'R')); // no such drive
    EXPECT_FALSE(t.m_volume.valid);
    ASSERT_EQ(t.m_messages.size(), 1u); // the cluster size could not be found
    EXPECT_NE(t.m_messages[0].find("R:\\"), std::string::npos);
    // The planted 7s show that a failed query still sets both results: 0 for the cluster and 512
    // for the sector.
    DWORD c = 7, s = 7;
    EXPECT_FALSE(ShredGetClusterSize("R:\\", &c, &s));
    EXPECT_EQ(c, 0u);
    EXPECT_EQ(s, 512u);
}

TEST_F(VolumeInfoTest, FileSystemNamesMapToCodes) {
    SHRED_VOLUME v;
    v.rootDir = dir;
    ASSERT_TRUE(ShredGetFileSystem(&v));
    std::string name;
    ASSERT_TRUE(ShredQueryVolume(dir, &name, nullptr));
    // The expected code follows from the name that the query reports, so the test holds on
    // whatever file system the sandbox lies; a name outside these three maps to 0.
    const BYTE expected = strcasecmp(name.c_str(), "FAT32") == 0  ? 4
                          : strcasecmp(name.c_str(), "FAT") == 0  ? 1
                          : strcasecmp(name.c_str(), "NTFS") == 0 ? 5
                                                                  : 0;
    EXPECT_EQ(v.fileSystem, expected) << name;
    // None of the names above maps to 3, so its survival shows that a failed query writes no code.
    v.fileSystem = 3;
    v.rootDir = dir + "/no/such/folder";
    EXPECT_FALSE(ShredGetFileSystem(&v));
    EXPECT_EQ(v.fileSystem, 3); // the previous code stays
}

TEST_F(VolumeInfoTest, FilesStampedWith1980AndSearched) {
    const std::string file = dir + "/a.txt";
    shredtest::WriteFile(file, {1, 2, 3});
    mkdir((dir + "/sub").c_str(), 0755);
    shredtest::WriteFile(dir + "/sub/b.txt", {4});
    shredtest::WriteFile(dir + "/sub/c.bin", {5});
    HANDLE h = ShredOpenFile(file, kShredOpenRead | kShredOpenWrite);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(ShredStampFileTimes(h));
    CloseHandle(h);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    struct tm local {};
    // The stamp is midnight in local time, so it must be read back as local time. tm_year counts
    // from 1900, which makes 80 the year 1980, and January is month 0.
    localtime_r(&st.st_mtime, &local);
    EXPECT_EQ(local.tm_year, 80);
    EXPECT_EQ(local.tm_mon, 0);
    EXPECT_EQ(local.tm_mday, 1);
    EXPECT_EQ(local.tm_hour, 0);

    std::vector<std::string> found;
    ShredSearchFiles(dir + "/*.txt", found, TRUE);
    // The order in which a folder is listed is not fixed, so the names are sorted before the
    // comparison.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{dir + "/a.txt", dir + "/sub/b.txt"}));
    found.clear();
    ShredSearchFiles(dir + "/*.txt", found, FALSE);
    EXPECT_EQ(found.size(), 1u);
}

// One mount whose folder holds a blank: the drive table, the check the kernel host's drive
// mounts make for a mounted drive folder, and the shredder's volume queries all know it by
// its real path.
TEST(MountAgreement, AFolderWithABlank) {
    // The kernel writes a blank in its mount table as the escape \040, so code that takes the
    // field as it stands would miss this folder.
    const std::string dir = hv::testing::MakeTempDir("drive with blank");
    // The body reports through a return code and not through gtest checks; the lines after the
    // call turn the code into a skip or a failure.
    enum { kOk, kNoLetter, kLettersFull, kHost, kRoot, kQuery, kVolumeInfo };
    const int rc = hv::files::testing::WithTmpfsAt(dir, [&] {
        const std::vector<hv::files::DriveEntry> drives = hv::files::DriveTable();
        char letter = 0;
        for (const hv::files::DriveEntry& d : drives)
            if (d.directory == dir && d.fs_type == "tmpfs") letter = d.letter;
        // With 26 entries no letter was left for this mount, which says nothing about the code and
        // leads to a skip; otherwise a missing letter is a failure.
        if (!letter) return drives.size() == 26 ? kLettersFull : kNoLetter;
        if (!hv::files::IsMountPoint(dir)) return kHost;
        if (ShredDriveRoot(letter) != dir) return kRoot;
        std::string name, device;
        if (!ShredQueryVolume(dir, &name, &device) || name != "tmpfs" || device != "hvtest") return kQuery;
        CShredTask t;
        t.m_nMode = 0;
        if (!ShredVolumeInfo(&t, letter) || t.m_volume.rootDir != dir || t.m_volume.device != "hvtest" ||
            t.m_volume.clusterSize == 0)
            return kVolumeInfo;
        return kOk;
    });
    if (rc == hv::files::testing::kNoNamespace)
        GTEST_SKIP() << "needs root (or user namespaces) to mount a tmpfs";
    if (rc == kLettersFull) GTEST_SKIP() << "every drive letter is taken by the mounts of this machine";
    EXPECT_EQ(rc, kOk);
}

} // namespace
