#include "platform/files/drives.h"
#include "platform/files/files.h"
#include "platform/files/locations.h"
#include "platform/testing/another_user.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/stalling_mount.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using hv::files::DriveEntry;

namespace {

// A machine with a system disk (sda), a USB stick (sdb, removable), a DVD (sr0), a network
// share, a tmpfs, the usual pseudo file systems, a snap image, bind mounts and a file
// bind-mounted over a file.
const char* kMountInfo = "21 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
                         "22 21 0:20 / /proc rw,nosuid - proc proc rw\n"
                         "23 21 0:21 / /sys rw,nosuid - sysfs sysfs rw\n"
                         "24 21 0:5 / /dev rw - devtmpfs udev rw\n"
                         "25 24 0:23 / /dev/shm rw - tmpfs tmpfs rw\n"
                         "26 21 0:24 / /run rw - tmpfs tmpfs rw,mode=755\n"
                         "27 23 0:25 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
                         "28 21 8:1 / /boot/efi rw,relatime shared:5 - vfat /dev/sda1 rw\n"
                         "29 21 0:30 / /tmp rw - tmpfs tmpfs rw\n"
                         "30 21 7:3 / /snap/core/1 ro - squashfs /dev/loop3 ro\n"
                         "31 21 8:2 /srv /srv/bound rw - ext4 /dev/sda2 rw\n"
                         "32 26 0:40 / /run/user/1000 rw - tmpfs tmpfs rw\n"
                         "33 21 8:17 / /media/usb\\040stick rw,nosuid - vfat /dev/sdb1 rw\n"
                         "34 21 11:0 / /mnt/dvd ro - iso9660 /dev/sr0 ro\n"
                         "35 21 0:50 / /mnt/share rw - nfs4 server:/export rw\n"
                         "36 21 0:60 / /var/lib/docker/overlay2/x/merged rw - overlay overlay rw\n"
                         "37 21 8:2 /etc/hostname /etc/hostname rw - ext4 /dev/sda2 rw\n"
                         "38 21 254:7 /hosts /etc/hosts rw - ext4 /dev/vdb rw\n"
                         "39 26 8:33 / /run/media/user/CARD rw - exfat /dev/sdc1 rw\n"
                         "40 21 0:70 / /mnt/bin rw - binfmt_misc binfmt_misc rw\n"
                         "42 26 0:80 / /var/run/hv/disks rw - fuse.marrowin-disks marrowin-disks rw\n";

class DriveTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = hv::testing::MakeTempDir("drives");
        // sysfs: dev/block/<major>:<minor> links into devices/.../block/<disk>[/<partition>].
        const std::string sys = dir + "/sys";
        auto disk = [&](const std::string& name, bool removable) {
            fs::create_directories(sys + "/devices/pci0/block/" + name);
            std::ofstream(sys + "/devices/pci0/block/" + name + "/removable") << (removable ? "1\n" : "0\n");
        };
        auto part = [&](const std::string& disk_name, const std::string& name, const std::string& devno) {
            const std::string p = sys + "/devices/pci0/block/" + disk_name + "/" + name;
            fs::create_directories(p);
            std::ofstream(p + "/partition") << "1\n";
            fs::create_directories(sys + "/dev/block");
            fs::create_symlink("../../devices/pci0/block/" + disk_name + "/" + name,
                               sys + "/dev/block/" + devno);
        };
        disk("sda", false);
        part("sda", "sda1", "8:1");
        part("sda", "sda2", "8:2");
        disk("sdb", true);
        part("sdb", "sdb1", "8:17");
        disk("sdc", true);
        part("sdc", "sdc1", "8:33");
        disk("sr0", true);
        fs::create_symlink("../../devices/pci0/block/sr0", sys + "/dev/block/11:0");
        // The file mounted over a file is one of the fixture's own: a fresh root may have no
        // /etc/hosts at all.
        std::ofstream(dir + "/hosts") << "127.0.0.1 localhost\n";
        std::string mountinfo = kMountInfo;
        mountinfo.replace(mountinfo.find(" /etc/hosts "), 12, " " + dir + "/hosts ");
        std::ofstream(dir + "/mountinfo") << mountinfo;
        hv::files::DriveTableSources sources;
        sources.mountinfo = dir + "/mountinfo";
        sources.sysfs = sys;
        previous = hv::files::SetDriveTableSources(sources);
    }
    void TearDown() override { hv::files::SetDriveTableSources(previous); }

    std::string dir;
    hv::files::DriveTableSources previous;
};

std::string Describe(const std::vector<DriveEntry>& table) {
    std::string out;
    for (const auto& e : table)
        out += std::string(1, e.letter) + "=" + e.directory + "(" + std::to_string(e.type) + ") ";
    return out;
}

} // namespace

TEST_F(DriveTableTest, LettersAndTypesFromMountInfo) {
    const auto table = hv::files::DriveTable();
    // C: is the root; the others take D: upwards in mount order; pseudo, run-time, snap,
    // bind and file mounts (the fixture's hosts file) and the kernel host's disk-device
    // folder get none; /run/media is removable media.
    EXPECT_EQ(Describe(table),
              "C=/(3) D=/boot/efi(3) E=/tmp(6) F=/media/usb stick(2) G=/mnt/dvd(5) "
              "H=/mnt/share(4) I=/var/lib/docker/overlay2/x/merged(3) J=/run/media/user/CARD(2) ");
    EXPECT_EQ(Describe(hv::files::DriveTable()), Describe(table)); // the same every time
    EXPECT_EQ(table[0].fs_type, "ext4");
    EXPECT_EQ(table[0].device, "/dev/sda2");
    EXPECT_EQ(table[3].device, "/dev/sdb1");

    EXPECT_EQ(GetLogicalDrives(), 0x3FCu); // C..J
    char strings[64];
    const DWORD n = GetLogicalDriveStrings(sizeof strings, strings);
    EXPECT_EQ(n, 8u * 4);
    EXPECT_EQ(std::string(strings, 8), std::string("C:\\\0D:\\\0", 8));
    EXPECT_GT(GetLogicalDriveStrings(4, strings), 4u);

    struct Case {
        const char* root;
        UINT type;
    } cases[] = {
        {"C:\\", DRIVE_FIXED},       {"c:", DRIVE_FIXED},         {"F:\\", DRIVE_REMOVABLE},
        {"G:/", DRIVE_CDROM},        {"H:\\", DRIVE_REMOTE},      {"E:\\", DRIVE_RAMDISK},
        {"Z:\\", DRIVE_NO_ROOT_DIR}, {"A:\\", DRIVE_NO_ROOT_DIR}, {"C:\\etc", DRIVE_NO_ROOT_DIR},
        {"/", DRIVE_FIXED},          {"/mnt/dvd/", DRIVE_CDROM},  {"/mnt", DRIVE_NO_ROOT_DIR},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetDriveType(c.root), c.type) << c.root;
}

TEST_F(DriveTableTest, NewMountsKeepTheLettersOfOlderOnes) {
    const auto before = hv::files::DriveTable();
    std::ofstream(dir + "/mountinfo", std::ios::app) << "41 21 8:49 / /media/second rw - vfat /dev/sdd1 rw\n";
    const auto after = hv::files::DriveTable();
    ASSERT_EQ(after.size(), before.size() + 1);
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(after[i].directory, before[i].directory);
    EXPECT_EQ(after.back().letter, 'K');
    EXPECT_EQ(after.back().directory, "/media/second");
    EXPECT_EQ(after.back().type, static_cast<UINT>(DRIVE_FIXED)); // no sysfs entry: fixed
}

// Mounts that go and come beside a drive never move its letter (a letter chosen in a dialog
// keeps naming the drive it named), and a new mount takes a letter nobody has held while there
// is one.
TEST_F(DriveTableTest, LettersStayWithTheirMountsWhileOthersComeAndGo) {
    const std::string original = [&] {
        std::ifstream in(dir + "/mountinfo");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    auto without = [&](const std::string& text, const std::string& line_start) {
        const size_t at = text.find(line_start);
        return text.substr(0, at) + text.substr(text.find('\n', at) + 1);
    };
    EXPECT_EQ(Describe(hv::files::DriveTable()),
              "C=/(3) D=/boot/efi(3) E=/tmp(6) F=/media/usb stick(2) G=/mnt/dvd(5) "
              "H=/mnt/share(4) I=/var/lib/docker/overlay2/x/merged(3) J=/run/media/user/CARD(2) ");
    struct Step {
        const char* what;
        std::string mountinfo;
        const char* table;
    } steps[] = {
        {"/boot/efi and /tmp unmounted", without(without(original, "28 21 "), "29 21 "),
         "C=/(3) F=/media/usb stick(2) G=/mnt/dvd(5) H=/mnt/share(4) I=/var/lib/docker/overlay2/x/merged(3) "
         "J=/run/media/user/CARD(2) "},
        {"a new mount takes a letter never held", without(without(original, "28 21 "), "29 21 ") +
                                                       "50 21 8:49 / /media/new rw - vfat /dev/sdd1 rw\n",
         "C=/(3) F=/media/usb stick(2) G=/mnt/dvd(5) H=/mnt/share(4) I=/var/lib/docker/overlay2/x/merged(3) "
         "J=/run/media/user/CARD(2) K=/media/new(3) "},
        {"/boot/efi mounted again is a new mount", without(original, "29 21 ") +
                                                       "50 21 8:49 / /media/new rw - vfat /dev/sdd1 rw\n",
         "C=/(3) F=/media/usb stick(2) G=/mnt/dvd(5) H=/mnt/share(4) I=/var/lib/docker/overlay2/x/merged(3) "
         "J=/run/media/user/CARD(2) K=/media/new(3) L=/boot/efi(3) "},
    };
    for (const Step& step : steps) {
        std::ofstream(dir + "/mountinfo") << step.mountinfo;
        EXPECT_EQ(Describe(hv::files::DriveTable()), step.table) << step.what;
        EXPECT_EQ(Describe(hv::files::DriveTable()), step.table) << step.what << ", read again";
    }
    // Once every letter has been held, the free ones are given again.
    std::string many = without(original, "29 21 ") + "50 21 8:49 / /media/new rw - vfat /dev/sdd1 rw\n";
    for (int i = 0; i < 16; ++i)
        many += std::to_string(60 + i) + " 21 9:" + std::to_string(i) + " / /media/m" + std::to_string(i) +
                " rw - ext4 /dev/md" + std::to_string(i) + " rw\n";
    std::ofstream(dir + "/mountinfo") << many;
    const auto full = hv::files::DriveTable();
    EXPECT_EQ(full.size(), 24u); // every letter from C: to Z:
    DriveEntry e;
    ASSERT_TRUE(hv::files::FindDrive('M', &e));
    EXPECT_EQ(e.directory, "/media/m0");
    ASSERT_TRUE(hv::files::FindDrive('D', &e));
    EXPECT_EQ(e.directory, "/media/m14");
    ASSERT_TRUE(hv::files::FindDrive('E', &e));
    EXPECT_EQ(e.directory, "/media/m15");
    ASSERT_TRUE(hv::files::FindDrive('F', &e));
    EXPECT_EQ(e.directory, "/media/usb stick");
}

TEST_F(DriveTableTest, HiddenMountPointsTakeNoLetter) {
    hv::files::DriveTableSources sources = hv::files::SetDriveTableSources(previous);
    sources.hidden = [](const std::string& mp) { return mp.rfind("/mnt/", 0) == 0; };
    hv::files::SetDriveTableSources(sources);
    EXPECT_EQ(Describe(hv::files::DriveTable()),
              "C=/(3) D=/boot/efi(3) E=/tmp(6) F=/media/usb stick(2) G=/var/lib/docker/overlay2/x/merged(3) "
              "H=/run/media/user/CARD(2) ");
}

// The drive table as another program of the user sees it (hv_drive_table_probe, built beside
// the tests), "" when it cannot be run.
std::string TableInAnotherProcess(const std::string& dir) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    const std::string exe(self, static_cast<size_t>(n));
    const std::string probe = exe.substr(0, exe.rfind('/')) + "/hv_drive_table_probe";
    std::string out;
    if (hv::testing::RunCommand({probe, dir + "/mountinfo", dir + "/sys"}, &out) != 0) return {};
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

const char* kFirstTable = "C=/(3) D=/boot/efi(3) E=/tmp(6) F=/media/usb stick(2) G=/mnt/dvd(5) "
                          "H=/mnt/share(4) I=/var/lib/docker/overlay2/x/merged(3) J=/run/media/user/CARD(2) ";

// Two programs of the user name every mount by the same letter while mounts come and go,
// whichever of them sees a change first.
TEST_F(DriveTableTest, EveryProcessGivesAMountTheSameLetter) {
    const std::string original = [&] {
        std::ifstream in(dir + "/mountinfo");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    auto without = [&](const std::string& text, const std::string& line_start) {
        const size_t at = text.find(line_start);
        return text.substr(0, at) + text.substr(text.find('\n', at) + 1);
    };
    const std::string gone = without(without(original, "28 21 "), "29 21 ");
    const std::string added = gone + "50 21 8:49 / /media/new rw - vfat /dev/sdd1 rw\n";
    struct Step {
        const char* what;
        std::string mountinfo;
        bool other_first; // the other program reads the changed table before this one
        const char* table;
    } steps[] = {
        {"the first table", original, true, kFirstTable},
        {"/boot/efi and /tmp unmounted", gone, false,
         "C=/(3) F=/media/usb stick(2) G=/mnt/dvd(5) H=/mnt/share(4) I=/var/lib/docker/overlay2/x/merged(3) "
         "J=/run/media/user/CARD(2) "},
        {"a new mount, seen first by the other program", added, true,
         "C=/(3) F=/media/usb stick(2) G=/mnt/dvd(5) H=/mnt/share(4) I=/var/lib/docker/overlay2/x/merged(3) "
         "J=/run/media/user/CARD(2) K=/media/new(3) "},
        {"/boot/efi mounted again, seen first here", added + "51 21 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n",
         false,
         "C=/(3) F=/media/usb stick(2) G=/mnt/dvd(5) H=/mnt/share(4) I=/var/lib/docker/overlay2/x/merged(3) "
         "J=/run/media/user/CARD(2) K=/media/new(3) L=/boot/efi(3) "},
        {"/media/new unmounted and mounted again, seen first by the other program",
         gone + "51 21 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n52 21 8:49 / /media/new rw - vfat /dev/sdd1 rw\n",
         true,
         "C=/(3) F=/media/usb stick(2) G=/mnt/dvd(5) H=/mnt/share(4) I=/var/lib/docker/overlay2/x/merged(3) "
         "J=/run/media/user/CARD(2) L=/boot/efi(3) M=/media/new(3) "},
    };
    for (const Step& step : steps) {
        std::ofstream(dir + "/mountinfo") << step.mountinfo;
        std::string other, here;
        if (step.other_first) other = TableInAnotherProcess(dir);
        here = Describe(hv::files::DriveTable());
        if (!step.other_first) other = TableInAnotherProcess(dir);
        EXPECT_EQ(here, step.table) << step.what;
        EXPECT_EQ(other, step.table) << step.what << ", in the other program";
    }
}

// The record is the user's own, but what it holds is only ever a letter for a mount of the
// mount table: a record in any other form is rebuilt, and nothing in it names a folder.
TEST_F(DriveTableTest, AGarbledLetterRecordIsRebuilt) {
    const std::string record = hv::files::DriveLetterRecordPath();
    ASSERT_EQ(Describe(hv::files::DriveTable()), kFirstTable);
    const std::string good = [&] {
        std::ifstream in(record);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    ASSERT_NE(good.find("\nD 28 8:1 /boot/efi\n"), std::string::npos) << good;
    // The same record with D: and E: swapped is trusted (the letters are the record's)...
    auto edit = [](std::string text, const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        return at == std::string::npos ? std::string("not found") : text.replace(at, from.size(), to);
    };
    const std::string swapped =
        edit(good, "\nD 28 8:1 /boot/efi\nE 29 0:30 /tmp\n", "\nD 29 0:30 /tmp\nE 28 8:1 /boot/efi\n");
    fs::remove(record);
    std::ofstream(record) << swapped;
    hv::files::SetDriveTableSources(hv::files::SetDriveTableSources({})); // forgets what was read
    const std::string trusted = "C=/(3) D=/tmp(6) E=/boot/efi(3) F=/media/usb stick(2) G=/mnt/dvd(5) "
                                "H=/mnt/share(4) I=/var/lib/docker/overlay2/x/merged(3) J=/run/media/user/CARD(2) ";
    EXPECT_EQ(Describe(hv::files::DriveTable()), trusted);
    // ...but in any other form it is not: the letters are given afresh and the record rewritten.
    auto replace = [&](const std::string& from, const std::string& to) { return edit(swapped, from, to); };
    struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        {"not a record", "garbage\n"},
        {"empty", ""},
        {"no end of line", swapped.substr(0, swapped.size() - 1)},
        {"another version", replace("letters 1\n", "letters 2\n")},
        {"another boot", replace("\nboot ", "\nboot 0")},
        {"another mount table", replace("\nsource ", "\nsource /x")},
        {"a letter not held", replace("\nheld DEFGHIJ\n", "\nheld EFGHIJ\n")},
        {"held letters out of order", replace("\nheld DEFGHIJ\n", "\nheld EDFGHIJ\n")},
        {"C: given to a mount", replace("\nD 29 ", "\nC 29 ")},
        {"one letter twice", replace("\nE 28 8:1 /boot/efi\n", "\nD 28 8:1 /boot/efi\n")},
        {"one mount twice", replace("\nE 28 8:1 /boot/efi\n", "\nE 29 0:30 /tmp\n")},
        {"a folder in place of a key", replace("\nD 29 0:30 /tmp\n", "\nD /tmp\n")},
        {"a raw blank in a mount point", replace("usb\\040stick", "usb stick")},
        {"a broken escape", replace("usb\\040stick", "usb\\04")},
        {"a control character", replace("/tmp\n", "/tmp\r\n")},
        {"too large", swapped + std::string(70000, '#') + "\n"},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.content, "not found") << c.what;
        fs::remove(record);
        std::ofstream(record, std::ios::binary) << c.content;
        // As a program that starts now sees it: it has given no letters yet.
        hv::files::SetDriveTableSources(hv::files::SetDriveTableSources({}));
        EXPECT_EQ(Describe(hv::files::DriveTable()), kFirstTable) << c.what;
        std::ifstream in(record);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), good) << c.what << ": not rebuilt";
    }

    // A program that has given letters keeps them when the record is garbled under it.
    fs::remove(record);
    std::ofstream(record) << swapped;
    hv::files::SetDriveTableSources(hv::files::SetDriveTableSources({}));
    ASSERT_EQ(Describe(hv::files::DriveTable()), trusted);
    fs::remove(record);
    std::ofstream(record) << "garbage\n";
    EXPECT_EQ(Describe(hv::files::DriveTable()), trusted);
    EXPECT_EQ(hv::files::DriveDirectory('D'), "/tmp");

    // A well-formed record names letters, never folders: a key that names no mount is dropped.
    fs::remove(record);
    std::ofstream(record) << edit(good, "\nD 28 8:1 /boot/efi\n", "\nD 99 8:1 /etc\n");
    for (const DriveEntry& e : hv::files::DriveTable())
        EXPECT_NE(e.directory, "/etc");
    EXPECT_EQ(hv::files::DriveDirectory('D'), "");

    // A link in its place is not followed: the record is written in place of the link.
    const std::string elsewhere = dir + "/elsewhere";
    std::ofstream(elsewhere) << "someone else's file\n";
    fs::remove(record);
    fs::create_symlink(elsewhere, record);
    hv::files::SetDriveTableSources(hv::files::SetDriveTableSources({})); // forgets what was read
    EXPECT_EQ(Describe(hv::files::DriveTable()), kFirstTable);
    EXPECT_FALSE(fs::is_symlink(record));
    std::ifstream in(elsewhere);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's file\n");
}

// A program stopped while it holds the record's lock holds no other program up: the table
// comes from the letters the process has given, and the record is used again once it is free.
TEST_F(DriveTableTest, AHeldRecordLockHoldsNothingUp) {
    ASSERT_EQ(Describe(hv::files::DriveTable()), kFirstTable);
    const std::string lock_path = hv::files::DriveLetterRecordPath() + ".lock";
    hv::files::UniqueFd held(open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(held);
    ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
    std::ofstream(dir + "/mountinfo", std::ios::app) << "41 21 8:49 / /media/second rw - vfat /dev/sdd1 rw\n";
    const std::string with_second = std::string(kFirstTable) + "K=/media/second(3) ";
    EXPECT_EQ(Describe(hv::files::DriveTable()), with_second);
    held.reset();
    EXPECT_EQ(Describe(hv::files::DriveTable()), with_second);
    EXPECT_EQ(TableInAnotherProcess(dir), with_second);
}

TEST_F(DriveTableTest, RegisteredVolumesAppearAtTheirLetter) {
    ASSERT_EQ(hv::files::RegisterDrive('m', {"/dev/fake-volume", true}), ERROR_SUCCESS);
    ASSERT_EQ(hv::files::RegisterDrive('D', {"/dev/other", false}), ERROR_SUCCESS);
    EXPECT_EQ(hv::files::RegisterDrive('M', {}), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(hv::files::RegisterDrive('C', {}), static_cast<DWORD>(ERROR_INVALID_DRIVE));
    const std::string m_dir = hv::locations::DrivesDir() + "/M";
    EXPECT_EQ(hv::files::DriveMountDirectory('m'), m_dir);
    EXPECT_TRUE(fs::is_directory(m_dir));

    DriveEntry m;
    ASSERT_TRUE(hv::files::FindDrive('M', &m));
    EXPECT_TRUE(m.registered);
    EXPECT_EQ(m.directory, m_dir);
    EXPECT_EQ(m.device, "/dev/fake-volume");
    EXPECT_EQ(GetDriveType("M:\\"), static_cast<UINT>(DRIVE_REMOVABLE));
    EXPECT_EQ(GetDriveType("D:\\"), static_cast<UINT>(DRIVE_FIXED));
    // The registration took D:, so the real mounts move up by one, in the same order.
    EXPECT_EQ(hv::files::DriveDirectory('D'), hv::locations::DrivesDir() + "/D");
    EXPECT_EQ(hv::files::DriveDirectory('E'), "/boot/efi");
    EXPECT_TRUE(GetLogicalDrives() & (1u << ('M' - 'A')));
    // A mount of our own under the drives folder never gets a second letter.
    std::ofstream(dir + "/mountinfo", std::ios::app)
        << "42 26 0:90 / " << m_dir << " rw - fuseblk /dev/fake-volume rw\n";
    for (const auto& e : hv::files::DriveTable()) {
        if (e.letter != 'M') {
            EXPECT_NE(e.directory, m_dir);
        }
    }
    ASSERT_TRUE(hv::files::FindDrive('M', &m));
    EXPECT_EQ(m.fs_type, "fuseblk");

    // Paths through the letter.
    std::ofstream(m_dir + "/doc.txt") << "on the volume";
    EXPECT_EQ(hv::files::ToNativePath("M:\\doc.txt"), m_dir + "/doc.txt");
    EXPECT_EQ(hv::files::ToDriveText(m_dir + "/doc.txt"), "M:\\doc.txt");
    HANDLE h = CreateFile("m:\\doc.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[32];
    DWORD n;
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "on the volume");
    CloseHandle(h);
    EXPECT_EQ(GetFileAttributes("M:\\"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));

    ASSERT_EQ(hv::files::UnregisterDrive('M'), ERROR_SUCCESS);
    EXPECT_EQ(hv::files::UnregisterDrive('M'), static_cast<DWORD>(ERROR_INVALID_DRIVE));
    EXPECT_FALSE(hv::files::FindDrive('M', nullptr));
    EXPECT_TRUE(fs::exists(m_dir + "/doc.txt")); // a folder with contents stays
    EXPECT_EQ(GetDriveType("M:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
    ASSERT_EQ(hv::files::UnregisterDrive('D'), ERROR_SUCCESS);
    EXPECT_FALSE(fs::exists(hv::locations::DrivesDir() + "/D")); // an empty one goes
    // The other mounts keep their letters; D: is free.
    EXPECT_EQ(hv::files::DriveDirectory('E'), "/boot/efi");
    EXPECT_EQ(hv::files::DriveDirectory('D'), "");
}

// Another user's volume, mounted by the kernel host at D: (its record only its owner reads):
// for everybody else the letter is taken and nothing more. The real mounts keep off D:, but
// D: is no drive to list, open or act on, and its type cannot be told. Its owner sees it as
// before. As root the record is the host's, for user 4242, and nobody (65534) looks; as
// anybody else, a record this user cannot read stands for it.
TEST_F(DriveTableTest, AnotherUsersVolumeHoldsItsLetterAndNothingMore) {
    const bool root = hv::testing::CanSwitchUser();
    const uint32_t owner = 4242;
    ASSERT_TRUE(hv::testing::RegisterAnotherUsersDrive('D', owner, "/dev/other-users-volume"));
    // Its mount in the table, as the host leaves it.
    const std::string d_dir = hv::files::DriveMountDirectory('D');
    std::ofstream(dir + "/mountinfo", std::ios::app)
        << "60 26 0:95 / " << d_dir << " rw,nosuid,nodev - fuse.fat /dev/other-users-volume rw\n";
    const std::string record = hv::locations::DrivesDir() + "/D.drive";

    // What one user sees, as "<failed check> ..." ("" when all hold).
    auto seen_by_another = [&] {
        std::string failed;
        auto check = [&](bool ok, const char* what) {
            if (!ok) failed += std::string(what) + "; ";
        };
        check(GetLogicalDrives() & (1u << ('D' - 'A')), "GetLogicalDrives has D:");
        char strings[128] = {};
        const DWORD n = GetLogicalDriveStrings(sizeof strings, strings);
        check(n >= 8 && std::string(strings, 8) == std::string("C:\\\0D:\\\0", 8), "GetLogicalDriveStrings has D:");
        check(Describe(hv::files::DriveTable()) ==
                  "C=/(3) E=/boot/efi(3) F=/tmp(6) G=/media/usb stick(2) H=/mnt/dvd(5) I=/mnt/share(4) "
                  "J=/var/lib/docker/overlay2/x/merged(3) K=/run/media/user/CARD(2) ",
              "the table holds the real mounts, past D:");
        check(!hv::files::FindDrive('D', nullptr), "no drive D:");
        check(GetDriveType("D:\\") == DRIVE_UNKNOWN && GetDriveType("d:") == DRIVE_UNKNOWN &&
                  GetDriveType(d_dir.c_str()) == DRIVE_UNKNOWN,
              "D: of unknown type");
        check(GetDriveType("L:\\") == DRIVE_NO_ROOT_DIR, "L: no drive");
        char label[64];
        check(!GetVolumeInformation("D:\\", label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0) &&
                  GetLastError() == ERROR_ACCESS_DENIED,
              "D:'s volume refused");
        check(hv::files::ToNativePath("D:\\secret.txt").empty() && hv::files::DescribeDrive('D').empty() &&
                  hv::files::DriveIdentity('D').empty(),
              "D: names nothing");
        ULARGE_INTEGER avail, total, free;
        check(CreateFile("D:\\secret.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr) ==
                      INVALID_HANDLE_VALUE &&
                  GetLastError() == ERROR_ACCESS_DENIED && GetFileAttributes("d:\\") == INVALID_FILE_ATTRIBUTES &&
                  GetLastError() == ERROR_ACCESS_DENIED && !GetDiskFreeSpaceEx("D:\\", &avail, &total, &free) &&
                  GetLastError() == ERROR_ACCESS_DENIED,
              "D:'s files refused");
        check(GetFileAttributes("L:\\") == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_PATH_NOT_FOUND,
              "L: not found");
        return failed;
    };
    if (root) {
        const int as_another = hv::testing::RunAsUser(65534, 65534, [&] {
            const std::string failed = seen_by_another();
            if (!failed.empty()) fprintf(stderr, "as nobody, failed: %s\n", failed.c_str());
            return failed.empty() ? 0 : 1;
        });
        EXPECT_EQ(as_another, 0) << "another user's view (see above)";
        const int as_owner = hv::testing::RunAsUser(owner, owner, [&] {
            DriveEntry d;
            return hv::files::FindDrive('D', &d) && d.device == "/dev/other-users-volume" && d.directory == d_dir &&
                           GetDriveType("D:\\") == DRIVE_FIXED
                       ? 0
                       : 1;
        });
        EXPECT_EQ(as_owner, 0) << "the owner sees his drive";
    } else {
        EXPECT_EQ(seen_by_another(), "");
        ASSERT_EQ(chmod(record.c_str(), 0600), 0);
        EXPECT_TRUE(hv::files::FindDrive('D', nullptr));
    }
    ASSERT_EQ(hv::files::UnregisterDrive('D'), ERROR_SUCCESS);
}

TEST_F(DriveTableTest, ConversionsBetweenDriveTextsAndNativePaths) {
    struct Case {
        const char* text;
        const char* native;
    } cases[] = {
        {"C:\\", "/"},
        {"C:", "/"},
        {"c:\\etc\\passwd", "/etc/passwd"},
        {"C:/etc//passwd", "/etc/passwd"},
        {"F:\\photos\\a.jpg", "/media/usb stick/photos/a.jpg"},
        {"G:\\", "/mnt/dvd"},
        {"/already/native", "/already/native"},
        {"relative\\name", "relative\\name"},
        {"Y:\\nothing", ""},
        // "." and ".." are never folded as text (after a link they lead elsewhere).
        {"C:\\etc\\..\\root\\x", ""},
        {"C:\\etc\\..", ""},
        {"C:\\..", ""},
        {"C:\\.\\etc", ""},
        {"C:/etc/./passwd", ""},
        {"C:\\etc\\...\\x.", "/etc/.../x."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hv::files::ToNativePath(c.text), c.native) << c.text;
    // A drive text is made only when it names the very path again: a backslash inside a name
    // would read as a separator.
    struct Back {
        const char* native;
        const char* text;
    } back[] = {
        {"/etc/a\\..\\..\\keep\\secret.txt", ""},
        {"/etc/a\\b", ""},
        {"/etc/trailing\\", ""},
        {"/etc/./passwd", ""},
        {"/etc/../passwd", ""},
        {"/etc//passwd", "C:\\etc\\passwd"},
        {"/media/usb stick/photos/a b.jpg", "F:\\photos\\a b.jpg"},
    };
    for (const auto& b : back) {
        EXPECT_EQ(hv::files::ToDriveText(b.native), b.text) << b.native;
        if (*b.text) {
            EXPECT_EQ(hv::files::ToDriveText(hv::files::ToNativePath(b.text)), b.text) << b.native;
        }
    }
    EXPECT_EQ(hv::files::ToDriveText("/etc/passwd"), "C:\\etc\\passwd");
    EXPECT_EQ(hv::files::ToDriveText("/"), "C:\\");
    EXPECT_EQ(hv::files::ToDriveText("/media/usb stick/photos/a.jpg"), "F:\\photos\\a.jpg");
    EXPECT_EQ(hv::files::ToDriveText("/mnt/dvd"), "G:\\");
    EXPECT_EQ(hv::files::ToDriveText("/mnt/dvdx/file"), "C:\\mnt\\dvdx\\file");
    EXPECT_EQ(hv::files::DriveOfPath("/tmp/x/y"), 'E');
    EXPECT_TRUE(hv::files::IsDriveText("x:"));
    EXPECT_FALSE(hv::files::IsDriveText("x:name"));
    EXPECT_FALSE(hv::files::IsDriveText("/x:"));
}

TEST(DriveQueries, FreeSpaceAndVolumeInformationOfTheRealSystem) {
    const std::string dir = hv::testing::MakeTempDir();
    ULARGE_INTEGER avail, total, free;
    ASSERT_TRUE(GetDiskFreeSpaceEx(dir.c_str(), &avail, &total, &free));
    EXPECT_GT(total.QuadPart, 0u);
    EXPECT_LE(free.QuadPart, total.QuadPart);
    EXPECT_LE(avail.QuadPart, free.QuadPart);
    ASSERT_TRUE(GetDiskFreeSpaceEx("C:\\", &avail, &total, &free));
    DWORD spc, bps, fc, tc;
    ASSERT_TRUE(GetDiskFreeSpace("C:\\", &spc, &bps, &fc, &tc));
    EXPECT_EQ(bps, 512u);
    EXPECT_GT(spc, 0u);
    EXPECT_FALSE(GetDiskFreeSpaceEx((dir + "/missing/deeper").c_str(), &avail, &total, &free));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

    char label[64], fs_name[32];
    DWORD serial = 0, max_len = 0, flags = 0;
    ASSERT_TRUE(GetVolumeInformation("C:\\", label, sizeof label, &serial, &max_len, &flags, fs_name,
                                     sizeof fs_name));
    EXPECT_GT(strlen(fs_name), 0u);
    EXPECT_GE(max_len, 255u);
    // A buffer too small for the file-system name.
    EXPECT_FALSE(GetVolumeInformation("C:\\", nullptr, 0, nullptr, nullptr, nullptr, fs_name, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));
    EXPECT_EQ(GetDriveType("C:\\"), static_cast<UINT>(DRIVE_FIXED));
    EXPECT_TRUE(GetLogicalDrives() & (1u << 2));
}

TEST(DriveQueries, BootSectorsMadeByTheRealTools) {
    const std::string dir = hv::testing::MakeTempDir();
    struct Case {
        std::vector<std::string> argv;
        const char* fs_name;
        const char* label;
        DWORD serial;
    } cases[] = {
        {{"mkfs.fat", "-C", "-F", "16", "-s", "1", "-n", "HVLABEL", "-i", "1234ABCD", dir + "/fat16.img",
          "8192"},
         "FAT",
         "HVLABEL",
         0x1234ABCD},
        {{"mkfs.fat", "-C", "-F", "32", "-s", "1", "-n", "BIG32", "-i", "CAFEF00D", dir + "/fat32.img",
          "40000"},
         "FAT32",
         "BIG32",
         0xCAFEF00D},
        {{"mkfs.fat", "-C", "-F", "12", "-i", "00000042", dir + "/fat12.img", "1440"}, "FAT", "", 0x42},
    };
    for (const auto& c : cases) {
        if (!hv::testing::HaveProgram(c.argv[0])) GTEST_SKIP() << c.argv[0] << " missing";
        std::string out;
        ASSERT_EQ(hv::testing::RunCommand(c.argv, &out), 0) << c.argv[c.argv.size() - 2] << ": " << out;
        hv::files::BootSectorInfo info;
        ASSERT_TRUE(hv::files::ProbeBootSector(c.argv[c.argv.size() - 2], &info));
        EXPECT_EQ(info.fs_name, c.fs_name);
        EXPECT_EQ(info.label, c.label);
        EXPECT_EQ(info.serial, c.serial);
    }
    if (hv::testing::HaveProgram("mkntfs")) {
        const std::string img = dir + "/ntfs.img";
        { std::ofstream(img).close(); }
        fs::resize_file(img, 16 * 1024 * 1024);
        std::string out;
        ASSERT_EQ(hv::testing::RunCommand({"mkntfs", "-F", "-Q", "-q", "-L", "N", img}, &out), 0) << out;
        hv::files::BootSectorInfo info;
        ASSERT_TRUE(hv::files::ProbeBootSector(img, &info));
        EXPECT_EQ(info.fs_name, "NTFS");
        EXPECT_NE(info.serial, 0u);
    }
    std::ofstream(dir + "/junk.img") << std::string(512, 'x');
    hv::files::BootSectorInfo info;
    EXPECT_FALSE(hv::files::ProbeBootSector(dir + "/junk.img", &info));
}

namespace {

char LetterOf(const std::string& directory) {
    for (const DriveEntry& e : hv::files::DriveTable())
        if (e.directory == directory) return e.letter;
    return 0;
}

} // namespace

// A mount whose program stops answering keeps its letter and is reported as not answering,
// without anyone waiting on it; once it answers again it is a drive like any other.
TEST(StalledDrive, KeepsItsLetterAndIsReportedAsNotAnswering) {
    hv::testing::StallingMount mount;
    if (!mount.Unavailable().empty()) GTEST_SKIP() << mount.Unavailable();
    const char letter = LetterOf(mount.MountPoint());
    ASSERT_NE(letter, 0) << "the test's FUSE mount has no letter";
    const std::string root = std::string(1, letter) + ":\\";
    ASSERT_TRUE(hv::files::DriveAnswers(letter));
    ULARGE_INTEGER avail, total, free;
    ASSERT_TRUE(GetDiskFreeSpaceEx(root.c_str(), &avail, &total, &free));
    EXPECT_EQ(total.QuadPart, 10u << 20);
    EXPECT_NE(hv::files::DescribeDrive(letter).find(", 10 MB, "), std::string::npos)
        << hv::files::DescribeDrive(letter);

    mount.Stall();
    const auto table = hv::files::DriveTable();
    EXPECT_FALSE(mount.Held(0)) << "the drive table asked the drive that does not answer";
    EXPECT_EQ(LetterOf(mount.MountPoint()), letter);
    EXPECT_EQ(GetDriveType(root.c_str()), static_cast<UINT>(DRIVE_FIXED));
    EXPECT_EQ(hv::files::ToNativePath(std::string(1, letter) + ":\\hello"), mount.MountPoint() + "/hello");

    EXPECT_FALSE(hv::files::DriveAnswers(letter));
    EXPECT_FALSE(GetDiskFreeSpaceEx(root.c_str(), &avail, &total, &free));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    DWORD spc, bps, fc, tc;
    EXPECT_FALSE(GetDiskFreeSpace(root.c_str(), &spc, &bps, &fc, &tc));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    char label[64], fs_name[32];
    EXPECT_FALSE(GetVolumeInformation(root.c_str(), label, sizeof label, nullptr, nullptr, nullptr, fs_name,
                                      sizeof fs_name));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    const std::string described = hv::files::DescribeDrive(letter);
    EXPECT_NE(described.find("(not answering)"), std::string::npos) << described;
    EXPECT_NE(described.find("mounted at " + mount.MountPoint()), std::string::npos) << described;
    // The other drives are asked as before.
    EXPECT_TRUE(GetDiskFreeSpaceEx("C:\\", &avail, &total, &free));

    // Answering again: the next question sees it normally (once the abandoned question has
    // had its answer, which the file system now gives).
    mount.Answer();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!hv::files::DriveAnswers(letter) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(hv::files::DriveAnswers(letter));
    EXPECT_TRUE(GetDiskFreeSpaceEx(root.c_str(), &avail, &total, &free));
    EXPECT_EQ(total.QuadPart, 10u << 20);
    EXPECT_EQ(LetterOf(mount.MountPoint()), letter);
}
