/*
 * Exercises the shell namespace, in which item lists name places, drives and files, against a home
 * and a drive table made for the tests. The fixture writes mount and sysfs files, puts them in
 * force as the drive table and fetches the desktop folder; its end puts the earlier table back.
 * Tests turn a path into a list, then ask the desktop or a bound folder for names, attributes,
 * order or a context menu. Small owner types release what those calls hand out. The allocator and
 * the UTF conversions are checked at the end without the fixture.
 */
#include "platform/shell/namespace.h"

#include "platform/files/drives.h"
#include "platform/files/locations.h"
#include "platform/shell/opener.h"
#include "platform/shell/shell.h"
#include "platform/shell/trash.h"
#include "platform/testing/another_user.h"
#include "platform/testing/sandbox.h"

#include "platform/win32/tests/utf_table.h"
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;
using namespace hv::shell;

namespace {

// Holds an interface pointer and releases it.
template <class T> struct Ref {
    T* p = nullptr;
    ~Ref() {
        if (p) p->Release();
    }
    T* operator->() const { return p; }
    // Lets a Ref stand where a call wants an out parameter. It does not release what `p` already
    // holds, so use it only while `p` is null.
    T** operator&() { return &p; }
};

// Owns one item list and can be filled again after Free, which clears `p`. Free also runs on a
// null `p`: the destructor calls it after an explicit Free and for lists that a failed call never
// filled. Copying a List would free its memory twice.
struct List {
    LPITEMIDLIST p = nullptr;
    ~List() { Free(); }
    void Free() {
        IMalloc* m = nullptr;
        SHGetMalloc(&m);
        m->Free(p);
        m->Release();
        p = nullptr;
    }
};

// Reads the shapes a STRRET can take. A wide string belongs to the caller, so it is freed once
// converted. An offset counts bytes from the start of `item`, which must therefore still be alive.
// Anything else is taken as text held in the struct itself.
std::string Text(const STRRET& s, LPCITEMIDLIST item) {
    switch (s.uType) {
    case STRRET_WSTR: {
        std::string text = Utf16ToUtf8(s.pOleStr);
        IMalloc* m = nullptr;
        SHGetMalloc(&m);
        m->Free(s.pOleStr);
        m->Release();
        return text;
    }
    case STRRET_OFFSET:
        return reinterpret_cast<const char*>(item) + s.uOffset;
    default:
        return s.cStr;
    }
}

// A failure becomes the text "<failed>", so it shows up as a mismatch in the caller's comparison
// instead of ending the test.
std::string Name(IShellFolder* folder, LPCITEMIDLIST item, DWORD flags) {
    STRRET s{};
    if (FAILED(folder->GetDisplayNameOf(item, flags, &s))) return "<failed>";
    return Text(s, item);
}

// The names are sorted by bytes, so tests can compare them with a literal list whatever order the
// enumerator has: "." comes before capitals, and capitals before small letters. Each list is freed
// before the next round, because Next writes a new pointer over the old one.
std::vector<std::string> Names(IShellFolder* folder, DWORD flags) {
    Ref<IEnumIDList> items;
    EXPECT_EQ(folder->EnumObjects(nullptr, flags, &items), S_OK);
    std::vector<std::string> names;
    List item;
    ULONG fetched = 0;
    while (items->Next(1, &item.p, &fetched) == S_OK && fetched == 1) {
        names.push_back(Name(folder, item.p, SHGDN_INFOLDER));
        item.Free();
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A drive table whose root is fixed and which has a removable, a remote and a fixed drive
// in the sandbox.
class NamespaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = getenv("HOME");
        dir = hv::testing::MakeTempDir("namespace");
        sys = dir + "/sys";
        for (const char* d : {"usb", "share", "fixed"})
            fs::create_directories(dir + "/" + d);
        // Builds the sysfs shape of a disk with one partition. The disk's folder holds
        // `removable`, the partition's folder below it holds `partition`, and a link named after
        // the device number leads to the partition. For sdb, 8:17 leads to sdb/sdb1, and the flag
        // "1" lies one level up. The link's target is relative to dev/block, hence the two steps
        // up.
        auto disk = [&](const std::string& name, bool removable, const std::string& devno) {
            const std::string p = sys + "/devices/block/" + name;
            fs::create_directories(p + "/" + name + "1");
            std::ofstream(p + "/removable") << (removable ? "1\n" : "0\n");
            std::ofstream(p + "/" + name + "1/partition") << "1\n";
            fs::create_directories(sys + "/dev/block");
            fs::create_symlink("../../devices/block/" + name + "/" + name + "1", sys + "/dev/block/" + devno);
        };
        disk("sda", false, "8:1");
        disk("sdb", true, "8:17");
        disk("sdc", false, "8:33");
        // The third field ties a mount to the links made above: 8:17 makes "usb" the partition of
        // the removable sdb. The share's 0:50 has no link and no disk; its nfs4 type is what tells
        // that it is remote.
        std::ofstream(dir + "/mountinfo") << "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                          << "22 21 8:17 / " << dir << "/usb rw - vfat /dev/sdb1 rw\n"
                                          << "23 21 0:50 / " << dir << "/share rw - nfs4 srv:/x rw\n"
                                          << "24 21 8:33 / " << dir << "/fixed rw - ext4 /dev/sdc1 rw\n";
        hv::files::DriveTableSources sources;
        sources.mountinfo = dir + "/mountinfo";
        sources.sysfs = sys;
        previous = hv::files::SetDriveTableSources(sources);
        ASSERT_EQ(SHGetDesktopFolder(&desktop), S_OK);
    }
    void TearDown() override { hv::files::SetDriveTableSources(previous); }

    // The folder an absolute path names.
    IShellFolder* Bind(const std::string& path) {
        List list;
        list.p = ListOfPath(path);
        if (!list.p) return nullptr;
        IShellFolder* folder = nullptr;
        // The result code is dropped on purpose of the null start value: a bind that fails has to
        // leave `folder` null, which is what the tests of a plain file and of a looping link look
        // for. On success the caller owns the reference and puts it into a Ref.
        desktop->BindToObject(list.p, nullptr, IID_IShellFolder, reinterpret_cast<void**>(&folder));
        return folder;
    }

    // The same variable carries the mask in and the answer out. A path that has no list gives all
    // bits set, which equals none of the values the tests expect.
    ULONG Attributes(const std::string& path, ULONG asked) {
        List list;
        list.p = ListOfPath(path);
        if (!list.p) return 0xFFFFFFFF;
        LPCITEMIDLIST items[] = {list.p};
        ULONG attributes = asked;
        EXPECT_EQ(desktop->GetAttributesOf(1, items, &attributes), S_OK);
        return attributes;
    }

    std::string home, dir, sys;
    hv::files::DriveTableSources previous;
    Ref<IShellFolder> desktop;
};

TEST_F(NamespaceTest, UserDirsAgreeWithXdgUserDir) {
    if (!hv::testing::HaveProgram("xdg-user-dir")) GTEST_SKIP() << "needs xdg-user-dir (xdg-user-dirs)";
    auto ask = [](const char* name) {
        std::string out;
        EXPECT_EQ(hv::testing::RunCommand({"xdg-user-dir", name}, &out), 0);
        // The tool ends its answer with a line break that is no part of the path.
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    };
    // Unset: the desktop as xdg-user-dir says, documents as the suite's one rule (~/Documents).
    EXPECT_EQ(SpecialFolderPath(CSIDL_DESKTOPDIRECTORY), ask("DESKTOP"));
    EXPECT_EQ(SpecialFolderPath(CSIDL_PERSONAL), home + "/Documents");

    // An ofstream creates a file but not the folder around it, so the configuration folder has to
    // exist first.
    ASSERT_TRUE(hv::locations::EnsureDirectory(XdgConfigHome()));
    std::ofstream(XdgConfigHome() + "/user-dirs.dirs")
        << "XDG_DESKTOP_DIR=\"$HOME/Mein Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente für mich\"\n";
    EXPECT_EQ(SpecialFolderPath(CSIDL_DESKTOPDIRECTORY), ask("DESKTOP"));
    EXPECT_EQ(SpecialFolderPath(CSIDL_PERSONAL), ask("DOCUMENTS"));
    // Compared with a literal as well as with the tool, which shows that $HOME was expanded, the
    // quotes were taken off, and the spaces and the "ü" were kept.
    EXPECT_EQ(SpecialFolderPath(CSIDL_PERSONAL), home + "/Dokumente für mich");

    // The desktop's list answers that folder.
    List list;
    ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_DESKTOP, &list.p), S_OK);
    EXPECT_EQ(PathOfList(list.p), home + "/Mein Schreibtisch");
}

TEST_F(NamespaceTest, DesktopHoldsItsPlacesAndItsEntries) {
    fs::create_directories(home + "/Desktop/Project");
    std::ofstream(home + "/Desktop/notes.txt") << "x";
    // No documents folder yet: no Documents item.
    EXPECT_EQ(Names(desktop.p, SHCONTF_FOLDERS), (std::vector<std::string>{"Computer", "Home", "Project"}));
    fs::create_directories(home + "/Documents");
    // Two things change from the listing before: notes.txt appears because files are now asked
    // for, and Documents because its folder now exists. In byte order the small "n" sorts behind
    // the capitals.
    EXPECT_EQ(Names(desktop.p, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS),
              (std::vector<std::string>{"Computer", "Documents", "Home", "Project", "notes.txt"}));

    List documents, drives;
    ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_PERSONAL, &documents.p), S_OK);
    char path[MAX_PATH];
    ASSERT_TRUE(SHGetPathFromIDList(documents.p, path));
    EXPECT_EQ(std::string(path), home + "/Documents");
    // Computer has no path; its children are the drives.
    ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, &drives.p), S_OK);
    EXPECT_FALSE(SHGetPathFromIDList(drives.p, path));
    // The buffer still holds the documents path from the call before, so a failing call has to
    // empty it.
    EXPECT_STREQ(path, "");
    EXPECT_EQ(Name(desktop.p, drives.p, SHGDN_FORPARSING), "Computer");
    Ref<IShellFolder> computer;
    ASSERT_EQ(desktop->BindToObject(drives.p, nullptr, IID_IShellFolder, reinterpret_cast<void**>(&computer)),
              S_OK);
    EXPECT_EQ(Names(computer.p, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS),
              (std::vector<std::string>{"/", dir + "/fixed", dir + "/share", dir + "/usb"}));
    // Favourites without a folder have no list.
    List favourites;
    EXPECT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_FAVORITES, &favourites.p), E_FAIL);
    EXPECT_EQ(favourites.p, nullptr);
}

// Another user's volume, mounted at M: (its record his alone), is no drive to browse:
// "Computer" lists the drives of the table without it. As root the files are looked at as
// nobody (65534) while the volume is user 4242's; as anybody else, a record he cannot read
// stands for it.
TEST_F(NamespaceTest, ComputerListsNoOtherUsersVolume) {
    ASSERT_TRUE(hv::testing::RegisterAnotherUsersDrive('M', 4242, "/dev/other-users-volume"));
    std::vector<std::string> names;
    {
        // The other identity lasts for this block only. The names are collected inside it and
        // compared after it, when the test looks at files as itself again and can take the
        // registration back.
        hv::testing::FilesSeenAs as_viewer(65534, 65534);
        List drives;
        ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, &drives.p), S_OK);
        Ref<IShellFolder> computer;
        ASSERT_EQ(desktop->BindToObject(drives.p, nullptr, IID_IShellFolder, reinterpret_cast<void**>(&computer)),
                  S_OK);
        names = Names(computer.p, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"/", dir + "/fixed", dir + "/share", dir + "/usb"}));
    // TearDown restores only the sources of the drive table, so the letter is given back here.
    EXPECT_EQ(hv::files::UnregisterDrive('M'), ERROR_SUCCESS);
}

TEST_F(NamespaceTest, ParseAndPathRoundTrip) {
    fs::create_directories(dir + "/fixed/a b/Ünïcödé");
    std::ofstream(dir + "/fixed/a b/Ünïcödé/file name.txt") << "x";
    // Doubled and trailing slashes are dropped: "fixed//a b/" comes back as "fixed/a b". A "." or
    // ".." part is refused even where it would lead to an existing folder, as "a b/../a b" does,
    // and so are relative, empty and missing paths.
    struct Case {
        std::string path, expected; // "" expected: no list
    } cases[] = {
        {home, home},
        {dir + "/fixed/a b/Ünïcödé/file name.txt", dir + "/fixed/a b/Ünïcödé/file name.txt"},
        {dir + "/fixed//a b/", dir + "/fixed/a b"},
        {dir + "/fixed", dir + "/fixed"},
        {"/", "/"},
        {dir + "/fixed/missing", ""},
        {"relative/path", ""},
        {"", ""},
        {dir + "/fixed/a b/../a b", ""},
        {dir + "/./fixed", ""},
    };
    for (const Case& c : cases) {
        // Through the desktop's parse, as callers do it.
        const std::u16string wide = Utf8ToUtf16(c.path);
        // ParseDisplayName takes a writable wide string, so it works on a copy, and `wide` keeps
        // the length for the check of `eaten`.
        std::u16string buffer = wide;
        List list;
        ULONG eaten = 0;
        const HRESULT hr =
            desktop->ParseDisplayName(nullptr, nullptr, buffer.data(), &eaten, &list.p, nullptr);
        if (c.expected.empty()) {
            EXPECT_TRUE(FAILED(hr)) << c.path;
            EXPECT_EQ(list.p, nullptr) << c.path;
            continue;
        }
        ASSERT_EQ(hr, S_OK) << c.path;
        // The count is in UTF-16 units of the text as it was passed in, so slashes that the result
        // drops are counted, and a letter such as "Ü" counts once although it takes two bytes in
        // UTF-8.
        EXPECT_EQ(eaten, wide.size());
        EXPECT_EQ(PathOfList(list.p), c.expected) << c.path;
        EXPECT_EQ(Name(desktop.p, list.p, SHGDN_FORPARSING), c.expected);
    }
    // The drive item of a path: its drive, whose parsing name is the drive's root.
    List list;
    list.p = ListOfPath(dir + "/fixed/a b");
    ASSERT_NE(list.p, nullptr);
    const auto* bytes = reinterpret_cast<const BYTE*>(list.p);
    // An item begins with its size in two bytes, low byte first, followed by a kind byte and its
    // text. The first item's text therefore starts at byte 3. The second item starts at byte
    // `first`, which puts its kind at first + 2 and its text at first + 3.
    const size_t first = bytes[0] | (bytes[1] << 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 3)), "Computer");
    EXPECT_EQ(bytes[first + 2], 2); // the drive
    // The drive item's text begins with the drive letter, and that letter has to lead back to the
    // mount's folder.
    EXPECT_EQ(hv::files::DriveDirectory(reinterpret_cast<const char*>(bytes + first + 3)[0]), dir + "/fixed");
    // A folder parses names relative to itself.
    Ref<IShellFolder> fixed;
    fixed.p = Bind(dir + "/fixed");
    ASSERT_NE(fixed.p, nullptr);
    std::u16string relative = u"a b/Ünïcödé";
    List child;
    ASSERT_EQ(fixed->ParseDisplayName(nullptr, nullptr, relative.data(), nullptr, &child.p, nullptr), S_OK);
    EXPECT_EQ(Name(fixed.p, child.p, SHGDN_FORPARSING), dir + "/fixed/a b/Ünïcödé");
    // This folder exists, so the failure comes from the path being absolute and not from a missing
    // entry.
    std::u16string absolute = Utf8ToUtf16(dir);
    List none;
    EXPECT_TRUE(
        FAILED(fixed->ParseDisplayName(nullptr, nullptr, absolute.data(), nullptr, &none.p, nullptr)));
}

TEST_F(NamespaceTest, EnumerationHonoursFoldersFilesAndHidden) {
    const std::string f = dir + "/fixed";
    fs::create_directories(f + "/sub");
    fs::create_directories(f + "/.hidden");
    std::ofstream(f + "/file.txt") << "x";
    std::ofstream(f + "/.dotfile") << "x";
    // "link" leads to a folder and is listed among the folders. "loop" points at itself and cannot
    // be resolved, so it is listed among the files, and binding to it gives nothing.
    fs::create_directory_symlink("sub", f + "/link");
    fs::create_symlink("loop", f + "/loop");
    Ref<IShellFolder> folder;
    folder.p = Bind(f);
    ASSERT_NE(folder.p, nullptr);
    EXPECT_EQ(Names(folder.p, SHCONTF_FOLDERS), (std::vector<std::string>{"link", "sub"}));
    EXPECT_EQ(Names(folder.p, SHCONTF_NONFOLDERS), (std::vector<std::string>{"file.txt", "loop"}));
    EXPECT_EQ(Names(folder.p, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS | SHCONTF_INCLUDEHIDDEN),
              (std::vector<std::string>{".dotfile", ".hidden", "file.txt", "link", "loop", "sub"}));
    // A link to a folder opens as the folder.
    Ref<IShellFolder> link;
    link.p = Bind(f + "/link");
    ASSERT_NE(link.p, nullptr);
    // "sub" has no entries, so the empty listing is the right one; that the link opened at all is
    // shown by the pointer check before it.
    EXPECT_EQ(Names(link.p, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS), std::vector<std::string>{});
    EXPECT_EQ(Bind(f + "/file.txt"), nullptr);
    EXPECT_EQ(Bind(f + "/loop"), nullptr);
}

TEST_F(NamespaceTest, AttributesOfEntriesAndDrives) {
    const std::string f = dir + "/fixed";
    fs::create_directories(f + "/with/inner");
    fs::create_directories(f + "/empty");
    fs::create_directories(f + "/.dot");
    std::ofstream(f + "/file") << "x";
    fs::create_directory_symlink("with", f + "/link");
    fs::create_symlink("loop", f + "/loop");
    fs::create_directories(dir + "/usb/empty");
    fs::create_directories(dir + "/share/empty");
    // SFGAO_SHARE is asked for but stands in no row, so an entry that reports it fails the
    // comparison, the folder on the nfs4 mount included.
    const ULONG all = SFGAO_FOLDER | SFGAO_LINK | SFGAO_GHOSTED | SFGAO_REMOVABLE | SFGAO_HASSUBFOLDER |
                      SFGAO_SHARE | SFGAO_FILESYSTEM;
    // On the fixed drive the subfolder bit comes from looking: "with" holds "inner" and has it,
    // "empty" does not, and "link" takes it from its target. The leading dot of ".dot" gives
    // SFGAO_GHOSTED. "loop" has no folder behind it, which leaves it the link bit and the file
    // system bit.
    struct Case {
        std::string path;
        ULONG expected;
    } cases[] = {
        {f + "/file", SFGAO_FILESYSTEM},
        {f + "/with", SFGAO_FILESYSTEM | SFGAO_FOLDER | SFGAO_HASSUBFOLDER},
        {f + "/empty", SFGAO_FILESYSTEM | SFGAO_FOLDER},
        {f + "/.dot", SFGAO_FILESYSTEM | SFGAO_FOLDER | SFGAO_GHOSTED},
        {f + "/link", SFGAO_FILESYSTEM | SFGAO_FOLDER | SFGAO_LINK | SFGAO_HASSUBFOLDER},
        {f + "/loop", SFGAO_FILESYSTEM | SFGAO_LINK},
        // Removable and remote drives are not probed: their folders keep the button.
        {dir + "/usb/empty", SFGAO_FILESYSTEM | SFGAO_FOLDER | SFGAO_HASSUBFOLDER},
        {dir + "/share/empty", SFGAO_FILESYSTEM | SFGAO_FOLDER | SFGAO_HASSUBFOLDER},
        // Drive items: the removable one says so.
        {dir + "/usb", SFGAO_FILESYSTEM | SFGAO_FOLDER | SFGAO_REMOVABLE | SFGAO_HASSUBFOLDER},
        {dir + "/fixed", SFGAO_FILESYSTEM | SFGAO_FOLDER | SFGAO_HASSUBFOLDER},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Attributes(c.path, all), c.expected) << c.path;
    // Only what is asked is answered.
    EXPECT_EQ(Attributes(f + "/with", SFGAO_FOLDER), SFGAO_FOLDER);
}

TEST_F(NamespaceTest, CompareIsATotalOrderWithFoldersFirst) {
    const std::string f = dir + "/fixed";
    // "A" and "a" are two entries here, as are "b" and "B", so the sandbox must lie on a file
    // system that tells case apart.
    for (const char* d : {"b", "A"})
        fs::create_directories(f + "/" + d);
    for (const char* n : {"a", "B", "c"})
        std::ofstream(f + "/" + n) << "x";
    Ref<IShellFolder> folder;
    folder.p = Bind(f);
    ASSERT_NE(folder.p, nullptr);
    // A map builds each List in place and does not move it when it grows. A vector would copy the
    // pointers while growing, and each copy would free its list.
    std::map<std::string, List> items;
    for (const char* n : {"A", "b", "a", "B", "c"}) {
        std::u16string name = Utf8ToUtf16(n);
        ASSERT_EQ(folder->ParseDisplayName(nullptr, nullptr, name.data(), nullptr, &items[n].p, nullptr),
                  S_OK);
    }
    struct Case {
        const char *a, *b;
        int expected;
    } cases[] = {
        {"b", "a", -1}, // folders first
        // then the locale's collation (bytes in the C locale the tests run in)
        {"A", "b", -1},
        {"B", "c", -1},
        {"a", "c", -1},
        {"a", "a", 0},
        {"c", "a", 1},
    };
    for (const Case& c : cases) {
        const HRESULT hr = folder->CompareIDs(0, items[c.a].p, items[c.b].p);
        // The order is a signed number in the low 16 bits of the result. HRESULT_CODE gives those
        // bits without a sign, so -1 arrives as 0xFFFF, and the cast to short turns it back into
        // -1.
        EXPECT_EQ(static_cast<short>(HRESULT_CODE(hr)), c.expected) << c.a << " " << c.b;
        // With the items swapped the sign must turn round: "b" before "a" gives -1, so "a" against
        // "b" gives 1. A sort that uses this comparison relies on it.
        const HRESULT back = folder->CompareIDs(0, items[c.b].p, items[c.a].p);
        EXPECT_EQ(static_cast<short>(HRESULT_CODE(back)), -c.expected);
    }
    // On the desktop the places come first, in their order.
    fs::create_directories(home + "/Documents");
    List documents, computer;
    SHGetSpecialFolderLocation(nullptr, CSIDL_PERSONAL, &documents.p);
    SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, &computer.p);
    // By name Computer would come before Documents, so -1 shows that the fixed order of the places
    // decides and not their text.
    EXPECT_EQ(static_cast<short>(HRESULT_CODE(desktop->CompareIDs(0, documents.p, computer.p))), -1);
}

TEST_F(NamespaceTest, InFolderNamesPointIntoTheItem) {
    std::ofstream(dir + "/fixed/Report.txt") << "x";
    List list;
    list.p = ListOfPath(dir + "/fixed/Report.txt");
    STRRET s{};
    ASSERT_EQ(desktop->GetDisplayNameOf(list.p, SHGDN_INFOLDER, &s), S_OK);
    // The offset counts from the start of the whole list, past the Computer and drive items, and
    // not from the last item. The text lies in the list's own memory: nothing is to be freed, and
    // it is gone once the list is.
    EXPECT_EQ(s.uType, static_cast<UINT>(STRRET_OFFSET));
    EXPECT_STREQ(reinterpret_cast<const char*>(list.p) + s.uOffset, "Report.txt");
    EXPECT_EQ(Name(desktop.p, list.p, SHGDN_FORPARSING), dir + "/fixed/Report.txt");
    EXPECT_EQ(Name(desktop.p, list.p, SHGDN_NORMAL), "Report.txt");
}

// Inserts into a recorded menu.
struct FakeMenu {
    std::vector<MenuItem> items;
    // This initialiser swaps the recorder in as soon as the object is built. `items` is declared
    // first, so the vector is there before the recorder can be called. The recorder holds `this`,
    // so a FakeMenu must stay where it was made.
    MenuInserter previous = SetMenuInserter([this](HMENU, UINT, const MenuItem& item) {
        items.push_back(item);
        return true;
    });
    ~FakeMenu() { SetMenuInserter(previous); }
};

TEST_F(NamespaceTest, ContextMenuVerbsRun) {
    const std::string file = dir + "/fixed/doomed file.txt";
    std::ofstream(file) << "x";
    List list;
    list.p = ListOfPath(file);
    LPCITEMIDLIST items[] = {list.p};
    Ref<IContextMenu> menu;
    ASSERT_EQ(
        desktop->GetUIObjectOf(nullptr, 1, items, IID_IContextMenu, nullptr, reinterpret_cast<void**>(&menu)),
        S_OK);
    FakeMenu fake;
    // Only as many as fit.
    HRESULT hr = menu->QueryContextMenu(nullptr, 0, 100, 101, CMF_NORMAL);
    // Ids 100 to 101 have room for two of the three commands, and the code of the result is the
    // number inserted.
    EXPECT_EQ(HRESULT_CODE(hr), 2);
    ASSERT_EQ(fake.items.size(), 2u);
    EXPECT_EQ(fake.items[0].id, 100u);
    EXPECT_TRUE(fake.items[0].is_default);
    fake.items.clear();
    hr = menu->QueryContextMenu(nullptr, 0, 100, 199, CMF_NODEFAULT);
    // The test has to stop here on a wrong count, because the third item is read just below.
    ASSERT_EQ(HRESULT_CODE(hr), 3);
    EXPECT_FALSE(fake.items[0].is_default);
    EXPECT_EQ(fake.items[2].text, "Move to &Trash");

    char help[MAX_PATH];
    WCHAR whelp[MAX_PATH];
    // Commands are numbered from 0, whatever id the menu began with: 0 opens, 1 copies the path, 2
    // moves to the trash, and 3 is already past the end. The wide text goes through a narrow
    // pointer, with the flag telling which kind the buffer holds, and the size counts characters.
    ASSERT_EQ(menu->GetCommandString(2, GCS_HELPTEXTW, nullptr, reinterpret_cast<LPSTR>(whelp), MAX_PATH),
              S_OK);
    EXPECT_EQ(Utf16ToUtf8(whelp), "Moves the item into the trash.");
    ASSERT_EQ(menu->GetCommandString(0, GCS_HELPTEXTA, nullptr, help, MAX_PATH), S_OK);
    EXPECT_STREQ(help, "Opens the item with the desktop's program for it.");
    EXPECT_EQ(menu->GetCommandString(3, GCS_HELPTEXTA, nullptr, help, MAX_PATH), E_INVALIDARG);

    auto invoke = [&](uintptr_t offset) {
        CMINVOKECOMMANDINFO info{};
        info.cbSize = sizeof(info);
        // A command chosen by number travels as a pointer whose value is the number itself, with
        // no text behind it. Command 0 is thus a null pointer and still has to mean Open.
        info.lpVerb = reinterpret_cast<LPCSTR>(offset);
        info.nShow = SW_SHOWNORMAL;
        return menu->InvokeCommand(&info);
    };
    std::vector<std::string> opened;
    // A recorder takes the opener's place, so no program starts; the earlier opener is back before
    // the result is checked. The clipboard below is handled in the same way.
    const DocumentOpener earlier = SetDocumentOpener([&](const std::string& p) {
        opened.push_back(p);
        return true;
    });
    EXPECT_EQ(invoke(0), S_OK);
    SetDocumentOpener(earlier);
    EXPECT_EQ(opened, std::vector<std::string>{file});

    std::string copied;
    const ClipboardWriter old_writer = SetClipboardWriter([&](const std::string& t) {
        copied = t;
        return true;
    });
    EXPECT_EQ(invoke(1), S_OK);
    SetClipboardWriter(old_writer);
    EXPECT_EQ(copied, file);

    EXPECT_EQ(invoke(2), S_OK);
    EXPECT_FALSE(fs::exists(file));
    if (hv::testing::HaveProgram("trash-list")) {
        std::string listed;
        const int rc = hv::testing::RunTrashList(&listed);
        // The skip leaves the test at this point, so the two calls at the end are not made either.
        if (rc == 137) GTEST_SKIP() << "trash-list was held by a file system that stopped answering";
        ASSERT_EQ(rc, 0) << listed;
        EXPECT_NE(listed.find(file), std::string::npos) << listed;
    }
    // Gone now: the trash fails as a failed command.
    EXPECT_EQ(invoke(2), E_FAIL);
    // There is no command 7, so the number itself is refused, whereas command 2 above exists and
    // fails in its work.
    EXPECT_EQ(invoke(7), E_INVALIDARG);
}

TEST_F(NamespaceTest, DrivesOfferOpenOnly) {
    List list;
    list.p = ListOfPath(dir + "/usb");
    LPCITEMIDLIST items[] = {list.p};
    Ref<IContextMenu> menu;
    ASSERT_EQ(
        desktop->GetUIObjectOf(nullptr, 1, items, IID_IContextMenu, nullptr, reinterpret_cast<void**>(&menu)),
        S_OK);
    FakeMenu fake;
    // Ids 1 to 50 leave room for far more, so the single entry is due to the item being a drive
    // and not to the range.
    EXPECT_EQ(HRESULT_CODE(menu->QueryContextMenu(nullptr, 0, 1, 50, CMF_NORMAL)), 1);
    ASSERT_EQ(fake.items.size(), 1u);
    EXPECT_EQ(fake.items[0].text, "&Open");
}

TEST(TaskAllocator, RecordsSizes) {
    IMalloc* m = nullptr;
    ASSERT_EQ(SHGetMalloc(&m), S_OK);
    void* block = m->Alloc(37);
    EXPECT_EQ(m->GetSize(block), 37u);
    EXPECT_EQ(m->DidAlloc(block), 1);
    // The block may move, so the returned pointer replaces the old one; the recorded size has to
    // follow from 37 to 100.
    block = m->Realloc(block, 100);
    EXPECT_EQ(m->GetSize(block), 100u);
    m->Free(block);
    // Null has no size to report; -1 as an unsigned SIZE_T is its largest value.
    EXPECT_EQ(m->GetSize(nullptr), static_cast<SIZE_T>(-1));
    m->Release();
}

TEST(Utf, RoundTripsAndReplacesBadSequences) {
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16("aé€😀")), "aé€😀");
    // The literal is split after \xFF because a hex escape takes every hex digit that follows, and
    // "b" is one.
    EXPECT_EQ(Utf8ToUtf16("a\xFF"
                          "b"),
              u"a\uFFFDb");
    // 0xC0 can begin no valid sequence and 0x80 is a continuation byte without a start, so each is
    // replaced by itself, which gives two U+FFFD and not one.
    EXPECT_EQ(Utf8ToUtf16("\xC0\x80"), u"\uFFFD\uFFFD");
    hv::testing::utf::CheckUtf8ToUtf16([](const std::string& s) { return Utf8ToUtf16(s); });
    hv::testing::utf::CheckUtf16ToUtf8([](const std::u16string& s) { return Utf16ToUtf8(s); });
}

} // namespace
