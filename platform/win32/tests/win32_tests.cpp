/*
 * Tests the Win32 layer against fixed values and, for dates, against Python: text conversion,
 * runtime arithmetic, file times, errors, handles, processes, automation types, mutexes, message
 * formatting, locked pages, COM and the version record. Most of the work is done by tables of
 * cases whose rows are run through the same checks. The tests share one process, so those that
 * change the time zone, the launcher or the COM locator set the earlier one again. The last error
 * is read right after the call it belongs to, before another call can replace it.
 */
#include "platform/testing/memory_maps.h"
#include "platform/win32/com_runtime.h"
#include "platform/win32/locked_pages.h"
#include "platform/win32/message_format.h"
#include "platform/win32/tests/utf_table.h"
#include "platform/win32/utf8.h"
#include "platform/win32/version.h"
#include "platform/win32/win32.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

namespace {

// Well-formed and broken sequences (the usual stress cases: edges of each length, over-long
// forms, surrogates, truncation, stray continuation bytes).
TEST(Utf8, ValidityTable) {
    // Rows sit on both sides of a limit: U+D7FF and U+E000 are valid while U+D800 and U+DFFF
    // between them are not, and U+10FFFF is valid while the next code is not. A literal such as
    // "\x9F" "e" is split because the hex escape would otherwise take in the letter.
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ASCII", true},
        {"Gr\xC3\xBC\xC3\x9F" "e", true},
        {"\xE2\x82\xAC", true},          // U+20AC
        {"\xF0\x9F\x98\x80", true},      // U+1F600
        {"\xEF\xBF\xBF", true},          // U+FFFF
        {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
        {"\xED\x9F\xBF", true},          // U+D7FF
        {"\xEE\x80\x80", true},          // U+E000
        {"Gr\xFC\xDF" "e", false},          // Latin-1
        {"\x80", false},                   // stray continuation
        {"\xC3", false},                   // truncated at the end
        {"\xE2\x82", false},
        {"\xE2\x82" "a", false},            // truncated in the middle
        {"\xC0\xAF", false},               // over-long '/'
        {"\xC1\xBF", false},
        {"\xE0\x80\xAF", false},
        {"\xF0\x80\x80\xAF", false},
        {"\xED\xA0\x80", false},          // U+D800, a lone surrogate
        {"\xED\xBF\xBF", false},          // U+DFFF
        {"\xF4\x90\x80\x80", false},      // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", false},  // five-byte form
        {"\xFE", false},
        {"\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(win32::IsValidUtf8(c.text), c.valid) << ::testing::PrintToString(c.text);
    // An embedded NUL is a character like any other.
    EXPECT_TRUE(win32::IsValidUtf8(std::string_view("a\0b", 3)));
}

// The broken-input tables (each layer with a name of its own for the converter runs them too).
TEST(Utf8, BrokenUtf8ToUtf16Table) {
    hv::testing::utf::CheckUtf8ToUtf16([](const std::string& s) { return win32::Utf8ToUtf16(s); });
    for (const auto& c : hv::testing::utf::kBrokenUtf8) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
        const bool valid = win32::IsValidUtf8(c.text);
        // The strict converter must give a value exactly where the validity check says yes, so the
        // two cannot drift apart.
        EXPECT_EQ(win32::Utf8ToUtf16Strict(c.text).has_value(), valid);
        // Broken input is left out of the way back: "\x80z" becomes U+FFFD and z, and that
        // converts to a well-formed text with other bytes.
        if (valid) {
            EXPECT_EQ(*win32::Utf8ToUtf16Strict(c.text), c.replaced);
            EXPECT_EQ(win32::Utf16ToUtf8(c.replaced), c.text); // well-formed text goes back as it came
        }
    }
}

TEST(Utf8, BrokenUtf16ToUtf8Table) {
    hv::testing::utf::CheckUtf16ToUtf8([](const std::u16string& s) { return win32::Utf16ToUtf8(s); });
    for (const auto& c : hv::testing::utf::kBrokenUtf16) {
        SCOPED_TRACE(::testing::PrintToString(c.replaced));
        // A lone surrogate is replaced by the lenient converter but yields no value from the
        // strict one. The flag in the table tells which rows those are.
        EXPECT_EQ(win32::Utf16ToUtf8Strict(c.text).has_value(), c.well_formed);
        if (c.well_formed) {
            EXPECT_EQ(*win32::Utf16ToUtf8Strict(c.text), c.replaced);
        }
    }
}

TEST(CrtRand, MatchesTheMicrosoftRuntimeSequence) {
    // Seeded explicitly, because an earlier test on this thread may have drawn numbers already.
    crt_srand(1);
    const int expected[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358, 26962, 24464};
    for (int e : expected) EXPECT_EQ(crt_rand(), e);
    // The seed is the whole state, so the same seed must start the sequence again from its first
    // number.
    crt_srand(1);
    EXPECT_EQ(crt_rand(), 41);
}

TEST(CrtRand, EveryThreadStartsFromSeedOne) {
    // Moves this thread's state away from 1. If the seed were shared, the new thread would not
    // draw 41 first.
    crt_srand(12345);
    crt_rand();
    int first = 0;
    std::thread t([&] { first = crt_rand(); });
    // The join comes before first is read, so the write in the thread has finished.
    t.join();
    EXPECT_EQ(first, 41);
}

TEST(MulDiv, RoundsToNearestAndFailsOnOverflow) {
    // 1*1/2 and -2*3/4 land on halves and go away from zero, to 1 and -2. INT_MAX*INT_MAX/INT_MAX
    // overflows an int on the way but not in its result, so it succeeds, while INT_MAX*2 and
    // INT_MIN itself answer -1 as overflow.
    struct Case {
        int a, b, c, want;
    } cases[] = {
        {10, 10, 3, 33},      {1, 1, 2, 1},           {2, 3, 4, 2},        {-2, 3, 4, -2},
        {2, -3, 4, -2},       {-2, -3, 4, 2},         {2, 3, -4, -2},      {5, 5, 0, -1},
        {INT_MAX, 2, 1, -1},  {INT_MAX, INT_MAX, INT_MAX, INT_MAX},       {1, 1, 3, 0},
        {2, 1, 3, 1},         {100000, 100000, 100000, 100000},           {0, 7, 5, 0},
        {INT_MIN, 1, 1, -1},  {-INT_MAX, 1, 1, -INT_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MulDiv(c.a, c.b, c.c), c.want) << c.a << "*" << c.b << "/" << c.c;
}

TEST(FileTime, ConvertsKnownInstants) {
    // The weekday stands between month and day, as in SYSTEMTIME, with Sunday as 0. A tick is 100
    // ns, so 12345678 ticks are 1 s and 234 ms, and the remaining 5678 ticks do not show. The last
    // row is the largest value accepted.
    struct Case {
        uint64_t ft;
        WORD y, mo, dow, d, h, mi, s, ms;
    } cases[] = {
        {0, 1601, 1, 1, 1, 0, 0, 0, 0},
        {116444736000000000ULL, 1970, 1, 4, 1, 0, 0, 0, 0},
        {125911584000000000ULL, 2000, 1, 6, 1, 0, 0, 0, 0},
        // 2000-01-01 + 31 days + 11 h + 1.2345678 s: a Tuesday
        {125911584000000000ULL + 31ULL * 864000000000ULL + 11ULL * 36000000000ULL + 12345678ULL,
         2000, 2, 2, 1, 11, 0, 1, 234},
        {0x7FFFFFFFFFFFFFFFULL, 30828, 9, 4, 14, 2, 48, 5, 477},
    };
    for (const auto& c : cases) {
        SYSTEMTIME st{};
        FILETIME ft = win32::FromU64(c.ft);
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st)) << c.ft;
        EXPECT_EQ(st.wYear, c.y);
        EXPECT_EQ(st.wMonth, c.mo);
        EXPECT_EQ(st.wDay, c.d);
        EXPECT_EQ(st.wDayOfWeek, c.dow) << c.ft;
        EXPECT_EQ(st.wHour, c.h);
        EXPECT_EQ(st.wMinute, c.mi);
        EXPECT_EQ(st.wSecond, c.s);
        EXPECT_EQ(st.wMilliseconds, c.ms);
        // The largest file time falls in year 30828, which SystemTimeToFileTime refuses, so that
        // row has no way back.
        if (c.y <= 30827) {
            FILETIME back{};
            ASSERT_TRUE(SystemTimeToFileTime(&st, &back));
            // The ticks below a millisecond are lost in SYSTEMTIME and are taken off the expected
            // value: the fourth row comes back 5678 ticks lower.
            EXPECT_EQ(win32::ToU64(back), c.ft - c.ft % 10000) << "milliseconds survive the round trip";
        }
    }
}

TEST(FileTime, RejectsInvalidDatesAndTimes) {
    // One field is wrong per row: 29 February in a common year, a year before 1601, month 13, hour
    // 24, minute 60, 1000 milliseconds, 31 April, and a year past 30827.
    const SYSTEMTIME bad[] = {
        {2001, 2, 0, 29, 0, 0, 0, 0}, {1600, 12, 0, 31, 0, 0, 0, 0}, {2000, 13, 0, 1, 0, 0, 0, 0},
        {2000, 1, 0, 1, 24, 0, 0, 0}, {2000, 1, 0, 1, 0, 60, 0, 0},  {2000, 1, 0, 1, 0, 0, 0, 1000},
        {2000, 4, 0, 31, 0, 0, 0, 0}, {30828, 1, 0, 1, 0, 0, 0, 0},
    };
    for (const auto& st : bad) {
        FILETIME ft{};
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    // 2000 is divisible by 400 and therefore a leap year, unlike 2001 in the table.
    SYSTEMTIME leap{2000, 2, 0, 29, 0, 0, 0, 0};
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&leap, &ft));
    // One above the largest accepted value; the top bit is set.
    FILETIME too_big = win32::FromU64(0x8000000000000000ULL);
    SYSTEMTIME st{};
    EXPECT_FALSE(FileTimeToSystemTime(&too_big, &st));
}

// Saves TZ before a test and sets it again afterwards, since the variable belongs to the whole
// process and would change the results of later tests.
class LocalTime : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        saved_ = tz ? tz : "";
        // Kept apart from the text, because an unset TZ and an empty one are different settings
        // and need different calls to restore.
        had_ = tz != nullptr;
    }
    void TearDown() override {
        if (had_) setenv("TZ", saved_.c_str(), 1);
        else unsetenv("TZ");
        // The C library takes over a changed TZ with tzset, so it follows the restore as well as
        // each change in Zone.
        tzset();
    }
    static void Zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    std::string saved_;
    bool had_ = false;
};

TEST_F(LocalTime, UsesTheOffsetInForceAtTheInstant) {
    // Builds the file time of a whole hour; the weekday is left 0, as it does not affect the
    // conversion.
    auto at = [](WORD y, WORD mo, WORD d, WORD h) {
        SYSTEMTIME st{y, mo, 0, d, h, 0, 0, 0};
        FILETIME ft{};
        EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
        return ft;
    };
    auto hour_of = [](const FILETIME& ft) {
        SYSTEMTIME st{};
        FileTimeToSystemTime(&ft, &st);
        return st.wHour;
    };
    // With no offset the local time equals UTC, which checks the path before any rule comes into
    // play.
    Zone("UTC0");
    FILETIME utc = at(2024, 7, 1, 12), local{}, back{};
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    EXPECT_EQ(hour_of(local), 12);

    // A rule written out in full, so no zone database is needed: five hours behind UTC, with
    // summer time from the second Sunday of March to the first Sunday of November.
    Zone("EST5EDT,M3.2.0,M11.1.0");
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    EXPECT_EQ(hour_of(local), 8); // summer: UTC-4
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    EXPECT_EQ(win32::ToU64(back), win32::ToU64(utc));
    // The zone stays as it is and just the date changes. The offset must therefore come from the
    // instant being converted: noon UTC is 8:00 in July and 7:00 in January, whatever the season
    // when the test runs.
    FILETIME winter = at(2024, 1, 1, 12);
    ASSERT_TRUE(FileTimeToLocalFileTime(&winter, &local));
    EXPECT_EQ(hour_of(local), 7); // winter: UTC-5
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    EXPECT_EQ(win32::ToU64(back), win32::ToU64(winter));
}

TEST(FileTime, UnixConversionsAndCompare) {
    FILETIME ft{};
    // 946684800 is the start of 2000 in Unix seconds. The nanoseconds are divided by 100 into
    // ticks, so 123456700 adds 1234567.
    ASSERT_TRUE(win32::FileTimeFromUnix(946684800, 123456700, &ft));
    EXPECT_EQ(win32::ToU64(ft), 125911584000000000ULL + 1234567);
    int64_t s;
    uint32_t ns;
    win32::UnixFromFileTime(ft, &s, &ns);
    EXPECT_EQ(s, 946684800);
    EXPECT_EQ(ns, 123456700u);
    // 1601 begins 11644473600 seconds before 1970; one second earlier has no file time.
    EXPECT_FALSE(win32::FileTimeFromUnix(-11644473601LL, 0, &ft)); // before 1601
    FILETIME a = win32::FromU64(1), b = win32::FromU64(2);
    EXPECT_EQ(CompareFileTime(&a, &b), -1);
    EXPECT_EQ(CompareFileTime(&b, &a), 1);
    EXPECT_EQ(CompareFileTime(&a, &a), 0);
}

TEST(Errors, TextsAndErrnoMapping) {
    EXPECT_EQ(win32::ErrorText(ERROR_FILE_NOT_FOUND), "The system cannot find the file specified.");
    EXPECT_EQ(win32::ErrorText(ERROR_ACCESS_DENIED), "Access is denied.");
    EXPECT_EQ(win32::ErrorText(ERROR_MORE_DATA), "More data is available.");
    EXPECT_EQ(win32::ErrorText(ERROR_NO_MORE_ITEMS), "No more data is available.");
    // A code without a text of its own still gets a message that names the number.
    EXPECT_EQ(win32::ErrorText(99999), "Unknown error 99999.");
    EXPECT_EQ(win32::ErrorFromErrno(ENOENT), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(win32::ErrorFromErrno(EACCES), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(win32::ErrorFromErrno(ENOSPC), static_cast<DWORD>(ERROR_DISK_FULL));
    SetLastError(ERROR_BUSY);
    DWORD other = 0;
    // The new thread reads its own last error, which starts at 0, although this thread has just
    // set ERROR_BUSY.
    std::thread([&] { other = GetLastError(); }).join();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUSY));
    EXPECT_EQ(other, 0u) << "the last error is per thread";
}

TEST(Handles, CloseHandleDestroysTheObjectOnce) {
    // Reports its destruction through the flag, which shows that CloseHandle reaches the derived
    // destructor through the HandleObject base.
    struct Probe : win32::HandleObject {
        bool* gone;
        explicit Probe(bool* g) : gone(g) {}
        ~Probe() override { *gone = true; }
    };
    bool gone = false;
    HANDLE h = win32::MakeHandle(new Probe(&gone));
    EXPECT_NE(win32::HandleAs<Probe>(h), nullptr);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(gone);
    // Both special values are refused without being treated as objects; the last error checked
    // below is that of the second call.
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// System programs are found where the administrators' folders hold them, whatever PATH says:
// the one lookup the mount path, the formatter and the kernel host share.
TEST(Processes, FindProgramLooksInTheAdministratorsFoldersAfterThePath) {
    // Takes the first of these programs that the machine has, so the test does not depend on one
    // package.
    std::string name;
    for (const char* candidate : {"ldconfig", "losetup", "mkfs.fat", "sfdisk"})
        for (const char* dir : {"/usr/sbin/", "/sbin/"})
            if (name.empty() && access((std::string(dir) + candidate).c_str(), X_OK) == 0) name = candidate;
    if (name.empty()) GTEST_SKIP() << "needs one of ldconfig, losetup, mkfs.fat, sfdisk in /usr/sbin or /sbin";
    const char* saved = getenv("PATH");
    // Copied at once, because setenv may invalidate the pointer that getenv returned.
    const std::string old = saved ? saved : "";
    // No program can come from this folder, so a hit must come from the places FindProgram adds by
    // itself.
    setenv("PATH", "/nonexistent-folder", 1);
    const std::string found = win32::FindProgram(name);
    // An empty PATH is replaced by the built-in list, and the administrators' folders still follow
    // it.
    setenv("PATH", "", 1);
    const std::string found_without_path = win32::FindProgram(name);
    setenv("PATH", old.c_str(), 1);
    EXPECT_TRUE(found == "/usr/sbin/" + name || found == "/sbin/" + name) << found;
    EXPECT_EQ(found_without_path, found);
    EXPECT_EQ(win32::FindProgram("no-such-program-anywhere"), "");
    // The slash makes this a path, so the existing program of the same name must not be found by a
    // search.
    EXPECT_EQ(win32::FindProgram("/nonexistent/" + name), "");
}

TEST(Processes, StartsByNameWithAnArgumentVectorAndNoShell) {
    // An argument full of shell syntax must arrive as one literal argument.
    win32::ProcessRequest req{"sh", {"-c", "test \"$0\" = '$(touch x); *'", "$(touch x); *"}, "", true};
    // With sh -c, the argument after the script becomes $0. The script compares it with the same
    // text in single quotes, so exit code 0 shows that nothing was expanded or split on the way.
    auto res = win32::StartProcess(req);
    ASSERT_EQ(res.error, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(res.exit_code, 0);

    // The lookup fails before anything is spawned, and that is reported as an error and not as an
    // exit code.
    auto missing = win32::StartProcess({"no-such-program-hv", {}, "", true});
    EXPECT_EQ(missing.error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(Processes, ABoundedWaitEndsAtItsLimitOrWithTheExitCode) {
    struct Case {
        const char* script;
        DWORD limit_ms;
        bool still_running;
        int exit_code;
    };
    // The first two scripts end long before their limit and must give their own exit code. The
    // third outlives its 200 ms, so it is reported as still running and exit_code keeps -1.
    const Case cases[] = {
        {"exit 3", 10000, false, 3},
        {"exit 0", 10000, false, 0},
        {"sleep 30", 200, true, -1},
    };
    for (const Case& c : cases) {
        win32::ProcessRequest req{"sh", {"-c", c.script}, "", true, c.limit_ms};
        const auto start = std::chrono::steady_clock::now();
        auto res = win32::StartProcess(req);
        const auto waited = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(res.error, static_cast<DWORD>(ERROR_SUCCESS)) << c.script;
        EXPECT_EQ(res.still_running, c.still_running) << c.script;
        EXPECT_EQ(res.exit_code, c.exit_code) << c.script;
        // Nine seconds lie below both the 10 s limit and the 30 s sleep, so a wait that ran to
        // either end would show here.
        EXPECT_LT(waited, std::chrono::seconds(9)) << c.script;
        // Ends the sleeping shell, which would otherwise go on after the test; the launcher's
        // detached thread collects it.
        if (res.still_running) kill(res.pid, SIGKILL);
    }
}

// A program started and left to run is reaped when it ends: no zombie stays behind until we
// exit (the manager starts the other programs this way).
TEST(Processes, AProgramNobodyWaitsForIsReapedWhenItEnds) {
    // Without a wait the call returns at once, and the child is left to the thread that reaps it.
    const auto res = win32::StartProcess({"sh", {"-c", "exit 0"}, "", false});
    ASSERT_EQ(res.error, static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_GT(res.pid, 0);
    const std::string stat = "/proc/" + std::to_string(res.pid) + "/stat";
    // Gone once reaped; a zombie shows state Z until then. A generous bound for a busy machine.
    bool gone = false;
    // At most 6000 rounds of 10 ms, about a minute, and it stops as soon as the process is gone.
    for (int i = 0; i < 6000 && !gone; ++i) {
        std::ifstream in(stat);
        std::string line;
        // The stat file of a zombie can still be read. Failure to get a line therefore means that
        // the process has been reaped, not merely that it has ended.
        gone = !std::getline(in, line);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "process " << res.pid << " stayed a zombie";
}

TEST(Processes, TheLauncherSeamSeesTheRequest) {
    win32::ProcessRequest seen;
    // Records the request in place of starting anything, and answers with an invented pid that the
    // test can recognise.
    auto previous = win32::SetProcessLauncher([&](const win32::ProcessRequest& r) {
        seen = r;
        return win32::ProcessResult{ERROR_SUCCESS, 4242, 0};
    });
    auto res = win32::StartProcess({"Vornash", {"-disk ", "D:\\"}, "", false});
    // Put back before the assertions: a failing ASSERT leaves the test, and the launcher refers to
    // the local variable seen.
    win32::SetProcessLauncher(previous);
    EXPECT_EQ(res.pid, 4242);
    EXPECT_EQ(seen.program, "Vornash");
    ASSERT_EQ(seen.args.size(), 2u);
    // The trailing backslash must arrive unchanged, with no quoting added.
    EXPECT_EQ(seen.args[1], "D:\\");
}

TEST(Modules, FolderOfTheRunningProgram) {
    const std::string folder = win32::ProgramFolder();
    EXPECT_FALSE(folder.empty());
    // The loader names the program file as the home of MulDiv, so both ways of asking must lead to
    // one folder.
    EXPECT_EQ(win32::ModuleFolder(reinterpret_cast<const void*>(&MulDiv)), folder)
        << "a static library's code lies in the program";
}

} // namespace

#include "platform/win32/oleauto.h"
#include "platform/testing/sandbox.h"

#include <string>

namespace {
// Python's datetime is the reference for the day count: 1899-12-30 plus the date's days.
TEST(AutomationDates, AgreeWithPython) {
    if (!hv::testing::HaveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
    // Covers both ends of the range, a time before day zero, the end of February in 1900, which is
    // not a leap year, and a leap day with a half-day fraction.
    const SYSTEMTIME cases[] = {{100, 1, 0, 1, 0, 0, 0, 0},      {1899, 12, 0, 29, 6, 0, 0, 0},
                                {1900, 2, 0, 28, 23, 59, 59, 0}, {2000, 2, 0, 29, 12, 0, 0, 0},
                                {9999, 12, 0, 31, 0, 0, 0, 0},   {1601, 1, 0, 1, 0, 0, 1, 0}};
    for (const SYSTEMTIME& st : cases) {
        DATE d = 0;
        ASSERT_TRUE(SystemTimeToVariantTime(&st, &d));
        char script[256];
        // For 1899-12-29 06:00 Python gives -1 days and 21600 seconds; f is 0.25, and subtracting
        // it makes -1.25. The comparison allows 1e-9 of a day, less than a tenth of a millisecond.
        snprintf(script, sizeof script,
                 "import datetime as d;x=d.datetime(%d,%d,%d,%d,%d,%d)-d.datetime(1899,12,30);"
                 "f=x.seconds/86400;print(repr(x.days+f if x.days>=0 else x.days-f) if f else x.days)",
                 st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
        std::string out;
        ASSERT_EQ(hv::testing::RunCommand({"python3", "-c", script}, &out), 0);
        // Python's timedelta keeps whole days toward minus infinity and the time of day as a
        // positive remainder, which is the platform's own rule for dates before 1899-12-30.
        EXPECT_NEAR(d, std::stod(out), 1e-9) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
        // Takes the same date back through the other conversion, so an error made alike in both
        // directions is still caught by the Python value above.
        SYSTEMTIME back{};
        ASSERT_TRUE(VariantTimeToSystemTime(d, &back));
        EXPECT_EQ(back.wYear, st.wYear);
        EXPECT_EQ(back.wMonth, st.wMonth);
        EXPECT_EQ(back.wDay, st.wDay);
        EXPECT_EQ(back.wHour, st.wHour);
        EXPECT_EQ(back.wMinute, st.wMinute);
        EXPECT_EQ(back.wSecond, st.wSecond);
    }
    DATE d;
    SYSTEMTIME bad{2001, 2, 0, 29, 0, 0, 0, 0};
    EXPECT_FALSE(SystemTimeToVariantTime(&bad, &d));
    SYSTEMTIME out;
    // One day below the smallest date.
    EXPECT_FALSE(VariantTimeToSystemTime(-657435.0, &out));
    // The upper bound is exclusive: times within 9999-12-31 are accepted, but the midnight that
    // ends it is not.
    EXPECT_FALSE(VariantTimeToSystemTime(2958466.0, &out));
}
} // namespace

TEST(AutomationStrings, LengthsTerminatorAndBinaryContents) {
    // Zeros at both ends and in between other bytes show that the length comes from the stored
    // prefix and not from a search for a terminator.
    const char bytes[] = {'\0', 'a', '\xFF', 'b', '\0'};
    BSTR b = SysAllocStringByteLen(bytes, 5);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringByteLen(b), 5u);
    // Five bytes hold two whole characters, and the odd byte is left out of the count.
    EXPECT_EQ(SysStringLen(b), 2u);
    EXPECT_EQ(memcmp(b, bytes, 5), 0);
    EXPECT_EQ(reinterpret_cast<const char*>(b)[5], 0) << "terminated after its last byte";
    SysFreeString(b);

    BSTR t = SysAllocString(u"Hi");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(SysStringLen(t), 2u);
    EXPECT_EQ(t[2], u'\0');
    SysFreeString(t);

    // Null data with a length asks for a zeroed string, whereas SysAllocString answers null for a
    // null text.
    BSTR zeros = SysAllocStringByteLen(nullptr, 3);
    EXPECT_EQ(SysStringByteLen(zeros), 3u);
    EXPECT_EQ(reinterpret_cast<const char*>(zeros)[1], 0);
    SysFreeString(zeros);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);
}

#include "platform/win32/mutex.h"

TEST(Mutexes, NamedOncePerProcessWhileAHandleIsOpen) {
    // The new name must set the last error to 0 and not merely leave it, as an older error would
    // look like an existing mutex.
    HANDLE first = CreateMutex(nullptr, TRUE, "Halvorn test mutex");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    HANDLE second = CreateMutex(nullptr, TRUE, "Halvorn test mutex");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_NE(first, second) << "a handle of its own on the same object";
    EXPECT_EQ(win32::MutexName(second), "Halvorn test mutex");
    HANDLE other = CreateMutex(nullptr, FALSE, "another name");
    EXPECT_EQ(GetLastError(), 0u);
    HANDLE unnamed1 = CreateMutex(nullptr, FALSE, nullptr);
    HANDLE unnamed2 = CreateMutex(nullptr, FALSE, nullptr);
    EXPECT_EQ(GetLastError(), 0u) << "unnamed mutexes never meet";
    // The second handle still holds the object, so the name stays in use and the third call meets
    // it again.
    EXPECT_TRUE(CloseHandle(first));
    HANDLE third = CreateMutex(nullptr, TRUE, "Halvorn test mutex");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << "the second handle keeps it";
    // These are the last two handles on the name. Once both are closed the entry is gone, and the
    // next call creates a fresh object.
    for (HANDLE h : {second, third}) EXPECT_TRUE(CloseHandle(h));
    HANDLE fresh = CreateMutex(nullptr, TRUE, "Halvorn test mutex");
    EXPECT_EQ(GetLastError(), 0u) << "gone with its last handle";
    for (HANDLE h : {fresh, other, unnamed1, unnamed2}) EXPECT_TRUE(CloseHandle(h));
}

namespace {

// Formats its arguments, which must be const char*, and turns a missing buffer into a text with
// the last error. Results and failures can then stand in one table.
std::string Formatted(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* buffer = nullptr;
    const DWORD length = win32::FormatMessageFromString(format, &buffer, &args);
    va_end(args);
    // The error is read before the buffer is freed, so that the freeing cannot change it.
    std::string text = buffer ? std::string(buffer, length) : "<failed " + std::to_string(GetLastError()) + ">";
    win32::FreeMessageBuffer(buffer);
    return text;
}

TEST(MessageFormat, InsertsByNumberFromTheArgumentList) {
    // "%10" must be read as insert ten; taken as "%1" and a zero it would give "a0". An empty
    // result comes without a buffer and with error 0. The last two rows are malformed, one with a
    // form texts do not have and one without its closing mark, and give error 87.
    struct Case {
        std::string got, want;
    } cases[] = {
        {Formatted("Certificate %1 has a policy error", "CN=Sub"), "Certificate CN=Sub has a policy error"},
        {Formatted("%2 before %1", "one", "two"), "two before one"},
        {Formatted("%1!s! and %1 again", "x"), "x and x again"},
        {Formatted("100%% sure%n%1", "next"), "100% sure\nnext"},
        {Formatted("cut here%0 not shown", "unused"), "cut here"},
        {Formatted("%10", "a", "b", "c", "d", "e", "f", "g", "h", "i", "ten"), "ten"},
        {Formatted("%1", ""), "<failed 0>"},
        {Formatted(""), "<failed 0>"},
        {Formatted("%1!d!", "x"), "<failed 87>"},
        {Formatted("%1!s", "x"), "<failed 87>"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
    // A value other than null, never followed, that lets the test see the failing call clear the
    // pointer.
    char* buffer = reinterpret_cast<char*>(1);
    EXPECT_EQ(win32::FormatMessageFromString("%1", &buffer, nullptr), 0u);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << "inserts need arguments";
}

} // namespace

// Pages for secrets are a mapping of their own: zeroed, locked where the limit allows, and
// gone whole when given back (so nothing else ever shared, or keeps, their lock).
TEST(LockedPages, AreTheirOwnAndGoBackWhole) {
    // Asked from the system, since the page size differs between machines. The sizes below lie
    // under a page, on its edge, one byte past it and at several pages.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (size_t size : {size_t{1}, size_t{260}, page, page + 1, 3 * page}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(hv::win32::LockedPagesSize(size) % page, 0u);
        EXPECT_GE(hv::win32::LockedPagesSize(size), size);
        // The call overwrites this with whether the lock succeeded. A low limit on locked memory
        // is no failure of the test; the mapping is checked for its lock just where one was
        // reported.
        bool locked = true;
        auto* p = static_cast<unsigned char*>(hv::win32::AllocateLockedPages(size, &locked));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % page, 0u);
        // Runs to the rounded size, so the rest of the last page beyond the request must be zero
        // too.
        for (size_t i = 0; i < hv::win32::LockedPagesSize(size); ++i) ASSERT_EQ(p[i], 0) << i;
        // Looks at the last byte asked for, which for page + 1 lies on the second page.
        const hv::testing::MappingFacts facts = hv::testing::MappingOf(p + size - 1);
        EXPECT_TRUE(facts.mapped);
#ifndef __SANITIZE_ADDRESS__ // AddressSanitizer answers mlock with success and locks nothing
        if (locked) {
            EXPECT_TRUE(facts.locked);
        }
#endif
        std::memset(p, 0xA5, size);
        // Takes the size that was requested, not the rounded one.
        hv::win32::FreeLockedPages(p, size);
        // First and last byte are both checked, as freeing one page too few would leave the end
        // mapped.
        EXPECT_FALSE(hv::testing::MappingOf(p).mapped);
        EXPECT_FALSE(hv::testing::MappingOf(p + size - 1).mapped);
    }
}

TEST(ComRuntime, CreatesOnlyWhatTheLocatorNamesOnInitialisedThreads) {
    const CLSID some = {0xFE85506F, 0x7E1F, 0x417D, {0xAC, 0xFA, 0x33, 0x0C, 0x93, 0xC9, 0x36, 0x23}};
    // Starts as something other than null, so the check after the failed call proves that it was
    // cleared.
    void* object = &object;
    EXPECT_EQ(CoCreateInstance(some, nullptr, CLSCTX_SERVER, IID_IUnknown, &object), CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    // A repeated call on the thread answers S_FALSE but still counts. The CoUninitialize that
    // follows balances it, and the first call stays in force for the rest of the test.
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    CoUninitialize();
    // Without a locator no class is registered.
    const auto previous = win32::SetComServerLocator({});
    EXPECT_EQ(CoCreateInstance(some, nullptr, CLSCTX_SERVER, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
    std::string asked;
    // The locator's own refusal is passed on as it is. Otherwise the library decides: it may be
    // absent, or load without the needed entry, as the C library does. The last row names a
    // library that loads but asks for a separate process, so no class is found.
    const struct {
        const char* what;
        HRESULT locator;
        std::string library;
        DWORD context;
        HRESULT expected;
    } rows[] = {
        {"a refused library", E_ACCESSDENIED, "/lib/whatever.so", CLSCTX_SERVER, E_ACCESSDENIED},
        {"a library that is not there", S_OK, "/nonexistent/server.so", CLSCTX_SERVER, CO_E_DLLNOTFOUND},
        {"a library without the entry", S_OK, "libc.so.6", CLSCTX_SERVER, CO_E_ERRORINDLL},
        {"out-of-process servers only", S_OK, "libc.so.6", CLSCTX_LOCAL_SERVER, REGDB_E_CLASSNOTREG},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The lambda refers to the current row and is replaced in the next round, so the reference
        // does not outlive its row.
        win32::SetComServerLocator([&](REFCLSID clsid, std::string* library) {
            asked = win32::GuidText(clsid);
            *library = row.library;
            return row.locator;
        });
        EXPECT_EQ(CoCreateInstance(some, nullptr, row.context, IID_IUnknown, &object), row.expected);
        EXPECT_EQ(object, nullptr);
    }
    // The locator got the class asked for, with the fields written in their fixed widths and
    // capital letters.
    EXPECT_EQ(asked, "{FE85506F-7E1F-417D-ACFA-330C93C93623}");
    // No real object: aggregation has to be refused because the pointer is not null, without a
    // call through it.
    IUnknown* outer = reinterpret_cast<IUnknown*>(&asked);
    EXPECT_EQ(CoCreateInstance(some, outer, CLSCTX_SERVER, IID_IUnknown, &object), CLASS_E_NOAGGREGATION);
    win32::SetComServerLocator(previous);
    // Ends the first initialisation, so the thread is back in the state the test began with.
    CoUninitialize();
    EXPECT_EQ(CoCreateInstance(some, nullptr, CLSCTX_SERVER, IID_IUnknown, &object), CO_E_NOTINITIALIZED);
}

TEST(ComRuntime, GuidsReadAsTheyAreWritten) {
    GUID g{};
    // Small letters are accepted on reading, while GuidText writes capitals.
    ASSERT_TRUE(win32::ParseGuid("{0d39d9f6-6a2b-4636-ac45-9e668e210ec6}", &g));
    EXPECT_EQ(g.Data1, 0x0D39D9F6u);
    EXPECT_EQ(g.Data4[7], 0xC6);
    EXPECT_EQ(win32::GuidText(g), "{0D39D9F6-6A2B-4636-AC45-9E668E210EC6}");
    // In order: empty, without braces, one digit short, a wrong separator, a letter that is no hex
    // digit, and a blank in place of a digit, which number parsers such as strtoul would skip.
    for (const char* bad : {"", "0D39D9F6-6A2B-4636-AC45-9E668E210EC6", "{0D39D9F6-6A2B-4636-AC45-9E668E210EC}",
                            "{0D39D9F6+6A2B-4636-AC45-9E668E210EC6}", "{0D39D9F6-6A2B-4636-AC45-9E668E210EX6}",
                            "{ D39D9F6-6A2B-4636-AC45-9E668E210EC6}"})
        EXPECT_FALSE(win32::ParseGuid(bad, &g)) << bad;
}

TEST(Version, TheNtFamilyInEitherRecordSize) {
    OSVERSIONINFOEX ex{};
    // The caller states the record size, and that tells the call which of the two layouts it was
    // given.
    ex.dwOSVersionInfoSize = sizeof ex;
    // Dirt in the field, so the check for an empty text below shows that the call wrote it.
    ex.szCSDVersion[0] = 'x';
    ASSERT_TRUE(GetVersionEx(reinterpret_cast<LPOSVERSIONINFO>(&ex)));
    EXPECT_EQ(ex.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
    // Version 5.1 in one number: 5 * 100 + 1.
    EXPECT_EQ(ex.dwMajorVersion * 100 + ex.dwMinorVersion, 501u);
    EXPECT_EQ(ex.dwBuildNumber, 2600u);
    EXPECT_EQ(ex.szCSDVersion[0], 0) << "no service pack";
    EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);
    OSVERSIONINFO plain{};
    plain.dwOSVersionInfoSize = sizeof plain;
    ASSERT_TRUE(GetVersionEx(&plain));
    EXPECT_EQ(plain.dwOSVersionInfoSize, sizeof plain);
    EXPECT_EQ(plain.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
    // One byte short of the smaller record matches neither layout and must be refused.
    plain.dwOSVersionInfoSize = sizeof plain - 1;
    EXPECT_FALSE(GetVersionEx(&plain));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}
