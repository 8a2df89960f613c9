/*
 * Checks that a small icon's index follows the kind of a file, folder or drive and not its name,
 * and that a path and an item list for the same file agree. A mount table written into the sandbox
 * decides which drive is fixed and which is remote. It is put in force before the first index is
 * asked for, and the earlier table is put back at the end.
 */
#include "platform/shell/icons.h"

#include "platform/files/drives.h"
#include "platform/testing/sandbox.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace hv::shell;

namespace {

// Owns the list it is given and frees it through the shell's allocator. A copy would free the same
// list a second time, so hand on `p` instead.
struct List {
    LPITEMIDLIST p = nullptr;
    explicit List(LPITEMIDLIST l) : p(l) {}
    ~List() {
        IMalloc* m = nullptr;
        SHGetMalloc(&m);
        m->Free(p);
        m->Release();
    }
};

TEST(ShellIcons, ShareAnIndexPerKind) {
    const std::string dir = hv::testing::MakeTempDir("icons");
    fs::create_directories(dir + "/usb");
    fs::create_directories(dir + "/folder");
    for (const char* n : {"a.txt", "b.txt", "c.png", "no extension"})
        std::ofstream(dir + "/" + n) << "x";
    // The root is an ext4 disk, while "usb", despite its name, is an nfs4 mount and so gives the
    // remote drive.
    std::ofstream(dir + "/mountinfo") << "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                      << "22 21 0:50 / " << dir << "/usb rw - nfs4 srv:/x rw\n";
    hv::files::DriveTableSources sources;
    sources.mountinfo = dir + "/mountinfo";
    sources.sysfs = dir;
    const hv::files::DriveTableSources previous = hv::files::SetDriveTableSources(sources);

    const int txt = SmallIconIndexOfPath(dir + "/a.txt", SHGFI_SMALLICON);
    EXPECT_GE(txt, 0);
    EXPECT_EQ(SmallIconIndexOfPath(dir + "/b.txt", SHGFI_SMALLICON), txt);
    EXPECT_NE(SmallIconIndexOfPath(dir + "/c.png", SHGFI_SMALLICON), txt);
    const int folder = SmallIconIndexOfPath(dir + "/folder", SHGFI_SMALLICON);
    const int open = SmallIconIndexOfPath(dir + "/folder", SHGFI_SMALLICON | SHGFI_OPENICON);
    EXPECT_NE(folder, open);
    EXPECT_NE(folder, txt);
    const int remote = SmallIconIndexOfPath(dir + "/usb", SHGFI_SMALLICON);
    const int fixed = SmallIconIndexOfPath("/", SHGFI_SMALLICON);
    EXPECT_NE(remote, fixed);
    EXPECT_NE(remote, folder);
    EXPECT_EQ(SmallIconIndexOfPath(dir + "/missing", SHGFI_SMALLICON), -1);

    // Through lists: the same indexes, and the places of their own.
    List a(ListOfPath(dir + "/a.txt"));
    EXPECT_EQ(SmallIconIndex(a.p, SHGFI_SMALLICON), txt);
    LPITEMIDLIST raw = nullptr;
    ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, &raw), S_OK);
    // Takes over the first list before `raw` is used again for the desktop, so both get freed.
    List computer(raw);
    ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_DESKTOP, &raw), S_OK);
    List desktop(raw);
    const int c = SmallIconIndex(computer.p, SHGFI_SMALLICON);
    const int d = SmallIconIndex(desktop.p, SHGFI_SMALLICON);
    EXPECT_GE(c, 0);
    EXPECT_GE(d, 0);
    EXPECT_NE(c, d);
    EXPECT_EQ(SmallIconIndex(nullptr, SHGFI_SMALLICON), -1);
    EXPECT_EQ(SystemImageList().GetIconSize().cx, 16);
    EXPECT_GT(SystemImageList().GetImageCount(), 6);
    hv::files::SetDriveTableSources(previous);
}

} // namespace
