/*
 * Checks the tree walker on a small tree whose links lead to a second folder outside it, so that
 * following a link would show up as a foreign path or a lost file. Most checks flatten the walk
 * into a list of relative paths and compare it whole, which fixes both the order and the set of
 * entries. The others steer the walk from a visitor, remove the tree while walking it, or run in
 * another process as an ordinary user or inside a private mount.
 */
#include "platform/files/files.h"
#include "platform/files/walker.h"
#include "platform/files/tests/mount_namespace.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using hv::files::EntryKind;
using hv::files::WalkAction;
using hv::files::WalkEntry;
using hv::files::WalkOptions;

namespace {

// tree/
//   a.txt, .hidden, sub/b.txt, sub/deeper/c.txt, empty/, link-out -> outside/, link-file ->
//   outside/secret.txt
// outside/secret.txt, outside/inner/more.txt
struct Tree {
    std::string root, outside;
    // Root and outside are two separate temporary folders, neither within the other, and the links
    // hold absolute targets. An entry path that contains the outside folder can therefore only
    // come from a followed link.
    Tree() {
        root = hv::testing::MakeTempDir("tree");
        outside = hv::testing::MakeTempDir("outside");
        std::ofstream(root + "/a.txt") << "a";
        std::ofstream(root + "/.hidden") << "h";
        fs::create_directories(root + "/sub/deeper");
        std::ofstream(root + "/sub/b.txt") << "bb";
        std::ofstream(root + "/sub/deeper/c.txt") << "ccc";
        fs::create_directory(root + "/empty");
        fs::create_directories(outside + "/inner");
        std::ofstream(outside + "/secret.txt") << "s";
        std::ofstream(outside + "/inner/more.txt") << "m";
        fs::create_directory_symlink(outside, root + "/link-out");
        fs::create_symlink(outside + "/secret.txt", root + "/link-file");
    }
};

// The root has an empty relative path, so its second report, made after its contents, appears as "
// (after)" with nothing before it.
std::vector<std::string> Relatives(const std::vector<WalkEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.relative + (e.after_contents ? " (after)" : ""));
    return out;
}

} // namespace

using V = std::vector<std::string>;

TEST(Walker, ListsEverythingInNameOrderWithoutEnteringLinks) {
    Tree t;
    DWORD rc;
    const auto entries = hv::files::ListTree(t.root, WalkOptions{}, &rc);
    EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
    // A folder comes before its contents and siblings follow byte order, so the dot of ".hidden"
    // sorts before the letters.
    EXPECT_EQ(Relatives(entries), (V{"", ".hidden", "a.txt", "empty", "link-file", "link-out", "sub",
                                     "sub/b.txt", "sub/deeper", "sub/deeper/c.txt"}));
    for (const auto& e : entries) {
        EXPECT_EQ(e.error, static_cast<DWORD>(ERROR_SUCCESS)) << e.path;
        EXPECT_EQ(e.path.find(t.outside), std::string::npos) << e.path; // nothing from outside
        if (e.name == "link-out" || e.name == "link-file") {
            // The entry describes the link itself and not its target, even where the target is a
            // folder.
            EXPECT_EQ(e.kind, EntryKind::Link);
            EXPECT_EQ(e.info.attributes, static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT));
        }
        if (e.relative == "sub/deeper/c.txt") {
            EXPECT_EQ(e.info.size, 3u);
            // The depth counts the parts of the relative path: sub, deeper and c.txt make 3.
            EXPECT_EQ(e.depth, 3);
            EXPECT_EQ(e.path, t.root + "/sub/deeper/c.txt");
        }
    }
}

TEST(Walker, RegularFilesOnlyAndDepthAndFoldersAfterContents) {
    Tree t;
    WalkOptions files_only;
    files_only.regular_files_only = true;
    EXPECT_EQ(Relatives(hv::files::ListTree(t.root, files_only)),
              (V{".hidden", "a.txt", "sub/b.txt", "sub/deeper/c.txt"}));
    WalkOptions shallow;
    // A depth of 1 keeps the root's direct children, so a.txt is listed while sub/b.txt, at depth
    // 2, is not.
    shallow.max_depth = 1;
    shallow.regular_files_only = true;
    EXPECT_EQ(Relatives(hv::files::ListTree(t.root, shallow)), (V{".hidden", "a.txt"}));
    WalkOptions post;
    post.folders_after_contents = true;
    const auto entries = hv::files::ListTree(t.root + "/sub", post);
    // With this option each folder is reported twice, on entry and again once its contents are
    // done, so a visitor can tell the two apart only by after_contents.
    EXPECT_EQ(Relatives(entries), (V{"", "b.txt", "deeper", "deeper/c.txt", "deeper (after)", " (after)"}));
    // A link as the root is reported, not followed.
    EXPECT_EQ(Relatives(hv::files::ListTree(t.root + "/link-out", WalkOptions{})), (V{""}));
    DWORD rc;
    // The returned list alone does not show why a root could not be walked; the error comes
    // through the last argument.
    hv::files::ListTree(t.root + "/missing", WalkOptions{}, &rc);
    EXPECT_EQ(rc, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(Walker, VisitorCanSkipStopAndRemoveSafely) {
    Tree t;
    std::vector<std::string> seen;
    DWORD rc = hv::files::Walk(t.root, WalkOptions{}, [&](const WalkEntry& e) {
        seen.push_back(e.relative);
        if (e.name == "sub") return WalkAction::SkipFolder;
        if (e.name == "link-out") return WalkAction::Stop;
        return WalkAction::Continue;
    });
    EXPECT_EQ(rc, static_cast<DWORD>(ERROR_CANCELLED));
    // The entry that answers Stop has already been seen and is the last one; Walk then reports
    // ERROR_CANCELLED rather than success.
    EXPECT_EQ(seen, (V{"", ".hidden", "a.txt", "empty", "link-file", "link-out"}));

    // Removing the whole tree bottom-up removes the links themselves and nothing outside.
    WalkOptions post;
    post.folders_after_contents = true;
    rc = hv::files::Walk(t.root, post, [&](const WalkEntry& e) {
        // A folder can be removed only once it is empty, so its first report is passed over and
        // the second one removes it. Links are not of the Directory kind, so link-out is removed
        // at its only report without its target being touched.
        if (e.kind != EntryKind::Directory || e.after_contents) {
            EXPECT_EQ(hv::files::RemoveWalkEntry(e), ERROR_SUCCESS) << e.path;
        }
        return WalkAction::Continue;
    });
    EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_FALSE(fs::exists(t.root));
    EXPECT_TRUE(fs::exists(t.outside + "/secret.txt"));
    EXPECT_TRUE(fs::exists(t.outside + "/inner/more.txt"));
}

TEST(Walker, ErrorsArePerEntryAndTheWalkGoesOn) {
    Tree t;
    fs::create_directory(t.root + "/locked");
    // The file has to be written before the folder loses its permissions, or an ordinary user
    // could not create it.
    std::ofstream(t.root + "/locked/x") << "x";
    chmod((t.root + "/locked").c_str(), 0000);
    // The ordinary user must be able to pass through the sandbox folder to reach the tree.
    chmod(hv::testing::SandboxDir().c_str(), 0755);
    // Root reads any folder: the walk runs as an ordinary user (this one when it is one).
    const std::string root = t.root;
    // The body answers with a number that is checked at the end, so each way of failing has its
    // own code and 0 means that all held.
    const int rc = hv::testing::RunAsUnprivileged([&] {
        WalkOptions files_only;
        files_only.regular_files_only = true;
        const auto entries = hv::files::ListTree(root, files_only);
        bool locked_reported = false, deeper_seen = false;
        for (const auto& e : entries) {
            // The folder appears even though only regular files were asked for, because its entry
            // carries the error; without it the missing contents would go unnoticed.
            if (e.relative == "locked")
                locked_reported = e.error == ERROR_ACCESS_DENIED && e.kind == EntryKind::Directory;
            if (e.relative == "sub/deeper/c.txt") deeper_seen = true;
            if (e.relative == "locked/x") return 3;
        }
        if (!locked_reported) return 1;
        if (!deeper_seen) return 2; // entries after the failing folder are still walked
        return 0;
    });
    // Access is restored before the check, so that the folder can be listed and emptied again
    // whatever the outcome.
    chmod((t.root + "/locked").c_str(), 0755);
    EXPECT_EQ(rc, 0);
}

TEST(Walker, StaysOnOneFileSystem) {
    Tree t;
    const std::string mnt = t.root + "/mnt";
    // The folder must exist on the tree's own file system first, since the tmpfs is mounted over
    // it in the child.
    fs::create_directory(mnt);
    const std::string root = t.root;
    const int rc = hv::files::testing::WithTmpfsAt(mnt, [&] {
        std::ofstream(mnt + "/on-tmpfs.txt") << "t";
        WalkOptions one;
        one.one_file_system = true;
        bool mount_point_reported = false;
        for (const auto& e : hv::files::ListTree(root, one)) {
            if (e.relative == "mnt/on-tmpfs.txt") return 1;
            // The mount point itself is still listed and marked with other_device; only what lies
            // inside it is left out.
            if (e.relative == "mnt") mount_point_reported = e.other_device;
        }
        if (!mount_point_reported) return 2;
        one.regular_files_only = true;
        // The mount point is a folder, so with regular files only it drops out as well, and no
        // relative path may begin with "mnt".
        for (const auto& e : hv::files::ListTree(root, one))
            if (e.relative.rfind("mnt", 0) == 0) return 3;
        // Without the option the other file system is walked too.
        bool seen = false;
        for (const auto& e : hv::files::ListTree(root, WalkOptions{}))
            seen |= e.relative == "mnt/on-tmpfs.txt";
        if (!seen) return 4;
        // Moving a file to another file system copies it only when allowed.
        if (MoveFileEx((root + "/a.txt").c_str(), (mnt + "/a.txt").c_str(), 0)) return 5;
        if (GetLastError() != ERROR_NOT_SAME_DEVICE) return 6;
        if (!MoveFileEx((root + "/a.txt").c_str(), (mnt + "/a.txt").c_str(), MOVEFILE_COPY_ALLOWED)) return 7;
        std::string moved;
        if (hv::files::ReadFileContents(mnt + "/a.txt", &moved) != ERROR_SUCCESS || moved != "a") return 8;
        // A move done by copying must also remove the source, otherwise both copies would remain.
        if (fs::exists(root + "/a.txt")) return 9;
        return 0;
    });
    if (rc == hv::files::testing::kNoNamespace) GTEST_SKIP() << "needs mount namespaces: for a private tmpfs";
    EXPECT_EQ(rc, 0);
}
