// The procedural utilities the header and creation routines use.
#include "volume/client/volume_utils.h"

#include "platform/files/locations.h"
#include "volume/container_io.h"

#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Shown {
    unsigned id;
    unsigned style;
};
std::vector<Shown> g_shown;
// Stands in for the message box: notes the id and style and answers OK at once, so no dialog waits
// for a person. The texts are dropped; the tests check only what g_shown holds.
int Record(HWND, unsigned id, const char*, const char*, unsigned style) {
    g_shown.push_back({id, style});
    return VOLUME_IDOK;
}
bool g_caps = false;
// Lets a test choose the Caps Lock state through g_caps, whatever the real keyboard says.
bool Caps() {
    return g_caps;
}

std::vector<VolumeCursor> g_cursors;
void Cursor(VolumeCursor c) {
    g_cursors.push_back(c);
}

} // namespace

// The second argument decides whether the user is told. With TRUE the state is only returned, 1
// with nothing shown; with FALSE the same 1 comes with one warning. While Caps Lock is off the
// answer is 0 and no message appears.
TEST(VolumeUtilsTest, WarnCapsLock) {
    const VolumeMessageFunction previousMessage = SetVolumeMessageFunction(&Record);
    const CapsLockQuery previousQuery = SetCapsLockQuery(&Caps);
    g_shown.clear();
    g_caps = false;
    EXPECT_EQ(WarnCapsLock(nullptr, FALSE), 0);
    EXPECT_TRUE(g_shown.empty());
    g_caps = true;
    EXPECT_EQ(WarnCapsLock(nullptr, TRUE), 1);
    EXPECT_TRUE(g_shown.empty());
    EXPECT_EQ(WarnCapsLock(nullptr, FALSE), 1);
    // Stops the test here if nothing was recorded, since the next lines index the first entry.
    ASSERT_EQ(g_shown.size(), 1u);
    EXPECT_EQ(g_shown[0].id, 25062u);
    EXPECT_EQ(g_shown[0].style, static_cast<unsigned>(VOLUME_MB_ICONWARNING));
    // The hooks outlive this test, so the previous ones go back for whatever runs next in the
    // process.
    SetCapsLockQuery(previousQuery);
    SetVolumeMessageFunction(previousMessage);
}

// The arrow is passed on to the cursor function like the others but is remembered as None, so a
// remembered cursor means a busy or starting one.
TEST(VolumeUtilsTest, CursorsAreRemembered) {
    const VolumeCursorFunction previous = SetVolumeCursorFunction(&Cursor);
    g_cursors.clear();
    SetBusyCursor();
    EXPECT_EQ(RememberedCursor(), VolumeCursor::Busy);
    SetStartingCursor();
    EXPECT_EQ(RememberedCursor(), VolumeCursor::Starting);
    SetArrowCursor();
    EXPECT_EQ(RememberedCursor(), VolumeCursor::None);
    EXPECT_EQ(g_cursors,
              (std::vector<VolumeCursor>{VolumeCursor::Busy, VolumeCursor::Starting, VolumeCursor::Arrow}));
    SetVolumeCursorFunction(previous);
}

// Only the floppy names for A: and B: are rewritten; other input is copied out unchanged. The
// device prefix matches in either case, while "\Devic" is too short to count. The flag is shared
// by the cases, so the FALSE row that follows a TRUE one proves that it is written for plain files
// too.
TEST(VolumeUtilsTest, ResolveDevicePath) {
    char out[MAX_PATH];
    BOOL device = TRUE;
    const struct {
        const char* in;
        const char* out;
        BOOL device;
    } cases[] = {
        {"Floppy (A:)", "\\Device\\Floppy0", TRUE},
        {"Floppy (B:)", "\\Device\\Floppy1", TRUE},
        {"\\device\\Harddisk0\\Partition1", "\\device\\Harddisk0\\Partition1", TRUE},
        {"\\Devic", "\\Devic", FALSE},
        {"/home/user/volume.hvd", "/home/user/volume.hvd", FALSE},
        {"Floppy (C:)", "Floppy (C:)", FALSE},
    };
    for (const auto& c : cases) {
        ResolveDevicePath(out, c.in, &device);
        EXPECT_STREQ(out, c.out);
        EXPECT_EQ(device, c.device) << c.in;
    }
    // A block device node is a device whatever its name.
    struct stat st {};
    // Checked only where the machine has this node, as not every system has loop devices.
    if (stat("/dev/loop0", &st) == 0 && S_ISBLK(st.st_mode)) {
        ResolveDevicePath(out, "/dev/loop0", &device);
        EXPECT_TRUE(device);
    }
    // The result takes 10 characters and the terminator, which fits in the 16 bytes.
    char upper[16];
    CopyUpperCase(upper, "\\Device\\x1");
    EXPECT_STREQ(upper, "\\DEVICE\\X1");
}

TEST(VolumeUtilsTest, RawDeviceNamesComeAndGo) {
    const std::string target = hv::testing::MakeTempDir("dev") + "/disk.img";
    // The target has to exist, because realpath further down fails on a missing file.
    close(open(target.c_str(), O_CREAT | O_WRONLY, 0600));
    char name[MAX_PATH];
    char devicePath[MAX_PATH];
    ASSERT_EQ(DefineRawDeviceName(target.c_str(), name, devicePath, FALSE), 0);
    // The process id in the name keeps test processes running at the same time from taking each
    // other's definition.
    EXPECT_EQ(std::string(name), "marrowin" + std::to_string(getpid()));
    char resolved[PATH_MAX];
    // Both sides are resolved before comparing, as the temporary directory may itself be reached
    // through a link.
    ASSERT_NE(realpath(devicePath, resolved), nullptr);
    char expected[PATH_MAX];
    ASSERT_NE(realpath(target.c_str(), expected), nullptr);
    EXPECT_STREQ(resolved, expected);
    // Only exactly that definition is removed.
    EXPECT_EQ(RemoveRawDeviceName("/some/other/target", name), 1);
    // This succeeds only because the refused removal above, with another target, left the
    // definition in place. Repeating it below gives 1, as nothing is left to remove.
    EXPECT_EQ(RemoveRawDeviceName(target.c_str(), name), 0);
    struct stat st {};
    // lstat looks at the link itself; stat would also fail on a link left behind with its target
    // gone.
    EXPECT_NE(lstat(devicePath, &st), 0);
    EXPECT_EQ(RemoveRawDeviceName(target.c_str(), name), 1);
    // Already defined: only the names are given.
    ASSERT_EQ(DefineRawDeviceName(target.c_str(), name, devicePath, TRUE), 0);
    // With TRUE the call fills in the name and path but creates nothing, so the path removed above
    // is still absent.
    EXPECT_NE(lstat(devicePath, &st), 0);
}

// The header lies 1536 bytes before the end. With FALSE the end is the file's own size, 40960 -
// 1536 = 39424; with TRUE it is the size passed in, 20480 - 1536 = 18944. A size of 1000 leaves no
// room for it, and the answer is 0 either way.
TEST(VolumeUtilsTest, SeekHiddenHeader) {
    const std::string path = hv::testing::MakeTempDir("seek") + "/c.hvd";
    int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 40960), 0);
    EXPECT_EQ(SeekHiddenHeader(fd, 0, FALSE), 1);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 40960 - 1536);
    EXPECT_EQ(SeekHiddenHeader(fd, 20480, TRUE), 1);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 20480 - 1536);
    EXPECT_EQ(SeekHiddenHeader(fd, 1000, TRUE), 0);
    ASSERT_EQ(ftruncate(fd, 1000), 0);
    EXPECT_EQ(SeekHiddenHeader(fd, 0, FALSE), 0);
    close(fd);
}

// A container is created or opened for writing only where the fence allows and only where
// its path really leads: ".." is never folded as text before the links.
TEST(ContainerIo, OpenContainerNeverLeavesWhatItsPathNames) {
    namespace fs = std::filesystem;
    // Made canonical so that the only links in the paths below are those the test creates.
    const std::string outer = fs::canonical(hv::testing::MakeTempDir("outer")).string();
    const std::string inner = outer + "/inner";
    fs::create_directories(inner + "/sub");
    fs::create_directories(outer + "/elsewhere/deep");
    ASSERT_EQ(setenv("HV_ROOT", inner.c_str(), 1), 0); // the sandbox one level down
    // Two files share a name but differ in content, so a wrong turn in resolving the path shows in
    // which one was changed.
    std::ofstream(outer + "/elsewhere/v13") << "outside";
    std::ofstream(inner + "/v13") << "inside";
    // The link leads out of the sandbox. Followed, "lnk/.." is outer/elsewhere; folded as text, it
    // would be inner. The second link, "own", stays inside, and "own/.." is inner by both
    // readings, yet the refused cases include it.
    fs::create_directory_symlink(outer + "/elsewhere/deep", inner + "/lnk");
    fs::create_directory_symlink(inner + "/sub", inner + "/own");
    fs::create_symlink(outer + "/elsewhere/v13", inner + "/flink");
    auto contents = [](const std::string& path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    struct Case {
        std::string path;
        ContainerAccess access;
    } refused[] = {
        {inner + "/lnk/../new.hvd", ContainerAccess::CreateTruncate},
        {inner + "/lnk/../v13", ContainerAccess::CreateTruncate},
        {inner + "/lnk/../v13", ContainerAccess::ReadWriteExisting},
        {inner + "/own/../v13", ContainerAccess::CreateTruncate},
        {inner + "/lnk/new.hvd", ContainerAccess::CreateTruncate},
        {inner + "/flink", ContainerAccess::CreateTruncate},
        {inner + "/flink", ContainerAccess::ReadWriteExisting},
        {inner + "/flink", ContainerAccess::ReadWriteExclusive},
    };
    for (const auto& c : refused) {
        // Cleared first, so that the error checked below comes from this call and not from an
        // earlier case.
        SetLastError(0);
        EXPECT_EQ(OpenContainer(c.path, c.access), -1) << c.path;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << c.path;
        // A refusal has to come before the open takes effect: CreateTruncate would already have
        // emptied the file.
        EXPECT_EQ(contents(outer + "/elsewhere/v13"), "outside") << c.path;
        EXPECT_EQ(contents(inner + "/v13"), "inside") << c.path;
    }
    // The places where new.hvd could have appeared: through "lnk/..", through "lnk" itself, and in
    // the inner folder if ".." had been folded as text.
    EXPECT_FALSE(fs::exists(outer + "/elsewhere/new.hvd"));
    EXPECT_FALSE(fs::exists(outer + "/elsewhere/deep/new.hvd"));
    EXPECT_FALSE(fs::exists(inner + "/new.hvd"));

    // Inside, through a link in the folder part, containers are made as before.
    for (const std::string& path : {inner + "/made.hvd", inner + "/own/made.hvd"}) {
        const int fd = OpenContainer(path, ContainerAccess::CreateTruncate);
        EXPECT_GE(fd, 0) << path << ": " << GetLastError();
        CloseContainer(fd);
    }
    // The container made through "own" is found in the folder the link leads to.
    EXPECT_TRUE(fs::exists(inner + "/sub/made.hvd"));
    // The same file that was refused through "own/.." opens by its direct path, so the path was
    // the reason and not the file.
    const int fd = OpenContainer(inner + "/v13", ContainerAccess::ReadWriteExisting);
    EXPECT_GE(fd, 0);
    CloseContainer(fd);
}
