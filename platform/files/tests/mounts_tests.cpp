// The mount table: mountinfo parsed and unescaped, on a fixture and on a real mount whose
// path holds a blank, a tab, a backslash and a newline.
#include "platform/files/drives.h"
#include "platform/files/mounts.h"
#include "platform/files/tests/mount_namespace.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>

using hv::files::MountEntry;

// Lines the parser cannot use are dropped without failing the whole parse. Of the ten fixture
// lines, four survive in their original order, so the table indexes below follow the fixture. The
// dropped ones are a bare word, an empty line, a relative mount point, a device number that is not
// numeric, nothing after the separator, and no separator at all.
TEST(MountTable, ParsesAndUnescapesMountInfo) {
    const std::string text =
        "36 35 98:0 /mnt1 /mnt/a\\040b\\011c\\134d\\012e rw,noatime master:1 - ext3 /dev/root "
        "rw,errors=continue\n"
        "37 36 0:45 / /run/user\\0401 rw,nosuid shared:3 master:5 - tmpfs tmp\\040fs rw,size=100k\n"
        "38 36 0:46 / /srv/empty rw - tmpfs  rw\n"
        "39 36 0:47 / /srv/odd\\12x\\ rw - fuse.sshfs host:/a\\134b rw\n"
        "garbage\n"
        "\n"
        "40 36 8:1 / relative rw - ext4 /dev/sda1 rw\n"
        "41 36 8:x / /bad rw - ext4 /dev/sda1 rw\n"
        "42 36 8:2 / /short rw -\n"
        "43 36 8:3 / /nodash rw ext4 /dev/sda3 rw\n";
    const std::vector<MountEntry> table = hv::files::ParseMountInfo(text);
    ASSERT_EQ(table.size(), 4u);

    const MountEntry& a = table[0];
    EXPECT_EQ(a.id, 36u);
    EXPECT_EQ(a.parent, 35u);
    EXPECT_EQ(a.major, 98u);
    EXPECT_EQ(a.minor, 0u);
    // The number is compared in makedev's encoding, the one stat uses for st_dev, so an entry can
    // be matched directly against a stat result.
    EXPECT_EQ(a.device(), static_cast<uint64_t>(makedev(98, 0)));
    EXPECT_EQ(a.root, "/mnt1");
    // Each escape is three octal digits: \040 is 32, a blank; \011 is 9, a tab; \134 is 92, a
    // backslash; \012 is 10, a newline.
    EXPECT_EQ(a.mount_point, "/mnt/a b\tc\\d\ne");
    EXPECT_EQ(a.options, "rw,noatime");
    EXPECT_EQ(a.type, "ext3");
    EXPECT_EQ(a.source, "/dev/root");
    EXPECT_EQ(a.super_options, "rw,errors=continue");

    // Optional fields of any number before the separator; escapes in the source too.
    EXPECT_EQ(table[1].mount_point, "/run/user 1");
    EXPECT_EQ(table[1].options, "rw,nosuid");
    EXPECT_EQ(table[1].source, "tmp fs");
    EXPECT_EQ(table[1].super_options, "rw,size=100k");
    // A mount without a source shows two blanks in a row: the source is empty, not the
    // super options.
    EXPECT_EQ(table[2].type, "tmpfs");
    EXPECT_EQ(table[2].source, "");
    EXPECT_EQ(table[2].super_options, "rw");
    // A backslash without three octal digits after it stays as it is.
    EXPECT_EQ(table[3].mount_point, "/srv/odd\\12x\\");
    EXPECT_EQ(table[3].type, "fuse.sshfs");
    EXPECT_EQ(table[3].source, "host:/a\\b");

    // Two escapes in a row give two backslashes: a decoded backslash must not be taken as the
    // start of another escape.
    EXPECT_EQ(hv::files::UnescapeMountField("\\134\\134"), "\\\\");
    // The text ends after two digits, so the decoder must check the length before it looks for a
    // third.
    EXPECT_EQ(hv::files::UnescapeMountField("x\\04"), "x\\04");
    EXPECT_TRUE(hv::files::MountTableFrom(hv::testing::SandboxDir() + "/no-such-file").empty());
}

TEST(MountTable, TheRunningSystemHasARoot) {
    const std::vector<MountEntry> table = hv::files::MountTable();
    ASSERT_FALSE(table.empty());
    EXPECT_TRUE(hv::files::IsMountPoint("/"));
    MountEntry root;
    ASSERT_TRUE(hv::files::FindMountHolding("/", &root));
    struct stat st;
    ASSERT_EQ(stat("/", &st), 0);
    EXPECT_EQ(root.device(), static_cast<uint64_t>(st.st_dev));
    // A path that does not exist has no holding mount; the lookup fails rather than falling back
    // to the mount of a parent folder.
    EXPECT_FALSE(hv::files::FindMountHolding(hv::testing::SandboxDir() + "/no-such-file", &root));
}

TEST(MountTable, AMountPointWithBlanksTabsBackslashesAndNewlines) {
    const std::string dir = hv::testing::MakeTempDir("mounts") + "/a b\tc\\d\ne";
    // The folder is made before the fork because WithTmpfsAt mounts over an existing one.
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // The body runs in a child process, where a failed gtest expectation would not reach this one.
    // Each check therefore returns its own code as the exit status, and the codes must stay below
    // 200, where WithTmpfsAt's own failures begin.
    enum { kOk, kNotListed, kNotMountPoint, kSlash, kParent, kHolding, kNoDrive, kLettersFull };
    const int rc = hv::files::testing::WithTmpfsAt(dir, [&] {
        int listed = 0;
        for (const MountEntry& e : hv::files::MountTable())
            if (e.mount_point == dir && e.type == "tmpfs" && e.source == "hvtest") ++listed;
        if (listed != 1) return kNotListed;
        if (!hv::files::IsMountPoint(dir)) return kNotMountPoint;
        if (!hv::files::IsMountPoint(dir + "/")) return kSlash;
        // Cutting at the last slash gives the temporary folder above the mount, which must not
        // count as a mount point itself.
        if (hv::files::IsMountPoint(dir.substr(0, dir.rfind('/')))) return kParent;
        std::ofstream(dir + "/inside") << "x";
        MountEntry holding;
        if (!hv::files::FindMountHolding(dir + "/inside", &holding) || holding.mount_point != dir ||
            holding.type != "tmpfs")
            return kHolding;
        // The drive table names the mount by the same path.
        const std::vector<hv::files::DriveEntry> drives = hv::files::DriveTable();
        for (const hv::files::DriveEntry& d : drives)
            if (d.directory == dir && d.fs_type == "tmpfs") return kOk;
        // With all 26 letters in use the mount may simply have found none left, which is a limit
        // of the machine and not a failure; the parent skips the test then.
        return drives.size() == 26 ? kLettersFull : kNoDrive;
    });
    if (rc == hv::files::testing::kNoNamespace)
        GTEST_SKIP() << "needs root (or user namespaces) to mount a tmpfs";
    if (rc == kLettersFull) GTEST_SKIP() << "every drive letter is taken by the mounts of this machine";
    EXPECT_EQ(rc, kOk);
}
