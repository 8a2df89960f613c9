// The random run against the model through a mounted folder: the kernel host's own FAT
// file system over FUSE (what a FAT drive gets where the kernel has no vfat), and the
// kernel's vfat where the machine has it. fsck.fat -n after every unmount.
#include "platform/fat/tests/fat_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>

#include <fstream>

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
