// Drive mode on real file systems: free space on a loop-mounted ext4 and a size-limited
// tmpfs, cluster tips on ext4 (read back from the image), FAT directory entries on
// mkfs.fat images checked with mtools and fsck.fat, and NTFS records and names on an
// ntfs-3g mount of an mkntfs image checked with ntfsls, ntfsundelete and ntfsfix. Every
// mount and loop device is the test's own, inside its sandbox, and goes in every path out.
#include "platform/files/locations.h"
#include "platform/files/mounts.h"
#include "platform/testing/sandbox.h"
#include "shredder/library.h"
#include "shredder/task.h"
#include "shredder/tests/engine_support.h"
#include "shredder/wipe.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>

using hv::testing::HaveProgram;
using hv::testing::RunCommand;
using shredtest::EngineTest;
using shredtest::ReadFile;
using shredtest::WriteFile;

namespace {

namespace fs = std::filesystem;

// Returns what the command printed. The exit code is lost unless status is given, so callers
// without it must judge by the text.
std::string Output(const std::vector<std::string>& argv, int* status = nullptr) {
    std::string out;
    const int rc = RunCommand(argv, &out);
    if (status) *status = rc;
    return out;
}

void AddSbinToPath() {
    const char* path = getenv("PATH");
    std::string p = path ? path : "";
    // The mkfs tools and losetup often live in the sbin folders, which may be absent from PATH.
    // They go at the end, so existing entries keep their priority, and the search keeps them from
    // being added again by each test.
    if (p.find("/usr/sbin") == std::string::npos) setenv("PATH", (p + ":/usr/sbin:/sbin").c_str(), 1);
    // Makes mtools accept images whose geometry does not pass its own plausibility checks.
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
}

// A file system of the test's own, mounted in its sandbox; unmounted and its loop device
// detached whatever happens.
class TestMount {
public:
    // A failed ASSERT or a skip returns from the test at once, so the clean-up has to hang on the
    // destructor.
    ~TestMount() { Release(); }
    // Unmounts first and detaches second, since a loop device cannot be freed while a file system
    // uses it. Both fields are cleared on the way, so the destructor does nothing more after an
    // explicit call.
    void Release() {
        if (mounted) {
            // umount fails while something still has the volume open, so it is tried up to 50
            // times, 100 ms apart, or about five seconds.
            for (int i = 0; i < 50 && RunCommand({"umount", dir}) != 0; ++i)
                Sleep(100);
            mounted = false;
        }
        if (!loop.empty()) {
            RunCommand({"losetup", "-d", loop});
            loop.clear();
        }
    }
    // A loop device over `image`, mounted by `mounter` (argv, the device appended, then dir).
    bool MountImage(const std::string& image, const std::string& at, std::vector<std::string> mounter) {
        dir = at;
        fs::create_directories(dir);
        loop = Output({"losetup", "-f", "--show", image});
        // losetup ends its output with a newline, which would otherwise become part of the device
        // name.
        while (!loop.empty() && isspace(static_cast<unsigned char>(loop.back())))
            loop.pop_back();
        // Anything but a loop device path is an error text. It is dropped so that Release does not
        // hand it to losetup.
        if (loop.rfind("/dev/loop", 0) != 0) {
            loop.clear();
            return false;
        }
        mounter.push_back(loop);
        mounter.push_back(dir);
        // If mounting fails, loop stays set and Release still detaches the device.
        mounted = RunCommand(mounter) == 0;
        return mounted;
    }
    bool MountTmpfs(const std::string& at, const std::string& size) {
        dir = at;
        fs::create_directories(dir);
        mounted = RunCommand({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", dir}) == 0;
        return mounted;
    }
    bool MountNtfs(const std::string& image, const std::string& at) {
        // ntfs-3g opens the image itself, so loop stays empty and Release only has to unmount.
        dir = at;
        fs::create_directories(dir);
        mounted = RunCommand({"ntfs-3g", image, dir}) == 0;
        return mounted;
    }
    std::string dir, loop;
    bool mounted = false;
};

bool CanLoopMount() {
    // Containers may run as root and still lack the loop control node, so all three conditions are
    // tested.
    return geteuid() == 0 && HaveProgram("losetup") && access("/dev/loop-control", F_OK) == 0;
}

ULONGLONG FreeBytes(const std::string& dir, bool available = false) {
    // Block counts are in units of f_frsize. f_bfree includes blocks held back from ordinary users
    // and f_bavail does not. A failure gives the largest value, which cannot pass for a full
    // volume.
    struct statvfs sv {};
    if (statvfs(dir.c_str(), &sv) != 0) return ~0ULL;
    return static_cast<ULONGLONG>(available ? sv.f_bavail : sv.f_bfree) * sv.f_frsize;
}

class WipeTest : public EngineTest {
protected:
    void SetUp() override {
        // Has to come before the test bodies ask HaveProgram for tools in the sbin folders.
        AddSbinToPath();
        EngineTest::SetUp();
    }
    void ShredSparseFileByClusters(bool deviceReadOnly);
};

// ---- free space -------------------------------------------------------------------------------

struct FreeSpaceCase {
    const char* name;
    bool ext4;
};

class FreeSpaceTest : public WipeTest, public ::testing::WithParamInterface<FreeSpaceCase> {};

TEST_P(FreeSpaceTest, FillsTheFileSystemAndLeavesNothingBehind) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    const std::string work = hv::testing::MakeTempDir("fs");
    TestMount mount;
    if (GetParam().ext4) {
        if (!CanLoopMount() || !HaveProgram("mkfs.ext4")) GTEST_SKIP() << "no loop devices or mkfs.ext4";
        const std::string image = work + "/ext4.img";
        ASSERT_EQ(RunCommand({"truncate", "-s", "24M", image}), 0);
        // -m 0 holds no blocks back for root, so the free count is not blurred by a reserve that
        // the root-run fill could also use.
        ASSERT_EQ(RunCommand({"mkfs.ext4", "-q", "-F", "-m", "0", "-b", "4096", image}), 0);
        ASSERT_TRUE(mount.MountImage(image, work + "/mnt", {"mount", "-t", "ext4"})) << "loop mount failed";
    } else {
        ASSERT_TRUE(mount.MountTmpfs(work + "/mnt", "6m"));
    }
    letters['F'] = mount.dir;
    // A live file that must come through the filling and the clean-up unchanged.
    WriteFile(mount.dir + "/keep.txt", std::vector<uint8_t>(3000, 0x61));
    // Settles pending writes, so that the free count below is not taken halfway through an
    // allocation.
    sync();
    const ULONGLONG before = FreeBytes(mount.dir);

    // Mode 0 works on a whole drive, and 0x20 selects the free-space wipe.
    const HSHREDTASK h = NewTask(0, 4, 0x20);
    AddPath(h, "F:\\");
    // In step mode the task stops at code 3 until ShredContinue is called, which lets the test
    // measure the volume while the filling files still exist.
    ASSERT_EQ(ShredSetStepMode(h), 0);
    ASSERT_EQ(ShredStartTask(h), 0);
    std::vector<ULONGLONG> freeAtPause;
    // The index goes through the notifications one by one, so none is missed even if several
    // arrive before the loop looks. Code 2 ends the run, and -1 means that the wait failed.
    for (size_t at = 0;;) {
        const int code = notes.WaitFor(at++);
        ASSERT_NE(code, -1);
        if (code == 2) break;
        if (code != 3) continue;
        // What anyone may still allocate (ext4 keeps some blocks for its own records).
        freeAtPause.push_back(FreeBytes(mount.dir, true));
        ASSERT_EQ(ShredContinue(h), 0);
    }
    EXPECT_EQ(Failed(h), std::vector<std::string>{});
    EXPECT_EQ(Errors(h), std::vector<std::string>{});
    EXPECT_EQ(Succeeded(h), 1);
    ASSERT_FALSE(freeAtPause.empty());
    // Full at the end of the fill (a block or two may go to the file system's own records).
    EXPECT_LE(freeAtPause.back(), 8192u) << "free bytes after the last file was written";
    EXPECT_FALSE(fs::exists(mount.dir + "/" + kShredFreeSpaceFolder));
    EXPECT_EQ(ReadFile(mount.dir + "/keep.txt"), std::vector<uint8_t>(3000, 0x61));
    sync();
    EXPECT_GE(FreeBytes(mount.dir) + 8192, before) << "the space is free again";
    ULONGLONG erased = 0;
    ASSERT_EQ(ShredGetErasedBytes(h, &erased), 0);
    // At least about 95 percent of the formerly free bytes must count as erased: with 20,000,000
    // free, erased must reach 19,000,000. The rest allows for the file system's own blocks.
    EXPECT_GE(erased + before / 20, before);
}

INSTANTIATE_TEST_SUITE_P(Shredder, FreeSpaceTest,
                         ::testing::Values(FreeSpaceCase{"ext4", true}, FreeSpaceCase{"tmpfs", false}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(WipeTest, ALeftoverThatIsNotOursStays) {
    // A link under the fixed name is never followed or removed; the wipe then cannot make
    // its folder and says so.
    const std::string outside = hv::testing::MakeTempDir("elsewhere");
    WriteFile(outside + "/precious", {1, 2, 3});
    // The link points to a folder outside the drive, so following it would destroy a file that has
    // nothing to do with the wipe.
    ASSERT_EQ(symlink(outside.c_str(), (drive + "/" + kShredFreeSpaceFolder).c_str()), 0);
    EXPECT_FALSE(ShredRemoveLeftover(drive + "/" + kShredFreeSpaceFolder));
    EXPECT_EQ(ReadFile(outside + "/precious"), (std::vector<uint8_t>{1, 2, 3}));
    // An older folder of ours is shredded away.
    const std::string mine = drive + "/" + kShredNameFolderPrefix + "0000";
    // The nested folder and file show that removal goes down the whole tree and not just to an
    // empty folder.
    fs::create_directories(mine + "/x");
    WriteFile(mine + "/x/y", {4});
    EXPECT_TRUE(ShredRemoveLeftover(mine));
    EXPECT_FALSE(fs::exists(mine));
}

// ---- cluster tips -------------------------------------------------------------------------------

ULONGLONG PhysicalOffset(const std::string& path, ULONGLONG logical) {
    // Asks the file system where a byte of the file lies on its device. The result is 0 on an
    // error and also when no extent covers the offset, so callers must check for 0 before they use
    // it.
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    // The structure ends in an open array, so the buffer holds the header plus room for 16
    // extents; a more fragmented file would be mapped only in part.
    std::vector<BYTE> raw(sizeof(struct fiemap) + 16 * sizeof(struct fiemap_extent));
    auto* map = reinterpret_cast<struct fiemap*>(raw.data());
    map->fm_start = 0;
    map->fm_length = FIEMAP_MAX_OFFSET;
    // Flushes the file first, since blocks whose allocation is still delayed have no address yet.
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = 16;
    ULONGLONG result = 0;
    if (ioctl(fd, FS_IOC_FIEMAP, map) == 0)
        for (unsigned i = 0; i < map->fm_mapped_extents; ++i) {
            const auto& e = map->fm_extents[i];
            // An extent covers its start but not its end. With an extent at logical 0, 8192 bytes
            // long and placed at P, the logical offset 4096 gives P + 4096.
            if (logical >= e.fe_logical && logical < e.fe_logical + e.fe_length)
                result = e.fe_physical + (logical - e.fe_logical);
        }
    close(fd);
    return result;
}

// A failed ASSERT returns from this helper only; the calling test records the failure but runs on.
void PokeImage(const std::string& image, ULONGLONG offset, const std::vector<uint8_t>& data) {
    const int fd = open(image.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(data.size()));
    close(fd);
}

std::vector<uint8_t> ReadImage(const std::string& image, ULONGLONG offset, size_t n) {
    std::vector<uint8_t> v(n);
    const int fd = open(image.c_str(), O_RDONLY);
    // A short read empties the result, so a size check by the caller tells a failed read from real
    // data.
    if (fd < 0 || pread(fd, v.data(), n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n)) v.clear();
    if (fd >= 0) close(fd);
    return v;
}

TEST_F(WipeTest, ClusterTipsAreOverwrittenAndFilesKeepContentLengthAndTimes) {
    if (!CanLoopMount() || !HaveProgram("mkfs.ext4"))
        GTEST_SKIP() << "needs root, loop devices and mkfs.ext4";
    const std::string work = hv::testing::MakeTempDir("tips");
    const std::string image = work + "/ext4.img";
    ASSERT_EQ(RunCommand({"truncate", "-s", "16M", image}), 0);
    ASSERT_EQ(RunCommand({"mkfs.ext4", "-q", "-F", "-b", "4096", image}), 0);
    // 5000 bytes fill one block of 4096 and 904 bytes of a second, which leaves a tip of 4096 -
    // 904 = 3192 bytes.
    std::vector<uint8_t> content(5000);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<uint8_t>(i * 13 + 1);
    ULONGLONG tipBlock = 0, busyBlock = 0;
    {
        // The inner scope unmounts the volume before the image is changed underneath it; otherwise
        // cached blocks could hide the planted bytes or overwrite them.
        TestMount mount;
        ASSERT_TRUE(mount.MountImage(image, work + "/mnt", {"mount", "-t", "ext4"}));
        WriteFile(mount.dir + "/tip.bin", content);
        WriteFile(mount.dir + "/busy.bin", content);
        // Exactly two blocks long, so this file has no tip and must add nothing to the count.
        WriteFile(mount.dir + "/whole.bin", std::vector<uint8_t>(8192, 7));
        sync();
        // Logical offset 4096 is the start of the second block, the one that holds the tip.
        tipBlock = PhysicalOffset(mount.dir + "/tip.bin", 4096);
        busyBlock = PhysicalOffset(mount.dir + "/busy.bin", 4096);
        ASSERT_GT(tipBlock, 0u);
        ASSERT_GT(busyBlock, 0u);
    }
    // Old data behind the ends of the files, as a deleted file may have left it.
    PokeImage(image, tipBlock + 904, std::vector<uint8_t>(3192, 0xEE));
    PokeImage(image, busyBlock + 904, std::vector<uint8_t>(3192, 0xEE));
    TestMount mount;
    ASSERT_TRUE(mount.MountImage(image, work + "/mnt", {"mount", "-t", "ext4"}));
    letters['E'] = mount.dir;
    // The times are taken before the run, because overwriting a tip must not show in the file's
    // modification time, down to the nanoseconds.
    struct stat before {};
    ASSERT_EQ(stat((mount.dir + "/tip.bin").c_str(), &before), 0);
    // Another opener holds busy.bin for writing: its tip must not be touched.
    const int holder = open((mount.dir + "/busy.bin").c_str(), O_WRONLY);
    ASSERT_GE(holder, 0);

    // 0x40 selects the cluster tips of the drive, and the overwriting takes three passes.
    const HSHREDTASK h = NewTask(0, 3, 0x40);
    AddPath(h, "E:\\");
    RunToEnd(h);
    // An open descriptor would keep the volume busy and block the unmount below.
    close(holder);
    EXPECT_EQ(Failed(h), std::vector<std::string>{mount.dir + "/busy.bin (File In Use)"});
    ULONGLONG tips = 0;
    ASSERT_EQ(ShredGetClusterTipBytes(h, &tips), 0);
    EXPECT_EQ(tips, 3192u) << "one tip, counted once for its three passes";
    struct stat after {};
    ASSERT_EQ(stat((mount.dir + "/tip.bin").c_str(), &after), 0);
    EXPECT_EQ(after.st_size, 5000);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(ReadFile(mount.dir + "/tip.bin"), content);
    EXPECT_EQ(ReadFile(mount.dir + "/whole.bin"), std::vector<uint8_t>(8192, 7));
    // Unmounting writes everything back, so the image read next is what the medium really holds.
    mount.Release();
    // On the medium: the file's bytes stand, the old bytes behind them are gone.
    const auto block = ReadImage(image, tipBlock, 4096);
    ASSERT_EQ(block.size(), 4096u);
    EXPECT_TRUE(std::equal(block.begin(), block.begin() + 904, content.begin() + 4096));
    // Random bytes would hold 0xEE about 12 times in 3192, so a count of zero also requires a last
    // pass that does not write this value.
    EXPECT_EQ(std::count(block.begin() + 904, block.end(), 0xEE), 0) << "tip not overwritten";
    const auto busy = ReadImage(image, busyBlock + 904, 3192);
    EXPECT_EQ(busy, std::vector<uint8_t>(3192, 0xEE)) << "the busy file was touched";
    std::string out;
    // -f forces a full check even if the volume is marked clean, and -n keeps e2fsck from changing
    // the image.
    EXPECT_EQ(RunCommand({"e2fsck", "-n", "-f", image}, &out), 0) << out;
}

// Marks a block device read-only for as long as it lives: writes through the device node
// are then refused (EPERM) while the file system mounted on it goes on writing. The flag
// outlives the loop device's binding, so it is always taken back.
class ReadOnlyDevice {
public:
    // Opening for reading is enough for the ioctl, and the descriptor is kept so that the
    // destructor can reach the same device.
    explicit ReadOnlyDevice(const std::string& device) : fd_(open(device.c_str(), O_RDONLY | O_CLOEXEC)) {
        int on = 1;
        set_ = fd_ >= 0 && ioctl(fd_, BLKROSET, &on) == 0;
    }
    ~ReadOnlyDevice() {
        int off = 0;
        // Only a flag that was really set here is taken back.
        if (set_) ioctl(fd_, BLKROSET, &off);
        if (fd_ >= 0) close(fd_);
    }
    bool set() const { return set_; }

private:
    int fd_;
    bool set_ = false;
};

// A sparse file (a hole of 1 MiB, then 8 KiB of data) goes down the cluster path. Kernels
// that guard mounted devices, and devices that refuse writes, send it the ordinary way
// instead; either way it is shredded, never left whole.
void WipeTest::ShredSparseFileByClusters(bool deviceReadOnly) {
    // A skip or a failed ASSERT leaves only this helper, so the tests that call it should do
    // nothing after the call.
    if (!CanLoopMount() || !HaveProgram("mkfs.ext4"))
        GTEST_SKIP() << "needs root, loop devices and mkfs.ext4";
    const std::string work = hv::testing::MakeTempDir("clusters");
    const std::string image = work + "/ext4.img";
    ASSERT_EQ(RunCommand({"truncate", "-s", "16M", image}), 0);
    ASSERT_EQ(RunCommand({"mkfs.ext4", "-q", "-F", "-b", "4096", image}), 0);
    TestMount mount;
    ASSERT_TRUE(mount.MountImage(image, work + "/mnt", {"mount", "-t", "ext4"}));
    const std::string path = mount.dir + "/sparse.bin";
    // 1,048,576 + 8192 = 1,056,768 bytes, of which only the last 8192 have blocks.
    constexpr ULONGLONG kLength = (1 << 20) + 8192;
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        const std::vector<uint8_t> data(8192, 0xC7);
        // Writing at 1 MiB into an empty file leaves everything before it as a hole.
        ASSERT_EQ(pwrite(fd, data.data(), data.size(), 1 << 20), 8192);
        fsync(fd);
        close(fd);
    }
    // Noted while the file exists, because its blocks cannot be looked up once it has been
    // shredded.
    const ULONGLONG physical = PhysicalOffset(path, 1 << 20);
    ASSERT_GT(physical, 0u);
    letters['E'] = mount.dir;
    // Off unless asked for: then the file goes the ordinary way (every byte written).
    ASSERT_FALSE(ShredSetClusterPathEnabled(true));
    hv::locations::AllowDestructiveRoot(mount.loop);
    HSHREDTASK h = kShredNoTask;
    {
        // The pointer ends with this block, so the device is writable again before the unmount and
        // before the loop device is detached.
        std::unique_ptr<ReadOnlyDevice> readOnly;
        if (deviceReadOnly) {
            readOnly = std::make_unique<ReadOnlyDevice>(mount.loop);
            ASSERT_TRUE(readOnly->set()) << "cannot mark " << mount.loop << " read-only";
        }
        h = NewTask(1, 3, kShredOptionClusterEnd);
        AddPath(h, "E:\\sparse.bin");
        RunToEnd(h);
    }
    ShredSetClusterPathEnabled(false);
    EXPECT_EQ(Failed(h), std::vector<std::string>{});
    EXPECT_EQ(Succeeded(h), 1);
    EXPECT_FALSE(fs::exists(path));
    ULONGLONG written = 0;
    ASSERT_EQ(ShredGetWrittenBytes(h, &written), 0);
    // Three passes over the 8192 bytes with blocks make 24,576; three over the whole length, hole
    // included, make 3,170,304. The written count thus tells which way the file went.
    const ULONGLONG devicePath = 3 * 8192, ordinaryPath = 3 * kLength;
    // Here only one result is right: a refusal at the first write must leave nothing counted from
    // the device path.
    if (deviceReadOnly)
        EXPECT_EQ(written, ordinaryPath) << "refused at its first write: the whole file, three passes";
    else
        EXPECT_TRUE(written == devicePath || written == ordinaryPath)
            << written << ": the extent with blocks on the device, or (on a kernel that guards mounted "
            << "devices) the whole file, three passes each";
    mount.Release();
    const auto block = ReadImage(image, physical, 8192);
    ASSERT_EQ(block.size(), 8192u);
    // Random data would hold 0xC7 about 32 times in 8192 bytes, so 200 leaves ample room, while
    // untouched data would give 8192.
    EXPECT_LT(std::count(block.begin(), block.end(), 0xC7), 200);
}

TEST_F(WipeTest, TheClusterPathWritesASparseFilesExtentsOnTheDevice) {
    ShredSparseFileByClusters(false);
}

TEST_F(WipeTest, TheClusterPathFallsBackWhenTheDeviceRefusesItsFirstWrite) {
    ShredSparseFileByClusters(true);
}

// ---- FAT directory entries ---------------------------------------------------------------------

struct FatCase {
    int bits;
    int kib;
    std::vector<std::string> extra;
};

class FatEntriesTest : public WipeTest, public ::testing::WithParamInterface<FatCase> {};

size_t Occurrences(const std::vector<uint8_t>& hay, const std::string& needle) {
    size_t n = 0;
    // The search goes on one byte after each hit, so overlapping matches count as well.
    for (auto it = hay.begin(); (it = std::search(it, hay.end(), needle.begin(), needle.end())) != hay.end();
         ++it)
        ++n;
    return n;
}

std::string Utf16(const std::string& s) {
    std::string out;
    // Long names in FAT entries are stored as 16-bit units with the low byte first, so each ASCII
    // letter is followed by a zero byte. The zeros do no harm, as std::string keeps its length.
    for (char c : s) {
        out += c;
        out += '\0';
    }
    return out;
}

TEST_P(FatEntriesTest, DeletedEntriesAreWipedAndLiveFilesStay) {
    for (const char* tool : {"mkfs.fat", "fsck.fat", "mcopy", "mmd", "mdel", "mdir", "mtype"})
        if (!HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::string work = hv::testing::MakeTempDir("fat");
    const std::string image = work + "/volume.img";
    // -C makes mkfs.fat create the image file itself, with the size given last in KiB.
    std::vector<std::string> mkfs = {"mkfs.fat", "-C", "-F", std::to_string(GetParam().bits)};
    mkfs.insert(mkfs.end(), GetParam().extra.begin(), GetParam().extra.end());
    mkfs.push_back(image);
    mkfs.push_back(std::to_string(GetParam().kib));
    std::string out;
    ASSERT_EQ(RunCommand(mkfs, &out), 0) << out;
    WriteFile(work + "/live.txt", std::vector<uint8_t>(700, 'L'));
    WriteFile(work + "/gone.txt", std::vector<uint8_t>(900, 'G'));
    // Deletes one file in the root, one in a folder and one a level deeper, so the wipe must walk
    // the whole tree. Live entries stand beside the first two and must survive.
    const std::vector<std::vector<std::string>> fill = {
        {"mmd", "-i", image, "::/Folder"},
        {"mmd", "-i", image, "::/Folder/Deeper"},
        {"mcopy", "-i", image, work + "/live.txt", "::/live.txt"},
        {"mcopy", "-i", image, work + "/gone.txt", "::/secretroot.txt"},
        {"mcopy", "-i", image, work + "/live.txt", "::/Folder/alive.txt"},
        {"mcopy", "-i", image, work + "/gone.txt", "::/Folder/secretsub.txt"},
        {"mcopy", "-i", image, work + "/gone.txt", "::/Folder/Deeper/secretdeep.txt"},
        {"mdel", "-i", image, "::/secretroot.txt"},
        {"mdel", "-i", image, "::/Folder/secretsub.txt"},
        {"mdel", "-i", image, "::/Folder/Deeper/secretdeep.txt"},
    };
    for (const auto& argv : fill)
        ASSERT_EQ(RunCommand(argv, &out), 0) << argv[0] << ": " << out;
    const auto beforeImage = ReadFile(image);
    // Pieces of the deleted long names (each within one long-name entry) and their short names.
    for (const char* name : {"troot.", "tsub.t", "tdeep."})
        ASSERT_EQ(Occurrences(beforeImage, Utf16(name)), 1u) << name << " should be there before the wipe";
    // Deleting replaces the first byte of a short name, so the S of SECRET~1 is gone, and the dot
    // is not stored. Each of the three folders numbers its names for itself, which gives three
    // hits.
    ASSERT_EQ(Occurrences(beforeImage, "ECRET~1TXT"), 3u);
    // Kept as text so that the live entries can be compared after the wipe, with their sizes and
    // times.
    const std::string listing = Output({"mdir", "-i", image, "::/Folder"});

    letters['G'] = image; // a volume that is not mounted
    // 0x80 selects the wiping of deleted names in the folders.
    const HSHREDTASK h = NewTask(0, 4, 0x80);
    AddPath(h, "G:\\");
    RunToEnd(h);
    EXPECT_EQ(Errors(h), std::vector<std::string>{});
    EXPECT_EQ(Failed(h), std::vector<std::string>{});
    EXPECT_EQ(Succeeded(h), 1);

    const auto afterImage = ReadFile(image);
    for (const char* name : {"troot.", "tsub.t", "tdeep."})
        EXPECT_EQ(Occurrences(afterImage, Utf16(name)), 0u) << name;
    EXPECT_EQ(Occurrences(afterImage, "ECRET~1TXT"), 0u);
    int status = 0;
    EXPECT_EQ(Output({"mdir", "-i", image, "::/Folder"}, &status), listing);
    EXPECT_EQ(Output({"mtype", "-i", image, "::/live.txt"}), std::string(700, 'L'));
    EXPECT_EQ(Output({"mtype", "-i", image, "::/Folder/alive.txt"}), std::string(700, 'L'));
    // -n makes fsck.fat check without repairing, so exit code 0 means that the wipe left a
    // consistent volume.
    EXPECT_EQ(RunCommand({"fsck.fat", "-n", image}, &out), 0) << out;
    // Only directory clusters changed; the file data of the deleted files is the free-space
    // wipe's business.
    EXPECT_EQ(afterImage.size(), beforeImage.size());
}

// FAT32 needs at least 65,525 clusters. With -s 1 a cluster is one sector, so 40,000 KiB gives
// somewhat under 80,000 of them, which is enough.
INSTANTIATE_TEST_SUITE_P(Shredder, FatEntriesTest,
                         ::testing::Values(FatCase{12, 1024, {}}, FatCase{16, 20480, {}},
                                           FatCase{32, 40000, {"-s", "1"}}),
                         [](const auto& row) { return "Fat" + std::to_string(row.param.bits); });

TEST_F(WipeTest, AFatImageInUseIsNeverWrittenRaw) {
    for (const char* tool : {"mkfs.fat", "mcopy", "mdel"})
        if (!HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
    const std::string work = hv::testing::MakeTempDir("fatm");
    const std::string image = work + "/volume.img";
    ASSERT_EQ(RunCommand({"mkfs.fat", "-C", "-F", "16", image, "20480"}), 0);
    WriteFile(work + "/gone.txt", std::vector<uint8_t>(900, 'G'));
    ASSERT_EQ(RunCommand({"mcopy", "-i", image, work + "/gone.txt", "::/secretroot.txt"}), 0);
    ASSERT_EQ(RunCommand({"mdel", "-i", image, "::/secretroot.txt"}), 0);
    TestMount mount;
    // The server does the mounting, so the fields are filled in by hand to let Release unmount it.
    mount.dir = work + "/mnt";
    fs::create_directories(mount.dir);
    // The kernel host's own FAT file system holds it, as it holds a FAT drive.
    const pid_t server = fork();
    if (server == 0) {
        execl(HV_BINARY_DIR "/bin/kernel-host", "kernel-host", "--fat-server", image.c_str(), mount.dir.c_str(), "rw",
              static_cast<char*>(nullptr));
        // If exec fails, the child must leave at once, without running the test program's own exit
        // code a second time.
        _exit(127);
    }
    ASSERT_GT(server, 0);
    // The server mounts in its own time, so the test polls every 10 ms for up to about five
    // seconds. If the server could not start, the assertion below ends the test.
    for (int i = 0; i < 500 && !hv::files::IsMountPoint(mount.dir); ++i)
        Sleep(10);
    mount.mounted = hv::files::IsMountPoint(mount.dir);
    ASSERT_TRUE(mount.mounted);
    // Declared after mount, this is destroyed before it, and its waitpid blocks until the server
    // ends. The explicit Release further down must therefore be reached first, so no early return
    // belongs in between.
    struct Reap {
        pid_t pid;
        ~Reap() { waitpid(pid, nullptr, 0); } // it ends once unmounted
    } reap{server};
    // The image named directly while a file-system driver holds it.
    letters['M'] = image;
    const HSHREDTASK h = NewTask(0, 4, 0x80);
    AddPath(h, "M:\\");
    RunToEnd(h);
    // The refusal has to be visible: no success is counted and an error is reported.
    EXPECT_EQ(Succeeded(h), 0);
    EXPECT_FALSE(Errors(h).empty());
    mount.Release();
    // (The driver itself may mark its tables on mount and unmount.)
    EXPECT_EQ(Occurrences(ReadFile(image), Utf16("troot.")), 1u) << "an image in use was written";
}

// ---- NTFS -------------------------------------------------------------------------------------

TEST_F(WipeTest, NtfsRecordsAndNamesOnAnNtfs3gMount) {
    for (const char* tool : {"mkntfs", "ntfs-3g", "ntfsls", "ntfsundelete", "ntfsfix"})
        if (!HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed (ntfs-3g)";
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/fuse";
    const std::string work = hv::testing::MakeTempDir("ntfs");
    const std::string image = work + "/ntfs.img";
    ASSERT_EQ(RunCommand({"truncate", "-s", "12M", image}), 0);
    std::string out;
    // -F lets mkntfs work on a plain file instead of a block device, and -f skips clearing the
    // whole volume.
    ASSERT_EQ(RunCommand({"mkntfs", "-F", "-q", "-f", image}, &out), 0) << out;
    {
        // The volume must be unmounted before ntfsundelete reads the image, so that the deletions
        // have reached it.
        TestMount mount;
        ASSERT_TRUE(mount.MountNtfs(image, work + "/mnt"));
        WriteFile(mount.dir + "/kept.txt", std::vector<uint8_t>(2000, 'K'));
        for (int i = 0; i < 5; ++i) {
            const std::string name = mount.dir + "/secretname" + std::to_string(i) + ".txt";
            WriteFile(name, std::vector<uint8_t>(600, 'S'));
        }
        sync();
        for (int i = 0; i < 5; ++i)
            fs::remove(mount.dir + "/secretname" + std::to_string(i) + ".txt");
    }
    const std::string undeleteBefore = Output({"ntfsundelete", "-s", image});
    // If the tool cannot show the names even before the wipe, their absence afterwards would prove
    // nothing, so the test is skipped.
    if (undeleteBefore.find("secretname") == std::string::npos)
        GTEST_SKIP() << "ntfsundelete does not list the deleted names here:\n" << undeleteBefore;

    TestMount mount;
    ASSERT_TRUE(mount.MountNtfs(image, work + "/mnt"));
    letters['N'] = mount.dir;
    const HSHREDTASK h = NewTask(0, 4, 0xA0); // free space (with table records) and names
    AddPath(h, "N:\\");
    RunToEnd(h);
    EXPECT_EQ(Errors(h), std::vector<std::string>{});
    EXPECT_EQ(Failed(h), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(mount.dir + "/kept.txt"), std::vector<uint8_t>(2000, 'K'));
    EXPECT_EQ(Succeeded(h), 1) << "the table-record step needs the volume full";
    mount.Release();

    const std::string listing = Output({"ntfsls", "-a", image});
    EXPECT_EQ(listing.find("~BVCE"), std::string::npos) << listing;
    // Finding the live file shows that ntfsls really listed the volume, so the check above did not
    // pass on empty output.
    EXPECT_NE(listing.find("kept.txt"), std::string::npos) << listing;
    const std::string undeleteAfter = Output({"ntfsundelete", "-s", image});
    EXPECT_EQ(undeleteAfter.find("secretname"), std::string::npos) << undeleteAfter;
    int status = 1;
    // -n makes ntfsfix report without writing, so its exit code judges the volume as the wipe left
    // it.
    out = Output({"ntfsfix", "-n", image}, &status);
    EXPECT_EQ(status, 0) << out;
}

} // namespace
