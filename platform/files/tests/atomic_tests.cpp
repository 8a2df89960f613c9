/*
 * Checks against real files that replacing a file's contents leaves the old or the new contents in
 * full, and that the bounded read takes regular files only. Each test builds its own folder and
 * judges the outcome by returned error codes and by reading files back; two tests also count
 * leftover temporaries. One test forks a writer and kills it, so the guarantee is also tried with
 * a process that gets no chance to clean up.
 */
#include "platform/files/files.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {
std::string Read(const std::string& path) {
    std::string data;
    EXPECT_EQ(hv::files::ReadFileContents(path, &data), ERROR_SUCCESS);
    return data;
}
// Looks at direct entries of the folder only. The marker must match the names the replacement
// gives its temporaries, or a count of zero would prove nothing.
size_t CountTemporaries(const std::string& dir) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".tmp-") != std::string::npos) ++n;
    return n;
}
} // namespace

TEST(AtomicReplace, NewContentsKeepModeAndLeaveNoTemporary) {
    const std::string dir = hv::testing::MakeTempDir();
    const std::string path = dir + "/settings.ini";
    ASSERT_EQ(hv::files::ReplaceFileContents(path, std::string("first")), ERROR_SUCCESS);
    EXPECT_EQ(Read(path), "first");
    // 0640 differs from the 0644 a new file commonly gets under umask 022, so finding it after the
    // second replacement shows the mode was carried over from the old file.
    chmod(path.c_str(), 0640);
    ASSERT_EQ(hv::files::ReplaceFileContents(path, std::string("second, longer")), ERROR_SUCCESS);
    EXPECT_EQ(Read(path), "second, longer");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(CountTemporaries(dir), 0u);
}

TEST(AtomicReplace, AbandonedOrFailedWriteKeepsOldContents) {
    const std::string dir = hv::testing::MakeTempDir();
    const std::string path = dir + "/data";
    ASSERT_EQ(hv::files::ReplaceFileContents(path, std::string("old")), ERROR_SUCCESS);
    // The writer puts seven bytes into its descriptor and then returns false. The target must
    // still read "old", so those bytes may not reach it before the writer has succeeded.
    const DWORD rc = hv::files::ReplaceFileAtomically(path, [](int fd) {
        (void)!write(fd, "partial", 7);
        return false; // the writer gives up half way
    });
    EXPECT_EQ(rc, static_cast<DWORD>(ERROR_CANCELLED));
    EXPECT_EQ(Read(path), "old");
    EXPECT_EQ(CountTemporaries(dir), 0u);
    // A folder at the target, or a read-only target, is refused and left alone.
    fs::create_directory(dir + "/folder");
    EXPECT_EQ(hv::files::ReplaceFileContents(dir + "/folder", std::string("x")),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Renaming over a file needs write permission on the folder, not on the file, so a read-only
    // target is refused only if its own mode is looked at.
    chmod(path.c_str(), 0444);
    EXPECT_EQ(hv::files::ReplaceFileContents(path, std::string("x")),
              static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(Read(path), "old");
    EXPECT_EQ(hv::files::ReplaceFileContents(dir + "/missing/file", std::string("x")),
              static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(CountTemporaries(dir), 0u);
}

TEST(AtomicReplace, ReadersSeeOldOrNewWhenTheWriterIsKilled) {
    const std::string dir = hv::testing::MakeTempDir();
    const std::string path = dir + "/state";
    // Different letters and lengths make every mixture or cut recognisable: the first 100000 bytes
    // of b equal neither string.
    const std::string a(100000, 'a'), b(150000, 'b');
    ASSERT_EQ(hv::files::ReplaceFileContents(path, a), ERROR_SUCCESS);
    for (int round = 0; round < 20; ++round) {
        // Output still buffered at the fork would exist in both processes and could be printed
        // twice.
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child never leaves this loop, so it cannot return into the test runner. It starts
        // with b (i = 0) and then alternates.
        if (pid == 0) {
            for (int i = 0;; ++i)
                hv::files::ReplaceFileContents(path, i % 2 ? a : b);
        }
        // Read while it writes, then kill it at an arbitrary moment.
        for (int i = 0; i < 20; ++i) {
            const std::string seen = Read(path);
            ASSERT_TRUE(seen == a || seen == b) << "torn read of " << seen.size() << " bytes";
        }
        // The delay runs through 0 to 4 ms (round 7 waits 2 ms), so the kill lands at different
        // points of a replacement.
        usleep(1000 * (round % 5));
        kill(pid, SIGKILL);
        int status;
        // Waiting until the child is gone means nothing can still change the file during the final
        // read. Temporaries are not counted here, as a killed writer cannot remove its own.
        waitpid(pid, &status, 0);
        const std::string after = Read(path);
        ASSERT_TRUE(after == a || after == b) << "torn file of " << after.size() << " bytes";
    }
}

TEST(AtomicReplace, ALinkAtTheTargetIsReplacedNotFollowed) {
    const std::string dir = hv::testing::MakeTempDir();
    std::ofstream(dir + "/real") << "real";
    fs::create_symlink(dir + "/real", dir + "/link");
    ASSERT_EQ(hv::files::ReplaceFileContents(dir + "/link", std::string("new")), ERROR_SUCCESS);
    EXPECT_FALSE(fs::is_symlink(dir + "/link"));
    EXPECT_EQ(Read(dir + "/link"), "new");
    EXPECT_EQ(Read(dir + "/real"), "real");
}

TEST(ReadRegularFile, OnlyBoundedRegularFilesAreRead) {
    const std::string dir = hv::testing::MakeTempDir("pages");
    hv::testing::HostileFiles hostile(dir);
    std::ofstream(dir + "/page.htm") << "<p>page</p>";
    std::ofstream(dir + "/ten") << "0123456789";
    ASSERT_EQ(symlink("page.htm", (dir + "/link-page").c_str()), 0);
    std::string data = "old";
    EXPECT_EQ(hv::files::ReadRegularFile(dir + "/page.htm", 1 << 20, &data), ERROR_SUCCESS);
    EXPECT_EQ(data, "<p>page</p>");
    EXPECT_EQ(hv::files::ReadRegularFile(dir + "/ten", 10, &data), ERROR_SUCCESS) << "exactly the limit";
    EXPECT_EQ(data, "0123456789");
    // The limit is inclusive: ten bytes pass with 10 and fail with 9, and a failure empties the
    // caller's string instead of leaving the previous contents.
    EXPECT_EQ(hv::files::ReadRegularFile(dir + "/ten", 9, &data), ERROR_FILE_TOO_LARGE);
    EXPECT_EQ(data, "");
    const std::string empty = dir + "/empty";
    // The braces matter: with parentheses this would declare a stream variable named empty and
    // create no file.
    std::ofstream{empty};
    EXPECT_EQ(hv::files::ReadRegularFile(empty, 10, &data), ERROR_SUCCESS);
    EXPECT_EQ(data, "");

    // Devices, FIFOs, sockets, links and huge files are refused at once (a FIFO with no
    // writer would block an ordinary open for ever).
    for (const std::string& path : hostile.Paths()) {
        data = "old";
        const DWORD rc = hv::files::ReadRegularFile(path, 1 << 20, &data);
        EXPECT_TRUE(rc == ERROR_ACCESS_DENIED || rc == ERROR_FILE_TOO_LARGE) << path << ": " << rc;
        EXPECT_EQ(data, "") << path;
    }
    EXPECT_EQ(hv::files::ReadRegularFile(dir + "/link-page", 1 << 20, &data), ERROR_ACCESS_DENIED);
    EXPECT_EQ(hv::files::ReadRegularFile(dir, 1 << 20, &data), ERROR_ACCESS_DENIED) << "a folder";
    EXPECT_EQ(hv::files::ReadRegularFile(dir + "/missing", 1 << 20, &data), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(hv::files::ReadRegularFile(dir + "/no/such", 1 << 20, &data), ERROR_PATH_NOT_FOUND);

    // The folder check sees where the file really is (links in the folder part resolved).
    ASSERT_EQ(symlink(dir.c_str(), (hv::testing::SandboxDir() + "/alias").c_str()), 0);
    std::string seen;
    // The page has 11 bytes and the limit is 100, so the callback's false is the only reason for
    // refusal.
    EXPECT_EQ(hv::files::ReadRegularFile(hv::testing::SandboxDir() + "/alias/page.htm", 100, &data,
                                         [&](const std::string& folder) {
                                             seen = folder;
                                             return false;
                                         }),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(seen, fs::canonical(dir).string());
    EXPECT_EQ(data, "");
}
