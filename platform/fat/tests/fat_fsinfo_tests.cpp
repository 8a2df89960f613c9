// The FAT32 information sector and read-only drives: a drive served read-only (asked so, or
// because its image is damaged) is left byte for byte as it was and unmounts cleanly; a
// writable drive's free count says "unknown" while it is mounted, so a crash leaves no wrong
// count behind (fsck.fat -n), and a clean unmount writes the true one. Through the library
// and through the host's FAT server.
#include "platform/fat/tests/fat_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace fat_testing;

namespace {

std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

uint32_t Le(const std::string& b, size_t at, int size) {
    uint32_t v = 0;
    for (int i = size - 1; i >= 0; --i)
        v = v << 8 | uint8_t(b[at + size_t(i)]);
    return v;
}

void Patch(const std::string& path, uint64_t at, const std::string& bytes) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(std::streamoff(at));
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

// Where a FAT32 image keeps its FATs and its information sector, as its boot sector says.
struct Fat32Places {
    uint64_t fat = 0;      // the first FAT
    uint64_t fatBytes = 0; // of one copy
    uint32_t copies = 0;
    uint64_t info = 0; // the information sector
    explicit Fat32Places(const std::string& b) {
        const uint32_t bps = Le(b, 11, 2);
        fat = uint64_t(Le(b, 14, 2)) * bps;
        copies = Le(b, 16, 1);
        fatBytes = uint64_t(Le(b, 36, 4)) * bps;
        info = uint64_t(Le(b, 48, 2)) * bps;
    }
};

uint32_t InfoFreeCount(const std::string& image) {
    const std::string b = Bytes(image);
    return Le(b, Fat32Places(b).info + 488, 4);
}

// What fsck.fat -n counts free ("N files, used/total clusters"), -1 when it is not clean.
int64_t FsckFreeClusters(const std::string& image, std::string* out) {
    if (Shell("fsck.fat -n " + Quote(image), out) != 0) return -1;
    const size_t comma = out->rfind(", ");
    const size_t slash = out->find('/', comma);
    if (comma == std::string::npos || slash == std::string::npos) return -1;
    return std::stoll(out->substr(slash + 1)) - std::stoll(out->substr(comma + 2));
}

// A FAT32 image with a few files put there by mtools.
std::string FilledImage(const std::string& name) {
    const std::string image = MakeImage(kKinds[2], name);
    const std::string dir = hv::testing::MakeTempDir("files");
    std::string out;
    for (const auto& [file, size] :
         {std::pair<const char*, size_t>{"first.txt", 3000}, {"second one.bin", 9000}}) {
        std::ofstream(dir + "/" + file) << std::string(size, file[0]);
        EXPECT_EQ(Shell("mcopy -i " + Quote(image) + " " + Quote(dir + "/" + file) + " ::/", &out), 0) << out;
    }
    return image;
}

// Frees the last cluster in use: the chain that held it now ends on a free cluster, and the
// FAT counts one free cluster more than the information sector.
void FreeLastCluster(const std::string& image) {
    const std::string b = Bytes(image);
    const Fat32Places places(b);
    uint32_t last = 0;
    for (uint32_t c = 3; (c + 1) * 4 <= places.fatBytes; ++c)
        if (Le(b, places.fat + c * 4, 4) & 0x0FFFFFFF) last = c;
    ASSERT_NE(last, 0u);
    for (uint32_t k = 0; k < places.copies; ++k)
        Patch(image, places.fat + k * places.fatBytes + last * 4, std::string(4, '\0'));
}

void ForgetFreeCount(const std::string& image) {
    Patch(image, Fat32Places(Bytes(image)).info + 488, std::string(8, '\xFF'));
}

#define NEED_FUSE()                                                                                          \
    do {                                                                                                     \
        if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)                                         \
            GTEST_SKIP() << "needs root and /dev/fuse: the FAT file system is served over FUSE";             \
    } while (0)

struct ReadOnlyCase {
    const char* what;
    bool damaged;     // else sound, its free count "unknown"
    bool askReadOnly; // else asked writable, and served read-only for the damage
};
const ReadOnlyCase kReadOnlyCases[] = {
    {"damaged, asked writable", true, false},
    {"damaged, asked read-only", true, true},
    {"free count unknown, asked read-only", false, true},
};

std::string ReadOnlyImage(const ReadOnlyCase& c) {
    const std::string image = FilledImage("ro.img");
    c.damaged ? FreeLastCluster(image) : ForgetFreeCount(image);
    return image;
}

} // namespace

TEST(FatReadOnly, TheLibraryLeavesTheImageAsItWasAndUnmounts) {
    NEED_TOOLS();
    for (const ReadOnlyCase& c : kReadOnlyCases) {
        SCOPED_TRACE(c.what);
        const std::string image = ReadOnlyImage(c);
        const std::string before = Bytes(image);
        {
            Mounted m;
            ASSERT_EQ(m.Open(image, c.askReadOnly, true), 0) << m.why;
            EXPECT_TRUE(m.fs->ReadOnly());
            std::vector<DirectoryItem> items;
            ASSERT_EQ(m.fs->List("/", &items), 0);
            EXPECT_EQ(items.size(), 2u);
            EXPECT_EQ(ReadAll(*m.fs, "/first.txt"), std::string(3000, 'f'));
            EXPECT_EQ(m.fs->MakeDirectory("/new"), -EROFS);
            EXPECT_EQ(m.fs->Sync(), 0);
            EXPECT_EQ(m.fs->Unmount(), 0);
        }
        EXPECT_TRUE(Bytes(image) == before) << "a read-only file system changed its image";
    }
}

TEST(FatReadOnly, TheServerLeavesTheImageAsItWasAndEndsWell) {
    NEED_TOOLS();
    NEED_FUSE();
    for (const ReadOnlyCase& c : kReadOnlyCases) {
        SCOPED_TRACE(c.what);
        const std::string image = ReadOnlyImage(c);
        const std::string before = Bytes(image);
        {
            std::unique_ptr<ServerSession> s = Serve(image, c.askReadOnly ? "ro" : "rw");
            ASSERT_TRUE(s);
            EXPECT_EQ(Bytes(s->dir + "/first.txt"), std::string(3000, 'f'));
            const int fd = open((s->dir + "/first.txt").c_str(), O_RDONLY);
            EXPECT_GE(fd, 0);
            if (fd >= 0) {
                EXPECT_EQ(fsync(fd), 0);
                EXPECT_EQ(close(fd), 0);
            }
            EXPECT_EQ(mkdir((s->dir + "/new").c_str(), 0700), -1);
            EXPECT_EQ(errno, EROFS);
        } // unmounted: the server must end with 0
        EXPECT_TRUE(Bytes(image) == before) << "a read-only drive changed its image";
    }
}

namespace {

// Writes files, syncs, and writes one more that reaches the device unsynced: the FAT there
// then differs from the FAT at the sync.
void ChangeAfterASync(Ops& ops, const std::function<int()>& sync) {
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(WriteAll(ops, "/synced " + std::to_string(i), std::string(4000 + i, 's')), 0);
    ASSERT_EQ(sync(), 0);
    ASSERT_EQ(WriteAll(ops, "/after the sync", std::string(7000, 'a')), 0);
}

// Dropped without an unmount, the image holds no wrong count; a clean unmount writes the
// true one (and a next-free hint at a free cluster).
void CheckCrashedThenUnmounted(const std::string& crashed, const std::string& unmounted) {
    std::string out;
    EXPECT_EQ(InfoFreeCount(crashed), hv::fat::kFsInfoUnknown);
    EXPECT_GE(FsckFreeClusters(crashed, &out), 0) << out;
    EXPECT_EQ(out.find("Free cluster summary wrong"), std::string::npos) << out;

    const int64_t free = FsckFreeClusters(unmounted, &out);
    ASSERT_GE(free, 0) << out;
    EXPECT_EQ(InfoFreeCount(unmounted), uint64_t(free)) << out;
    const std::string b = Bytes(unmounted);
    const Fat32Places places(b);
    const uint32_t hint = Le(b, places.info + 492, 4);
    ASSERT_LT(uint64_t(hint) * 4, places.fatBytes);
    EXPECT_GE(hint, 2u);
    EXPECT_EQ(Le(b, places.fat + uint64_t(hint) * 4, 4) & 0x0FFFFFFF, 0u) << "hint " << hint;
}

} // namespace

TEST(FatFreeCount, ALibraryCrashLeavesNoWrongCountAndAnUnmountTheTrueOne) {
    NEED_TOOLS();
    const std::string image = FilledImage("crash.img");
    const std::string crashed = image + ".crashed";
    {
        Mounted m;
        ASSERT_EQ(m.Open(image, false, true), 0) << m.why;
        ASSERT_FALSE(m.fs->ReadOnly());
        LibraryOps ops(*m.fs);
        ChangeAfterASync(ops, [&] { return m.fs->Sync(); });
        ASSERT_EQ(Shell("cp " + Quote(image) + " " + Quote(crashed)), 0); // the crash: as the device is now
        ASSERT_EQ(m.fs->Unmount(), 0);
    }
    CheckCrashedThenUnmounted(crashed, image);
}

TEST(FatFreeCount, AServerKilledLeavesNoWrongCountAndAnUnmountTheTrueOne) {
    NEED_TOOLS();
    NEED_FUSE();
    const std::string image = FilledImage("kill.img");
    const std::string crashed = image + ".crashed";
    {
        std::unique_ptr<ServerSession> s = Serve(image, "rw");
        ASSERT_TRUE(s);
        ChangeAfterASync(*s->ops(), [&] {
            const int fd = open((s->dir + "/synced 0").c_str(), O_RDONLY);
            const int r = fd >= 0 && fsync(fd) == 0 ? 0 : -errno;
            if (fd >= 0) close(fd);
            return r;
        });
        ASSERT_EQ(kill(s->pid, SIGKILL), 0);
        ASSERT_EQ(waitpid(s->pid, nullptr, 0), s->pid);
        s->pid = 0;
    } // the dead mount is taken down
    ASSERT_EQ(Shell("cp " + Quote(image) + " " + Quote(crashed)), 0);
    {
        std::unique_ptr<ServerSession> s = Serve(image, "rw");
        ASSERT_TRUE(s);
        ASSERT_EQ(WriteAll(*s->ops(), "/after the crash", std::string(5000, 'c')), 0);
    } // a clean unmount
    CheckCrashedThenUnmounted(crashed, image);
}
