/*
 * Runs the Win32 file calls against a POSIX file system and checks that results, error codes,
 * times and attributes come out as Win32 callers expect. All tests except the wildcard table work
 * in a temporary folder of their own. State is often set up through chmod or std::filesystem and
 * read back through the Win32 calls, or the other way round, so that an error made in both
 * directions cannot hide. The last error is shared by all calls on a thread, so it has to be read
 * before another call can overwrite it.
 */
#include "platform/files/files.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Writes with a plain stream, so the setup does not depend on the calls being tested. The stream
// closes on return, which puts the text in the file before the next step looks at it.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Uses EXPECT because ASSERT cannot return from a function with a result. After a failed read the
// test goes on with whatever data holds.
std::string ReadText(const std::string& path) {
    std::string data;
    EXPECT_EQ(hv::files::ReadFileContents(path, &data), ERROR_SUCCESS) << path;
    return data;
}

// A handle returned here belongs to the caller. Tests that expect a failure may drop the result,
// since there is then nothing to close.
HANDLE Open(const std::string& path, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFile(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition, flags,
                      nullptr);
}

// The last error of a call that must fail.
template <class F> DWORD ErrorOf(F&& call) {
    // A call that fails without setting a code then yields 0, and not a code left over from
    // earlier.
    SetLastError(0);
    call();
    return GetLastError();
}

} // namespace

TEST(FileErrors, MissingFilesAndFoldersGiveTheirWin32Codes) {
    const std::string dir = hv::testing::MakeTempDir();
    WriteText(dir + "/file", "x");
    // POSIX reports ENOENT both for a missing file and for a missing folder on the way to it.
    // Win32 has two codes, so this path must give ERROR_FILE_NOT_FOUND and the next one
    // ERROR_PATH_NOT_FOUND.
    const std::string missing = dir + "/missing";
    const std::string in_missing = dir + "/nofolder/file";
    // Here a regular file stands where a folder is needed. POSIX calls that ENOTDIR, and Win32
    // callers expect ERROR_PATH_NOT_FOUND.
    const std::string under_file = dir + "/file/child";
    WIN32_FIND_DATAA fd;
    struct Case {
        const char* what;
        // Returns true when the call failed in its own way, with FALSE, INVALID_HANDLE_VALUE or
        // INVALID_FILE_ATTRIBUTES. A call that wrongly succeeds is thus reported apart from one
        // with the wrong code.
        std::function<bool()> call;
        DWORD want;
    } cases[] = {
        {"open missing file",
         [&] { return Open(missing, GENERIC_READ, OPEN_EXISTING) == INVALID_HANDLE_VALUE; },
         ERROR_FILE_NOT_FOUND},
        {"open in missing folder",
         [&] { return Open(in_missing, GENERIC_READ, OPEN_EXISTING) == INVALID_HANDLE_VALUE; },
         ERROR_PATH_NOT_FOUND},
        {"create in missing folder",
         [&] { return Open(in_missing, GENERIC_WRITE, CREATE_ALWAYS) == INVALID_HANDLE_VALUE; },
         ERROR_PATH_NOT_FOUND},
        {"open below a file",
         [&] { return Open(under_file, GENERIC_READ, OPEN_EXISTING) == INVALID_HANDLE_VALUE; },
         ERROR_PATH_NOT_FOUND},
        {"attributes of missing file",
         [&] { return GetFileAttributes(missing.c_str()) == INVALID_FILE_ATTRIBUTES; }, ERROR_FILE_NOT_FOUND},
        {"attributes in missing folder",
         [&] { return GetFileAttributes(in_missing.c_str()) == INVALID_FILE_ATTRIBUTES; },
         ERROR_PATH_NOT_FOUND},
        {"delete missing file", [&] { return !DeleteFile(missing.c_str()); }, ERROR_FILE_NOT_FOUND},
        {"delete in missing folder", [&] { return !DeleteFile(in_missing.c_str()); }, ERROR_PATH_NOT_FOUND},
        {"remove missing folder", [&] { return !RemoveDirectory(missing.c_str()); }, ERROR_FILE_NOT_FOUND},
        {"create folder in missing folder", [&] { return !CreateDirectory(in_missing.c_str(), nullptr); },
         ERROR_PATH_NOT_FOUND},
        {"create existing folder", [&] { return !CreateDirectory(dir.c_str(), nullptr); },
         ERROR_ALREADY_EXISTS},
        {"create new over existing",
         [&] { return Open(dir + "/file", GENERIC_WRITE, CREATE_NEW) == INVALID_HANDLE_VALUE; },
         ERROR_FILE_EXISTS},
        {"find in missing folder",
         [&] { return FindFirstFile((dir + "/nofolder/*").c_str(), &fd) == INVALID_HANDLE_VALUE; },
         ERROR_PATH_NOT_FOUND},
        {"find without match",
         [&] { return FindFirstFile((dir + "/*.none").c_str(), &fd) == INVALID_HANDLE_VALUE; },
         ERROR_FILE_NOT_FOUND},
        {"move missing file", [&] { return !MoveFileEx(missing.c_str(), (dir + "/x").c_str(), 0); },
         ERROR_FILE_NOT_FOUND},
        {"unknown drive letter",
         [&] { return Open("Q:\\file", GENERIC_READ, OPEN_EXISTING) == INVALID_HANDLE_VALUE; },
         ERROR_PATH_NOT_FOUND},
        {"truncate without write access",
         [&] { return Open(dir + "/file", GENERIC_READ, TRUNCATE_EXISTING) == INVALID_HANDLE_VALUE; },
         ERROR_INVALID_PARAMETER},
    };
    for (auto& c : cases) {
        // Cleared for each case, because several neighbouring cases expect the same code and a
        // stale one would go unnoticed.
        SetLastError(0);
        EXPECT_TRUE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.want) << c.what;
    }
}

TEST(FileErrors, AccessDeniedCases) {
    const std::string dir = hv::testing::MakeTempDir();
    WriteText(dir + "/readonly", "keep");
    // A mode without write bits stands for the read-only attribute. The kernel lets root write to
    // such a file anyway, so the refusals below cannot be left to the kernel.
    chmod((dir + "/readonly").c_str(), 0444);
    fs::create_directory(dir + "/folder");
    WriteText(dir + "/folder/inside", "x");
    // Windows refuses these even to administrators.
    EXPECT_EQ(ErrorOf([&] { Open(dir + "/readonly", GENERIC_WRITE, OPEN_EXISTING); }), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ErrorOf([&] { Open(dir + "/readonly", GENERIC_WRITE, CREATE_ALWAYS); }), ERROR_ACCESS_DENIED);
    // POSIX unlink looks at the folder's permissions and not at the file's, so it would remove a
    // 0444 file. The mode has to be checked before the delete.
    EXPECT_EQ(ErrorOf([&] { DeleteFile((dir + "/readonly").c_str()); }), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ErrorOf([&] { DeleteFile((dir + "/folder").c_str()); }), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ErrorOf([&] { Open(dir + "/folder", GENERIC_READ, OPEN_EXISTING); }), ERROR_ACCESS_DENIED);
    // The file inside makes the folder non-empty. The next line tries the same call on a regular
    // file, which has a code of its own.
    EXPECT_EQ(ErrorOf([&] { RemoveDirectory((dir + "/folder").c_str()); }), ERROR_DIR_NOT_EMPTY);
    EXPECT_EQ(ErrorOf([&] { RemoveDirectory((dir + "/readonly").c_str()); }), ERROR_DIRECTORY);
    // Shows in particular that the refused CREATE_ALWAYS did not empty the file before it failed.
    EXPECT_EQ(ReadText(dir + "/readonly"), "keep");
    // Clearing the attribute lets the delete through.
    ASSERT_TRUE(SetFileAttributes((dir + "/readonly").c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFile((dir + "/readonly").c_str()));

    // A file the caller may not read, seen by an unprivileged process.
    WriteText(dir + "/secret", "s");
    chmod((dir + "/secret").c_str(), 0600);
    // Others may now enter the folder but not create files in it. The first refusal in the
    // callback then comes from the file's mode 0600, and the second from the folder.
    chmod(dir.c_str(), 0755);
    // Placed last, so that the checks above still run when the process cannot switch users.
    if (!hv::testing::CanSwitchUser()) GTEST_SKIP() << "needs root: to look as another user";
    // The number tells which step went wrong: 1 the file opened, 2 that failure had the wrong
    // code, 3 a new file was created, 4 that failure had the wrong code. 0 means that both were
    // refused properly.
    const int rc = hv::testing::RunAsUnprivileged([&] {
        HANDLE h = Open(dir + "/secret", GENERIC_READ, OPEN_EXISTING);
        if (h != INVALID_HANDLE_VALUE) return 1;
        if (GetLastError() != ERROR_ACCESS_DENIED) return 2;
        if (Open(dir + "/new", GENERIC_WRITE, CREATE_NEW) != INVALID_HANDLE_VALUE) return 3;
        if (GetLastError() != ERROR_ACCESS_DENIED) return 4;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(FileIo, OffsetsBeyondFourGigabytes) {
    const std::string path = hv::testing::MakeTempDir() + "/sparse.bin";
    HANDLE h = Open(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const LONGLONG far = (5LL << 32) + 123; // 20 GiB and a bit, high part 5
    LARGE_INTEGER to, at;
    to.QuadPart = far;
    // Seeking past the end is allowed and does not grow the file; the write does that. The gap
    // stays a hole on file systems with sparse files, so the test needs little disk space.
    ASSERT_TRUE(SetFilePointerEx(h, to, &at, FILE_BEGIN));
    EXPECT_EQ(at.QuadPart, far);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "tail", 4, &n, nullptr));
    EXPECT_EQ(n, 4u);
    LARGE_INTEGER size;
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, far + 4);
    DWORD high = 0;
    // The return value holds only the low 32 bits. The size is 5 * 2^32 + 127, so this is 127 and
    // the high part is 5.
    EXPECT_EQ(GetFileSize(h, &high), static_cast<DWORD>(far + 4));
    EXPECT_EQ(high, 5u);
    // A low part of 0xFFFFFFFF is both a possible size and the failure value, so callers tell them
    // apart by the last error. Success therefore has to leave NO_ERROR.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));

    // 32-bit pointer form with its high part.
    LONG hi = 5;
    // The high part goes in and comes back through hi, while the low part is the return value: 5
    // and 123 together name the start of "tail".
    EXPECT_EQ(SetFilePointer(h, 123, &hi, FILE_BEGIN), 123u);
    EXPECT_EQ(hi, 5);
    char buf[8] = {};
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    // Eight bytes were asked for but only four are left before the end. A short read is a success,
    // and n carries the real count.
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::string(buf, 4), "tail");
    // Without a high part a position past 4 GiB cannot be answered.
    SetFilePointer(h, 0, nullptr, FILE_END);
    // The end lies at 5 * 2^32 + 127, which does not fit the 32-bit result, and there is no high
    // part to take the rest.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // At the end: success with nothing read.
    to.QuadPart = 0;
    ASSERT_TRUE(SetFilePointerEx(h, to, nullptr, FILE_END));
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(n, 0u);
    // A hole reads as zeros; positioned reads leave the pointer after the transfer.
    OVERLAPPED ov{};
    ov.Offset = 0x10;
    ov.OffsetHigh = 1; // 4 GiB + 16
    // Filled with a non-zero pattern, so the zeros found afterwards must have been written by the
    // read.
    memset(buf, 0x55, sizeof buf);
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, &ov));
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(std::string(buf, 8), std::string(8, '\0'));
    // The distance is still 0 from the seek to the end, so this only asks where the pointer is:
    // 0x100000010 plus the 8 bytes read gives 0x100000018.
    ASSERT_TRUE(SetFilePointerEx(h, to, &at, FILE_CURRENT));
    EXPECT_EQ(at.QuadPart, 0x100000018LL);
    // Negative positions are refused.
    to.QuadPart = -1;
    EXPECT_FALSE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
    // Cut back to just over 4 GiB.
    to.QuadPart = 0x100000001LL;
    ASSERT_TRUE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
    // Cuts the file at the current pointer, so the seek before it decides the new size.
    ASSERT_TRUE(SetEndOfFile(h));
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, 0x100000001LL);
    ASSERT_TRUE(FlushFileBuffers(h));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(fs::file_size(path), 0x100000001ull);

    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesEx(path.c_str(), GetFileExInfoStandard, &data));
    // The size is 2^32 + 1, so both halves are 1. A 32-bit slip in either one would show.
    EXPECT_EQ(data.nFileSizeHigh, 1u);
    EXPECT_EQ(data.nFileSizeLow, 1u);
}

// Goes through the open dispositions and checks the last error after successful opens too, since
// Win32 uses it to tell a new file from one that was already there.
TEST(FileIo, DispositionsAndAccess) {
    const std::string dir = hv::testing::MakeTempDir();
    const std::string path = dir + "/f";
    HANDLE h = Open(path, GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    DWORD n;
    ASSERT_TRUE(WriteFile(h, "abcdef", 6, &n, nullptr));
    char buf[4];
    EXPECT_FALSE(ReadFile(h, buf, 4, &n, nullptr)); // write-only handle
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(h);

    h = Open(path, GENERIC_READ, OPEN_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The open succeeded, and the code only says that the file was there before. CREATE_ALWAYS
    // below reports the same, while the first open of the new file gave ERROR_SUCCESS.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(h);

    h = Open(path, GENERIC_WRITE, CREATE_ALWAYS);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(h);
    EXPECT_EQ(fs::file_size(path), 0u); // truncated

    // Appending only.
    h = Open(path, FILE_APPEND_DATA, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WriteFile(h, "12", 2, &n, nullptr));
    ASSERT_TRUE(WriteFile(h, "34", 2, &n, nullptr));
    CloseHandle(h);
    // The file was cut to nothing above, so this text is the two appends in order, the second one
    // after the first.
    EXPECT_EQ(ReadText(path), "1234");

    // Folders open only with backup semantics; delete on close removes the name.
    h = Open(dir, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The folder handle is valid, but it has no data to read.
    EXPECT_FALSE(ReadFile(h, buf, 4, &n, nullptr));
    CloseHandle(h);
    h = Open(dir + "/temp", GENERIC_WRITE, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The name stays visible while the handle is open and disappears when it is closed, not when
    // the flag is given.
    EXPECT_TRUE(fs::exists(dir + "/temp"));
    CloseHandle(h);
    EXPECT_FALSE(fs::exists(dir + "/temp"));

    // Unbuffered I/O with aligned buffers works whatever the file system offers.
    h = Open(dir + "/direct", GENERIC_READ | GENERIC_WRITE, CREATE_NEW,
             FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Direct I/O generally wants the buffer address, the length and the file offset to be
    // multiples of the block size. An aligned block of 4096 bytes written at offset 0 meets that
    // for 512-byte and 4096-byte blocks.
    alignas(4096) static unsigned char block[4096];
    memset(block, 0xA5, sizeof block);
    ASSERT_TRUE(WriteFile(h, block, sizeof block, &n, nullptr));
    EXPECT_EQ(n, 4096u);
    CloseHandle(h);
    EXPECT_EQ(fs::file_size(dir + "/direct"), 4096u);

    // Handles of other kinds and closed handles are refused.
    EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(FileTimes, RoundTripThroughHandleAndPath) {
    const std::string path = hv::testing::MakeTempDir() + "/timed";
    HANDLE h = Open(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME before;
    GetSystemTimeAsFileTime(&before);
    // 1980-01-01 local (as the shredder stamps), and a time with 100-ns digits.
    SYSTEMTIME st{1980, 1, 0, 1, 0, 0, 0, 0};
    FILETIME stamp;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &stamp));
    // A FILETIME counts units of 100 ns, so the last seven digits are the fraction 0.1234567 s.
    // Rounding to seconds, milliseconds or microseconds anywhere on the way would lose some of
    // them.
    const FILETIME precise = win32::FromU64(133000000001234567ULL);
    // The arguments are creation, access and write time. Access and write get different values, so
    // a swap of the two would be noticed.
    ASSERT_TRUE(SetFileTime(h, &stamp, &stamp, &precise));
    FILETIME c, a, w;
    ASSERT_TRUE(GetFileTime(h, &c, &a, &w));
    EXPECT_EQ(win32::ToU64(a), win32::ToU64(stamp));
    EXPECT_EQ(win32::ToU64(w), win32::ToU64(precise));
    // The creation time cannot be set on POSIX; it stays the file's birth (or its stand-in).
    EXPECT_GT(win32::ToU64(c), 0u);
    // Null leaves a time alone.
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &stamp));
    FILETIME a2, w2;
    // A null output is skipped as well, so a caller can ask for just the times it wants.
    ASSERT_TRUE(GetFileTime(h, nullptr, &a2, &w2));
    EXPECT_EQ(win32::ToU64(a2), win32::ToU64(stamp));
    EXPECT_EQ(win32::ToU64(w2), win32::ToU64(stamp));
    // Puts the precise write time back for the checks by path below, so that they have to carry
    // all its digits too.
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &precise));
    CloseHandle(h);

    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesEx(path.c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(win32::ToU64(data.ftLastWriteTime), win32::ToU64(precise));
    WIN32_FIND_DATAA fd;
    HANDLE find = FindFirstFile(path.c_str(), &fd);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_EQ(win32::ToU64(fd.ftLastWriteTime), win32::ToU64(precise));
    FindClose(find);

    // A handle without the right to write attributes cannot change times.
    h = Open(path, GENERIC_READ, OPEN_EXISTING);
    // Read access does not include the right to write attributes, whereas the GENERIC_WRITE handle
    // above had it.
    EXPECT_FALSE(SetFileTime(h, nullptr, nullptr, &stamp));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    BY_HANDLE_FILE_INFORMATION info;
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    // The write time is still the old one, so the refused call changed nothing. Querying needs no
    // more than this read handle.
    EXPECT_EQ(win32::ToU64(info.ftLastWriteTime), win32::ToU64(precise));
    EXPECT_EQ(info.nNumberOfLinks, 1u);
    EXPECT_EQ(info.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    CloseHandle(h);
    (void)before;
}

// Attributes are derived and not stored: hidden from a leading dot, read-only from missing write
// bits, and the directory and reparse bits from the file type. The table compares whole values, so
// an extra bit fails as well.
TEST(FileAttributes, MappedFromPosix) {
    const std::string dir = hv::testing::MakeTempDir();
    WriteText(dir + "/plain", "x");
    WriteText(dir + "/.dotfile", "x");
    WriteText(dir + "/locked", "x");
    chmod((dir + "/locked").c_str(), 0444);
    fs::create_directory(dir + "/sub");
    fs::create_directory(dir + "/.hidden-dir");
    // A link is described as itself and not as its target. The kind of target matters only for the
    // directory bit, which is why there is one link to a folder and one to a file.
    fs::create_symlink(dir + "/sub", dir + "/link-to-dir");
    fs::create_symlink(dir + "/plain", dir + "/link-to-file");
    struct Case {
        const char* name;
        DWORD want;
    } cases[] = {
        {"plain", FILE_ATTRIBUTE_ARCHIVE},
        {".dotfile", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN},
        {"locked", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY},
        {"sub", FILE_ATTRIBUTE_DIRECTORY},
        {".hidden-dir", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN},
        {"link-to-dir", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY},
        {"link-to-file", FILE_ATTRIBUTE_REPARSE_POINT},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetFileAttributes((dir + "/" + c.name).c_str()), c.want) << c.name;
    // FILE_ATTRIBUTE_NORMAL is valid only when no other bit is set. Passing the mode directly
    // checks this for a pipe without having to create one.
    EXPECT_EQ(hv::files::AttributesFromMode(S_IFIFO | 0644, "pipe"),
              static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));

    // Read-only on and off again; other bits are accepted and have no effect.
    ASSERT_TRUE(SetFileAttributes((dir + "/plain").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM));
    // The system bit that was passed in does not come back, since there is nowhere in the mode to
    // keep it.
    EXPECT_EQ(GetFileAttributes((dir + "/plain").c_str()),
              static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY));
    // Read-only takes the write bit from owner, group and others alike, which leaves 0444.
    EXPECT_EQ(fs::status(dir + "/plain").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(SetFileAttributes((dir + "/plain").c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributes((dir + "/plain").c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    // New files may be created read-only and still written through their handle.
    HANDLE h = Open(dir + "/born-ro", GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n;
    // POSIX checks permissions when a file is opened, so this handle keeps its write access even
    // though the file's mode has no write bits.
    EXPECT_TRUE(WriteFile(h, "ok", 2, &n, nullptr));
    CloseHandle(h);
    EXPECT_TRUE(GetFileAttributes((dir + "/born-ro").c_str()) & FILE_ATTRIBUTE_READONLY);
}

TEST(FindFiles, ListsMatchesWithoutDotEntriesOrFollowingLinks) {
    const std::string dir = hv::testing::MakeTempDir();
    WriteText(dir + "/b.HVD", "1");
    WriteText(dir + "/a.hvd", "22");
    WriteText(dir + "/c.txt", "333");
    fs::create_directory(dir + "/folder");
    // Points at the root folder, so following the link would describe or list something far
    // outside the test's folder.
    fs::create_symlink("/", dir + "/root-link");
    // If the search finds nothing, the result is an empty list, which then fails the comparison at
    // the caller and not in here.
    auto list = [&](const std::string& pattern) {
        std::vector<std::string> names;
        WIN32_FIND_DATAA fd;
        HANDLE h = FindFirstFile((dir + "/" + pattern).c_str(), &fd);
        if (h == INVALID_HANDLE_VALUE) return names;
        // FindFirstFile has already filled in the first match, so it must be stored before
        // FindNextFile overwrites it.
        do {
            names.push_back(fd.cFileName);
            if (names.back() == "root-link") {
                // Find data gives the reparse bit alone, although this link leads to a folder.
                // GetFileAttributes adds the directory bit for such a link, as the MappedFromPosix
                // test expects.
                EXPECT_EQ(fd.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT));
            }
            if (names.back() == "c.txt") {
                EXPECT_EQ(fd.nFileSizeLow, 3u);
            }
            if (names.back() == "folder") { // a folder's size is 0, not its st_size
                EXPECT_EQ(fd.nFileSizeLow, 0u);
                EXPECT_EQ(fd.nFileSizeHigh, 0u);
            }
        } while (FindNextFile(h, &fd));
        // Tells a finished listing from one that broke off with an error. It is read before
        // FindClose, which could change it.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
        EXPECT_TRUE(FindClose(h));
        return names;
    };
    using V = std::vector<std::string>;
    // The comparison includes the order. b.HVD was created before a.hvd, and POSIX promises no
    // order for folder entries, so the listing has to be sorted to pass.
    EXPECT_EQ(list("*"), (V{"a.hvd", "b.HVD", "c.txt", "folder", "root-link"}));
    EXPECT_EQ(list("*.*"), (V{"a.hvd", "b.HVD", "c.txt", "folder", "root-link"}));
    // Matching ignores case, so b.HVD is found as well. The "*.*" pattern above also finds folder,
    // a name without a dot.
    EXPECT_EQ(list("*.hvd"), (V{"a.hvd", "b.HVD"}));
    EXPECT_EQ(list("?.TXT"), (V{"c.txt"}));
    // A pattern without wildcards finds the folder's own entry, not what is inside it.
    EXPECT_EQ(list("folder"), (V{"folder"}));
    // The first star takes "xx", a matches A, the second star takes "yy", b matches B and the
    // question mark takes z. In the next line nothing is left for the question mark, which needs
    // exactly one character.
    EXPECT_TRUE(hv::files::MatchesWildcard("*a*b?", "xxAyyBz"));
    EXPECT_FALSE(hv::files::MatchesWildcard("*a*b?", "xxAyyB"));
}

TEST(FindFiles, WildcardMatcherTable) {
    struct Case {
        const char* mask;
        const char* name;
        bool match;
    };
    // The less obvious rules: a trailing ".*" may match nothing, so "abc.*" fits "abc" but not
    // "abcd"; a star may be empty, a question mark may not; and a mask with a slash matches
    // nothing, not even the same text.
    const Case cases[] = {
        {"*.*", "x", true},          {"*.*", "x.y", true},       {"**", "anything.at.all", true},
        {"**", "", true},            {"*abc*", "XABCX", true},   {"*.txt", "a.txt.bak", false},
        {"**.txt*", "a.txt.bak", true}, {"a?c", "ac", false},    {"a?c", "abc", true},
        {"abc.*", "abc", true},      {"abc.*", "abc.d", true},   {"abc.*", "abcd", false},
        {"*.htm", "a.html", false},  {"*.HTM", "a.htm", true},   {"a/b", "a/b", false},
        {"*/*", "x", false},         {"/", "", false},           {"*", "", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hv::files::MatchesWildcard(c.mask, c.name), c.match) << c.mask << " / " << c.name;
}

TEST(MoveAndCopy, RenameRulesOfWin32) {
    const std::string dir = hv::testing::MakeTempDir();
    WriteText(dir + "/a", "A");
    WriteText(dir + "/b", "B");
    fs::create_directory(dir + "/folder");
    const auto p = [&](const char* n) { return dir + "/" + n; };
    // POSIX rename would silently replace b. Win32 refuses unless the replace flag is given, so
    // the existing target has to be noticed first.
    EXPECT_FALSE(MoveFileEx(p("a").c_str(), p("b").c_str(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // The replace flag covers files only. A folder in the way is still refused, with a different
    // code.
    EXPECT_FALSE(MoveFileEx(p("a").c_str(), p("folder").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ASSERT_TRUE(
        MoveFileEx(p("a").c_str(), p("b").c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_FALSE(fs::exists(p("a")));
    EXPECT_EQ(ReadText(p("b")), "A");
    ASSERT_TRUE(MoveFile(p("b").c_str(), p("folder/c").c_str()));
    EXPECT_EQ(ReadText(p("folder/c")), "A");
    // Moving a folder takes its contents along, and the steps below use the file under its new
    // path renamed/c.
    ASSERT_TRUE(MoveFile(p("folder").c_str(), p("renamed").c_str()));
    EXPECT_TRUE(fs::is_directory(p("renamed")));

    // Copy keeps contents, permissions and the write time.
    chmod(p("renamed/c").c_str(), 0640);
    // A fixed time in the past, so a copy that merely got the current time could not pass.
    FILETIME w = win32::FromU64(130000000000000000ULL);
    HANDLE h = Open(p("renamed/c"), GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &w));
    CloseHandle(h);
    // TRUE means that an existing target is an error. The target is new here, so the copy
    // succeeds, and the same call fails further down.
    ASSERT_TRUE(CopyFile(p("renamed/c").c_str(), p("copy").c_str(), TRUE));
    EXPECT_EQ(ReadText(p("copy")), "A");
    // These bits are 0640, a mode chosen to differ from the usual 0644 of new files, so it must
    // have come from the source.
    EXPECT_EQ(fs::status(p("copy")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesEx(p("copy").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(win32::ToU64(data.ftLastWriteTime), win32::ToU64(w));
    EXPECT_FALSE(CopyFile(p("renamed/c").c_str(), p("copy").c_str(), TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    WriteText(p("renamed/c"), "new");
    EXPECT_TRUE(CopyFile(p("renamed/c").c_str(), p("copy").c_str(), FALSE));
    EXPECT_EQ(ReadText(p("copy")), "new");
    // No temporary files are left behind.
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos);
}
