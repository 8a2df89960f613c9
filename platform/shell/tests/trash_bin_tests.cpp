// The recycle bin over the user's freedesktop trash: restoring, erasing and counting items
// that trash-cli and GLib put there, records that try to write elsewhere, and the bin as a
// folder of the desktop namespace with its columns and verbs.
#include "platform/files/changes.h"
#include "platform/files/drives.h"
#include "platform/shell/namespace.h"
#include "platform/shell/shell.h"
#include "platform/shell/trash.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/stalling_mount.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// Returns an empty string for a missing file, so checks for absence use Exists instead.
std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces what the file held and closes it within the statement. The parent folder must already
// exist.
void Write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// Does not follow links, so what is tested is the name itself and not what it points to.
bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Worked out anew on each call from the data folder in force at that moment.
std::string HomeTrash() {
    return hv::shell::XdgDataHome() + "/Trash";
}

// trash-list's lines: "YYYY-MM-DD HH:MM:SS /original/path", sorted.
std::vector<std::string> TrashListLines(bool* skipped) {
    std::string out;
    // Status 137 means the reader was held up. It is no failure, but the lines are then
    // incomplete, so callers look at the skipped flag before they compare anything.
    const int rc = hv::testing::RunTrashList(&out);
    *skipped = rc == 137;
    EXPECT_TRUE(rc == 0 || rc == 137) << out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    // Sorted here and in OurLines, because neither listing promises an order and the two are
    // compared as whole vectors.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Renders our own listing in the text form of trash-list, so both sides can be compared line by
// line.
std::vector<std::string> OurLines() {
    std::vector<std::string> lines;
    for (const hv::shell::TrashItem& item : hv::shell::ListTrash()) {
        struct tm local {};
        // A trash record holds local time, and trash-list prints it unchanged, so the time is
        // converted back to local here.
        localtime_r(&item.deleted, &local);
        char when[32];
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
        lines.push_back(std::string(when) + " " + item.original_path);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Writes a record and an item into the home trash by hand, as a crafted trash would hold them.
void Plant(const std::string& trash, const std::string& name, const std::string& path) {
    // The empty entry makes the trash folder itself and must come first, since mkdir makes one
    // level at a time. Results are ignored because the folders may be there already.
    for (const char* sub : {"", "/files", "/info"})
        mkdir((trash + sub).c_str(), 0700);
    Write(trash + "/files/" + name, "trashed " + name);
    // The path goes into the record as given, without escaping, so a caller can plant "..",
    // ready-made escapes or a path that leads elsewhere.
    Write(trash + "/info/" + name + ".trashinfo",
          "[Trash Info]\nPath=" + path + "\nDeletionDate=2026-01-02T03:04:05\n");
}

// Lists the trash afresh on each call, so the item returned describes what is stored now. If there
// is none, the test is marked failed but goes on with an empty item.
hv::shell::TrashItem ItemNamed(const std::string& name) {
    for (const hv::shell::TrashItem& item : hv::shell::ListTrash())
        if (item.name == name) return item;
    ADD_FAILURE() << "no trashed item " << name;
    return {};
}

TEST(TrashBin, RestoresWhatTrashCliAndGlibTrashedAndAgreesWithTrashList) {
    if (!hv::testing::HaveProgram("trash-put")) GTEST_SKIP() << "needs trash-put (trash-cli)";
    const std::string dir = hv::testing::MakeTempDir("docs");
    // Each file holds its own name, which makes the sizes known: five bytes for "a.txt" and seven
    // for "b c.txt". The file e.txt is never trashed.
    for (const char* name : {"a.txt", "b c.txt", "d.txt", "e.txt"})
        Write(dir + "/" + name, name);
    mkdir((dir + "/folder").c_str(), 0700);
    Write(dir + "/folder/inner", "12345");
    for (const char* name : {"a.txt", "b c.txt", "folder"})
        ASSERT_EQ(hv::testing::RunCommand({"trash-put", dir + "/" + name}), 0);
    // With gio at hand one of the four items is written by GLib, otherwise trash-put writes it
    // too. The counts below are the same either way.
    if (hv::testing::HaveProgram("gio")) {
        std::string out;
        ASSERT_EQ(hv::testing::RunCommand({"gio", "trash", dir + "/d.txt"}, &out), 0) << out;
    } else {
        ASSERT_EQ(hv::testing::RunCommand({"trash-put", dir + "/d.txt"}), 0);
    }
    bool skipped = false;
    const std::vector<std::string> listed = TrashListLines(&skipped);
    if (!skipped) {
        EXPECT_EQ(OurLines(), listed);
    }
    ASSERT_EQ(hv::shell::ListTrash().size(), 4u);
    const hv::shell::TrashCount all = hv::shell::CountTrash(0);
    EXPECT_EQ(all.items, 4u);
    // In order a.txt, b c.txt, folder/inner and d.txt, together the 22 bytes that the shell call
    // must report as well.
    EXPECT_EQ(all.bytes, 5u + 7u + 5u + 5u);
    SHQUERYRBINFO info{sizeof info, 0, 0};
    ASSERT_EQ(SHQueryRecycleBinA(nullptr, &info), S_OK);
    EXPECT_EQ(info.i64NumItems, 4);
    EXPECT_EQ(info.i64Size, 22);
    // The size field is checked before anything is filled in; three bytes cannot hold the
    // structure.
    info.cbSize = 3;
    EXPECT_EQ(SHQueryRecycleBinA(nullptr, &info), E_INVALIDARG);

    // Restore one: it is back, and gone from trash-list.
    ASSERT_EQ(hv::shell::RestoreFromTrash(ItemNamed("b c.txt")), 0u);
    EXPECT_EQ(Read(dir + "/b c.txt"), "b c.txt");
    if (!skipped) {
        EXPECT_EQ(TrashListLines(&skipped).size(), 3u);
    }
    // A restore onto an existing name is refused and both stay.
    Write(dir + "/a.txt", "new a");
    EXPECT_EQ(hv::shell::RestoreFromTrash(ItemNamed("a.txt")), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(Read(dir + "/a.txt"), "new a");
    // The refused item must still be in the trash with its old contents, or the user would have
    // lost one of the two files.
    EXPECT_EQ(Read(HomeTrash() + "/files/a.txt"), "a.txt");
    // A folder whose parent went meanwhile comes back with the parent made again.
    std::filesystem::remove_all(dir);
    ASSERT_EQ(hv::shell::RestoreFromTrash(ItemNamed("folder")), 0u);
    EXPECT_EQ(Read(dir + "/folder/inner"), "12345");
    // Erase removes the item and its record for good.
    ASSERT_EQ(hv::shell::EraseFromTrash(ItemNamed("d.txt")), 0u);
    EXPECT_FALSE(Exists(HomeTrash() + "/files/d.txt"));
    EXPECT_FALSE(Exists(HomeTrash() + "/info/d.txt.trashinfo"));
    // Of the four items two were restored and one erased. What is left is a.txt, whose restore was
    // refused.
    EXPECT_EQ(hv::shell::ListTrash().size(), 1u);
    if (!skipped) {
        EXPECT_EQ(TrashListLines(&skipped).size(), 1u);
    }
}

TEST(TrashBin, CraftedRecordsRestoreNothingAndWriteNothing) {
    const std::string home = getenv("HOME");
    const std::string dir = hv::testing::MakeTempDir("victim");
    Write(dir + "/existing", "mine");
    const std::string trash = HomeTrash();
    // Any dot component is refused, even "/./", which would stay inside the folder. The escaped
    // ".." is decoded to a relative path, which has no meaning in the home trash, so it counts as
    // not found.
    struct Case {
        const char* name;
        std::string path;
        DWORD error;
    } cases[] = {
        {"dotdot", dir + "/sub/../../escaped", ERROR_ACCESS_DENIED},
        {"dot", dir + "/./x", ERROR_ACCESS_DENIED},
        {"encoded", "%2E%2E/x", ERROR_FILE_NOT_FOUND}, // relative in the home trash: not listed
        {"existing", dir + "/existing", ERROR_ALREADY_EXISTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plant(trash, c.name, c.path);
        // Filled in by hand with no original path, so the outcome has to come from the record on
        // disk.
        hv::shell::TrashItem item;
        item.trash_folder = trash;
        item.name = c.name;
        const auto before = std::filesystem::file_size(dir + "/existing");
        EXPECT_EQ(hv::shell::RestoreFromTrash(item), c.error);
        // A refusal must leave the item and its record both in place, or the item could not be
        // dealt with later.
        EXPECT_TRUE(Exists(trash + "/files/" + c.name));
        EXPECT_TRUE(Exists(trash + "/info/" + std::string(c.name) + ".trashinfo"));
        EXPECT_EQ(std::filesystem::file_size(dir + "/existing"), before);
    }
    EXPECT_FALSE(Exists(hv::testing::SandboxDir() + "/escaped"));
    EXPECT_FALSE(Exists(dir + "/x"));
    // A trash folder that is not one of this user's trashes names nothing.
    hv::shell::TrashItem foreign;
    foreign.trash_folder = dir;
    foreign.name = "existing";
    EXPECT_EQ(hv::shell::RestoreFromTrash(foreign), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(hv::shell::EraseFromTrash(foreign), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(Exists(dir + "/existing"));
}

// A trashed folder others could write to (a shared folder moved to the trash keeps its
// permissions): while it is erased, a middle folder is swapped for a link to a folder of the
// victim's, or a file for another of the same name. Nothing outside is touched, nothing
// swapped in is removed, the erase reports it, and the rest of the item goes.
TEST(TrashBin, EraseActsOnlyOnWhatItListed) {
    // Each row names the moment of the swap by the entry about to be removed, and says which kind
    // of swap happens then.
    struct Row {
        const char* name;
        const char* swapAt; // below the item: the entry whose turn the swap comes just before
        bool folderSwap;    // swap "sub" for a link (else file.txt for another file)
    };
    const Row rows[] = {
        {"a middle folder swapped for a link once it was entered", "/sub/keep.txt", true},
        {"a middle folder swapped for a link before it is entered", "/sub", true},
        {"a file swapped for another of the same name", "/file.txt", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Fresh folders for each row, because what was swapped in stays in the trash afterwards.
        const std::string docs = hv::testing::MakeTempDir("docs");
        const std::string dir = hv::testing::MakeTempDir("work");
        const std::string stranger = hv::testing::MakeTempDir("stranger") + "/file.txt";
        // Has the same name as the file in the trashed "sub", so a removal that went through the
        // swapped link by path would delete this one.
        Write(docs + "/keep.txt", "the victim's own");
        std::filesystem::create_directories(dir + "/shared/sub");
        Write(dir + "/shared/sub/keep.txt", "collected");
        Write(dir + "/shared/file.txt", "collected");
        // No row touches this file, so its absence at the end shows that the erase carried on
        // after the swap.
        Write(dir + "/shared/zz-last.txt", "collected");
        Write(stranger, "swapped in");
        ASSERT_EQ(hv::shell::MoveToTrash(dir + "/shared"), 0u);
        // Found by its original path, since the stored name may differ: an earlier row leaves its
        // own "shared" behind in the trash.
        hv::shell::TrashItem item;
        for (const hv::shell::TrashItem& listed : hv::shell::ListTrash())
            if (listed.original_path == dir + "/shared") item = listed;
        ASSERT_FALSE(item.name.empty());
        const std::string stored = item.trash_folder + "/files/" + item.name;
        // Called with the path whose turn has come, and acts on one exact match. It refers to
        // locals of this loop, so it is taken out right after the erase.
        hv::files::SetRemovalSeam([&](const std::string& path) {
            if (path != stored + row.swapAt) return;
            if (row.folderSwap) {
                // The real folder is moved aside and the link takes over its name, as another
                // writer to the folder could do between two steps.
                std::filesystem::rename(stored + "/sub", stored + "/sub.old");
                std::filesystem::create_directory_symlink(docs, stored + "/sub");
            } else {
                // A rename onto an existing file replaces it in one step, so the name never
                // disappears and a different file stands behind it.
                std::filesystem::rename(stranger, stored + "/file.txt");
            }
        });
        // The caller must learn that something was left. Which code it gets is not fixed here.
        EXPECT_NE(hv::shell::EraseFromTrash(item), 0u);
        hv::files::SetRemovalSeam({});
        EXPECT_EQ(Read(docs + "/keep.txt"), "the victim's own");
        EXPECT_FALSE(Exists(stored + "/zz-last.txt")) << "the rest of the item";
        if (row.folderSwap)
            EXPECT_TRUE(std::filesystem::is_symlink(stored + "/sub"));
        else
            EXPECT_EQ(Read(stored + "/file.txt"), "swapped in");
        // Without its record the remainder could no longer be listed or erased.
        EXPECT_TRUE(Exists(item.trash_folder + "/info/" + item.name + ".trashinfo")) << "kept while any is left";
    }
}

// An item swapped for another of the same name after it was listed is neither erased nor
// restored.
TEST(TrashBin, AnItemSwappedAfterItWasListedIsLeftAlone) {
    const std::string dir = hv::testing::MakeTempDir("work");
    Write(dir + "/a.txt", "trashed");
    ASSERT_EQ(hv::shell::MoveToTrash(dir + "/a.txt"), 0u);
    hv::shell::TrashItem item;
    for (const hv::shell::TrashItem& listed : hv::shell::ListTrash())
        if (listed.original_path == dir + "/a.txt") item = listed;
    ASSERT_FALSE(item.name.empty());
    const std::string stored = item.trash_folder + "/files/" + item.name;
    Write(dir + "/other", "swapped in");
    // The stored name and the record stay the same while the file behind the name changes, so a
    // check of the name alone would notice nothing.
    std::filesystem::rename(dir + "/other", stored);
    // A file that is not the one listed gives ERROR_FILE_INVALID, which differs from the code for
    // a missing item.
    EXPECT_EQ(hv::shell::RestoreFromTrash(item), static_cast<DWORD>(ERROR_FILE_INVALID));
    EXPECT_FALSE(Exists(dir + "/a.txt"));
    EXPECT_EQ(hv::shell::EraseFromTrash(item), static_cast<DWORD>(ERROR_FILE_INVALID));
    EXPECT_EQ(Read(stored), "swapped in");
    // Listed again, it is what is there now.
    hv::shell::TrashItem now;
    // Looking the item up again takes in the file that is there now, so the same restore succeeds.
    // It goes to the old original path, because the record was not changed.
    ASSERT_TRUE(hv::shell::FindTrashItem(item.trash_folder, item.name, &now));
    EXPECT_EQ(hv::shell::RestoreFromTrash(now), 0u);
    EXPECT_EQ(Read(dir + "/a.txt"), "swapped in");
}

// A drive of the drive table (a tmpfs in a mount namespace of the child) with its own
// trash: counted for its drive, restored there, and its records may not leave it.
TEST(TrashBin, ADrivesTrashRestoresOnlyBelowItsTop) {
    const std::string top = hv::testing::MakeTempDir("drive");
    const std::string outside = hv::testing::MakeTempDir("outside");
    // The mount is made in a child with a namespace of its own, so it vanishes with the child and
    // the test process never sees it. Status 77 stands for a machine that does not allow this, and
    // 10 to 13 for a step of the preparation that failed.
    const pid_t child = fork();
    if (child == 0) {
        if (!hv::testing::EnterPrivateMountNamespace() || mount("tmpfs", top.c_str(), "tmpfs", 0, "size=1m") != 0)
            _exit(77);
        int failures = 0;
        Write(top + "/doc.txt", "on the drive");
        if (hv::shell::MoveToTrash(top + "/doc.txt") != 0) _exit(10);
        const std::string trash = top + "/.Trash-" + std::to_string(geteuid());
        // An absolute path outside the drive, written into the drive's own trash.
        Plant(trash, "leaving", outside + "/planted");
        // The next record looks relative and harmless, but its first component is a link that
        // leads off the drive.
        if (symlink(outside.c_str(), (top + "/link").c_str()) != 0) _exit(11);
        Plant(trash, "through-link", "link/planted");
        // Folders are not made through a link either, before or after the refusal.
        if (mkdir((outside + "/a").c_str(), 0755) != 0) _exit(13);
        // Here "link/a" exists outside while b and c do not, so making the missing parents would
        // already write outside the drive before the item itself is moved.
        Plant(trash, "deep-through-link", "link/a/b/c/planted");
        // This link stays on the drive: it leads to a plain folder beside it.
        if (mkdir((top + "/inner").c_str(), 0755) != 0 || symlink("inner", (top + "/inner-link").c_str()) != 0)
            _exit(12);
        Plant(trash, "through-inner-link", "inner-link/d/planted");
        // None of new, e and f exists yet, and no link is involved.
        Plant(trash, "deep-new", "new/e/f/restored");
        const char letter = hv::files::DriveOfPath(top);
        SHQUERYRBINFO info{sizeof info, 0, 0};
        // Builds the root in the form "X:\" from the drive's letter, which limits the query to
        // that drive.
        const char root[] = {letter, ':', '\\', 0};
        // Six items: doc.txt and the five planted ones. Records with a bad target are still
        // counted, because they are judged when restored.
        if (SHQueryRecycleBinA(root, &info) != S_OK || info.i64NumItems != 6) failures |= 1;
        // Counting over all trashes also gives six, so this needs an empty home trash.
        if (hv::shell::CountTrash(0).items != 6) failures |= 2;
        hv::shell::TrashItem item;
        if (!hv::shell::FindTrashItem(trash, "leaving", &item) ||
            hv::shell::RestoreFromTrash(item) != ERROR_ACCESS_DENIED)
            failures |= 4;
        if (!hv::shell::FindTrashItem(trash, "through-link", &item) || hv::shell::RestoreFromTrash(item) == 0)
            failures |= 8;
        if (!hv::shell::FindTrashItem(trash, "deep-through-link", &item) ||
            hv::shell::RestoreFromTrash(item) != ERROR_ACCESS_DENIED)
            failures |= 64;
        // Looks for a folder rather than the item: the refusal must come before any parent is
        // made.
        if (Exists(outside + "/a/b")) failures |= 128;
        if (!hv::shell::FindTrashItem(trash, "through-inner-link", &item) ||
            hv::shell::RestoreFromTrash(item) != ERROR_ACCESS_DENIED || Exists(top + "/inner/d"))
            failures |= 256;
        if (!hv::shell::FindTrashItem(trash, "deep-new", &item) || hv::shell::RestoreFromTrash(item) != 0 ||
            !Exists(top + "/new/e/f/restored"))
            failures |= 512;
        if (Exists(outside + "/planted")) failures |= 16;
        // After the refusals the honest item must still go back to its place with its contents.
        if (!hv::shell::FindTrashItem(trash, "doc.txt", &item) || hv::shell::RestoreFromTrash(item) != 0 ||
            Read(top + "/doc.txt") != "on the drive")
            failures |= 32;
        _exit(failures);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Fails here if a signal ended the child, since there would be no exit status to judge.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs a mount namespace of its own to mount a tmpfs";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A drive that does not answer holds the listing no longer than the bound it was given, and
// is named: a task that empties the trash says which trash it did not reach rather than
// reporting it emptied. The home trash is listed as ever.
TEST(TrashBin, ADriveThatDoesNotAnswerIsNamedNotTakenForEmpty) {
    hv::testing::StallingMount mount;
    if (!mount.Unavailable().empty()) GTEST_SKIP() << mount.Unavailable();
    const std::string file = hv::testing::MakeTempDir("home-trashed") + "/kept.txt";
    Write(file, "kept");
    // Trashed while the mount still answers, so the file is certain to be in the home trash before
    // the stall begins.
    ASSERT_EQ(hv::shell::MoveToTrash(file), 0u);
    mount.Stall();
    std::vector<std::string> unanswered;
    const std::vector<hv::shell::TrashItem> items =
        hv::shell::ListTrash(std::chrono::milliseconds(300), &unanswered);
    // Read before the mount is released. If nothing had been waiting on it, the test would prove
    // nothing about the time limit.
    const bool held = mount.Held(0);
    // Released before the first check, so a failure does not leave the mount stalled.
    mount.Answer();
    EXPECT_TRUE(held) << "the listing asked the stalled drive nothing";
    std::string named;
    // Each name is followed by a blank and searched for with it, so "/m/a" is not found inside
    // "/m/ab".
    for (const std::string& top : unanswered)
        named += top + " ";
    EXPECT_NE(named.find(mount.MountPoint() + " "), std::string::npos) << named;
    EXPECT_TRUE(std::any_of(items.begin(), items.end(),
                            [&](const hv::shell::TrashItem& item) { return item.original_path == file; }));
}

TEST(TrashBin, WatcherHearsChanges) {
    const std::string dir = hv::testing::MakeTempDir("watched");
    Write(dir + "/first", "1");
    // Happens before the watcher exists, so the first Drain below must not report it.
    ASSERT_EQ(hv::shell::MoveToTrash(dir + "/first"), 0u);
    hv::shell::TrashWatcher watcher;
    ASSERT_GE(watcher.Pending(), 0);
    EXPECT_FALSE(watcher.Drain());
    Write(dir + "/second", "2");
    ASSERT_EQ(hv::shell::MoveToTrash(dir + "/second"), 0u);
    // Drain reports the changes gathered so far and uses them up, which is why the second call at
    // once is false.
    EXPECT_TRUE(watcher.Drain());
    EXPECT_FALSE(watcher.Drain());
}

// Turns each of the three answer forms into UTF-8 text. For the wide form it also frees the
// string, so it may be called once for each answer.
std::string StrRetText(const STRRET& s, LPCITEMIDLIST item) {
    switch (s.uType) {
    case STRRET_WSTR: {
        std::u16string wide;
        for (const WCHAR* p = s.pOleStr; *p; ++p) wide.push_back(*p);
        // The receiver owns the wide string and has to give it back to the shell's allocator,
        // after the text was copied above.
        IMalloc* m = nullptr;
        SHGetMalloc(&m);
        m->Free(s.pOleStr);
        m->Release();
        return hv::shell::Utf16ToUtf8(wide);
    }
    case STRRET_OFFSET:
        // The text lies inside the item list itself, so this form needs a list that is not null
        // and still alive.
        return reinterpret_cast<const char*>(item) + s.uOffset;
    default:
        return s.cStr;
    }
}

TEST(TrashBin, IsAFolderOfTheDesktopWithColumnsAndVerbs) {
    const std::string dir = hv::testing::MakeTempDir("ns");
    Write(dir + "/one.txt", "1");
    Write(dir + "/two.txt", "22");
    ASSERT_EQ(hv::shell::MoveToTrash(dir + "/one.txt"), 0u);
    // A second file with the same original name but five bytes long, so the two rows can be told
    // apart later by size.
    Write(dir + "/one.txt", "again");
    ASSERT_EQ(hv::shell::MoveToTrash(dir + "/one.txt"), 0u); // stored as one.txt.2
    ASSERT_EQ(hv::shell::MoveToTrash(dir + "/two.txt"), 0u);

    IShellFolder* desktop = nullptr;
    ASSERT_EQ(SHGetDesktopFolder(&desktop), S_OK);
    LPITEMIDLIST bin = nullptr;
    ASSERT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_BITBUCKET, &bin), S_OK);
    STRRET name{};
    ASSERT_EQ(desktop->GetDisplayNameOf(bin, SHGDN_NORMAL, &name), S_OK);
    EXPECT_EQ(StrRetText(name, bin), "Trash");
    IShellFolder2* folder = nullptr;
    // The extended interface is not given out by binding directly. A caller binds to IShellFolder
    // and then asks that object for it, as the next lines do.
    ASSERT_EQ(desktop->BindToObject(bin, nullptr, IID_IShellFolder2, reinterpret_cast<void**>(&folder)), E_NOINTERFACE);
    IShellFolder* plain = nullptr;
    ASSERT_EQ(desktop->BindToObject(bin, nullptr, IID_IShellFolder, reinterpret_cast<void**>(&plain)), S_OK);
    ASSERT_EQ(plain->QueryInterface(IID_IShellFolder2, reinterpret_cast<void**>(&folder)), S_OK);

    std::vector<std::string> headings;
    SHELLDETAILS details{};
    // The number of columns is not asked for: the loop goes on until a column is refused. No item
    // is passed, which asks for the headings.
    for (UINT c = 0; folder->GetDetailsOf(nullptr, c, &details) == S_OK; ++c)
        headings.push_back(StrRetText(details.str, nullptr));
    EXPECT_EQ(headings, (std::vector<std::string>{"Name", "Original Location", "Date Deleted", "Size"}));

    IEnumIDList* items = nullptr;
    ASSERT_EQ(folder->EnumObjects(nullptr, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS | SHCONTF_INCLUDEHIDDEN, &items),
              S_OK);
    std::vector<std::vector<std::string>> rows;
    std::vector<LPITEMIDLIST> lists;
    std::set<UINT> forms;
    // Each list handed out belongs to the caller. They are kept for the verbs and freed at the
    // end.
    for (LPITEMIDLIST item = nullptr; items->Next(1, &item, nullptr) == S_OK;) {
        std::vector<std::string> row;
        for (UINT c = 0; folder->GetDetailsOf(item, c, &details) == S_OK; ++c) {
            // Noted before the text is taken, so the check below can tell that the three forms all
            // occur in the columns.
            forms.insert(details.str.uType);
            row.push_back(StrRetText(details.str, item));
        }
        rows.push_back(row);
        lists.push_back(item);
    }
    items->Release();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(forms, (std::set<UINT>{STRRET_WSTR, STRRET_OFFSET, STRRET_CSTR})) << "all three answer forms";
    // Keyed by size because two rows agree in name and location: "1" has one byte, "22" two and
    // "again" five. Both files called one.txt must show that name and not the stored one.txt.2.
    std::map<std::string, std::vector<std::string>> by_size;
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 4u);
        // The column shows the folder the item came from, not its full former path.
        EXPECT_EQ(row[1], dir);
        by_size[row[3]] = row;
    }
    EXPECT_EQ(by_size["1 bytes"][0], "one.txt");
    EXPECT_EQ(by_size["5 bytes"][0], "one.txt");
    EXPECT_EQ(by_size["2 bytes"][0], "two.txt");

    // The verbs: properties goes to the handler; undelete restores.
    std::vector<std::string> shown;
    hv::shell::SetTrashPropertiesHandler([&](HWND, const hv::shell::TrashItem& item) {
        shown.push_back(item.original_path);
        return true;
    });
    for (LPITEMIDLIST item : lists) {
        hv::shell::TrashItem trashed;
        // The item list alone is enough to find the trashed item again, without the folder object.
        ASSERT_TRUE(hv::shell::TrashItemOfList(item, &trashed));
        if (trashed.name != "two.txt") continue;
        IContextMenu* menu = nullptr;
        LPCITEMIDLIST one[] = {item};
        ASSERT_EQ(folder->GetUIObjectOf(nullptr, 1, one, IID_IContextMenu, nullptr, reinterpret_cast<void**>(&menu)),
                  S_OK);
        CMINVOKECOMMANDINFO info{sizeof info, CMIC_MASK_FLAG_NO_UI, nullptr, "properties", nullptr, nullptr,
                                 SW_SHOWNORMAL, 0, nullptr};
        EXPECT_EQ(menu->InvokeCommand(&info), S_OK);
        // Must be refused without any effect, since the same menu is used again for the restore.
        info.lpVerb = "open";
        EXPECT_EQ(menu->InvokeCommand(&info), E_INVALIDARG) << "a verb the item does not offer";
        // Comes last, because after it the item is no longer in the trash.
        info.lpVerb = "undelete";
        EXPECT_EQ(menu->InvokeCommand(&info), S_OK);
        menu->Release();
    }
    // The handler refers to a local vector, so it must be gone before the test returns.
    hv::shell::SetTrashPropertiesHandler(nullptr);
    EXPECT_EQ(shown, std::vector<std::string>{dir + "/two.txt"});
    EXPECT_EQ(Read(dir + "/two.txt"), "22");
    IMalloc* m = nullptr;
    SHGetMalloc(&m);
    // The lists must be freed through the shell's allocator, and the allocator released after the
    // last of them.
    for (LPITEMIDLIST item : lists) m->Free(item);
    m->Free(bin);
    m->Release();
    folder->Release();
    plain->Release();
    desktop->Release();
}

} // namespace

// The outside reader of the trash is not held by a mount whose program stopped answering
// (trash-list alone looks at every mount and would wait on it): no test of the trash needs
// to run apart from other mounts.
TEST(TrashListOracle, ListsTheTrashWhileAMountDoesNotAnswer) {
    if (!hv::testing::HaveProgram("trash-put") || !hv::testing::HaveProgram("trash-list"))
        GTEST_SKIP() << "trash-cli is not installed";
    hv::testing::StallingMount mount;
    if (!mount.Unavailable().empty()) GTEST_SKIP() << mount.Unavailable();
    // Trashed before the stall, because trash-put itself might wait on a mount that does not
    // answer.
    const std::string file = hv::testing::MakeTempDir("trashed") + "/gone.txt";
    std::ofstream(file) << "bye";
    std::string out;
    ASSERT_EQ(hv::testing::RunCommand({"trash-put", file}, &out), 0) << out;
    mount.Stall();
    const int rc = hv::testing::RunTrashList(&out);
    // Unlike the other users of the reader, this test does not accept 137: being held up is just
    // what must not happen here.
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find(file), std::string::npos) << out;
}
