/*
 * Checks CWholeFile by writing and reading real files in a temporary folder, with the files
 * helpers as an independent way to prepare and inspect them. Besides the round trip, the tests pin
 * down which requests are refused and what state is left behind. The last one makes a write fail
 * in a child process and checks that the old file survives.
 */
#include "shared/core/whole_file.h"

#include "platform/files/files.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

namespace {

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
std::string Contents(const std::string& path) {
    std::string data;
    EXPECT_EQ(hv::files::ReadFileContents(path, &data), static_cast<DWORD>(ERROR_SUCCESS));
    return data;
}

CByteBuffer Of(const std::string& s) {
    return CByteBuffer(static_cast<DWORD>(s.size()), s.data(), false);
}

class WholeFile : public ::testing::Test {
protected:
    std::string dir = hv::testing::MakeTempDir("whole");
};

TEST_F(WholeFile, RoundTrip) {
    const std::string path = dir + "/doc.bin";
    // The pattern i * 7 wraps at 256 and runs through every byte value, zeros included, so
    // stopping at a zero byte would show.
    std::string data(70000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    {
        CWholeFile out(path.c_str(), Of(data));
        ASSERT_TRUE(out.IsOpen());
        EXPECT_EQ(out.WriteAll(0), S_OK);
        // The count is taken from the start of the buffer each time, so the file grows by the
        // first three bytes again.
        EXPECT_EQ(out.WriteAll(3), S_OK) << "a second write continues the file";
    }
    EXPECT_EQ(Contents(path), data + data.substr(0, 3));

    CWholeFile in(path.c_str());
    ASSERT_TRUE(in.IsOpen());
    ASSERT_EQ(in.ReadAll(0), S_OK);
    ASSERT_EQ(in.m_Contents.GetLength(), data.size() + 3);
    EXPECT_EQ(std::memcmp(in.m_Contents.GetData(), data.data(), data.size()), 0);
    EXPECT_EQ(in.ReadAll(0), E_FAIL) << "the contents already hold data";
    EXPECT_EQ(in.WriteAll(0), E_FAIL) << "opened for reading";
    EXPECT_TRUE(in.Close());
    EXPECT_FALSE(in.Close());
}

TEST_F(WholeFile, EdgeCases) {
    const std::string empty = dir + "/empty";
    ASSERT_EQ(hv::files::ReplaceFileContents(empty, ""), static_cast<DWORD>(ERROR_SUCCESS));
    CWholeFile e(empty.c_str());
    ASSERT_TRUE(e.IsOpen());
    // The size of 0 is passed on to the buffer's Allocate, which has to refuse it; otherwise the
    // read loop would be skipped and the result would be S_OK.
    EXPECT_EQ(e.ReadAll(0), E_FAIL) << "an empty file cannot be read";

    CWholeFile missing((dir + "/missing").c_str());
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_EQ(missing.ReadAll(0), E_FAIL);

    const std::string target = dir + "/four";
    CWholeFile w(target.c_str(), Of("abcd"));
    ASSERT_TRUE(w.IsOpen());
    EXPECT_EQ(w.WriteAll(5), E_FAIL);
    // Opening for writing does not create the target; the first successful WriteAll does.
    EXPECT_EQ(GetFileAttributes(target.c_str()), INVALID_FILE_ATTRIBUTES) << "nothing written";
    EXPECT_EQ(w.WriteAll(2), S_OK);
    EXPECT_EQ(Contents(target), "ab");

    CWholeFile nothing(target.c_str(), CByteBuffer());
    EXPECT_EQ(nothing.WriteAll(0), E_FAIL) << "an empty buffer";
    CWholeFile nofolder((dir + "/no/such/file").c_str(), Of("x"));
    EXPECT_FALSE(nofolder.IsOpen());
    // The constructor copies the contents only after its checks pass, so a refused object holds no
    // data.
    EXPECT_EQ(nofolder.m_Contents.GetLength(), 0u);
    CWholeFile outside("/etc/hv-should-never-exist", Of("x"));
    EXPECT_FALSE(outside.IsOpen()) << "the fence refuses targets outside the sandbox";
}

TEST_F(WholeFile, PartialReadOfAGrowingRequestFails) {
    const std::string path = dir + "/short";
    ASSERT_EQ(hv::files::ReplaceFileContents(path, "xyz"), static_cast<DWORD>(ERROR_SUCCESS));
    CWholeFile in(path.c_str());
    // Three bytes arrive and then the file ends, so the total of 3 misses the requested 10.
    EXPECT_EQ(in.ReadAll(10), E_FAIL);
    EXPECT_EQ(in.m_Contents.GetLength(), 10u) << "allocated, not filled";
}

// A write that runs out of room (the file-size limit stands in for a full disk) leaves the
// old file as it was.
TEST_F(WholeFile, FailedWriteKeepsTheOldFile) {
    const std::string path = dir + "/keep";
    ASSERT_EQ(hv::files::ReplaceFileContents(path, "old contents"), static_cast<DWORD>(ERROR_SUCCESS));
    // Empties the stdio buffers so that the child does not inherit pending output.
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal ends the process; ignored, it lets write fail with an error that
        // WriteAll can report.
        signal(SIGXFSZ, SIG_IGN);
        // The limit of 4096 bytes is far below the 100000 to be written, and it applies to the
        // child alone.
        struct rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        CWholeFile out(path.c_str(), Of(std::string(100000, 'n')));
        // _exit skips destructors and exit handlers, which belong to the parent's test run.
        _exit(out.IsOpen() && out.WriteAll(0) == E_FAIL ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Contents(path), "old contents");
    // No temporary file is left beside it.
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFile((dir + "/*").c_str(), &found);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    int entries = 0;
    do {
        ++entries;
    } while (FindNextFile(find, &found));
    FindClose(find);
    // Only "keep" may be found, which also relies on the listing leaving out "." and "..".
    EXPECT_EQ(entries, 1);
}

} // namespace
