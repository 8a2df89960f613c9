// Volume creation end to end: the container is decrypted with the volume core's own sector
// functions into a plain image, which the FAT tools of the system must accept.
#include "volume/client/creation.h"

#include "platform/files/locations.h"
#include "platform/testing/sandbox.h"
#include "volume/crypto.h"
#include "volume/header.h"
#include "volume/random_pool.h"
#include "volume/volume_results.h"
#include "volume/client/volume_utils.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Creates containers with a given set of parameters, then judges the result code, the file left on
// disk and what a reader gets back with the password. For FAT volumes the path runs from Params
// through creation and DecryptToImage to fsck.fat and mdir. Disk failures are provoked by swapping
// the write function that creation uses, with a limit held in a global that must be set before the
// call. The random pool is shared by the whole suite, so a test that stops it has to start it
// again.
constexpr int64_t MB = 1 << 20;

class FormatVolumeTest : public ::testing::Test {
protected:
    // Runs once for the suite, not once per test: creation fails without a running pool, and later
    // tests rely on it still being there.
    static void SetUpTestSuite() { ASSERT_EQ(StartRandomPool(), 0); }
    static void TearDownTestSuite() { StopRandomPool(); }
    void SetUp() override { dir = hv::testing::MakeTempDir("volumes"); }
    std::string dir;
};

// Returns -1 when stat fails, so a missing file cannot be mistaken for an empty one.
int64_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Uses lstat, so a dangling symbolic link left at the path counts as existing too.
bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// A failed open or short read marks the test as failed but still returns a buffer of the requested
// length, with zeros where nothing was read. Callers can therefore index the result without
// checking its size.
std::vector<uint8_t> ReadBytes(const std::string& path, int64_t offset, size_t length) {
    std::vector<uint8_t> data(length);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, data.data(), length, offset), static_cast<ssize_t>(length));
    close(fd);
    return data;
}

// An opened volume of a container: its key and where its sectors are.
struct OpenVolume {
    KeyDataPtr key;
    // Counted in 512-byte sectors from the start of the container, so the normal volume begins at
    // 1, after its header.
    int64_t firstSector = 0;
    int64_t sectors = 0;
};

// Passes both possible header sectors to ReadVolumeHeader and lets the password decide which
// volume is opened. A nonzero result is handed back as it is, with firstSector and sectors left at
// 0.
int OpenContainerVolume(const std::string& container, const char* password, OpenVolume* v) {
    const int64_t size = FileSize(container);
    const auto normal = ReadBytes(container, 0, 512);
    // The hidden header is the third sector from the end: in a container of 16384 sectors it is
    // sector 16381.
    const auto hidden = ReadBytes(container, size - 1536, 512);
    const int result = ReadVolumeHeader(normal.data(), hidden.data(), password, OutKeyData(v->key));
    if (result != 0) return result;
    if (v->key->hiddenVolume) {
        // The hidden volume ends right before its header. For 3 MB in an 8 MB host this gives
        // (8388608 - 3145728 - 1536) / 512 = 10237, and its 6144 sectors end at 16380.
        v->firstSector = (size - static_cast<int64_t>(v->key->hiddenVolumeSize) - 1536) / 512;
        v->sectors = static_cast<int64_t>(v->key->hiddenVolumeSize) / 512;
    } else {
        v->firstSector = 1;
        // The division drops a partial sector at the end of the file; the 1 takes off the header.
        v->sectors = size / 512 - 1;
    }
    return 0;
}

// Takes first relative to the volume, but both the file offset and the sector number given to the
// decryption count from the start of the container. Sector 0 of a hidden volume at 10237 is thus
// decrypted as sector 10237; passing 0 would give garbage.
std::vector<uint8_t> DecryptSectors(const std::string& container, const OpenVolume& v, int64_t first,
                                    int64_t count) {
    auto data = ReadBytes(container, (v.firstSector + first) * 512, static_cast<size_t>(count) * 512);
    EXPECT_TRUE(DecryptVolumeSectors(data.data(), static_cast<uint64_t>(v.firstSector + first),
                                     static_cast<uint64_t>(count), v.key->keySchedule, v.key->ivSeed,
                                     v.key->algorithmId));
    return data;
}

uint32_t Le16(const uint8_t* p) {
    return p[0] | (p[1] << 8);
}
// Le16 returns an unsigned value, so shifting the upper half by 16 cannot overflow a signed int
// when the top bit is set.
uint32_t Le32(const uint8_t* p) {
    return Le16(p) | (Le16(p + 2) << 16);
}

// Writes the plain image of a volume: its whole size (sparse), with every sector up to the
// end of the root directory decrypted. The tools read no more of an empty file system.
std::string DecryptToImage(const std::string& container, const char* password, const std::string& image) {
    OpenVolume v;
    EXPECT_EQ(OpenContainerVolume(container, password, &v), 0);
    // The expectation above does not stop the function, so this return keeps a failed open from
    // dereferencing a null key. The caller gets an empty path.
    if (!v.key) return {};
    // The boot sector comes first because the sizes of all the other structures are read from it.
    const auto boot = DecryptSectors(container, v, 0, 1);
    const uint32_t spc = boot[13];
    const uint32_t reserved = Le16(boot.data() + 14);
    const uint32_t rootEntries = Le16(boot.data() + 17);
    // FAT32 stores 0 in the 16-bit FAT size and keeps the real one in the 32-bit field at offset
    // 36.
    const uint32_t fatSectors = Le16(boot.data() + 22) ? Le16(boot.data() + 22) : Le32(boot.data() + 36);
    // The root directory is rounded up to whole sectors. With 1 reserved sector, two FATs of 6
    // sectors and 512 root entries of 32 bytes, the sum is 1 + 12 + 32 = 45.
    int64_t metadata = reserved + boot[16] * fatSectors + (rootEntries * 32 + 511) / 512;
    if (rootEntries == 0) metadata += spc; // FAT32: the root directory is the first cluster
    int fd = open(image.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    EXPECT_GE(fd, 0);
    // Gives the image the full volume size, since the tools compare the sector count in the boot
    // sector with it. Sectors not written below read as zeros.
    EXPECT_EQ(ftruncate(fd, v.sectors * 512), 0);
    for (int64_t done = 0; done < metadata;) {
        // Works in pieces of at most 2048 sectors, 1 MB, so the FATs of a large volume are not
        // held in memory at once.
        const int64_t n = std::min<int64_t>(metadata - done, 2048);
        const auto plain = DecryptSectors(container, v, done, n);
        EXPECT_EQ(pwrite(fd, plain.data(), plain.size(), done * 512), static_cast<ssize_t>(plain.size()));
        done += n;
    }
    close(fd);
    return image;
}

// With -n, fsck.fat checks without changing the image. The mdir listing then has to report an
// empty root directory, which catches stray entries that a consistency check could let pass.
void ExpectFatToolsAccept(const std::string& image) {
    std::string output;
    EXPECT_EQ(hv::testing::RunCommand({"fsck.fat", "-n", image}, &output), 0) << output;
    // Setting HV_SHOW_TOOLS in the environment prints the fsck.fat report for passing images as
    // well.
    if (getenv("HV_SHOW_TOOLS")) printf("%s\n", output.c_str());
    EXPECT_EQ(hv::testing::RunCommand({"mdir", "-i", image, "::"}, &output), 0) << output;
    EXPECT_NE(output.find("No files"), std::string::npos) << output;
}

class RecordingProgress : public FormatProgress {
public:
    void InitFormatProgress(int64_t sectors) override { total = sectors; }
    int UpdateFormatProgress(int64_t done) override {
        updates.push_back(done);
        // A nonzero return asks the formatter to cancel. With stopAfter = 2 the first update
        // returns 0 and the second 1; the default is too large to be reached.
        return updates.size() >= stopAfter ? 1 : 0;
    }
    // Stays at -1 until InitFormatProgress is called, so a missing call shows up as a wrong total.
    int64_t total = -1;
    std::vector<int64_t> updates;
    size_t stopAfter = SIZE_MAX;
};

// Gives a valid request for a normal volume. Tests change single fields afterwards, such as
// clusterSize, quickFormat or hidden, so that one difference explains the outcome.
VolumeCreationParams Params(const std::string& path, int64_t size, const char* password,
                            int fileSystem = FILESYS_FAT) {
    VolumeCreationParams p;
    p.containerPath = path;
    p.size = size;
    p.password = password;
    p.algorithmId = 1;
    p.prfId = 1;
    p.fileSystem = fileSystem;
    return p;
}

} // namespace

TEST_F(FormatVolumeTest, FatVolumesPassTheFatTools) {
    if (!hv::testing::HaveProgram("fsck.fat") || !hv::testing::HaveProgram("mdir"))
        GTEST_SKIP() << "needs dosfstools and mtools";
    // A clusterSize of 0 leaves the choice to the layout code. In the 4145-sector case, 4144
    // sectors less 1 reserved and 32 for the root directory leave 4111. Two 12-sector FATs of
    // FAT12 leave 4087 clusters, which counts as FAT16 from 4085 up; two 16-sector FATs of FAT16
    // leave 4079, which counts as FAT12. Neither type fits the full size, so the file system has
    // to cover fewer sectors.
    struct Case {
        int64_t bytes;
        int clusterSize;
        bool quick;
        bool sparse;
        int algorithm;
        int expectedType;
    } cases[] = {
        {1 * MB, 0, false, false, 3, 12},       {1 * MB, 8, false, false, 1, 12},
        {2 * MB, 0, false, false, 8, 12},       {2 * MB, 8, false, false, 1, 12},
        {4145 * 512, 0, false, false, 1, 12}, // between FAT12 and FAT16: FAT12 over fewer sectors
        {14 * MB, 0, false, false, 1, 16},      {14 * MB, 8, true, false, 1, 12},
        {60 * MB, 0, true, false, 1, 16},       {60 * MB, 8, true, false, 1, 16},
        {100 * MB, 0, true, false, 13, 16},     {100 * MB, 8, true, false, 1, 16},
        {257 * MB, 0, true, false, 1, 32},      {257 * MB, 8, true, false, 1, 32},
        {258 * MB, 0, true, true, 1, 32},       {258 * MB, 8, true, true, 1, 32},
        {524748ll * 512, 8, true, true, 1, 16}, // between FAT16 and FAT32
        {1024 * MB, 0, true, true, 1, 32},      {1024 * MB, 8, true, true, 1, 32},
        {3 * 1024 * MB, 0, true, true, 11, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bytes << " bytes, cluster size " << c.clusterSize);
        const std::string container = dir + "/fat.hvd";
        VolumeCreationParams p = Params(container, c.bytes, "fat volume");
        p.clusterSize = c.clusterSize;
        p.quickFormat = c.quick;
        p.algorithmId = c.algorithm;
        RecordingProgress progress;
        p.progress = &progress;
        ASSERT_EQ(c.sparse ? CreateSparseVolume(&p) : CreateVolume(&p), 0);
        EXPECT_EQ(FileSize(container), c.bytes);
        // Progress counts the sectors behind the header, 2047 for 1 MB. The last update must reach
        // that total even for a quick format, or where FAT covers fewer sectors than the volume
        // has.
        EXPECT_EQ(progress.total, c.bytes / 512 - 1);
        ASSERT_FALSE(progress.updates.empty());
        EXPECT_EQ(progress.updates.back(), c.bytes / 512 - 1);
        EXPECT_NE(p.resultText.find("FAT" + std::to_string(c.expectedType)), std::string::npos)
            << p.resultText;
        // Reports the cluster size in use, which must be filled in even if 0 was requested.
        EXPECT_GT(p.clusterSizeOut, 0);

        const std::string image = DecryptToImage(container, "fat volume", dir + "/plain.img");
        ExpectFatToolsAccept(image);
        // The next case reuses both paths, and removing the files keeps images of up to 3 GB from
        // adding up.
        unlink(container.c_str());
        unlink(image.c_str());
    }
}

TEST_F(FormatVolumeTest, NoFileSystemFillsTheWholeContainer) {
    const std::string container = dir + "/raw.hvd";
    const int64_t size = 19456 + 1000; // not a whole number of sectors
    VolumeCreationParams p = Params(container, size, "raw", FILESYS_NONE);
    p.algorithmId = 7;
    ASSERT_EQ(CreateVolume(&p), 0);
    EXPECT_EQ(FileSize(container), size);
    EXPECT_NE(p.resultText.find("File system:\t\tNone"), std::string::npos);

    OpenVolume v;
    ASSERT_EQ(OpenContainerVolume(container, "raw", &v), 0);
    // (20456 - 512) / 512 gives 38 whole sectors. The remaining 488 bytes count towards the file
    // size checked above but belong to no sector.
    const int64_t sectors = (size - 512) / 512;
    const auto raw = ReadBytes(container, 512, static_cast<size_t>(sectors) * 512);
    const auto plain = DecryptSectors(container, v, 0, sectors);
    // Filled with data under a key nobody keeps: neither the raw bytes nor what the
    // volume's key makes of them are zeros, and no two sectors are alike.
    for (int64_t s = 0; s < sectors; ++s) {
        const uint8_t* r = raw.data() + s * 512;
        const uint8_t* d = plain.data() + s * 512;
        // Counts zero bytes: 512 of them would mean the sector was left unwritten. The decrypted
        // copy is tested too, because zeros encrypted under the volume's own key would look random
        // in the raw bytes.
        EXPECT_NE(std::count(r, r + 512, 0), 512) << "sector " << s;
        EXPECT_NE(std::count(d, d + 512, 0), 512) << "sector " << s;
        // Sector 0 has no predecessor; r - 512 would point before the buffer.
        if (s > 0) {
            EXPECT_NE(memcmp(r, r - 512, 512), 0);
        }
    }

    // Quick: nothing is filled, but the file still holds the whole volume.
    const std::string quick = dir + "/quick.hvd";
    VolumeCreationParams q = Params(quick, 64 * 1024, "raw", FILESYS_NONE);
    q.quickFormat = TRUE;
    ASSERT_EQ(CreateVolume(&q), 0);
    EXPECT_EQ(FileSize(quick), 64 * 1024);
}

TEST_F(FormatVolumeTest, QuickFormatOfAPartitionWritesOnlyTheFileSystemStructures) {
    // An image file stands for the partition; it is not created or resized.
    const std::string device = dir + "/partition.img";
    const int64_t size = 4 * MB;
    {
        // A known fill makes untouched sectors recognisable afterwards.
        std::vector<uint8_t> pattern(static_cast<size_t>(size), 0xC3);
        int fd = open(device.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_EQ(write(fd, pattern.data(), pattern.size()), static_cast<ssize_t>(pattern.size()));
        close(fd);
    }
    VolumeCreationParams p = Params(device, size, "partition");
    p.isDevice = TRUE;
    p.quickFormat = TRUE;
    ASSERT_EQ(CreateVolume(&p), 0);
    EXPECT_EQ(FileSize(device), size);
    // Repeats the layout calculation with the inputs creation had: 8191 sectors after the header
    // and an automatic cluster size. The extra 1 in written stands for the header sector.
    FatParameters ft{};
    ft.totalSectors = static_cast<uint32_t>(size / 512 - 1);
    ASSERT_TRUE(ComputeFatParameters(&ft));
    const int64_t written = 1 + FatMetadataSectors(ft);
    const auto rest = ReadBytes(device, written * 512, static_cast<size_t>(size - written * 512));
    EXPECT_EQ(std::count(rest.begin(), rest.end(), 0xC3), static_cast<long>(rest.size()));
    // Together with the check above this pins the boundary from both sides: everything past it
    // keeps the pattern, while the last sector before it must have changed.
    const auto last = ReadBytes(device, (written - 1) * 512, 512);
    EXPECT_NE(std::count(last.begin(), last.end(), 0xC3), 512);
    // The tool is optional here, because the pattern checks hold without it.
    if (hv::testing::HaveProgram("fsck.fat")) {
        std::string output;
        const std::string image = DecryptToImage(device, "partition", dir + "/plain.img");
        EXPECT_EQ(hv::testing::RunCommand({"fsck.fat", "-n", image}, &output), 0) << output;
    }
    // A partition smaller than the volume asked for is refused before anything is written.
    VolumeCreationParams big = Params(device, 2 * size, "partition");
    big.isDevice = TRUE;
    EXPECT_EQ(CreateVolume(&big), VOLUME_RESULT_BAD_SIZE);
}

TEST_F(FormatVolumeTest, HiddenVolumeInsideAnOuterFatVolume) {
    const std::string container = dir + "/outer.hvd";
    const int64_t host = 8 * MB;
    VolumeCreationParams outer = Params(container, host, "outer");
    ASSERT_EQ(CreateVolume(&outer), 0);
    // Read before the timestamps are set, since reading can move the access time.
    const auto outerHeader = ReadBytes(container, 0, 512);
    const struct timespec times[2] = {{1200000000, 0}, {1300000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, container.c_str(), times, 0), 0);

    VolumeCreationParams hidden = Params(container, 3 * MB, "hidden");
    hidden.hidden = TRUE;
    hidden.hostSize = host;
    // The algorithm and PRF differ from the outer volume's, so opening has to find out from the
    // password alone which pair each header uses.
    hidden.algorithmId = 12;
    hidden.prfId = 2;
    ASSERT_EQ(CreateVolume(&hidden), 0);

    struct stat st {};
    // Taken before ReadBytes touches the container again, for the same reason: a read could change
    // the access time compared below. In times, entry 0 is the access time and entry 1 the
    // modification time.
    ASSERT_EQ(stat(container.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec);
    EXPECT_EQ(FileSize(container), host);
    EXPECT_EQ(ReadBytes(container, 0, 512), outerHeader);

    OpenVolume o, h;
    ASSERT_EQ(OpenContainerVolume(container, "outer", &o), 0);
    EXPECT_EQ(o.key->hiddenVolume, 0);
    ASSERT_EQ(OpenContainerVolume(container, "hidden", &h), 0);
    EXPECT_EQ(h.key->hiddenVolume, 1);
    EXPECT_EQ(h.key->hiddenVolumeSize, static_cast<uint64_t>(3 * MB));
    EXPECT_EQ(h.firstSector, (host - 3 * MB - 1536) / 512);
    if (hv::testing::HaveProgram("fsck.fat") && hv::testing::HaveProgram("mdir")) {
        // The outer FAT structures sit at the start of the container, well before sector 10237, so
        // writing the hidden volume must leave them intact.
        ExpectFatToolsAccept(DecryptToImage(container, "outer", dir + "/outer.img"));
        ExpectFatToolsAccept(DecryptToImage(container, "hidden", dir + "/hidden.img"));
    }
}

TEST_F(FormatVolumeTest, HiddenVolumesThatDoNotFitAreRefused) {
    const std::string container = dir + "/outer.hvd";
    const int64_t host = 1 * MB;
    VolumeCreationParams outer = Params(container, host, "outer", FILESYS_NONE);
    outer.quickFormat = TRUE;
    ASSERT_EQ(CreateVolume(&outer), 0);
    const struct timespec times[2] = {{1200000000, 0}, {1300000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, container.c_str(), times, 0), 0);
    // A snapshot of the whole container, so that a refused request which wrote even one byte is
    // noticed.
    const auto before = ReadBytes(container, 0, static_cast<size_t>(host));

    // The first sector follows from the size: host - 1536 would give (1536 - 1536) / 512 = 0, on
    // top of the outer header. The first case leaves 786332 bytes before and behind the volume,
    // which is not a multiple of 512.
    const struct {
        const char* what;
        int64_t size;
        int64_t hostSize;
    } cases[] = {
        {"host minus size not a whole number of sectors", 256 * 1024 + 100, host},
        {"reaches the outer header", host - 1536, host},
        {"reaches the outer header by one sector", host - 2048 + 512, host},
        {"host size other than the container's", 256 * 1024, host + 512},
        {"host below 40960 bytes", 1024, 40448},
        {"empty", 0, host},
    };
    for (const auto& c : cases) {
        VolumeCreationParams p = Params(container, c.size, "hidden");
        p.hidden = TRUE;
        p.hostSize = c.hostSize;
        EXPECT_EQ(CreateVolume(&p), VOLUME_RESULT_BAD_SIZE) << c.what;
    }
    EXPECT_EQ(ReadBytes(container, 0, static_cast<size_t>(host)), before);
    struct stat st {};
    ASSERT_EQ(stat(container.c_str(), &st), 0);
    // The access time is left out, as ReadBytes has read the container since it was set.
    EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);

    // The largest hidden volume that fits: from sector 1 up to the hidden header.
    VolumeCreationParams fits = Params(container, host - 2048, "hidden", FILESYS_NONE);
    fits.hidden = TRUE;
    fits.hostSize = host;
    EXPECT_EQ(CreateVolume(&fits), 0);
    OpenVolume h;
    ASSERT_EQ(OpenContainerVolume(container, "hidden", &h), 0);
    EXPECT_EQ(h.firstSector, 1);
}

namespace {
std::vector<std::string> g_shown;
// Stands in for the message display and answers OK at once, so no test waits for a user. A message
// without text is recorded by its number, for example "message 12".
int RecordShown(HWND, unsigned textId, const char* text, const char*, unsigned) {
    g_shown.push_back(text && *text ? text : "message " + std::to_string(textId));
    return VOLUME_IDOK;
}
bool Shown(const std::string& part) {
    for (const std::string& text : g_shown)
        if (text.find(part) != std::string::npos) return true;
    return false;
}
} // namespace

TEST_F(FormatVolumeTest, BadInputLeavesNoVolumeBehind) {
    // What the user is told: the system's text for each failure.
    g_shown.clear();
    // The earlier function is kept and put back at the end, so later tests do not go on recording
    // here.
    const VolumeMessageFunction previous = SetVolumeMessageFunction(&RecordShown);
    // Too small.
    const std::string small = dir + "/small.hvd";
    // The limit is tested from both sides. 19456 bytes are 38 sectors: the header, 1 reserved
    // sector, two FATs of 1 sector, 32 for the root directory and 2 clusters.
    VolumeCreationParams tooSmall = Params(small, 19455, "x");
    EXPECT_EQ(CreateVolume(&tooSmall), VOLUME_RESULT_BAD_SIZE);
    EXPECT_FALSE(Exists(small));
    VolumeCreationParams smallest = Params(small, 19456, "x");
    EXPECT_EQ(CreateVolume(&smallest), 0);

    // A folder that does not exist.
    VolumeCreationParams missing = Params(dir + "/no/such/folder/v.hvd", 1 * MB, "x");
    EXPECT_EQ(CreateVolume(&missing), VOLUME_RESULT_OS_ERROR);
    EXPECT_TRUE(GetLastError() == ERROR_PATH_NOT_FOUND || GetLastError() == ERROR_FILE_NOT_FOUND)
        << GetLastError();
    EXPECT_TRUE(Shown("cannot find the") || Shown("cannot find the file")) << ::testing::PrintToString(g_shown);

    // Outside the sandbox: the destructive-operation fence refuses it.
    const std::string outside = "/var/tmp/hv-fenced-" + std::to_string(getpid()) + ".hvd";
    VolumeCreationParams fenced = Params(outside, 1 * MB, "x");
    EXPECT_EQ(CreateVolume(&fenced), VOLUME_RESULT_OS_ERROR);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(Exists(outside));

    // Unknown algorithm or PRF, or a password over 64 bytes.
    const std::string longPassword(65, 'p');
    // The unary plus turns each lambda into a plain function pointer. Without it the lambdas have
    // different types and the braced list would not compile.
    for (auto change :
         {+[](VolumeCreationParams& p) { p.algorithmId = 14; }, +[](VolumeCreationParams& p) { p.prfId = 0; },
          +[](VolumeCreationParams& p) { p.clusterSize = 3; }}) {
        VolumeCreationParams p = Params(dir + "/bad.hvd", 1 * MB, "x");
        // Applied to an otherwise valid request, so the refusal comes from this one field.
        change(p);
        EXPECT_EQ(CreateVolume(&p), VOLUME_RESULT_OS_ERROR);
        EXPECT_FALSE(Exists(dir + "/bad.hvd"));
    }
    VolumeCreationParams tooLong = Params(dir + "/bad.hvd", 1 * MB, longPassword.c_str());
    EXPECT_EQ(CreateVolume(&tooLong), VOLUME_RESULT_OS_ERROR);

    // No random pool, no volume.
    StopRandomPool();
    VolumeCreationParams noPool = Params(dir + "/nopool.hvd", 1 * MB, "x");
    EXPECT_NE(CreateVolume(&noPool), 0);
    // Has to succeed before the test ends: the fixture starts the pool just once, and the tests
    // that follow need it.
    ASSERT_EQ(StartRandomPool(), 0);
    EXPECT_FALSE(Exists(dir + "/nopool.hvd"));
    SetVolumeMessageFunction(previous);
}

namespace {
int64_t g_budget = 0;
// A disk that takes g_budget bytes and then reports itself full, after a short write.
int64_t SmallDisk(int file, const void* data, size_t length) {
    if (g_budget <= 0) {
        SetLastError(ERROR_DISK_FULL);
        return -1;
    }
    // Cuts a write that exceeds the budget, as a real disk does. With 100 bytes left, a 512-byte
    // request returns 100, and the next call fails with the disk-full error.
    const size_t n = std::min<int64_t>(static_cast<int64_t>(length), g_budget);
    const ssize_t w = write(file, data, n);
    g_budget -= w;
    return w;
}
int64_t g_failBelow = 0;
int64_t BadRegion(int file, const void* data, size_t length) {
    // Seeking by 0 from the current position returns the offset without moving it. Writes that
    // start at or after g_failBelow go through.
    if (lseek(file, 0, SEEK_CUR) < g_failBelow) {
        SetLastError(ERROR_WRITE_FAULT);
        return -1;
    }
    return write(file, data, length);
}
} // namespace

TEST_F(FormatVolumeTest, AFullDiskIsAFailure) {
    // Injected: writes stop short part of the way through the FATs.
    for (bool quick : {false, true}) {
        const std::string container = dir + "/full.hvd";
        // 21092 bytes, or 41 whole sectors and 100 bytes of another, so the space runs out inside
        // a sector and not at a clean boundary.
        g_budget = 512 + 40 * 512 + 100;
        const VolumeWriteFunction previous = SetContainerWriteFunction(&SmallDisk);
        VolumeCreationParams p = Params(container, 4 * MB, "full");
        p.quickFormat = quick;
        const int result = CreateVolume(&p);
        // Put back before the checks, so a failing one cannot leave the small disk active for
        // other tests.
        SetContainerWriteFunction(previous);
        EXPECT_EQ(result, VOLUME_RESULT_OS_ERROR);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
        EXPECT_FALSE(Exists(container)) << "a half-written container stays behind";
    }

    // Real: a small tmpfs in a mount namespace of a child process. The pool's poll thread
    // takes the pool's lock: a fork while it holds it would leave the child's pool locked for
    // good. The child starts a pool of its own.
    const std::string mountPoint = hv::testing::MakeTempDir("tmpfs");
    StopRandomPool();
    // Empties the stdio buffers, so the child does not inherit a copy of output still waiting to
    // be printed.
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0 && StartRandomPool() != 0) _exit(76);
    // Also true when fork failed with -1: the parent's pool is running again before the check on
    // child can end the test.
    if (child != 0) {
        ASSERT_EQ(StartRandomPool(), 0);
    }
    ASSERT_GE(child, 0);
    // The child leaves through _exit on every path, so it never returns into the test runner or
    // runs its cleanup. Status 77 means the mount was not possible, 0 success, and 10 plus the
    // result a wrong outcome.
    if (child == 0) {
        if (!hv::testing::EnterPrivateMountNamespace() ||
            mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0)
            _exit(77);
        const std::string container = mountPoint + "/volume.hvd";
        // Without a quick format the whole 4 MB must be written, which cannot fit into the 1 MB
        // tmpfs.
        VolumeCreationParams p = Params(container, 4 * MB, "full", FILESYS_NONE);
        const int result = CreateVolume(&p);
        const bool left = Exists(container);
        _exit(result == VOLUME_RESULT_OS_ERROR && GetLastError() == ERROR_DISK_FULL && !left ? 0
                                                                                             : 10 + result);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // False if the child died from a signal, in which case the exit status below would mean
    // nothing.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs mount namespaces: for a private tmpfs";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FormatVolumeTest, ProgressCanCancel) {
    const std::string container = dir + "/cancel.hvd";
    VolumeCreationParams p = Params(container, 4 * MB, "cancel");
    RecordingProgress progress;
    progress.stopAfter = 2;
    p.progress = &progress;
    EXPECT_EQ(CreateVolume(&p), VOLUME_RESULT_CANCELLED);
    // Exactly two updates: the formatter must stop at the first nonzero answer, at sector 2000 of
    // 8191, and remove the container.
    ASSERT_EQ(progress.updates.size(), 2u);
    EXPECT_EQ(progress.updates[0], 1000);
    EXPECT_EQ(progress.updates[1], 2000);
    EXPECT_FALSE(Exists(container));
}

TEST_F(FormatVolumeTest, FatVolumeOnALoopDevice) {
    const std::string unavailable = hv::testing::LoopDevicesUnavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    if (!hv::testing::HaveProgram("fsck.fat")) GTEST_SKIP() << "fsck.fat is not installed (dosfstools)";
    const std::string backing = dir + "/disk.img";
    {
        int fd = open(backing.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 8 * MB), 0);
        close(fd);
    }
    std::string device;
    if (hv::testing::RunCommand({"losetup", "--find", "--show", backing}, &device) != 0 || device.empty())
        GTEST_SKIP() << "no loop device available: " << device;
    // losetup prints the device path with a line break, which would make the path invalid.
    while (!device.empty() && (device.back() == '\n' || device.back() == ' '))
        device.pop_back();
    // The device lies outside the sandbox, where the fence would otherwise refuse creation with
    // access denied.
    hv::locations::AllowDestructiveRoot(device);
    VolumeCreationParams p = Params(device, 8 * MB, "loop");
    p.isDevice = TRUE;
    const int result = CreateVolume(&p);
    // Detached before the result is checked, so a failure does not leave the loop device attached
    // to the system.
    hv::testing::RunCommand({"losetup", "-d", device});
    ASSERT_EQ(result, 0);
    std::string output;
    // Reads the backing file because it holds the same sectors, and because stat reports a size of
    // 0 for a block device, which would break the search for the hidden header.
    const std::string image = DecryptToImage(backing, "loop", dir + "/plain.img");
    EXPECT_EQ(hv::testing::RunCommand({"fsck.fat", "-n", image}, &output), 0) << output;
}

TEST_F(FormatVolumeTest, AFailedHiddenVolumeLeavesTheOuterVolumeAsItWas) {
    const std::string container = dir + "/outer.hvd";
    const int64_t host = 2 * MB;
    VolumeCreationParams outer = Params(container, host, "outer");
    ASSERT_EQ(CreateVolume(&outer), 0);
    const auto before = ReadBytes(container, 0, static_cast<size_t>(host));

    // Writing the hidden volume's file system fails (a bad region of the medium); the
    // place of the hidden header stays writable.
    g_failBelow = host - 1536;
    const VolumeWriteFunction previous = SetContainerWriteFunction(&BadRegion);
    VolumeCreationParams hidden = Params(container, 512 * 1024, "hidden");
    hidden.hidden = TRUE;
    hidden.hostSize = host;
    const int result = CreateVolume(&hidden);
    SetContainerWriteFunction(previous);
    EXPECT_EQ(result, VOLUME_RESULT_OS_ERROR);

    const auto after = ReadBytes(container, 0, static_cast<size_t>(host));
    EXPECT_EQ(memcmp(after.data() + host - 1536, before.data() + host - 1536, 512), 0)
        << "hidden header left behind";
    OpenVolume h, o;
    // The hidden password must match neither header, while the outer one still opens its volume.
    EXPECT_EQ(OpenContainerVolume(container, "hidden", &h), VOLUME_RESULT_WRONG_PASSWORD);
    EXPECT_EQ(OpenContainerVolume(container, "outer", &o), 0);
    EXPECT_EQ(memcmp(after.data(), before.data(), 512), 0);
}
