// Vornash: its command line; the program on small ext4 images mounted through loop devices
// (the marker of a shredded file is nowhere in the image afterwards, e2fsck finds the file
// system sound); its window mode with the progress and results dialogs.
#include "components/records/settings_records.h"
#include "platform/files/drives.h"
#include "platform/testing/sandbox.h"
#include "platform/ui/testing/ui_testing.h"
#include "resources/HVRes/shred_ids.h"
#include "platform/shell/trash.h"
#include "shredder/library.h"
#include "shredder/se_exception.h"
#include "shredder/wipe.h"
#include "siblings/vornash.h"
#include "tools/ui/tests/shred_test_support.h"

#include <QWidget>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace uit = hv::ui::testing;

namespace {

const std::string kMarker = "VORNASH-MARKER-5d1c9e";

std::string Program() {
    return std::string(HV_BINARY_DIR) + "/bin/Vornash";
}

int Vornash(const std::vector<std::string>& args, std::string* output) {
    std::vector<std::string> argv{Program()};
    argv.insert(argv.end(), args.begin(), args.end());
    // On the console: the test's display settings do not reach it.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return hv::testing::RunCommand(argv, output);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The user's method library: one quick pass for files and free space, with these options.
void SaveLibrary(BYTE options) {
    CShredLibrary library;
    library.SetDefaults();
    library.m_nFilesMethod = kShredMethodQuick;
    library.m_nFilesPasses = 1;
    library.m_nFreeSpaceMethod = kShredMethodQuick;
    library.m_nFreeSpacePasses = 1;
    library.m_nOptions = options;
    ASSERT_TRUE(library.Save());
}

// ---- the command line ------------------------------------------------------------------------------------

TEST(VornashArguments, UsageAndTasks) {
    struct Row {
        std::vector<std::string> args;
        bool ok;
        size_t files;
        size_t drives;
        bool recycled;
        bool results;
    };
    const Row rows[] = {
        {{"-file", "/a", "b c", "-results"}, true, 2, 0, false, true},
        {{"-recycled", "-results"}, true, 0, 0, true, true},
        {{"-disk ", "C:\\"}, true, 0, 1, false, false},
        {{"-disk", "c:"}, true, 0, 1, false, false},
        {{"-file"}, false, 0, 0, false, false},
        {{"-file", "-results"}, false, 0, 0, false, false},
        {{"-disk"}, false, 0, 0, false, false},
        {{"-disk", "Q:\\"}, false, 0, 0, false, false},
        {{"-disk", "C:\\x"}, false, 0, 0, false, false},
        {{"-bogus", "-file", "/a"}, false, 0, 0, false, false},
        {{"-results"}, false, 0, 0, false, false},
        {{}, false, 0, 0, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        hv::vornash::Options options;
        std::string error;
        ASSERT_EQ(hv::vornash::ParseArguments(row.args, &options, &error), row.ok) << error;
        if (!row.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(options.files.size(), row.files);
        EXPECT_EQ(options.drives.size(), row.drives);
        EXPECT_EQ(options.recycled, row.recycled);
        EXPECT_EQ(options.results, row.results);
    }
    // Relative paths are taken from the working folder, as given (".." is not folded).
    hv::vornash::Options options;
    std::string error;
    ASSERT_TRUE(hv::vornash::ParseArguments({"-file", "x/../y"}, &options, &error));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(options.files[0], std::string(cwd) + "/x/../y");
    ASSERT_TRUE(hv::vornash::ParseArguments({"-disk", "C:\\"}, &options, &error));
    EXPECT_EQ(options.drives, std::vector<std::string>{"C:\\"});
}

TEST(VornashProgram, AnUnknownOptionShredsNothingAndExitsTwo) {
    const std::string dir = hv::testing::MakeTempDir("usage");
    const std::string file = dir + "/keep.txt";
    Write(file, kMarker);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-bogus", "-file", file}, {"-file", file, "-disk"}, {"-file", file, "-disk", "Q:\\"}}) {
        std::string output;
        EXPECT_EQ(Vornash(args, &output), 2) << output;
        EXPECT_NE(output.find("usage: Vornash"), std::string::npos) << output;
        EXPECT_EQ(Read(file), kMarker);
    }
}

TEST(VornashProgram, ShredsAFileAndRefusesABackslashNameOnTheConsole) {
    SaveLibrary(0);
    const std::string dir = hv::testing::MakeTempDir("files");
    const std::string file = dir + "/gone.txt";
    Write(file, kMarker);
    std::string output;
    EXPECT_EQ(Vornash({"-file", file, "-results"}, &output), 0) << output;
    EXPECT_FALSE(Exists(file));
    EXPECT_NE(output.find("Task completed."), std::string::npos) << output;

    // A folder: its files shredded, then the folder removed.
    std::filesystem::create_directories(dir + "/folder/sub");
    Write(dir + "/folder/sub/f.txt", kMarker);
    Write(dir + "/folder/g.txt", kMarker);
    EXPECT_EQ(Vornash({"-file", dir + "/folder"}, &output), 0) << output;
    EXPECT_NE(output.find("Source Files"), std::string::npos) << output;
    EXPECT_FALSE(Exists(dir + "/folder"));

    // A name that, as a drive text, would name other folders: refused, and what it would
    // have named keeps its content.
    std::filesystem::create_directories(dir + "/tree/a");
    std::filesystem::create_directories(dir + "/keep");
    Write(dir + "/keep/secret.txt", kMarker);
    const std::string planted = dir + "/tree/a\\..\\..\\keep\\secret.txt";
    Write(planted, "planted");
    EXPECT_EQ(Vornash({"-file", dir + "/tree"}, &output), 1) << output;
    EXPECT_NE(output.find("a\\..\\..\\keep\\secret.txt (the name cannot be handed to the shredder)"),
              std::string::npos)
        << output;
    EXPECT_EQ(Read(dir + "/keep/secret.txt"), kMarker);
    EXPECT_TRUE(Exists(planted));
    EXPECT_TRUE(Exists(dir + "/tree"));
}

TEST(VornashProgram, RefusesAFolderTheShredderWizardRefuses) {
    std::string output;
    EXPECT_EQ(Vornash({"-file", "/usr"}, &output), 1) << output;
    EXPECT_NE(output.find("/usr ("), std::string::npos) << output;
    EXPECT_TRUE(Exists("/usr/bin"));
}

// ---- on loop-mounted ext4 images -------------------------------------------------------------------------

class VornashOnImage : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = hv::testing::LoopDevicesUnavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        for (const char* tool : {"mkfs.ext4", "e2fsck", "mount", "umount", "grep"})
            if (!hv::testing::HaveProgram(tool)) GTEST_SKIP() << "needs " << tool;
        dir_ = hv::testing::MakeTempDir("image");
        image_ = dir_ + "/ext4.img";
        mnt_ = dir_ + "/mnt";
        std::filesystem::create_directories(mnt_);
        std::string out;
        ASSERT_EQ(hv::testing::RunCommand({"truncate", "-s", "24M", image_}, &out), 0) << out;
        ASSERT_EQ(hv::testing::RunCommand(
                      {"mkfs.ext4", "-q", "-F", "-O", "^has_journal", "-b", "1024", image_}, &out),
                  0)
            << out;
        ASSERT_EQ(hv::testing::RunCommand({"mount", "-o", "loop", image_, mnt_}, &out), 0) << out;
        mounted_ = true;
        const char letter = hv::files::DriveOfPath(mnt_);
        ASSERT_NE(letter, 0) << "the mount has no drive letter";
        root_ = std::string(1, letter) + ":\\";
        ASSERT_EQ(hv::files::DriveDirectory(letter), mnt_);
    }
    void TearDown() override {
        if (mounted_) Unmount();
    }
    void Unmount() {
        std::string out;
        hv::testing::RunCommand({"umount", mnt_}, &out);
        mounted_ = false;
    }
    // How often the marker is in the image (grep -c counts lines holding it).
    int MarkerCount() {
        sync();
        std::string out;
        hv::testing::RunCommand({"grep", "-a", "-c", kMarker, image_}, &out);
        return std::atoi(out.c_str());
    }
    std::string dir_, image_, mnt_, root_;
    bool mounted_ = false;
};

TEST_F(VornashOnImage, FileLeavesItsMarkerNowhereInTheImage) {
    SaveLibrary(0);
    const std::string file = mnt_ + "/secret.txt";
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += kMarker + "\n";
    Write(file, text);
    Write(mnt_ + "/live.txt", "live");
    sync();
    ASSERT_GT(MarkerCount(), 0);
    std::string output;
    EXPECT_EQ(Vornash({"-file", file}, &output), 0) << output;
    EXPECT_FALSE(Exists(file));
    EXPECT_EQ(Read(mnt_ + "/live.txt"), "live");
    Unmount();
    EXPECT_EQ(MarkerCount(), 0);
    std::string fsck;
    EXPECT_EQ(hv::testing::RunCommand({"e2fsck", "-fn", image_}, &fsck), 0) << fsck;
}

TEST_F(VornashOnImage, DiskWipesTheFreeSpaceWithTheUsersOptions) {
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += kMarker + "\n";
    Write(mnt_ + "/deleted.txt", text);
    Write(mnt_ + "/live.txt", "live file");
    sync();
    std::filesystem::remove(mnt_ + "/deleted.txt");
    sync();
    ASSERT_GT(MarkerCount(), 0);

    // The engine's default options also ask for the directory entries, a step of FAT and NTFS
    // only: on ext4 it is skipped, not failed, and the wipe reports what it did.
    SaveLibrary(0xFF);
    std::string output;
    EXPECT_EQ(Vornash({"-disk", root_, "-results"}, &output), 0) << output;
    EXPECT_NE(output.find("Task completed."), std::string::npos) << output;
    EXPECT_EQ(output.find("Task was not completed."), std::string::npos) << output;
    EXPECT_EQ(output.find("does not hold a FAT file system"), std::string::npos) << output;
    EXPECT_NE(output.find("Statistics:"), std::string::npos) << output;
    EXPECT_EQ(MarkerCount(), 0);

    // Free space and cluster tips alone: the live file stays.
    Write(mnt_ + "/deleted.txt", text);
    sync();
    std::filesystem::remove(mnt_ + "/deleted.txt");
    sync();
    ASSERT_GT(MarkerCount(), 0);
    SaveLibrary(0x60);
    EXPECT_EQ(Vornash({"-disk", root_}, &output), 0) << output;
    EXPECT_NE(output.find("Unused Disk Space"), std::string::npos) << output;
    EXPECT_EQ(Read(mnt_ + "/live.txt"), "live file");
    Unmount();
    EXPECT_EQ(MarkerCount(), 0);
    std::string fsck;
    EXPECT_EQ(hv::testing::RunCommand({"e2fsck", "-fn", image_}, &fsck), 0) << fsck;
}

// The drive is wiped only while its letter still names the file system it was chosen for.
TEST_F(VornashOnImage, ADriveThatIsNoLongerTheChosenOneIsNotWritten) {
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += kMarker + "\n";
    Write(mnt_ + "/deleted.txt", text);
    sync();
    std::filesystem::remove(mnt_ + "/deleted.txt");
    sync();
    const int before = MarkerCount();
    ASSERT_GT(before, 0);
    SaveLibrary(0x60);
    const std::string identity = hv::files::DriveIdentity(root_[0]);
    ASSERT_NE(identity.find(" " + mnt_), std::string::npos) << identity;
    std::string output;
    // Chosen when the letter named another file system: refused, nothing written.
    EXPECT_EQ(Vornash({"-disk", root_, "-identity", "0:0 /elsewhere"}, &output), 1) << output;
    EXPECT_NE(output.find("no longer names the drive that was chosen"), std::string::npos) << output;
    EXPECT_EQ(MarkerCount(), before);
    // -identity belongs to a single drive.
    EXPECT_EQ(Vornash({"-identity", identity, "-disk", root_}, &output), 2) << output;
    EXPECT_EQ(Vornash({"-disk", " :\\", "-identity", identity}, &output), 2) << output;
    EXPECT_EQ(MarkerCount(), before);
    // The same drive: wiped.
    EXPECT_EQ(Vornash({"-disk", root_, "-identity", identity}, &output), 0) << output;
    EXPECT_EQ(MarkerCount(), 0);
}

// Chosen in the drive chooser, then the drive went away and another file system took its
// folder before the wipe began (a stick swapped, a share remounted): neither is written, and
// the refusal says what the letter names now.
TEST_F(VornashOnImage, AWipeWhoseDriveWasSwappedAfterTheChoiceWritesNothing) {
    const auto markers = [](const std::string& image) {
        sync();
        std::string out;
        hv::testing::RunCommand({"grep", "-a", "-c", kMarker, image}, &out);
        return std::atoi(out.c_str());
    };
    const auto leave_deleted_markers = [this] {
        std::string text;
        for (int i = 0; i < 300; ++i)
            text += kMarker + "\n";
        Write(mnt_ + "/deleted.txt", text);
        sync();
        std::filesystem::remove(mnt_ + "/deleted.txt");
        sync();
    };
    leave_deleted_markers();
    SaveLibrary(0x60);
    const char letter = root_[0];
    const std::string chosen = hv::files::DriveIdentity(letter);
    ASSERT_FALSE(chosen.empty());

    Unmount();
    const std::string other = dir_ + "/other.img";
    std::string out;
    ASSERT_EQ(hv::testing::RunCommand({"truncate", "-s", "24M", other}, &out), 0) << out;
    ASSERT_EQ(hv::testing::RunCommand(
                  {"mkfs.ext4", "-q", "-F", "-L", "OTHER", "-O", "^has_journal", "-b", "1024", other}, &out),
              0)
        << out;
    ASSERT_EQ(hv::testing::RunCommand({"mount", "-o", "loop", other, mnt_}, &out), 0) << out;
    mounted_ = true;
    leave_deleted_markers();
    const int chosen_before = markers(image_), other_before = markers(other);
    ASSERT_GT(chosen_before, 0);
    ASSERT_GT(other_before, 0);

    std::string output;
    EXPECT_EQ(Vornash({"-disk", root_, "-identity", chosen}, &output), 1) << output;
    EXPECT_NE(output.find(root_ + " (the letter no longer names the drive that was chosen"), std::string::npos)
        << output;
    // The letter follows the new file system (described as the user knows drives: its size,
    // type and folder) or names none.
    const size_t now = output.find("it now names ");
    ASSERT_NE(now, std::string::npos) << output;
    const std::string named = output.substr(now);
    EXPECT_TRUE(named.rfind("it now names no drive", 0) == 0 ||
                (named.find("EXT4") != std::string::npos && named.find("mounted at " + mnt_) != std::string::npos))
        << output;
    EXPECT_EQ(markers(other), other_before);
    EXPECT_EQ(markers(image_), chosen_before);
}

TEST_F(VornashOnImage, AllDrivesUnderATestRootAreTheSandboxes) {
    // The machine's own drives (C: is "/") are never among them.
    const std::vector<std::string> all = hv::vornash::AllFixedDrives();
    EXPECT_EQ(all, std::vector<std::string>{root_});
    hv::vornash::Options options;
    std::string error;
    ASSERT_TRUE(hv::vornash::ParseArguments({"-disk", " :\\"}, &options, &error)) << error;
    EXPECT_EQ(options.drives, std::vector<std::string>{root_});
    ASSERT_TRUE(hv::vornash::ParseArguments({"-disk", ":\\"}, &options, &error)) << error;
    EXPECT_EQ(options.drives, std::vector<std::string>{root_});
}

TEST_F(VornashOnImage, RecycledEmptiesTheTrashAndPrintsTheReport) {
    if (!hv::testing::HaveProgram("trash-put") || !hv::testing::HaveProgram("trash-list"))
        GTEST_SKIP() << "needs trash-cli (trash-put, trash-list)";
    SaveLibrary(0);
    std::string text;
    for (int i = 0; i < 100; ++i)
        text += kMarker + "\n";
    Write(mnt_ + "/trashed.txt", text);
    std::filesystem::create_directories(mnt_ + "/folder/inner");
    Write(mnt_ + "/folder/inner/deep.txt", text);
    std::string out;
    ASSERT_EQ(hv::testing::RunCommand({"trash-put", mnt_ + "/trashed.txt", mnt_ + "/folder"}, &out), 0)
        << out;
    ASSERT_EQ(hv::testing::RunTrashList(&out), 0) << out;
    ASSERT_NE(out.find("trashed.txt"), std::string::npos) << out;

    std::string output;
    EXPECT_EQ(Vornash({"-recycled", "-results"}, &output), 0) << output;
    EXPECT_NE(output.find("Task completed."), std::string::npos) << output;
    EXPECT_NE(output.find("Statistics:"), std::string::npos) << output;
    ASSERT_EQ(hv::testing::RunTrashList(&out), 0) << out;
    EXPECT_EQ(out.find("trashed.txt"), std::string::npos) << out;
    EXPECT_EQ(out.find("folder"), std::string::npos) << out;
    Unmount();
    EXPECT_EQ(MarkerCount(), 0);
}

// ---- window mode -----------------------------------------------------------------------------------------

using shred_testing::ObjectOf;

std::string Text(CWnd& dlg, int id) {
    CString s;
    dlg.GetDlgItemText(id, s);
    return s;
}

class VornashWindow : public shred_testing::ShredDialogTest {
protected:
    // Runs Vornash's window mode; `progress` sees the progress dialog, `results` the report.
    int RunWindow(const hv::vornash::Options& options,
                  const std::function<void(CShredProgressDlg*)>& progress,
                  const std::function<void(CShredResultsDlg*)>& results) {
        watch.progress = [&](QWidget*, CShredProgressDlg* shown) {
            if (progress) progress(shown);
        };
        watch.results = results;
        watch.progressShot = "vornash_progress" + shot_suffix;
        watch.resultsShot = "vornash_results" + shot_suffix;
        return watch.Watch([&] { return hv::vornash::Run(options, true); });
    }
    shred_testing::ShredDialogWatch watch;
    // After the pictures' names, for a test that runs the window more than once.
    std::string shot_suffix;
};

TEST_F(VornashWindow, FilesRunInTheProgressDialogAndResultsShowTheReport) {
    SaveLibrary(0);
    const std::string file = dir + "/window.txt";
    Write(file, kMarker);
    hv::vornash::Options options;
    options.files = {file};
    options.results = true;
    const int status = RunWindow(
        options,
        [&](CShredProgressDlg* shown) {
            EXPECT_EQ(shown->m_nMode, 1);
            EXPECT_EQ(shown->m_bAllowReport, 0); // the report comes at the end anyway
        },
        [&](CShredResultsDlg* report) { EXPECT_EQ(Text(*report, IDC_SHRED_OUTCOME), "Task completed."); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(watch.progresses, 1);
    EXPECT_EQ(watch.reports, 1);
    EXPECT_FALSE(Exists(file));
}

TEST_F(VornashWindow, ARefusedNameFailsAndTheReportListsIt) {
    const std::string planted = dir + "/x\\..\\y";
    Write(planted, kMarker);
    hv::vornash::Options options;
    options.files = {planted};
    options.results = true;
    const int status = RunWindow(
        options, nullptr, [&](CShredResultsDlg* report) { ASSERT_EQ(report->m_List.GetItemCount(), 1); });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(watch.progresses, 0); // nothing reached the engine
    EXPECT_EQ(watch.reports, 1);
    EXPECT_TRUE(Exists(planted));
}

// On the console what the engine must tell the user (a method library it could not read or
// save) is said on standard error, from whichever thread the engine reports on: the console
// runs no event loop that a message box could wait for.
TEST_F(VornashWindow, OnTheConsoleTheEnginesReportsReachStandardError) {
    SaveLibrary(0);
    const std::string file = dir + "/console.txt";
    Write(file, kMarker);
    hv::vornash::Options options;
    options.files = {file};
    ::testing::internal::CaptureStderr();
    const int status = hv::vornash::Run(options, false);
    std::thread([] { ShredReportError("The shred methods could not be read.", MB_ICONERROR); }).join();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0) << said;
    EXPECT_FALSE(Exists(file));
    EXPECT_NE(said.find("Vornash: Files done"), std::string::npos) << said;
    EXPECT_NE(said.find("Vornash: The shred methods could not be read."), std::string::npos) << said;
}

class VornashWindowOnImage : public VornashWindow {
protected:
    void SetUp() override {
        VornashWindow::SetUp();
        image_.SetUp();
    }
    void TearDown() override {
        image_.TearDown();
        VornashWindow::TearDown();
    }
    struct Image : VornashOnImage {
        void TestBody() override {}
        using VornashOnImage::mnt_;
        using VornashOnImage::root_;
        using VornashOnImage::SetUp;
        using VornashOnImage::TearDown;
    } image_;
};

// A file the system will not let be written (immutable on ext4) fails; the results window
// shows what the console shows: the statistics and the failed item with the system's reason.
TEST_F(VornashWindowOnImage, ResultsListTheFailedFileAndTheStatistics) {
    if (image_.root_.empty()) GTEST_SKIP() << hv::testing::LoopDevicesUnavailable();
    if (!hv::testing::HaveProgram("chattr")) GTEST_SKIP() << "needs chattr (e2fsprogs)";
    if (geteuid() != 0) GTEST_SKIP() << "needs root: only root makes a file immutable";
    SaveLibrary(0);
    const std::string locked = image_.mnt_ + "/rootfile.txt";
    const std::string plain = image_.mnt_ + "/plain.txt";
    Write(locked, kMarker);
    Write(plain, kMarker);
    std::string out;
    ASSERT_EQ(hv::testing::RunCommand({"chattr", "+i", locked}, &out), 0) << out;
    hv::vornash::Options options;
    options.files = {plain, locked};
    options.results = true;
    std::string outcome, statistics;
    std::vector<std::string> lines;
    const int status = RunWindow(options, nullptr, [&](CShredResultsDlg* report) {
        outcome = Text(*report, IDC_SHRED_OUTCOME);
        statistics = report->m_strStatistics;
        for (int i = 0; i < report->m_List.GetItemCount(); ++i)
            lines.push_back(report->m_List.GetItemText(i, 1));
    });
    hv::testing::RunCommand({"chattr", "-i", locked}, &out);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(watch.reports, 1);
    EXPECT_NE(outcome, "Task completed.");
    EXPECT_NE(statistics.find("Statistics:"), std::string::npos) << statistics;
    EXPECT_NE(statistics.find("Erased area"), std::string::npos) << statistics;
    bool listed = false;
    for (const std::string& line : lines)
        listed = listed || (line.find("Failed: " + locked + " (") != std::string::npos);
    EXPECT_TRUE(listed) << ::testing::PrintToString(lines);
    EXPECT_FALSE(Exists(plain));
    EXPECT_EQ(Read(locked), kMarker);
}

// Another user works in a shared folder, or in a trashed folder others could write to,
// while Vornash shreds it: between collecting a file and the shredder acting on it, a
// middle folder is swapped for a link to a folder of the victim's, and a file for another of
// the same name. Nothing outside is touched, neither item is acted on, both are reported,
// and the rest is shredded.
TEST_F(VornashWindowOnImage, FilesSwappedAfterTheyWereCollectedAreLeftAndReported) {
    if (image_.root_.empty()) GTEST_SKIP() << hv::testing::LoopDevicesUnavailable();
    SaveLibrary(0);
    const std::string mnt = image_.mnt_;
    for (const bool trash : {false, true}) {
        SCOPED_TRACE(trash ? "the trash (-recycled)" : "a shared folder (-file)");
        shot_suffix = trash ? "_trash" : "_folder";
        const std::string docs = hv::testing::MakeTempDir("docs");
        Write(docs + "/keep.txt", "the victim's own");
        std::filesystem::remove_all(mnt + "/shared");
        std::filesystem::create_directories(mnt + "/shared/sub");
        Write(mnt + "/shared/sub/keep.txt", "collected");
        Write(mnt + "/shared/zz-last.txt", "collected");
        Write(mnt + "/file.txt", "collected");
        Write(mnt + "/stranger.txt", "swapped in");
        hv::vornash::Options options;
        options.results = true;
        std::string folder = mnt + "/shared", file = mnt + "/shared/file.txt";
        if (trash) {
            ASSERT_EQ(hv::shell::MoveToTrash(mnt + "/shared"), 0u);
            ASSERT_EQ(hv::shell::MoveToTrash(mnt + "/file.txt"), 0u);
            for (const hv::shell::TrashItem& item : hv::shell::ListTrash()) {
                const std::string stored = item.trash_folder + "/files/" + item.name;
                if (item.original_path == mnt + "/shared") folder = stored;
                if (item.original_path == mnt + "/file.txt") file = stored;
            }
            options.recycled = true;
        } else {
            std::filesystem::rename(mnt + "/file.txt", file);
            options.files = {folder};
        }
        ShredSetBeforeActingHook([&](const std::string& path) {
            if (path == folder + "/sub/keep.txt") {
                std::filesystem::rename(folder + "/sub", folder + "/sub.old");
                std::filesystem::create_directory_symlink(docs, folder + "/sub");
            } else if (path == file) {
                std::filesystem::rename(mnt + "/stranger.txt", file);
            }
        });
        std::vector<std::string> lines;
        const int status = RunWindow(options, nullptr, [&](CShredResultsDlg* report) {
            for (int i = 0; i < report->m_List.GetItemCount(); ++i)
                lines.push_back(report->m_List.GetItemText(i, 1));
        });
        ShredSetBeforeActingHook({});
        EXPECT_EQ(status, 1);
        EXPECT_EQ(Read(docs + "/keep.txt"), "the victim's own");
        EXPECT_EQ(Read(file), "swapped in");
        EXPECT_EQ(Read(folder + "/sub.old/keep.txt"), "collected");
        EXPECT_FALSE(Exists(folder + "/zz-last.txt")) << "the rest of the task";
        for (const std::string& path : {folder + "/sub/keep.txt", file}) {
            bool listed = false;
            for (const std::string& line : lines)
                listed = listed || line.find("Failed: " + path + " (") != std::string::npos;
            EXPECT_TRUE(listed) << path << " in " << ::testing::PrintToString(lines);
        }
        if (trash)
            for (const hv::shell::TrashItem& item : hv::shell::ListTrash())
                hv::shell::EraseFromTrash(item);
    }
}

TEST_F(VornashWindowOnImage, DiskShowsUnusedDiskSpace) {
    if (image_.root_.empty()) GTEST_SKIP() << hv::testing::LoopDevicesUnavailable();
    SaveLibrary(0x60);
    hv::vornash::Options options;
    options.drives = {image_.root_};
    options.results = true;
    std::string kind;
    const int status = RunWindow(
        options,
        [&](CShredProgressDlg* shown) {
            EXPECT_EQ(shown->m_nMode, 0);
            for (int i = 0; i < 2000 && Text(*shown, IDC_SHRED_KIND).empty() && !shown->m_bFinished; ++i)
                uit::ProcessEvents(10);
            kind = Text(*shown, IDC_SHRED_KIND);
        },
        [&](CShredResultsDlg* report) { EXPECT_EQ(Text(*report, IDC_SHRED_OUTCOME), "Task completed."); });
    EXPECT_EQ(kind, "Unused Disk Space");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(watch.reports, 1);
}

// A user who never saved the shredder settings wipes a drive's unused space as the main
// window's command starts it (-disk only): the configuration shows results for every task,
// so the results come after a wipe that went well too.
TEST_F(VornashWindowOnImage, ANewUserSeesTheResultsOfAFreeSpaceWipe) {
    if (image_.root_.empty()) GTEST_SKIP() << hv::testing::LoopDevicesUnavailable();
    SaveLibrary(0x60);
    ShredderSettings configuration;
    configuration.Load();
    ASSERT_EQ(configuration.m_bResultsOnlyWhenFailed, 0u);
    ASSERT_EQ(configuration.m_bResultsForUnusedSpace, 1u);
    ASSERT_EQ(configuration.m_bResultsDialog, 1u);
    hv::vornash::Options options;
    options.drives = {image_.root_};
    std::string outcome;
    const int status = RunWindow(options, nullptr, [&](CShredResultsDlg* report) {
        outcome = Text(*report, IDC_SHRED_OUTCOME);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(watch.progresses, 1);
    EXPECT_EQ(watch.reports, 1);
    EXPECT_EQ(outcome, "Task completed.");
}

} // namespace
