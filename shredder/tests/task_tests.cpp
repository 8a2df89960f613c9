// The task interface and its worker on temporary trees: result codes, handles, start,
// pause, continue, abort, notifications, the report, and files shredded for real (read
// back after every pass in step mode).
#include "platform/files/drives.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/stalling_mount.h"
#include "shredder/file_io.h"
#include "shredder/library.h"
#include "shredder/task.h"
#include "shredder/tests/engine_support.h"
#include "shredder/wipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <set>

using shredtest::EngineTest;
using shredtest::ReadFile;
using shredtest::WriteFile;

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

bool AllBytes(const std::vector<uint8_t>& v, uint8_t b) {
    return !v.empty() && std::all_of(v.begin(), v.end(), [b](uint8_t x) { return x == b; });
}

// A custom method of `passes` passes of one pattern byte, made the task's files method.
void UseLongMethod(HSHREDTASK h, WORD passes) {
    std::shared_ptr<CShredTask> task;
    ASSERT_EQ(ShredLookupTask(h, &task), 0);
    CShredMethod m;
    m.id = 7;
    strcpy(m.name, "long");
    std::vector<SHRED_PASS> table(passes, SHRED_PASS{1, 0x3C, 0, 0});
    m.SetPasses(table.data(), passes);
    ASSERT_TRUE(task->m_library.SetCustomMethods(&m, 1));
    task->m_library.m_nFilesMethod = 7;
}

// ---- files mode -------------------------------------------------------------------------------

TEST_F(EngineTest, FilesModeShredsRegularFilesOnlyAndReadsBackEveryPass) {
    const std::string outside = hv::testing::MakeTempDir("outside");
    WriteFile(outside + "/target.txt", Bytes(100, 9));
    fs::create_directories(drive + "/tree/sub/deeper");
    fs::create_directories(drive + "/tree/empty");
    const std::map<std::string, std::vector<uint8_t>> files = {
        {drive + "/tree/a.txt", Bytes(3000, 1)}, {drive + "/tree/sub/b.bin", Bytes(70000, 2)},
        {drive + "/tree/sub/deeper/c", {}},      {drive + "/tree/ro.txt", Bytes(10, 3)},
        {drive + "/single.dat", Bytes(5000, 4)},
    };
    for (const auto& [path, data] : files)
        WriteFile(path, data);
    chmod((drive + "/tree/ro.txt").c_str(), 0444);
    ASSERT_EQ(symlink((outside + "/target.txt").c_str(), (drive + "/tree/link").c_str()), 0);
    ASSERT_EQ(mkfifo((drive + "/tree/fifo").c_str(), 0600), 0);

    const HSHREDTASK h = NewTask(1, 3); // 0x00, 0xFF, random
    AddPath(h, "T:\\tree");
    AddPath(h, "T:\\single.dat");
    ASSERT_EQ(ShredSetStepMode(h), 0);
    ASSERT_EQ(ShredStartTask(h), 0);

    // At every pause the file in hand is read back: the whole rounded range holds the pass.
    std::map<std::string, std::vector<std::vector<uint8_t>>> seen;
    size_t at = 0;
    for (;;) {
        const int code = notes.WaitFor(at++);
        ASSERT_NE(code, -1);
        if (code == 2) break;
        if (code != 3) continue;
        char item[600];
        WORD length = sizeof item;
        ASSERT_EQ(ShredGetCurrentItem(h, item, &length), 0);
        WORD pass = 0, count = 0;
        ASSERT_EQ(ShredGetCurrentPass(h, &pass), 0);
        ASSERT_EQ(ShredGetPassCount(h, &count), 0);
        EXPECT_EQ(count, 3);
        seen[item].push_back(ReadFile(item));
        EXPECT_EQ(seen[item].size(), pass);
        ASSERT_EQ(ShredContinue(h), 0);
    }
    for (const auto& [path, data] : files) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
        if (data.empty()) {
            EXPECT_EQ(seen.count(path), 0u) << "an empty file is never written";
            continue;
        }
        ASSERT_EQ(seen[path].size(), 3u) << path;
        const size_t rounded = (data.size() + 4095) / 4096 * 4096;
        for (const auto& pass : seen[path])
            EXPECT_GE(pass.size(), data.size()) << path;
        EXPECT_TRUE(AllBytes(seen[path][0], 0x00)) << path;
        EXPECT_TRUE(AllBytes(seen[path][1], 0xFF)) << path;
        const auto& last = seen[path][2];
        EXPECT_GT(std::set<uint8_t>(last.begin(), last.end()).size(), 200u) << path;
        EXPECT_LE(last.size(), rounded);
    }
    // The link went as a name; what it named and the FIFO stay, and so does the folder
    // that still holds the FIFO. Emptied folders are gone.
    EXPECT_EQ(ReadFile(outside + "/target.txt"), Bytes(100, 9));
    EXPECT_FALSE(fs::exists(fs::symlink_status(drive + "/tree/link")));
    EXPECT_TRUE(fs::is_fifo(drive + "/tree/fifo"));
    EXPECT_FALSE(fs::exists(drive + "/tree/sub"));
    EXPECT_FALSE(fs::exists(drive + "/tree/empty"));
    EXPECT_EQ(fs::directory_iterator(drive + "/tree")->path().filename(), "fifo");
    const auto failed = Failed(h);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], drive + "/tree/fifo (Not a regular file; left alone)");
    EXPECT_EQ(Succeeded(h), 0);
    // Notifications: a start first, progress, the pauses, finished exactly once at the end.
    const auto codes = notes.Codes();
    EXPECT_EQ(codes.front(), 0);
    EXPECT_EQ(codes.back(), 2);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 2), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 3), 12); // 4 written files x 3 passes
    EXPECT_GT(std::count(codes.begin(), codes.end(), 1), 4);
    ULONGLONG erased = 0, written = 0;
    ASSERT_EQ(ShredGetErasedBytes(h, &erased), 0);
    ASSERT_EQ(ShredGetWrittenBytes(h, &written), 0);
    EXPECT_EQ(erased, 4096u + 73728 + 4096 + 8192);
    EXPECT_EQ(written, 3 * erased);
    EXPECT_EQ(ShredDeleteTask(h), 0);
}

// Another user works in a shared folder while it is shredded: between the walk collecting an
// item and the shredder acting on it, a middle folder is swapped for a link to a folder of
// the victim's, and a file for another file of the same name. Nothing outside is touched,
// neither item is acted on, both are reported, and the rest of the task completes.
TEST_F(EngineTest, AnItemSwappedAfterItWasCollectedIsLeftAloneAndReported) {
    const std::string docs = hv::testing::MakeTempDir("docs");
    WriteFile(docs + "/keep.txt", Bytes(3000, 1));
    fs::create_directories(drive + "/shared/sub");
    WriteFile(drive + "/shared/sub/keep.txt", Bytes(3000, 2));
    WriteFile(drive + "/shared/file.txt", Bytes(3000, 3));
    WriteFile(drive + "/shared/zz-last.txt", Bytes(3000, 4));
    WriteFile(drive + "/stranger.txt", Bytes(3000, 5));
    ShredSetBeforeActingHook([&](const std::string& path) {
        if (path == drive + "/shared/sub/keep.txt") {
            fs::rename(drive + "/shared/sub", drive + "/shared/sub.old");
            fs::create_directory_symlink(docs, drive + "/shared/sub");
        } else if (path == drive + "/shared/file.txt") {
            fs::rename(drive + "/stranger.txt", drive + "/shared/file.txt");
        }
    });
    const HSHREDTASK h = NewTask(1, 4, 0, 2);
    AddPath(h, "T:\\shared");
    RunToEnd(h);
    ShredSetBeforeActingHook({});

    EXPECT_EQ(ReadFile(docs + "/keep.txt"), Bytes(3000, 1)) << "the victim's own file";
    EXPECT_EQ(ReadFile(drive + "/shared/file.txt"), Bytes(3000, 5)) << "the file swapped in";
    EXPECT_EQ(ReadFile(drive + "/shared/sub.old/keep.txt"), Bytes(3000, 2)) << "reached only through the link";
    EXPECT_TRUE(fs::is_symlink(drive + "/shared/sub"));
    EXPECT_FALSE(fs::exists(drive + "/shared/zz-last.txt")) << "the rest of the task";
    const auto failed = Failed(h);
    auto reported = [&](const std::string& path) {
        return std::any_of(failed.begin(), failed.end(),
                           [&](const std::string& f) { return f.rfind(path + " (", 0) == 0; });
    };
    EXPECT_TRUE(reported(drive + "/shared/sub/keep.txt"));
    EXPECT_TRUE(reported(drive + "/shared/file.txt"));
    EXPECT_EQ(ShredDeleteTask(h), 0);
}

// The same swaps when the files were collected by the caller (as the shredding program and
// its wizard collect a folder's files) and handed over one by one with what they were.
TEST_F(EngineTest, ACollectedFileSwappedBeforeItsTurnIsLeftAloneAndReported) {
    const std::string docs = hv::testing::MakeTempDir("docs");
    WriteFile(docs + "/keep.txt", Bytes(3000, 1));
    fs::create_directories(drive + "/shared/sub");
    WriteFile(drive + "/shared/sub/keep.txt", Bytes(3000, 2));
    WriteFile(drive + "/shared/file.txt", Bytes(3000, 3));
    WriteFile(drive + "/shared/zz-last.txt", Bytes(3000, 4));
    WriteFile(drive + "/stranger.txt", Bytes(3000, 5));
    const HSHREDTASK h = NewTask(1, 4, 0, 2);
    for (const char* name : {"file.txt", "sub/keep.txt", "zz-last.txt"}) {
        const std::string path = drive + "/shared/" + name;
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        std::string text = std::string("T:\\shared\\") + name;
        std::replace(text.begin(), text.end(), '/', '\\');
        ASSERT_EQ(ShredAddCollectedPath(h, text.c_str(), static_cast<WORD>(text.size()), drive + "/shared", st.st_dev,
                                        st.st_ino),
                  0);
    }
    ShredSetBeforeActingHook([&](const std::string& path) {
        if (path == drive + "/shared/sub/keep.txt") {
            fs::rename(drive + "/shared/sub", drive + "/shared/sub.old");
            fs::create_directory_symlink(docs, drive + "/shared/sub");
        } else if (path == drive + "/shared/file.txt") {
            fs::rename(drive + "/stranger.txt", drive + "/shared/file.txt");
        }
    });
    RunToEnd(h);
    ShredSetBeforeActingHook({});

    EXPECT_EQ(ReadFile(docs + "/keep.txt"), Bytes(3000, 1)) << "the victim's own file";
    EXPECT_EQ(ReadFile(drive + "/shared/file.txt"), Bytes(3000, 5)) << "the file swapped in";
    EXPECT_EQ(ReadFile(drive + "/shared/sub.old/keep.txt"), Bytes(3000, 2));
    EXPECT_FALSE(fs::exists(drive + "/shared/zz-last.txt")) << "the rest of the task";
    const auto failed = Failed(h);
    auto reported = [&](const std::string& path) {
        return std::any_of(failed.begin(), failed.end(),
                           [&](const std::string& f) { return f.rfind(path + " (", 0) == 0; });
    };
    EXPECT_TRUE(reported(drive + "/shared/sub/keep.txt"));
    EXPECT_TRUE(reported(drive + "/shared/file.txt"));
    EXPECT_EQ(ShredDeleteTask(h), 0);
}

// A mount of another program that stops answering holds no shred of files elsewhere: by
// the test's letter, and by the real drive table's letter of the same folder.
TEST_F(EngineTest, AShredCompletesWhileAnotherMountDoesNotAnswer) {
    hv::testing::StallingMount mount;
    if (!mount.Unavailable().empty()) GTEST_SKIP() << mount.Unavailable();
    mount.Stall();
    WriteFile(drive + "/one.bin", Bytes(20000, 5));
    HSHREDTASK h = NewTask(1, 4, 0, 1);
    AddPath(h, "T:\\one.bin");
    RunToEnd(h);
    EXPECT_FALSE(fs::exists(drive + "/one.bin"));
    EXPECT_EQ(Succeeded(h), 1);

    ShredSetDriveResolver(nullptr);
    WriteFile(drive + "/two.bin", Bytes(20000, 6));
    const std::string text = hv::files::ToDriveText(drive + "/two.bin");
    ASSERT_FALSE(text.empty());
    h = NewTask(1, 4, 0, 1);
    AddPath(h, text);
    RunToEnd(h);
    EXPECT_FALSE(fs::exists(drive + "/two.bin"));
    EXPECT_EQ(Succeeded(h), 1);
}

// A shred of a file, and a wipe of free space, on a drive that stops answering: the job says
// so while it waits, and a cancel ends it at once; the worker held by the drive ends when the
// drive answers again, quietly, on the task it kept alive.
TEST_F(EngineTest, AJobOnADriveThatStopsAnsweringSaysSoAndCanBeCancelled) {
    hv::testing::StallingMount mount;
    if (!mount.Unavailable().empty()) GTEST_SKIP() << mount.Unavailable();
    letters['S'] = mount.MountPoint();
    const std::vector<uint8_t> hello = ReadFile(mount.MountPoint() + "/hello");
    ASSERT_FALSE(hello.empty());
    const DWORD oldNoAnswer = ShredSetNoAnswerWait(300);
    struct Case {
        const char* what;
        int mode;
        const char* path;
        BYTE options;
    };
    for (const Case& c :
         {Case{"a file", 1, "S:\\hello", 0}, Case{"free space", 0, "S:\\", kShredOptionFreeSpace}}) {
        SCOPED_TRACE(c.what);
        mount.Stall();
        const HSHREDTASK h = NewTask(c.mode, 4, c.options, 1);
        AddPath(h, c.path);
        std::shared_ptr<CShredTask> task;
        ASSERT_EQ(ShredLookupTask(h, &task), 0);
        const size_t start = notes.Codes().size();
        ASSERT_EQ(ShredStartTask(h), 0);

        // The phase turns to the drive that does not answer (a progress notification tells it).
        std::string phase;
        for (size_t at = start; phase != kShredNoAnswerPhase;) {
            ASSERT_NE(notes.WaitFor(at++), -1) << "no word of the drive that does not answer";
            char text[200];
            WORD length = sizeof text;
            if (ShredGetStatusText(h, text, &length) == 0) phase = text;
        }
        const size_t before = notes.Codes().size();
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(ShredAbortTask(h), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30));
        ASSERT_GE(notes.WaitForCode(2, before), 0) << "no finished notification";
        BYTE running = 1;
        EXPECT_EQ(ShredIsRunning(h, &running), 0);
        EXPECT_EQ(running, 0);
        EXPECT_EQ(Succeeded(h), 0);
        EXPECT_EQ(Errors(h), std::vector<std::string>{kShredNoAnswerMessage});
        SHRED_REPORT report;
        ShredBuildReport(task.get(), &report);
        EXPECT_EQ(report.headline, "Task terminated by user.");
        ASSERT_FALSE(report.lines.empty());
        EXPECT_EQ(report.lines[0], std::string("Error: ") + kShredNoAnswerMessage);
        EXPECT_EQ(ShredStartTask(h), -13) << "no second worker while the first is held";

        // The drive answers: the worker returns, stops at its abort and ends without a second
        // finished notification. The file system's own file is left as it was.
        const size_t finished = notes.Codes().size();
        mount.Answer();
        for (int i = 0; i < 6000 && task->m_bWorkerAlive.load(); ++i)
            Sleep(5);
        EXPECT_FALSE(task->m_bWorkerAlive.load()) << "the worker did not end once the drive answered";
        const std::vector<int> codes = notes.Codes();
        EXPECT_EQ(std::count(codes.begin() + static_cast<long>(finished), codes.end(), 2), 0);
        EXPECT_EQ(ReadFile(mount.MountPoint() + "/hello"), hello);
        EXPECT_EQ(ShredDeleteTask(h), 0);
    }
    ShredSetNoAnswerWait(oldNoAnswer);
}

// A cancel while the drive has only just stopped answering ends the job at once: the
// no-answer wait decides when the job says so, not how long a cancel waits.
TEST_F(EngineTest, ACancelEarlyInAStallDoesNotWaitForTheNoAnswerWait) {
    hv::testing::StallingMount mount;
    if (!mount.Unavailable().empty()) GTEST_SKIP() << mount.Unavailable();
    letters['S'] = mount.MountPoint();
    // Longer than the bound below: a cancel that waited for it would show.
    const DWORD oldNoAnswer = ShredSetNoAnswerWait(120000);
    struct Case {
        const char* what;
        int mode;
        const char* path;
        BYTE options;
    };
    for (const Case& c :
         {Case{"a file", 1, "S:\\hello", 0}, Case{"free space", 0, "S:\\", kShredOptionFreeSpace}}) {
        SCOPED_TRACE(c.what);
        mount.Stall();
        const HSHREDTASK h = NewTask(c.mode, 4, c.options, 1);
        AddPath(h, c.path);
        std::shared_ptr<CShredTask> task;
        ASSERT_EQ(ShredLookupTask(h, &task), 0);
        ASSERT_EQ(ShredStartTask(h), 0);
        // The worker is held by the drive: its signs of life have stopped (for far less than
        // the no-answer wait).
        auto held = [&] {
            const uint64_t last = task->m_nLastSign.load();
            return last != 0 && ShredSteadyMs() - last >= 300;
        };
        for (int i = 0; i < 6000 && !held(); ++i)
            Sleep(5);
        ASSERT_TRUE(held()) << "the worker was never held by the drive";

        const size_t before = notes.Codes().size();
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(ShredAbortTask(h), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(60));
        ASSERT_GE(notes.WaitForCode(2, before), 0) << "no finished notification";
        BYTE running = 1;
        EXPECT_EQ(ShredIsRunning(h, &running), 0);
        EXPECT_EQ(running, 0);
        EXPECT_EQ(Succeeded(h), 0);
        EXPECT_EQ(Errors(h), std::vector<std::string>{kShredNoAnswerMessage});
        char text[200];
        WORD length = sizeof text;
        if (ShredGetStatusText(h, text, &length) == 0) {
            EXPECT_STRNE(text, kShredNoAnswerPhase);
        }

        mount.Answer();
        for (int i = 0; i < 6000 && task->m_bWorkerAlive.load(); ++i)
            Sleep(5);
        EXPECT_FALSE(task->m_bWorkerAlive.load()) << "the worker did not end once the drive answered";
        EXPECT_EQ(ShredDeleteTask(h), 0);
    }
    ShredSetNoAnswerWait(oldNoAnswer);
}

// The same inside a write: the drive stops answering between two passes over a file (a
// pause in step mode is no silence), the second pass's write is held, the job says so and a
// cancel ends it. The file stays where it was.
TEST_F(EngineTest, AWriteHeldByADriveThatStopsAnsweringIsCancelled) {
    hv::testing::StallingMount mount;
    if (!mount.Unavailable().empty()) GTEST_SKIP() << mount.Unavailable();
    letters['S'] = mount.MountPoint();
    const DWORD oldNoAnswer = ShredSetNoAnswerWait(300);
    const HSHREDTASK h = NewTask(1, 4, 0, 2);
    AddPath(h, "S:\\data");
    ASSERT_EQ(ShredSetStepMode(h), 0);
    std::shared_ptr<CShredTask> task;
    ASSERT_EQ(ShredLookupTask(h, &task), 0);
    ASSERT_EQ(ShredStartTask(h), 0);
    const long paused = notes.WaitForCode(3);
    ASSERT_GE(paused, 0) << "the first pass did not end";
    Sleep(600); // longer than the no-answer wait: the pause must not read as silence
    char text[200];
    WORD length = sizeof text;
    ASSERT_EQ(ShredGetStatusText(h, text, &length), 0);
    EXPECT_STRNE(text, kShredNoAnswerPhase);

    mount.Stall();
    ASSERT_EQ(ShredContinue(h), 0);
    std::string phase;
    for (size_t at = static_cast<size_t>(paused) + 1; phase != kShredNoAnswerPhase;) {
        ASSERT_NE(notes.WaitFor(at++), -1) << "no word of the drive that does not answer";
        length = sizeof text;
        if (ShredGetStatusText(h, text, &length) == 0) phase = text;
    }
    const size_t before = notes.Codes().size();
    EXPECT_EQ(ShredAbortTask(h), 0);
    ASSERT_GE(notes.WaitForCode(2, before), 0) << "no finished notification";
    EXPECT_EQ(Succeeded(h), 0);
    EXPECT_EQ(Errors(h), std::vector<std::string>{kShredNoAnswerMessage});

    mount.Answer();
    for (int i = 0; i < 6000 && task->m_bWorkerAlive.load(); ++i)
        Sleep(5);
    EXPECT_FALSE(task->m_bWorkerAlive.load()) << "the worker did not end once the drive answered";
    EXPECT_TRUE(fs::exists(mount.MountPoint() + "/data")) << "a cancelled shred removes nothing";
    EXPECT_EQ(ShredDeleteTask(h), 0);
    ShredSetNoAnswerWait(oldNoAnswer);
}

TEST_F(EngineTest, CleanFilesTaskSucceedsAndReportsItsStatistics) {
    WriteFile(drive + "/one.bin", Bytes(20000, 5));
    const HSHREDTASK h = NewTask(1, 4, 0, 2); // quick method, two passes
    AddPath(h, "T:\\one.bin");
    RunToEnd(h);
    EXPECT_FALSE(fs::exists(drive + "/one.bin"));
    EXPECT_EQ(Succeeded(h), 1);
    BYTE aborted = 1, failed = 1;
    ASSERT_EQ(ShredWasAborted(h, &aborted), 0);
    ASSERT_EQ(ShredFailed(h, &failed), 0);
    EXPECT_EQ(aborted, 0);
    EXPECT_EQ(failed, 0);
    ULONGLONG written = 0;
    ASSERT_EQ(ShredGetWrittenBytes(h, &written), 0);
    EXPECT_EQ(written, 2u * 20480);
    std::shared_ptr<CShredTask> task;
    ASSERT_EQ(ShredLookupTask(h, &task), 0);
    SHRED_REPORT report;
    ShredBuildReport(task.get(), &report);
    EXPECT_EQ(report.headline, "Task completed.");
    EXPECT_NE(report.statistics.find("    Erased area\t\t\t=  20 kB\r\n"), std::string::npos)
        << report.statistics;
    EXPECT_NE(report.statistics.find("\r\n    Data written\t\t\t=  40 kB\r\n"), std::string::npos);
    EXPECT_TRUE(report.lines.empty());
}

TEST_F(EngineTest, StreamsAreOverwrittenEmptiedAndRemoved) {
    const std::string path = drive + "/streams.txt";
    WriteFile(path, Bytes(1000, 6));
    if (setxattr(path.c_str(), "user.note", "secret words", 12, 0) != 0)
        GTEST_SKIP() << "no user attributes here";
    CShredTask task;
    ASSERT_TRUE(ShredCopyBuiltinMethod(kShredMethodDodE, &task.m_method));
    task.m_pMethod = &task.m_method;
    task.m_pBuffer = static_cast<BYTE*>(aligned_alloc(4096, kShredChunkSize));
    std::vector<SHRED_STREAM> streams{{path, "", 0, true}};
    ASSERT_TRUE(ShredListStreams(&task, path, streams));
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[1].strPath, path + ":user.note");
    EXPECT_EQ(streams[1].nSize, 12u);
    EXPECT_TRUE(ShredOverwriteStreams(&task, streams));
    free(task.m_pBuffer);
    task.m_pBuffer = nullptr;
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_LT(getxattr(path.c_str(), "user.note", nullptr, 0), 0);
    EXPECT_EQ(task.m_nWritten, 3u * 1024 + 3 * 12);
}

TEST_F(EngineTest, RandomNamesKeepLengthAndDotsAndNeverReplaceAFile) {
    const std::string dir = hv::testing::MakeTempDir("names");
    WriteFile(dir + "/a.b.txt", {1});
    std::string last;
    ASSERT_TRUE(ShredRenameRandom(dir + "/a.b.txt", &last));
    EXPECT_TRUE(std::regex_match(last, std::regex(dir + "/[0-9A-Z]\\.[0-9A-Z]\\.[0-9A-Z]{3}"))) << last;
    EXPECT_TRUE(fs::exists(last));

    // Every name a one-character file can get is taken: no rename may land.
    const std::string full = hv::testing::MakeTempDir("full");
    const std::string chars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (char c : chars)
        WriteFile(full + "/" + c, {static_cast<uint8_t>(c)});
    ASSERT_TRUE(ShredRenameRandom(full + "/Q", &last));
    EXPECT_EQ(last, full + "/Q");
    for (char c : chars)
        EXPECT_EQ(ReadFile(full + "/" + c), std::vector<uint8_t>{static_cast<uint8_t>(c)});
}

TEST_F(EngineTest, AFileSystemRootIsNotShreddedAsAFolder) {
    WriteFile(drive + "/stays.txt", Bytes(10, 1));
    letters['R'] = "/";
    const HSHREDTASK h = NewTask(1, 4);
    AddPath(h, "R:\\");
    RunToEnd(h);
    EXPECT_EQ(Failed(h), std::vector<std::string>{"/ (The root of a file system; left alone)"});
    EXPECT_EQ(ReadFile(drive + "/stays.txt"), Bytes(10, 1));
}

TEST_F(EngineTest, FolderRemovalNeedsAnEmptyFolderOrTheContentsFlag) {
    fs::create_directories(drive + "/f/inner");
    WriteFile(drive + "/f/inner/x", Bytes(10, 1));
    EXPECT_EQ(ShredRemoveFolder("T:\\f", 4, 0), -1);
    EXPECT_TRUE(fs::exists(drive + "/f/inner/x"));
    EXPECT_EQ(ShredRemoveFolder("T:\\f", 4, 1), 0);
    EXPECT_FALSE(fs::exists(drive + "/f"));
    WriteFile(drive + "/g", Bytes(10, 1));
    EXPECT_EQ(ShredDeleteFile("T:\\g", 4), 0);
    EXPECT_EQ(ShredDeleteFile("T:\\g", 4), -1);
    EXPECT_TRUE(fs::is_empty(drive));
}

TEST_F(EngineTest, TheFenceKeepsEverythingOutsideTheSandbox) {
    // A file of the test's own outside the sandbox: the sandbox root moves one level down
    // (the working folder of the run need not be writable).
    const std::string outer = fs::canonical(hv::testing::MakeTempDir("outer")).string();
    fs::create_directory(outer + "/inner");
    ASSERT_EQ(setenv("HV_ROOT", (outer + "/inner").c_str(), 1), 0);
    const std::string victim = outer + "/fence-victim";
    WriteFile(victim, Bytes(50, 3));
    ASSERT_EQ(ReadFile(victim), Bytes(50, 3));
    EXPECT_EQ(ShredDeleteFile(victim.c_str(), static_cast<WORD>(victim.size())), -1);
    EXPECT_EQ(ReadFile(victim), Bytes(50, 3));
    letters['V'] = outer;
    const std::string text = "V:\\" + fs::path(victim).filename().string();
    const HSHREDTASK h = NewTask(1, 4);
    AddPath(h, text);
    RunToEnd(h);
    EXPECT_EQ(ReadFile(victim), Bytes(50, 3));
    EXPECT_EQ(Succeeded(h), 0);
    EXPECT_EQ(Failed(h).size(), 1u);
    fs::remove(victim);
}

// ---- paths that cannot leave what they name ----------------------------------------------------

// Every entry of a tree: type, content or link target, and permissions.
std::map<std::string, std::string> Snapshot(const std::string& root, const std::string& skip = "") {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string path = it->path().string();
        if (!skip.empty() && (path == skip || path.rfind(skip + "/", 0) == 0)) {
            if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        lstat(path.c_str(), &st);
        std::string what = std::to_string(st.st_mode);
        if (S_ISLNK(st.st_mode)) {
            what += " -> " + fs::read_symlink(path).string();
        } else if (S_ISREG(st.st_mode)) {
            const auto bytes = ReadFile(path);
            what += " " + std::string(bytes.begin(), bytes.end());
        }
        entries[path] = what;
    }
    return entries;
}

// The sandbox root moved one level down, so that the "outside" of these tests is still the
// test's own folder: a fence that failed would damage nothing but that.
class ShredFence : public EngineTest {
protected:
    void SetUp() override {
        outer = hv::testing::MoveSandboxDown();
        inner = outer + "/inner";
        EngineTest::SetUp(); // drive T now lies inside the moved sandbox
        elsewhere = outer + "/elsewhere";
        fs::create_directories(elsewhere + "/deep");
        fs::create_directories(elsewhere + "/d15");
        for (const char* name : {"v13", "v16", "d15/file", "deep/inside.txt"})
            WriteFile(elsewhere + "/" + name, Bytes(64, 1));
        WriteFile(outer + "/victim.txt", Bytes(64, 2));
        // Inside: what the texts would name if ".." were folded before the links.
        fs::create_directories(drive + "/sub");
        fs::create_directories(drive + "/d15");
        for (const char* name : {"v13", "v16", "sub/x", "d15/file"})
            WriteFile(drive + "/" + name, Bytes(64, 3));
        fs::create_directory_symlink(elsewhere + "/deep", drive + "/lnk"); // a folder outside
        fs::create_symlink(outer + "/victim.txt", drive + "/flink");       // a file outside
        fs::create_directory_symlink(drive + "/sub", drive + "/own");      // a folder inside
        fs::create_symlink(drive + "/lnk", drive + "/chain");              // a link to a link
        outside = Snapshot(outer, inner);
    }
    std::string outer, inner, elsewhere;
    std::map<std::string, std::string> outside;
};

TEST_F(ShredFence, NoEntryPointFoldsDotDotOrLeavesTheFence) {
    const std::string d = drive;
    struct Case {
        std::string what;
        std::function<int()> call;
        int expected;
    };
    auto del = [](const std::string& p) { return ShredDeleteFile(p.c_str(), static_cast<WORD>(p.size())); };
    auto rmd = [](const std::string& p) {
        return ShredRemoveFolder(p.c_str(), static_cast<WORD>(p.size()), 1);
    };
    auto add = [&](const std::string& p) {
        const HSHREDTASK h = NewTask(1, 4);
        const int rc = ShredAddPath(h, p.c_str(), static_cast<WORD>(p.size()));
        ShredDeleteTask(h);
        return rc;
    };
    const std::vector<Case> cases = {
        {"delete, .. after a link", [&] { return del(d + "/lnk/../v13"); }, -3},
        {"delete, .. after a link, as drive text", [&] { return del("T:\\lnk\\..\\v13"); }, -3},
        {"delete, .. after a link inside", [&] { return del(d + "/own/../v13"); }, -3},
        {"delete, .. after a link to a link", [&] { return del(d + "/chain/../v13"); }, -3},
        {"remove, .. after a link", [&] { return rmd(d + "/lnk/../d15"); }, -3},
        {"remove, .. after a link, as drive text", [&] { return rmd("T:\\lnk\\..\\d15"); }, -3},
        {"files task, .. after a link", [&] { return add("T:\\lnk\\..\\v16"); }, -3},
        {"files task, . after a link", [&] { return add("T:\\lnk\\.\\inside.txt"); }, -3},
        {"delete through a link outside", [&] { return del(d + "/lnk/inside.txt"); }, -1},
        {"delete through a link to a link", [&] { return del("T:\\chain\\inside.txt"); }, -1},
        {"remove a link to a folder", [&] { return rmd(d + "/lnk"); }, -1},
        {"remove through a link outside", [&] { return rmd(d + "/lnk/x"); }, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.what;
        EXPECT_EQ(Snapshot(outer, inner), outside) << c.what;
        for (const char* name : {"v13", "v16", "sub/x", "d15/file"})
            EXPECT_TRUE(fs::exists(d + "/" + name)) << c.what << ": " << name;
    }

    // A files task given links in every position: through a link in the middle it fails,
    // a link itself goes (never what it names), a folder holding links is shredded without
    // following any.
    fs::create_directories(d + "/tree/sub");
    WriteFile(d + "/tree/mine.txt", Bytes(100, 4));
    fs::create_directory_symlink(elsewhere, d + "/tree/l1");
    fs::create_symlink(outer + "/victim.txt", d + "/tree/l2");
    fs::create_directory_symlink(elsewhere + "/deep", d + "/tree/sub/l3");
    fs::create_symlink("../../lnk", d + "/tree/sub/l4");
    const HSHREDTASK h = NewTask(1, 4);
    for (const char* text : {"T:\\lnk\\inside.txt", "T:\\chain\\inside.txt", "T:\\flink", "T:\\tree"})
        AddPath(h, text);
    RunToEnd(h);
    const std::vector<std::string> failed = Failed(h);
    ASSERT_EQ(failed.size(), 2u) << ::testing::PrintToString(failed);
    EXPECT_EQ(failed[0].rfind(d + "/lnk/inside.txt (", 0), 0u) << failed[0];
    EXPECT_EQ(failed[1].rfind(d + "/chain/inside.txt (", 0), 0u) << failed[1];
    EXPECT_FALSE(fs::exists(d + "/tree"));
    EXPECT_FALSE(fs::is_symlink(d + "/flink"));
    EXPECT_EQ(Snapshot(outer, inner), outside);
}

// A file named "a\..\..\keep\secret.txt" beside a folder "a": backslashes are ordinary name
// characters here, so no drive text names that file, and the text that reads like it names
// nothing at all.
TEST_F(EngineTest, APlantedNameWithBackslashesNamesOnlyItself) {
    const std::string box = drive + "/box";
    fs::create_directories(box + "/a");
    fs::create_directories(drive + "/keep");
    const std::string planted = box + "/a\\..\\..\\keep\\secret.txt";
    const std::string alike = box + "/a\\inner.txt"; // beside a real a/inner.txt
    auto plant = [&] {
        WriteFile(planted, Bytes(64, 7));
        WriteFile(alike, Bytes(64, 8));
    };
    plant();
    WriteFile(box + "/a/inner.txt", Bytes(64, 9));
    WriteFile(drive + "/keep/secret.txt", Bytes(64, 10));
    const auto keep = [&] { return ReadFile(drive + "/keep/secret.txt") == Bytes(64, 10); };
    const std::string text = "T:\\box\\a\\..\\..\\keep\\secret.txt";

    // No drive text is made for a name holding a backslash; a real path converts both ways.
    EXPECT_EQ(hv::files::ToDriveText(planted), "");
    EXPECT_EQ(hv::files::ToDriveText(alike), "");
    const std::string real = hv::files::ToDriveText(box + "/a/inner.txt");
    ASSERT_FALSE(real.empty());
    EXPECT_EQ(hv::files::ToNativePath(real), box + "/a/inner.txt");
    EXPECT_EQ(hv::files::ToNativePath(text), "") << "a drive text with \"..\" names nothing";

    struct Case {
        std::string what;
        std::function<int()> call;
        int expected;
    };
    const std::vector<Case> cases = {
        {"added to a files task",
         [&] {
             const HSHREDTASK h = NewTask(1, 4);
             const int rc = ShredAddPath(h, text.c_str(), static_cast<WORD>(text.size()));
             ShredDeleteTask(h);
             return rc;
         },
         -3},
        {"deleted", [&] { return ShredDeleteFile(text.c_str(), static_cast<WORD>(text.size())); }, -3},
        {"removed as a folder",
         [&] { return ShredRemoveFolder(text.c_str(), static_cast<WORD>(text.size()), 1); }, -3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.what;
        EXPECT_TRUE(keep()) << c.what;
        EXPECT_TRUE(fs::exists(planted)) << c.what;
    }

    // By its native name the planted file goes, and only it.
    EXPECT_EQ(ShredDeleteFile(planted.c_str(), static_cast<WORD>(planted.size())), 0);
    EXPECT_FALSE(fs::exists(planted));
    EXPECT_TRUE(keep());
    EXPECT_TRUE(fs::exists(box + "/a/inner.txt"));

    // A folder holding such names is shredded by their native names: all of it goes, nothing
    // beside it.
    plant();
    const HSHREDTASK h = NewTask(1, 4);
    AddPath(h, "T:\\box");
    RunToEnd(h);
    EXPECT_EQ(Failed(h), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(box));
    EXPECT_TRUE(keep());
}

TEST_F(EngineTest, ADeepFileWithALongDriveTextIsShredded) {
    std::string folder = drive, text = "T:";
    for (int level = 0; level < 6; ++level) {
        const std::string name = "level" + std::to_string(level) + "-" + std::string(44, 'd');
        folder += "/" + name;
        text += "\\" + name;
    }
    fs::create_directories(folder);
    WriteFile(folder + "/file-" + std::string(20, 'f') + ".bin", Bytes(5000, 11));
    text += "\\file-" + std::string(20, 'f') + ".bin";
    ASSERT_GT(text.size(), 300u);
    const HSHREDTASK h = NewTask(1, 4);
    AddPath(h, text);
    RunToEnd(h);
    EXPECT_EQ(Failed(h), std::vector<std::string>{});
    EXPECT_EQ(Succeeded(h), 1);
    EXPECT_TRUE(fs::is_empty(folder));
}

// ---- the interface ----------------------------------------------------------------------------

TEST_F(EngineTest, ResultCodesOfTheInterface) {
    HSHREDTASK h = kShredNoTask;
    ASSERT_EQ(ShredCreateTask(&h), 0);
    EXPECT_EQ(h & 0xFFFF, 0x7Fu) << "the first task takes the highest slot";
    const HSHREDTASK stale = h ^ 0x10000;
    const HSHREDTASK badSlot = (h & 0xFFFF0000) | 200;
    char buffer[16];
    WORD length = sizeof buffer;
    BYTE byte = 0;
    ULONGLONG bytes = 0;
    const std::string longText = "T:\\" + std::string(4093, 'x');
    struct Case {
        const char* what;
        std::function<int()> call;
        int expected;
    };
    const std::vector<Case> cases = {
        {"stale generation", [&] { return ShredCheckTask(stale); }, -2},
        {"slot above 127", [&] { return ShredSetMode(badSlot, 1); }, -2},
        {"mode 2", [&] { return ShredSetMode(h, 2); }, -3},
        {"path of length 2", [&] { return ShredAddPath(h, "T:", 2); }, -4},
        {"path of length 4096", [&] { return ShredAddPath(h, longText.c_str(), 4096); }, -4},
        {"path starting with a digit", [&] { return ShredAddPath(h, "1:\\x", 4); }, -3},
        {"path without backslash", [&] { return ShredAddPath(h, "T:/x", 4); }, -3},
        {"path through ..", [&] { return ShredAddPath(h, "T:\\a\\..\\b", 9); }, -3},
        {"path ending in ..", [&] { return ShredAddPath(h, "T:\\a\\..", 7); }, -3},
        {"path through .", [&] { return ShredAddPath(h, "T:\\.\\b", 6); }, -3},
        {"path through .. after a slash", [&] { return ShredAddPath(h, "T:\\a/../b", 9); }, -3},
        {"delete through ..", [&] { return ShredDeleteFile("T:\\a\\..\\b", 9); }, -3},
        {"remove through ..", [&] { return ShredRemoveFolder("T:\\a\\..", 7, 1); }, -3},
        {"null window", [&] { return ShredSetNotifyWindow(h, nullptr); }, -3},
        {"null output", [&] { return ShredGetMode(h, nullptr); }, -3},
        {"continue on an idle task", [&] { return ShredContinue(h); }, -14},
        {"phase of an idle task", [&] { return ShredGetPhase(h, &byte); }, -14},
        {"status text of an idle task", [&] { return ShredGetStatusText(h, buffer, &length); }, -14},
        {"status text without length", [&] { return ShredGetStatusText(h, buffer, nullptr); }, -4},
        {"error index past the end", [&] { return ShredGetError(h, 0, buffer, &length); }, -3},
        {"error without length", [&] { return ShredGetError(h, 0, buffer, nullptr); }, -5},
        {"erased bytes of an idle task", [&] { return ShredGetErasedBytes(h, &bytes); }, 0},
        {"files-mode path", [&] { return ShredAddPath(h, "T:\\dir\\file.txt", 15); }, 0},
        {"files-mode path of 4095 characters", [&] { return ShredAddPath(h, longText.c_str(), 4095); }, 0},
        {"names holding dots", [&] { return ShredAddPath(h, "T:\\...\\.x\\x.", 12); }, 0},
        {"mode after a path", [&] { return ShredSetMode(h, 0); }, -15},
        {"options page 2", [&] { return ShredShowOptions(shredtest::TestWindow(), 2); }, -3},
        {"options without window", [&] { return ShredShowOptions(nullptr, 1); }, -2},
        {"report without window", [&] { return ShredShowReport(h, nullptr); }, -3},
        {"free space of a null root", [&] { return ShredGetFreeSpace(nullptr, 3, &bytes); }, -2},
        {"free space without output", [&] { return ShredGetFreeSpace("T:\\", 3, nullptr); }, -4},
        {"free space of T:", [&] { return ShredGetFreeSpace("T:\\", 3, &bytes); }, 0},
        {"preset kind 5",
         [&] {
             HSHREDTASK x;
             return ShredCreatePresetTask(&x, 5, 1, 0);
         },
         -3},
        {"preset with 0 passes",
         [&] {
             HSHREDTASK x;
             return ShredCreatePresetTask(&x, 4, 0, 0);
         },
         -4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.call(), c.expected) << c.what;
    EXPECT_GT(bytes, 0u);

    HSHREDTASK d = kShredNoTask;
    ASSERT_EQ(ShredCreateTask(&d), 0);
    ASSERT_EQ(ShredSetMode(d, 0), 0);
    EXPECT_EQ(ShredAddPath(d, "T:\\", 3), 0) << "a drive root in drive mode";
    EXPECT_EQ(ShredAddPath(d, "T:\\x", 4), -3) << "more than a root in drive mode";

    // Another thread may not use the handle.
    EXPECT_EQ(std::async(std::launch::async, [h] { return ShredCheckTask(h); }).get(), -2);
    // A deleted task's handle is refused, also once the slot holds a new task.
    EXPECT_EQ(ShredDeleteTask(h), 0);
    EXPECT_EQ(ShredCheckTask(h), -2);
    HSHREDTASK again = kShredNoTask;
    ASSERT_EQ(ShredCreateTask(&again), 0);
    EXPECT_EQ(again & 0xFFFF, 0x7Fu);
    if ((again >> 16) != (h >> 16)) {
        EXPECT_EQ(ShredCheckTask(h), -2);
    }

    // With the engine stopped every call is refused until it starts again.
    while (ShredEngineRunningEvent().IsSet())
        ShredEngineStop();
    EXPECT_EQ(ShredCheckTask(again), -12);
    EXPECT_EQ(ShredCreateTask(&h), -12);
    EXPECT_EQ(ShredGetMode(again, nullptr), -12);
    EXPECT_EQ(ShredDeleteFile("T:\\x", 4), -12);
    ASSERT_EQ(ShredEngineStart(), 0);
    EXPECT_EQ(ShredCheckTask(again), -2) << "stopping the engine deleted the tasks";
}

TEST_F(EngineTest, TheTableHolds128Tasks) {
    std::vector<HSHREDTASK> handles;
    for (int i = 0; i < 128; ++i) {
        HSHREDTASK h = kShredNoTask;
        ASSERT_EQ(ShredCreateTask(&h), 0);
        EXPECT_EQ(h & 0xFFFF, static_cast<DWORD>(127 - i));
        handles.push_back(h);
    }
    HSHREDTASK h = 0;
    EXPECT_EQ(ShredCreateTask(&h), -11);
    EXPECT_EQ(h, kShredNoTask);
    for (HSHREDTASK x : handles)
        EXPECT_EQ(ShredDeleteTask(x), 0);
}

TEST_F(EngineTest, TasksWithoutPathsOrMethodFailWithTheirMessage) {
    const HSHREDTASK empty = NewTask(1, 4);
    RunToEnd(empty);
    EXPECT_EQ(Succeeded(empty), 0);
    EXPECT_EQ(Errors(empty), std::vector<std::string>{ShredLoadString(6022)});

    WriteFile(drive + "/keep.bin", Bytes(100, 8));
    const HSHREDTASK none = NewTask(1, 0);
    std::shared_ptr<CShredTask> task;
    ASSERT_EQ(ShredLookupTask(none, &task), 0);
    task->m_library.m_nFilesMethod = 0x90; // neither built in nor custom
    AddPath(none, "T:\\keep.bin");
    RunToEnd(none);
    EXPECT_EQ(Errors(none), std::vector<std::string>{ShredLoadString(6015)});
    EXPECT_EQ(ReadFile(drive + "/keep.bin"), Bytes(100, 8));
}

TEST_F(EngineTest, StepModePausesUntilContinuedAndAnswersWhileRunning) {
    WriteFile(drive + "/step.bin", Bytes(8192, 1));
    const HSHREDTASK h = NewTask(1, 3);
    AddPath(h, "T:\\step.bin");
    ASSERT_EQ(ShredSetStepMode(h), 0);
    ASSERT_EQ(ShredStartTask(h), 0);
    ASSERT_GE(notes.WaitForCode(3), 0);
    // Paused: the running task refuses configuration and results, and answers progress.
    EXPECT_EQ(ShredSetMode(h, 1), -13);
    EXPECT_EQ(ShredAddPath(h, "T:\\x", 4), -13);
    EXPECT_EQ(ShredStartTask(h), -13);
    ULONGLONG bytes = 0;
    EXPECT_EQ(ShredGetErasedBytes(h, &bytes), -13);
    WORD length = 0;
    EXPECT_EQ(ShredGetStatusText(h, nullptr, &length), 0);
    EXPECT_EQ(length, strlen("Shredding...") + 1);
    char one[1] = {'x'};
    length = 1;
    EXPECT_EQ(ShredGetStatusText(h, one, &length), 0);
    EXPECT_EQ(one[0], 0);
    BYTE percent = 0;
    EXPECT_EQ(ShredGetPassPercent(h, &percent), 0);
    EXPECT_EQ(percent, 33);
    // Nothing moves until it is continued.
    Sleep(100);
    EXPECT_EQ(notes.Codes().back(), 3);
    for (int pass = 0; pass < 3; ++pass) {
        const long at = notes.WaitForCode(3, notes.Codes().size() - 1);
        ASSERT_GE(at, 0);
        ASSERT_EQ(ShredContinue(h), 0);
        if (pass < 2) notes.WaitForCode(3, static_cast<size_t>(at) + 1);
    }
    ASSERT_GE(notes.WaitForCode(2), 0);
    EXPECT_FALSE(fs::exists(drive + "/step.bin"));
    EXPECT_EQ(Succeeded(h), 1);
}

TEST_F(EngineTest, AbortMidPassStopsTheWorkerAndLeavesTheFile) {
    WriteFile(drive + "/long.bin", Bytes(4096, 2));
    const HSHREDTASK h = NewTask(1, 0);
    UseLongMethod(h, 60000);
    AddPath(h, "T:\\long.bin");
    ASSERT_EQ(ShredStartTask(h), 0);
    ASSERT_GE(notes.WaitForCode(1), 0);
    // Running and not in step mode: continuing is the wrong request.
    EXPECT_EQ(ShredContinue(h), -15);
    WORD pass = 0;
    EXPECT_EQ(ShredGetCurrentPass(h, &pass), 0);
    EXPECT_GE(pass, 1);
    EXPECT_EQ(ShredAbortTask(h), 0);
    BYTE running = 1, aborted = 0;
    EXPECT_EQ(ShredIsRunning(h, &running), 0);
    EXPECT_EQ(running, 0);
    EXPECT_EQ(ShredWasAborted(h, &aborted), 0);
    EXPECT_EQ(aborted, 1);
    EXPECT_EQ(Succeeded(h), 0);
    EXPECT_TRUE(fs::exists(drive + "/long.bin")) << "an aborted file is not deleted";
    EXPECT_EQ(notes.Codes().back(), 2);
    // The file is listed as cancelled, not as a fault of the device.
    ASSERT_EQ(Failed(h).size(), 1u);
    EXPECT_NE(Failed(h)[0].find("long.bin (Cancelled by the user)"), std::string::npos) << Failed(h)[0];
    // It can run again: the start clears the abort; the lists keep the first run's lines.
    UseLongMethod(h, 2);
    RunToEnd(h);
    EXPECT_FALSE(fs::exists(drive + "/long.bin"));
    BYTE again = 1;
    EXPECT_EQ(ShredWasAborted(h, &again), 0);
    EXPECT_EQ(again, 0);
    EXPECT_EQ(Failed(h).size(), 1u);
}

TEST_F(EngineTest, StartAndDeleteInQuickSuccession) {
    for (int i = 0; i < 20; ++i) {
        const std::string name = "quick" + std::to_string(i);
        WriteFile(drive + "/" + name, Bytes(4096, static_cast<uint8_t>(i)));
        const HSHREDTASK h = NewTask(1, 0);
        UseLongMethod(h, 200);
        AddPath(h, "T:\\" + name);
        ASSERT_EQ(ShredStartTask(h), 0);
        EXPECT_EQ(ShredDeleteTask(h), 0);
        EXPECT_EQ(ShredCheckTask(h), -2);
    }
}

TEST_F(EngineTest, AbortBeforeTheWorkerStartsFinishesAtOnce) {
    WriteFile(drive + "/early.bin", Bytes(4096, 2));
    const HSHREDTASK h = NewTask(1, 4);
    AddPath(h, "T:\\early.bin");
    std::shared_ptr<CShredTask> task;
    ASSERT_EQ(ShredLookupTask(h, &task), 0);
    // Run the worker by hand, held before its go event, and abort it there.
    task->m_evIdle.Reset();
    std::thread worker([task] { ShredWorkerThread(task); });
    task->m_evAbort.Set();
    task->m_evGo.Set();
    worker.join();
    EXPECT_EQ(notes.Codes(), std::vector<int>{2});
    BYTE aborted = 0;
    EXPECT_EQ(ShredWasAborted(h, &aborted), 0);
    EXPECT_EQ(aborted, 1);
    EXPECT_EQ(Succeeded(h), 0);
    EXPECT_EQ(ReadFile(drive + "/early.bin"), Bytes(4096, 2));
}

TEST_F(EngineTest, AWorkerThatDoesNotStopIsGivenUpNotKilled) {
    // The worker blocks inside the text lookup of its "no paths" message.
    // What the worker uses is its own (captured by value): it outlives the test's wait for
    // the cancel and must still be there when it is let go.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto left = std::make_shared<std::atomic<bool>>(false);
    ShredSetStringLoader([released, entered, left](UINT) {
        *entered = true;
        released.wait();
        *left = true;
        return std::string("stuck");
    });
    const DWORD old = ShredSetAbortWait(200);
    const HSHREDTASK h = NewTask(1, 4);
    ASSERT_EQ(ShredStartTask(h), 0);
    while (!*entered)
        Sleep(1);
    EXPECT_EQ(ShredAbortTask(h), 0);
    BYTE running = 1;
    EXPECT_EQ(ShredIsRunning(h, &running), 0);
    EXPECT_EQ(running, 0) << "the abort marks the task idle";
    EXPECT_EQ(ShredStartTask(h), -13) << "no second worker while the first lives";
    EXPECT_EQ(ShredDeleteTask(h), 0);
    release.set_value();
    // The abandoned worker still ends cleanly on the task it kept alive; the loader is
    // replaced only once the worker has left it.
    EXPECT_GE(notes.WaitForCode(2), 0);
    for (int i = 0; i < 30000 && !*left; ++i)
        Sleep(1);
    EXPECT_TRUE(*left) << "the released worker leaves the text lookup";
    ShredSetAbortWait(old);
    ShredSetStringLoader(nullptr);
}

// ---- the report --------------------------------------------------------------------------------

TEST(ShredReport, ByteCountsAndHeadlines) {
    struct Scale {
        ULONGLONG bytes;
        ULONGLONG value;
        const char* unit;
    };
    for (const Scale& s : std::vector<Scale>{{0, 0, "bytes"},
                                             {1, 1, "byte"},
                                             {10240, 10240, "bytes"},
                                             {10241, 10, "kB"},
                                             {1024000ULL * 1024, 1024000, "kB"},
                                             {1024001ULL * 1024, 1000, "MB"},
                                             {5ULL << 40, 5242880, "MB"}}) {
        ULONGLONG value = 0;
        const char* unit = nullptr;
        ShredScaleBytes(s.bytes, &value, &unit);
        EXPECT_EQ(value, s.value) << s.bytes;
        EXPECT_STREQ(unit, s.unit) << s.bytes;
    }
    CShredTask task;
    task.m_nErased = 1;
    task.m_nWritten = 10240;
    SHRED_REPORT r;
    ShredBuildReport(&task, &r);
    EXPECT_EQ(r.headline, "Task completed.");
    EXPECT_EQ(r.statistics,
              "Statistics:\r\n    Erased area\t\t\t=  1 byte\r\n    Cluster tips\t\t\t=  0 bytes\r\n"
              "\r\n    Data written\t\t\t=  10240 bytes\r\n    Write time\t\t\t=  0.00 s");
    // 1 ms shows as 0.00 s, yet counts as time: the speed line follows.
    task.m_dwWriteTime = 1;
    ShredBuildReport(&task, &r);
    EXPECT_NE(r.statistics.find("    Write time\t\t\t=  0.00 s\r\n    Write speed\t\t\t=  10000 kB/s"),
              std::string::npos)
        << r.statistics;
    task.m_dwWriteTime = 2000;
    task.m_evSuccess.Reset();
    task.m_failed = {"X"};
    ShredBuildReport(&task, &r);
    EXPECT_EQ(r.headline, "Task completed. All data could not be erased.");
    EXPECT_NE(r.statistics.find("    Write time\t\t\t=  2.00 s\r\n    Write speed\t\t\t=  5 kB/s"),
              std::string::npos);
    task.m_messages = {"M"};
    ShredBuildReport(&task, &r);
    EXPECT_EQ(r.headline, "Task was not completed.");
    EXPECT_EQ(r.lines, (std::vector<std::string>{"Error: M", "Failed: X"}));
    task.m_evAbort.Set();
    ShredBuildReport(&task, &r);
    EXPECT_EQ(r.headline, "Task terminated by user.");
}

TEST(ShredPhases, CountedFromTheOptions) {
    struct Case {
        BYTE options;
        BYTE fileSystem;
        BYTE phases;
    };
    for (const Case& c : std::vector<Case>{{0x20, kShredFsFat32, 1},
                                           {0x20, kShredFsNtfs, 2},
                                           {0x00, kShredFsFat16, 1},
                                           {0xE0, kShredFsNtfs, 4},
                                           {0xC0, kShredFsOther, 2}}) {
        CShredTask task;
        task.m_library.m_nOptions = c.options;
        task.m_volume.fileSystem = c.fileSystem;
        ShredCountPhases(&task);
        EXPECT_EQ(task.m_nPhases, c.phases) << int(c.options);
    }
}

} // namespace
