// The shredding tools' Qt-free parts: which folders are refused, collecting a folder's
// files, handing paths to the engine, the saved report's bytes and the unused-space start.
#include "platform/files/drives.h"
#include "platform/testing/sandbox.h"
#include "shredder/api.h"
#include "tools/shred_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The stream iterators copy raw bytes, so carriage returns survive for the byte comparison in the
// report test. A file that cannot be opened reads as an empty string instead of failing here.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Swaps the process-wide drive table sources for the length of a test and puts the former ones
// back afterwards, so verdicts rest on the two mounts written below and not on the machine's own.
class ShredSupport : public ::testing::Test {
protected:
    void SetUp() override {
        dir = hv::testing::MakeTempDir("shred");
        // A fixture drive table: C is "/", E a tmpfs inside the sandbox.
        fs::create_directories(dir + "/ram");
        // The lines follow the kernel's mountinfo layout, with the file system type after the
        // dash. The unnamed stream closes at the end of the statement, so the table is complete on
        // disk before it is installed.
        std::ofstream(dir + "/mountinfo") << "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                          << "22 21 0:40 / " << dir << "/ram rw - tmpfs tmpfs rw\n";
        hv::files::DriveTableSources sources;
        sources.mountinfo = dir + "/mountinfo";
        sources.sysfs = dir;
        previous = hv::files::SetDriveTableSources(sources);
    }
    void TearDown() override { hv::files::SetDriveTableSources(previous); }
    std::string dir;
    hv::files::DriveTableSources previous;
};

TEST_F(ShredSupport, TheSandboxIsOutsideEveryProtectedFolder) {
    // The fence stays the last guard; the tests' own folders must be shreddable.
    EXPECT_EQ(ShredCheckFolder(hv::testing::SandboxDir()), ShredFolderVerdict::Allowed);
    EXPECT_EQ(ShredCheckFolder(dir), ShredFolderVerdict::Allowed);
}

TEST_F(ShredSupport, RefusedFoldersAsOneTable) {
    // The link's own path lies in the sandbox; only resolving it shows that it leads to /etc.
    ASSERT_EQ(symlink("/etc", (dir + "/etc-link").c_str()), 0);
    // Neither name is a system folder: this usr is not at the root, and etcetera merely begins
    // with etc. Judging by the last name or by a bare string prefix would refuse them.
    fs::create_directories(dir + "/usr");
    fs::create_directories(dir + "/etcetera");
    ASSERT_EQ(hv::files::RegisterDrive('A', hv::files::DriveRegistration{"", true}), ERROR_SUCCESS);
    const std::string driveA = hv::files::DriveMountDirectory('A');
    struct Row {
        std::string folder;
        ShredFolderVerdict verdict;
    } rows[] = {
        {"/", ShredFolderVerdict::WholeDrive},
        {dir + "/ram", ShredFolderVerdict::WholeDrive},
        {dir + "/ram/", ShredFolderVerdict::WholeDrive},
        {driveA, ShredFolderVerdict::Allowed},
        {"/etc", ShredFolderVerdict::SystemArea},
        {"/usr/share/doc", ShredFolderVerdict::SystemArea},
        {"/var/log", ShredFolderVerdict::WindowsArea},
        {"/proc/self", ShredFolderVerdict::WindowsArea},
        {dir + "/etc-link", ShredFolderVerdict::SystemArea},
        {dir + "/usr", ShredFolderVerdict::Allowed},
        {dir + "/etcetera", ShredFolderVerdict::Allowed},
    };
    // EXPECT lets the loop go on after a mismatch, so the drive registered above is still
    // unregistered.
    for (const Row& row : rows)
        EXPECT_EQ(ShredCheckFolder(row.folder), row.verdict) << row.folder;
    hv::files::UnregisterDrive('A');
    EXPECT_STREQ(ShredRefusalText(ShredFolderVerdict::WholeDrive),
                 "You can not shred this folder because it represents the whole drive.");
    EXPECT_STREQ(ShredRefusalText(ShredFolderVerdict::Allowed), "");
}

TEST_F(ShredSupport, CollectsRegularFilesOnlyDeeperFoldersFirst) {
    const std::string root = dir + "/tree";
    fs::create_directories(root + "/sub/deeper");
    fs::create_directories(root + "/empty");
    std::ofstream(root + "/a.txt") << "a";
    std::ofstream(root + "/sub/b.txt") << "b";
    std::ofstream(root + "/sub/deeper/c.txt") << "c";
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink((dir + "/mountinfo").c_str(), (root + "/file-link").c_str()), 0);
    // This link points to an ancestor of the tree, so following it would lead back into the tree
    // again and again.
    ASSERT_EQ(symlink(dir.c_str(), (root + "/folder-link").c_str()), 0);
    std::vector<std::string> files, folders;
    int fileCount = 5, folderCount = 1; // incremented, not reset
    ASSERT_TRUE(ShredCollectFiles(root, &files, &folders, TRUE, &fileCount, &folderCount));
    // Directory order is not fixed, hence the sort. The counters grow from their starting values:
    // 5 + 3 files make 8, and 1 + 4 folders make 5.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files,
              (std::vector<std::string>{root + "/a.txt", root + "/sub/b.txt", root + "/sub/deeper/c.txt"}));
    EXPECT_EQ(fileCount, 8);
    EXPECT_EQ(folderCount, 5); // root, empty, sub, deeper
    ASSERT_EQ(folders.size(), 4u);
    // Folder names end in a slash and the root comes last, because a folder can be removed only
    // after the folders inside it.
    EXPECT_EQ(folders.back(), root + "/");
    const auto deeper = std::find(folders.begin(), folders.end(), root + "/sub/deeper/");
    const auto sub = std::find(folders.begin(), folders.end(), root + "/sub/");
    EXPECT_LT(deeper, sub);

    files.clear();
    // Without recursion just the top level is read, and null is accepted for the outputs that are
    // not wanted.
    EXPECT_TRUE(ShredCollectFiles(root, &files, nullptr, FALSE, nullptr, nullptr));
    EXPECT_EQ(files, (std::vector<std::string>{root + "/a.txt"}));
    int count = 0;
    // A missing folder fails but is still counted, taking count from 0 to 1; the empty name below
    // fails before the counting.
    EXPECT_FALSE(ShredCollectFiles(dir + "/missing", &files, nullptr, TRUE, nullptr, &count));
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(ShredCollectFiles("", &files, nullptr, TRUE, nullptr, &count));
    EXPECT_EQ(count, 1);
}

TEST_F(ShredSupport, OnlyPathsThatComeBackAreHandedToTheEngine) {
    const std::string plain = dir + "/plain.txt";
    EXPECT_EQ(ShredEngineText(plain), hv::files::ToDriveText(plain));
    EXPECT_EQ(hv::files::ToNativePath(ShredEngineText(plain)), plain);
    // Linux allows backslashes in a file name, so this is one name inside dir. Read as a drive
    // path, the same text would climb out of dir to another file, so the result is empty.
    EXPECT_EQ(ShredEngineText(dir + "/a\\..\\..\\keep\\secret.txt"), "");
    EXPECT_EQ(ShredEngineText(dir + "/..\\x"), "");
    EXPECT_EQ(ShredEngineText(dir + "/sub/../x"), "");
}

TEST_F(ShredSupport, SavedReportBytesMatchAHandWrittenFile) {
    // erased 1, tips 10241, written 2000000 in 1500 ms: the statistics as the engine builds
    // them, with the scaling of the report.
    ULONGLONG v = 0;
    const char* unit = nullptr;
    // The scaling divides by 1024 and drops the remainder: 10241 / 1024 gives 10.
    ShredScaleBytes(10241, &v, &unit);
    EXPECT_EQ(v, 10u);
    EXPECT_STREQ(unit, "kB");
    // 2000000 / 1024 gives 1953 kB, and 2000000 bytes in 1.5 s are 1333333 bytes per second, or
    // 1302 kB/s.
    const std::string statistics = "Statistics:\r\n"
                                   "    Erased area\t\t\t=  1 byte\r\n"
                                   "    Cluster tips\t\t\t=  10 kB\r\n"
                                   "\r\n    Data written\t\t\t=  1953 kB\r\n"
                                   "    Write time\t\t\t=  1.50 s"
                                   "\r\n    Write speed\t\t\t=  1302 kB/s";
    const std::vector<std::string> lines = {"Error: E1", "Failed: F1"};
    const std::string path = dir + "/report.txt";
    ASSERT_TRUE(ShredWriteReport(path, statistics, &lines));
    // Each line feed in the statistics is written as CR LF, so a CR LF already there becomes CR CR
    // LF. The two-space indent is put once before the statistics and before each failure line.
    const std::string expected = "Information:\r\n"
                                 "  Statistics:\r\r\n"
                                 "    Erased area\t\t\t=  1 byte\r\r\n"
                                 "    Cluster tips\t\t\t=  10 kB\r\r\n"
                                 "\r\r\n"
                                 "    Data written\t\t\t=  1953 kB\r\r\n"
                                 "    Write time\t\t\t=  1.50 s"
                                 "\r\r\n    Write speed\t\t\t=  1302 kB/s"
                                 "\r\n\r\nFailures:\r\n"
                                 "  Error: E1\r\n"
                                 "  Failed: F1\r\n";
    EXPECT_EQ(ReadAll(path), expected);
    if (hv::testing::HaveProgram("file")) {
        std::string kind;
        ASSERT_EQ(hv::testing::RunCommand({"file", "-b", path}, &kind), 0);
        EXPECT_EQ(kind, "ASCII text, with CRLF, CR line terminators\n");
    }
    // No lines: no Failures section; saving again replaces the content.
    const std::vector<std::string> none;
    ASSERT_TRUE(ShredWriteReport(path, "Statistics:\r\n", &none));
    EXPECT_EQ(ReadAll(path), "Information:\r\n  Statistics:\r\r\n");
    ASSERT_TRUE(ShredWriteReport(path, "Statistics:\r\n", nullptr));
    EXPECT_EQ(ReadAll(path), "Information:\r\n  Statistics:\r\r\n");
    // The report's folder is not created on demand.
    EXPECT_FALSE(ShredWriteReport(dir + "/missing/report.txt", statistics, &lines));
}

TEST_F(ShredSupport, UnusedSpaceStartsTheSiblingWithAnArgumentVector) {
    std::vector<win32::ProcessRequest> started;
    const win32::ProcessLauncher previousLauncher =
        win32::SetProcessLauncher([&](const win32::ProcessRequest& r) {
            started.push_back(r);
            return win32::ProcessResult{};
        });
    EXPECT_TRUE(ShredStartUnusedSpaceShredder(" :\\"));
    EXPECT_TRUE(ShredStartUnusedSpaceShredder("E:\\"));
    // The launcher holds a reference to the local vector, so it is replaced before the ASSERT
    // below can leave the test early.
    win32::SetProcessLauncher(previousLauncher);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0].program, "Vornash");
    // The drive text stays one argument with its leading space and trailing backslash, with no
    // quoting involved.
    EXPECT_EQ(started[0].args, (std::vector<std::string>{"-disk", " :\\"}));
    EXPECT_FALSE(started[0].wait);
    EXPECT_EQ(started[1].args, (std::vector<std::string>{"-disk", "E:\\"}));
}

} // namespace
