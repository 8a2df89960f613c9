// The random run against the model through a mounted folder: the kernel host's own FAT
// file system over FUSE (what a FAT drive gets where the kernel has no vfat), and the
// kernel's vfat where the machine has it. fsck.fat -n after every unmount.
#include "platform/fat/tests/fat_server.h"
#include "platform/testing/stalling_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace fat_testing;

namespace {

struct VfatSession : Session {
    std::string dir;
    std::unique_ptr<MountOps> mounted;
    Ops* ops() override { return mounted.get(); }
    ~VfatSession() override { UnmountFolder(dir); }
};

std::unique_ptr<Session> MountVfat(const std::string& image) {
    auto s = std::make_unique<VfatSession>();
    s->dir = image + ".vfat";
    mkdir(s->dir.c_str(), 0700);
    std::string out;
    if (Shell("mount -t vfat -o loop,utf8,shortname=mixed " + Quote(image) + " " + Quote(s->dir), &out) != 0) {
        ADD_FAILURE() << "vfat did not mount: " << out;
        return nullptr;
    }
    s->mounted = std::make_unique<MountOps>(s->dir);
    return s;
}

bool VfatListed() {
    std::ifstream in("/proc/filesystems");
    const std::string known((std::istreambuf_iterator<char>(in)), {});
    return known.find("\tvfat") != std::string::npos;
}

// Empty when the running kernel has vfat (loaded as a module first where it is one), else
// why not.
std::string VfatUnavailable() {
    if (VfatListed()) return "";
    if (Have("modprobe")) Shell("modprobe -q vfat");
    if (VfatListed()) return "";
    return "the running kernel has no vfat (not in /proc/filesystems, and modprobe vfat " +
           std::string(Have("modprobe") ? "did not load it)" : "is not installed)");
}

void RunAgainstTheModel(const Mounter& mount) {
    const uint64_t total = EnvNumber("HV_FAT_OPERATIONS", 1500);
    const uint64_t seed = EnvNumber("HV_FAT_SEED", 45);
    const int perRound = 500;
    for (const ImageKind& kind : kKinds) {
        SCOPED_TRACE("FAT" + std::to_string(kind.type));
        RandomOperations(kind, seed + uint64_t(kind.type), int((total + perRound - 1) / perRound), perRound, mount,
                         false);
        if (::testing::Test::HasFailure()) return;
    }
}

// The processes that hold `path` open.
std::vector<std::string> ProcessesWithOpen(const std::string& path) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = process.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code gone;
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", gone))
            if (std::error_code unread; std::filesystem::read_symlink(fd.path(), unread) == path) {
                found.push_back(pid);
                break;
            }
    }
    return found;
}

// The lines of a /proc status file, by name.
std::map<std::string, std::string> Status(const std::string& file) {
    std::map<std::string, std::string> fields;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::istringstream value(line.substr(colon + 1));
        value >> fields[line.substr(0, colon)];
    }
    return fields;
}

} // namespace

TEST(FatMounted, TheHostsFatFileSystemMatchesTheModel) {
    NEED_TOOLS();
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs root and /dev/fuse: the FAT file system is served over FUSE";
    RunAgainstTheModel(MountServer);
}

// What no close or sync writes out (a new folder, a rename) still reaches the image
// within seconds, as a kernel file system writes back its metadata; the server is left
// running meanwhile, so nothing but its own write-back can put it there.
TEST(FatMounted, ChangesWithoutCloseOrSyncReachTheImage) {
    NEED_TOOLS();
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs root and /dev/fuse: the FAT file system is served over FUSE";
    const std::string image = MakeImage(kKinds[1], "pending.img");
    std::unique_ptr<Session> session = MountServer(image);
    ASSERT_TRUE(session);
    Ops& ops = *session->ops();
    ASSERT_EQ(WriteAll(ops, "/first name.txt", "kept"), 0);
    ASSERT_EQ(ops.MakeDirectory("/a new folder"), 0);
    ASSERT_EQ(ops.Rename("/first name.txt", "/a new folder/second name.txt", false), 0);
    std::string listing;
    bool seen = false;
    for (int i = 0; i < 1200 && !seen; ++i) { // up to two minutes
        if (i) usleep(100 * 1000);
        seen = Shell("MTOOLS_SKIP_CHECK=1 mtype -i " + Quote(image) + " " + Quote("::/a new folder/second name.txt"),
                     &listing) == 0 &&
               listing == "kept";
    }
    EXPECT_TRUE(seen) << listing;
}

TEST(FatMounted, TheKernelsVfatMatchesTheModel) {
    NEED_TOOLS();
    if (geteuid() != 0) GTEST_SKIP() << "needs root: mounts vfat on a loop device";
    if (const std::string why = VfatUnavailable(); !why.empty()) GTEST_SKIP() << why;
    if (!hv::testing::LoopDevicesUnavailable().empty()) GTEST_SKIP() << hv::testing::LoopDevicesUnavailable();
    RunAgainstTheModel(MountVfat);
}

// A container whose disk fills up: the image lies sparse on a small tmpfs, so its file data
// finds no room while its FAT and folders (written by mkfs.fat) still do. The writer hears of
// it; a reader's reads and closes, and another file's close, do not; once there is room again
// a new file is written, fsynced and read back, and the image is sound.
TEST(FatMounted, AFullDiskFailsOnlyItsWriterAndWritingGoesOnOnceThereIsRoom) {
    NEED_TOOLS();
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs root and /dev/fuse: the FAT file system is served over FUSE on a small tmpfs";
    const std::string disk = hv::testing::MakeTempDir("small disk");
    std::string out;
    if (Shell("mount -t tmpfs -o size=8m tmpfs " + Quote(disk), &out) != 0) GTEST_SKIP() << "no tmpfs: " << out;
    struct Unmount {
        std::string dir;
        ~Unmount() { UnmountFolder(dir); }
    } unmount{disk};
    const std::string image = disk + "/container.img";
    ASSERT_EQ(Shell("mkfs.fat -F 16 -s 2 -C " + Quote(image) + " 6144", &out), 0) << out;
    const std::string kept(100000, 'k'), lost(1 << 20, 'w'), later(300000, 'l');
    {
        std::unique_ptr<Session> session = MountServer(image);
        ASSERT_TRUE(session);
        const std::string root = disk + "/container.img.mnt";
        ASSERT_EQ(WriteAll(*session->ops(), "/kept.txt", kept), 0);
        const int reader = open((root + "/kept.txt").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        // Nothing but the image has room on the disk from here on.
        const int fill = open((disk + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fill, 0);
        const std::string block(1 << 16, 'f');
        while (write(fill, block.data(), block.size()) > 0) {
        }
        close(fill);

        const int writer = open((root + "/lost.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(writer, 0);
        int failed = 0;
        for (size_t done = 0; done < lost.size() && failed == 0; done += 65536)
            if (pwrite(writer, lost.data() + done, 65536, off_t(done)) < 0) failed = errno;
        if (failed == 0 && fsync(writer) != 0) failed = errno;
        EXPECT_EQ(failed, ENOSPC) << "the writer of a full disk";
        std::string seen(kept.size(), '\0');
        EXPECT_EQ(pread(reader, seen.data(), seen.size(), 0), ssize_t(kept.size()));
        EXPECT_TRUE(seen == kept);
        EXPECT_EQ(close(reader), 0) << strerror(errno);
        for (int i = 0; i < 3; ++i) // cat, again and again
            EXPECT_EQ(ReadAll(*session->ops(), "/kept.txt"), kept);
        const int again = open((root + "/kept.txt").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(again, 0);
        EXPECT_EQ(fsync(again), 0) << strerror(errno);
        EXPECT_EQ(close(again), 0) << strerror(errno);
        const int lostReader = open((root + "/lost.bin").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lostReader, 0);
        EXPECT_EQ(close(lostReader), 0) << "the close of a reader of the file that failed: " << strerror(errno);
        EXPECT_NE(fsync(writer), 0);
        close(writer);

        ASSERT_EQ(unlink((disk + "/filler").c_str()), 0);
        const int fresh = open((root + "/written later.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fresh, 0);
        EXPECT_EQ(pwrite(fresh, later.data(), later.size(), 0), ssize_t(later.size())) << strerror(errno);
        EXPECT_EQ(fsync(fresh), 0) << strerror(errno);
        EXPECT_EQ(close(fresh), 0) << strerror(errno);
        EXPECT_TRUE(ReadAll(*session->ops(), "/written later.txt") == later);
        EXPECT_EQ(session->ops()->Unlink("/lost.bin"), 0);
    }
    EXPECT_EQ(Fsck(image), "");
    Mounted m;
    ASSERT_EQ(m.Open(image, true), 0) << m.why;
    EXPECT_TRUE(ReadAll(*m.fs, "/written later.txt") == later);
    EXPECT_TRUE(ReadAll(*m.fs, "/kept.txt") == kept);
}

// A possibly hostile image is read only by a process that has given up every right root
// has. The image lies on a file system whose reads stall, so the server is caught inside its
// first read: each thread of every process that holds the image open has no capability in
// any set nor in its bounding set, may gain none (no new privileges), and has a folder of
// its own as its root. Once the read fails, the server ends without a mount.
TEST(FatMounted, TheServerReadsTheImageOnlyWithoutRights) {
    NEED_TOOLS();
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs root and /dev/fuse: the FAT server and the stalling file system run over FUSE";
    std::string content;
    {
        std::ifstream in(MakeImage(kKinds[1], "stalled.img"), std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_FALSE(content.empty());
    const std::string dir = hv::testing::MakeTempDir("stalling");
    hv::testing::StallingFileSystem stalling;
    ASSERT_TRUE(stalling.Start(dir, content, 0)) << "the stalling file system did not mount";
    stalling.Stall();
    const std::string image = dir + "/container.hv", folder = hv::testing::MakeTempDir("drive");
    const pid_t server = fork();
    if (server == 0) {
        execl(HV_BINARY_DIR "/bin/kernel-host", "kernel-host", "--fat-server", image.c_str(), folder.c_str(), "rw",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(server, 0);
    const bool caught = stalling.WaitForStalledReads(1);
    const std::vector<std::string> readers = ProcessesWithOpen(image);
    EXPECT_TRUE(caught) << "the server never read the image";
    EXPECT_FALSE(readers.empty());
    for (const std::string& pid : readers) {
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", error)) {
            SCOPED_TRACE("the reader " + pid + ", thread " + task.path().filename().string());
            const auto status = Status(task.path() / "status");
            for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
                EXPECT_EQ(status.count(set) ? status.at(set) : "missing", "0000000000000000") << set;
            EXPECT_EQ(status.count("NoNewPrivs") ? status.at("NoNewPrivs") : "missing", "1");
        }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        std::error_code unread;
        const std::string root = std::filesystem::read_symlink("/proc/" + pid + "/root", unread).string();
        EXPECT_TRUE(!unread && root != "/") << "the reader " << pid << " has the root " << root;
#endif
    }
    stalling.Release();
    int status = 0;
    ASSERT_EQ(waitpid(server, &status, 0), server);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "the server ended with " << status;
    EXPECT_FALSE(IsMountPoint(folder)) << "an image that could not be read was mounted";
    UnmountFolder(folder);
}

// The same moves cut anywhere, repaired as the host repairs a drive: the server's own step
// (kernel-host --fat-server with "mend", its orders on the standard input as the host gives
// them), then fsck.fat -a.
TEST(FatMounted, TheServersRepairStepFinishesAMoveCutAnywhere) {
    NEED_TOOLS();
    CheckMovesCutAnywhere([](const std::string& image, std::string* why) {
        return Shell("printf '%s\\n-\\nmend\\n' " + Quote(image) + " | " HV_BINARY_DIR "/bin/kernel-host --fat-server",
                     why) == 0
                   ? 0
                   : -EIO;
    });
}

// Folders moved, a long name within a folder and moves that cross, cut anywhere and repaired
// through the server's own step, then fsck.fat -a: each rename done or not, whole.
TEST(FatMounted, TheServersRepairStepKeepsRenamesOfFoldersAndLongNamesWhole) {
    NEED_TOOLS();
    CheckRenamesCutAnywhere([](const std::string& image, std::string* why) {
        return Shell("printf '%s\\n-\\nmend\\n' " + Quote(image) +
                         " | " HV_BINARY_DIR "/bin/kernel-host --fat-server",
                     why) == 0
                   ? 0
                   : -EIO;
    });
}
