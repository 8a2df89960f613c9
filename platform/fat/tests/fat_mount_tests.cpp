// The random run against the model through a mounted folder: the kernel host's own FAT
// file system over FUSE (what a FAT drive gets where the kernel has no vfat), and the
// kernel's vfat where the machine has it. fsck.fat -n after every unmount.
#include "platform/fat/tests/fat_model.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>

#include <fstream>

using namespace fat_testing;

namespace {

// The calls a program makes on the mounted folder.
struct MountOps : Ops {
    std::string root;
    explicit MountOps(std::string r) : root(std::move(r)) {}
    std::string P(const std::string& p) const { return root + p; }
    static int Result(int r) { return r == 0 ? 0 : -errno; }
    int Stat(const std::string& p, Attributes* out) override {
        struct stat st;
        if (stat(P(p).c_str(), &st) != 0) return -errno;
        *out = Attributes{};
        out->directory = S_ISDIR(st.st_mode);
        out->size = out->directory ? 0 : uint64_t(st.st_size);
        return 0;
    }
    int List(const std::string& p, std::vector<DirectoryItem>* out) override {
        DIR* d = opendir(P(p).c_str());
        if (!d) return -errno;
        out->clear();
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            DirectoryItem item;
            item.name = name;
            out->push_back(item);
        }
        closedir(d);
        return 0;
    }
    int OpenFile(const std::string& p, bool create, bool exclusive, bool truncate, uint64_t* handle) override {
        const int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0) | (exclusive ? O_EXCL : 0) | (truncate ? O_TRUNC : 0);
        const int fd = open(P(p).c_str(), flags, 0600);
        if (fd < 0) return -errno;
        *handle = uint64_t(fd);
        return 0;
    }
    int Close(uint64_t h) override { return Result(close(int(h))); }
    int Read(uint64_t h, uint64_t offset, void* data, size_t size) override {
        const ssize_t n = pread(int(h), data, size, off_t(offset));
        return n < 0 ? -errno : int(n);
    }
    int Write(uint64_t h, uint64_t offset, const void* data, size_t size) override {
        const ssize_t n = pwrite(int(h), data, size, off_t(offset));
        return n < 0 ? -errno : int(n);
    }
    int Truncate(uint64_t h, uint64_t size) override { return Result(ftruncate(int(h), off_t(size))); }
    int TruncatePath(const std::string& p, uint64_t size) override { return Result(truncate(P(p).c_str(), off_t(size))); }
    int Unlink(const std::string& p) override { return Result(unlink(P(p).c_str())); }
    int MakeDirectory(const std::string& p) override { return Result(mkdir(P(p).c_str(), 0700)); }
    int RemoveDirectory(const std::string& p) override { return Result(rmdir(P(p).c_str())); }
    int Rename(const std::string& f, const std::string& t, bool noReplace) override {
        return Result(renameat2(AT_FDCWD, P(f).c_str(), AT_FDCWD, P(t).c_str(), noReplace ? RENAME_NOREPLACE : 0));
    }
};

bool IsMountPoint(const std::string& dir) {
    struct stat st, parent;
    return stat(dir.c_str(), &st) == 0 && stat((dir + "/..").c_str(), &parent) == 0 && st.st_dev != parent.st_dev;
}

void UnmountFolder(const std::string& dir) {
    for (int i = 0; i < 500 && umount2(dir.c_str(), 0) != 0 && errno == EBUSY; ++i)
        usleep(10 * 1000);
}

// The host's FAT file system serving the image at a folder, as it serves a drive.
struct ServerSession : Session {
    std::string dir;
    pid_t pid = 0;
    std::unique_ptr<MountOps> mounted;
    Ops* ops() override { return mounted.get(); }
    ~ServerSession() override {
        // Also a mount whose server is gone (ENOTCONN) is taken down; one still busy (a
        // failed check left a file open) is detached and its server stopped.
        UnmountFolder(dir);
        if (umount2(dir.c_str(), MNT_DETACH) == 0 && pid > 0) kill(pid, SIGTERM);
        int status = 0;
        if (pid > 0) waitpid(pid, &status, 0); // it syncs and ends once unmounted
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the FAT server ended with " << status;
    }
};

std::unique_ptr<Session> MountServer(const std::string& image) {
    auto s = std::make_unique<ServerSession>();
    s->dir = image + ".mnt";
    mkdir(s->dir.c_str(), 0700);
    s->pid = fork();
    if (s->pid == 0) {
        execl(HV_BINARY_DIR "/bin/kernel-host", "kernel-host", "--fat-server", image.c_str(), s->dir.c_str(), "rw",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 3000 && !IsMountPoint(s->dir); ++i) {
        if (waitpid(s->pid, nullptr, WNOHANG) == s->pid) {
            s->pid = 0;
            break;
        }
        usleep(10 * 1000);
    }
    if (!IsMountPoint(s->dir)) {
        ADD_FAILURE() << "the host's FAT file system did not mount " << image;
        return nullptr;
    }
    s->mounted = std::make_unique<MountOps>(s->dir);
    return s;
}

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
