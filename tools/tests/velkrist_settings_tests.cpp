/*
 * Tests for the settings object, its list, record and log files, the autorun value, the text
 * helpers and the reader-writer lock. Most tests make their own CVelkristSettings, act on files in
 * a fresh temporary folder, then compare the raw bytes or load them into a second object, so that
 * a value must really have passed through the file. The log path, the text loader and the lock's
 * sleeper are shared by the whole process, so the tests that replace them set them again before
 * they end. Where python3 is present, it acts as an independent reader of the ini file and as the
 * judge of the sort order.
 */
#include "tools/velkrist_settings.h"

#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

namespace {

// Binary mode keeps each \r\n as two bytes, which the exact comparisons below depend on. A file
// that cannot be opened reads as an empty string, not as an error.
std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary, destroyed at the end of the statement, so the bytes are flushed and
// the file is closed before the caller goes on to load it.
void Write(const std::string& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

TEST(VelkristPaths, FollowTheProgramFile) {
    struct Case {
        const char* module;
        const char* ini;
        const char* folder;
    } cases[] = {
        {"/opt/x/Velkrist.exe", "/opt/x/Velkrist.ini", "/opt/x/"},
        {"/usr/bin/velkrist", "/usr/bin/velkrist.ini", "/usr/bin/"},
        {"/a.b/prog", "/a.b/prog.ini", "/a.b/"},
    };
    // Only a dot in the file name counts as the start of an extension: "/a.b/prog" has its dot in
    // the folder, so ".ini" is appended and the folder stays "/a.b/".
    for (const Case& c : cases) {
        CVelkristSettings s(c.module);
        EXPECT_EQ(s.m_strIniPath, c.ini);
        EXPECT_EQ(s.m_strFolder, c.folder);
        EXPECT_EQ(s.m_strFilterPath.substr(s.m_strFilterPath.size() - 4), ".flt");
        EXPECT_EQ(s.m_strLogPath.substr(s.m_strLogPath.size() - 4), ".log");
    }
    // Without an argument the paths come from the running program, so this check is tied to the
    // name of the test binary.
    CVelkristSettings running;
    EXPECT_NE(running.m_strModulePath.find("tools_cleanup_tests"), std::string::npos);
}

TEST(VelkristIni, DefaultsAndRoundTripReadByConfigparser) {
    const std::string ini = hv::testing::MakeTempDir("ini") + "/Velkrist.ini";
    CVelkristSettings s(hv::testing::SandboxDir() + "/Velkrist.exe");
    // The file does not exist yet in the fresh folder, so what follows are the defaults.
    s.LoadIni(ini);
    EXPECT_EQ(s.KeyDisable, 90);
    EXPECT_EQ(s.KeyHideIE, 88);
    EXPECT_EQ(s.KeyShowIE, 88);
    EXPECT_EQ(s.ClearSettings, 0);
    // 0x1FF0FF is 2093311 in decimal, the form expected in the file. It needs 21 bits, so storage
    // cut to 16 bits would show, and the -5 below does the same for a lost sign.
    s.ClearSettings = 0x1FF0FF;
    s.WindowSizeThreshold = -5;
    s.SaveIni(ini);
    if (hv::testing::HaveProgram("python3")) {
        std::string out;
        // By default configparser lowercases its keys; optionxform=str keeps them as written.
        // Items come in file order, so the expected string fixes the spelling, the order and the
        // values of the keys together.
        ASSERT_EQ(
            hv::testing::RunCommand(
                {"python3", "-c",
                 "import "
                 "configparser,sys\nc=configparser.ConfigParser()\nc.optionxform=str\nc.read(sys.argv[1])\n"
                 "print(','.join(k+'='+v for k,v in c['Velkrist'].items()))",
                 ini},
                &out),
            0);
        EXPECT_EQ(
            out,
            "IeWindowSettings=0,FilterSettings=0,ClearSettings=2093311,Disable=0,Autorun=0,EnableSound=0,"
            "ClearAtExit=0,WindowSizeThreshold=-5,KeyDisable=90,KeyHideIE=88,KeyShowIE=88\n");
    }
    // A second object starts from the defaults, so the two values can only have come from the
    // file.
    CVelkristSettings t(hv::testing::SandboxDir() + "/Velkrist.exe");
    t.LoadIni(ini);
    EXPECT_EQ(t.ClearSettings, 0x1FF0FF);
    EXPECT_EQ(t.WindowSizeThreshold, -5);
}

TEST(VelkristLists, LoadingFollowsTheSectionRules) {
    const std::string file = hv::testing::MakeTempDir("lists") + "/Velkrist.flt";
    // Text before the first header is ignored. In [UrlExclusion] the line "x" is too short to be
    // an entry and ends the section, so "after-x" is not loaded; the bare "1" does the same to
    // "unreached". The character after the flag is skipped whatever it is, here a '#'. The last
    // line has no line end and is not taken as an entry.
    Write(file, "junk\r\n[UrlExclusion]\r\n1 ads\r\n0 ab\r\nx\r\n1 after-x\r\n"
                "[UrlBlacklist]\r\n1 dup\r\n0 dup\r\n0 bad.example\r\n1\r\n1 unreached\r\n"
                "[TitleBlacklist]\r\n1 Title one\r\n1#second char is skipped\r\n0 no line end");
    CVelkristSettings s(hv::testing::SandboxDir() + "/Velkrist.exe");
    s.UrlExclusion["ads"] = 0; // entries already listed stay, and keep their flag
    ASSERT_TRUE(s.LoadLists(file.c_str()));
    EXPECT_EQ(s.UrlExclusion, (CVelkristList{{"ads", 0}, {"ab", 0}}));
    // Of two lines with the same text the first wins: "dup" keeps 1 although a 0 follows.
    EXPECT_EQ(s.UrlBlacklist, (CVelkristList{{"dup", 1}, {"bad.example", 0}}));
    EXPECT_EQ(s.TitleBlacklist, (CVelkristList{{"Title one", 1}, {"second char is skipped", 1}}));
    EXPECT_TRUE(s.TitleExclusion.empty());

    std::string error;
    EXPECT_FALSE(s.LoadLists((file + ".missing").c_str(), &error));
    EXPECT_EQ(error, "The system cannot find the file specified.");
    EXPECT_FALSE(s.LoadLists(nullptr, &error));
}

TEST(VelkristLists, SavingWritesSectionsInOrderAndEntriesByBytes) {
    const std::string file = hv::testing::MakeTempDir("lists") + "/out.flt";
    CVelkristSettings s(hv::testing::SandboxDir() + "/Velkrist.exe");
    // The caller passes the lock that belongs to the list. The indexes follow the section order of
    // the file: 0 UrlBlacklist, 1 UrlExclusion, 2 TitleBlacklist, 3 TitleExclusion.
    EXPECT_TRUE(s.AddListEntry(s.TitleExclusion, s.m_ListLocks[3], "b", 1));
    EXPECT_TRUE(s.AddListEntry(s.TitleExclusion, s.m_ListLocks[3], "B", 0));
    // A flag other than 0 counts as 1: the 7 is saved as "1 a", and the list still equals its
    // reloaded copy at the end.
    EXPECT_TRUE(s.AddListEntry(s.TitleExclusion, s.m_ListLocks[3], "a", 7));
    // A text already listed is refused and its flag left alone, so the 0 given here does not reach
    // the file.
    EXPECT_FALSE(s.AddListEntry(s.TitleExclusion, s.m_ListLocks[3], "a", 0));
    EXPECT_TRUE(s.SetListEntryFlag(s.TitleExclusion, s.m_ListLocks[3], "B", 1));
    // Setting a flag changes existing entries only; an unknown text is not added.
    EXPECT_FALSE(s.SetListEntryFlag(s.TitleExclusion, s.m_ListLocks[3], "zz", 1));
    EXPECT_TRUE(s.AddListEntry(s.UrlBlacklist, s.m_ListLocks[0], "gone", 1));
    EXPECT_TRUE(s.RemoveListEntry(s.UrlBlacklist, s.m_ListLocks[0], "gone"));
    EXPECT_FALSE(s.RemoveListEntry(s.UrlBlacklist, s.m_ListLocks[0], "gone"));
    ASSERT_TRUE(s.SaveLists(file.c_str()));
    // Headers are written for empty sections too. Entries sort by byte value, so "B" (0x42) comes
    // before "a" (0x61).
    EXPECT_EQ(Read(file), "[UrlBlacklist]\r\n[UrlExclusion]\r\n[TitleBlacklist]\r\n[TitleExclusion]\r\n"
                          "1 B\r\n1 a\r\n1 b\r\n");
    // What was saved loads back the same.
    CVelkristSettings t(hv::testing::SandboxDir() + "/Velkrist.exe");
    ASSERT_TRUE(t.LoadLists(file.c_str()));
    EXPECT_EQ(t.TitleExclusion, s.TitleExclusion);
    std::string error;
    // The path runs through out.flt, which is a regular file and not a folder, so the save cannot
    // open it.
    EXPECT_FALSE(s.SaveLists((file + "/no/such/folder").c_str(), &error));
    EXPECT_FALSE(error.empty());
}

TEST(VelkristRecords, OneLinePerRecordWithTheKindNames) {
    // The stub makes the looked-up id visible in the output: kind 1 asks for 261 and prints
    // "Allowed", kind 2 asks for 262 and prints "#262".
    SetVelkristTextLoader(
        [](UINT id) { return id == 261 ? std::string("Allowed") : "#" + std::to_string(id); });
    const std::string file = hv::testing::MakeTempDir("records") + "/records.txt";
    CVelkristSettings s(hv::testing::SandboxDir() + "/Velkrist.exe");
    auto r = std::make_unique<VelkristRecord>();
    *r = VelkristRecord{"http://a.example/", "Title", "note", 1, 2024, 3, 7, 9, 5, 0};
    s.Records.push_back(std::move(r));
    // The pointer was moved into Records, which now owns the first record, so r needs a new object
    // before it is written through again.
    r = std::make_unique<VelkristRecord>();
    *r = VelkristRecord{"x", "y", "z", 2, 1999, 12, 31, 23, 59, 59};
    s.Records.push_back(std::move(r));
    ASSERT_TRUE(s.SaveRecords(file.c_str()));
    // Month, day and time are padded to two digits, and the kind name stands between the title and
    // the note, not in the order of the initializer.
    EXPECT_EQ(Read(file), "2024-03-07 09:05:00 http://a.example/ Title Allowed note\r\n"
                          "1999-12-31 23:59:59 x y #262 z\r\n");
    s.ClearRecords();
    EXPECT_TRUE(s.Records.empty());
    // The loader is shared by the process; this keeps the stub from answering in later tests.
    SetVelkristTextLoader(nullptr);
}

TEST(VelkristLog, AppendsBytesWithoutLineBreaks) {
    const std::string log = hv::testing::MakeTempDir("log") + "/Velkrist.log";
    // AppendToLog takes its path from the shared settings object, so the path is swapped here and
    // put back at the end. The checks between use EXPECT, not ASSERT, because a failed ASSERT
    // would return before the path is restored.
    const std::string previous = GetVelkristSettings().m_strLogPath;
    GetVelkristSettings().m_strLogPath = log;
    EXPECT_TRUE(AppendToLog("one"));
    EXPECT_TRUE(AppendToLog(" two\n"));
    // The second call adds to the first without a separator; the one line break is the one the
    // caller passed.
    EXPECT_EQ(Read(log), "one two\n");
    GetVelkristSettings().m_strLogPath = log + "/not/a/folder";
    EXPECT_FALSE(AppendToLog("x"));
    GetVelkristSettings().m_strLogPath = previous;
}

TEST(VelkristAutorun, StartupValueFollowsTheOption) {
    CVelkristSettings s("/opt/velkrist/Velkrist");
    s.Autorun = 1;
    ASSERT_TRUE(s.UpdateAutorun());
    HKEY key = nullptr;
    // The key is opened once, for reading only, and the same handle later sees the value
    // disappear.
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                           KEY_READ, &key),
              ERROR_SUCCESS);
    char value[64] = {};
    // On entry size tells the query how many bytes the buffer holds. The zeroed buffer keeps the
    // text terminated for the string comparison.
    DWORD size = sizeof(value), type = 0;
    EXPECT_EQ(RegQueryValueEx(key, "Velkrist", nullptr, &type, reinterpret_cast<BYTE*>(value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_STREQ(value, "/opt/velkrist/Velkrist");
    s.Autorun = 0;
    EXPECT_TRUE(s.UpdateAutorun());
    // With null buffers the query only asks whether the value exists.
    EXPECT_EQ(RegQueryValueEx(key, "Velkrist", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
    EXPECT_FALSE(s.UpdateAutorun()) << "nothing to remove is a failed registry call";
}

TEST(VelkristText, DecodingAndFileUrls) {
    // The expected text is a std::string because "%00x" decodes to a NUL followed by 'x', and a
    // plain char pointer would compare as empty.
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"a%41b", "aAb"},
        {"%u0041", "A"},
        {"%u00e9", "\xC3\xA9"},
        {"%u20AC!", "\xE2\x82\xAC!"},
        {"%uD800", "\xEF\xBF\xBD"},            // a lone surrogate: U+FFFD, as every converter here
        {"%uD83D%uDE00.", "\xF0\x9F\x98\x80."}, // a pair is one character
        {"%uDE00%uD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"%4", "%4"},
        {"%", "%"},
        {"%zz", "%zz"},
        {"%u12", "%u12"},
        {"100%25", "100%"},
        {"%00x", std::string("\0x", 2)},
        {"", ""},
    };
    // %XX gives one byte, while %uXXXX gives a UTF-16 unit that is converted to UTF-8: 0x20AC
    // becomes E2 82 AC. The pair D83D DE00 combines as 0x10000 + 0xF400 + 0x200 = 0x1F600, four
    // bytes in UTF-8. An incomplete or non-hex escape is copied as it stands.
    for (const Case& c : cases) {
        // Starting from "junk" shows that the result replaces the old content, which matters most
        // for the empty input.
        std::string out = "junk";
        DecodeUrlText(c.in, out);
        EXPECT_EQ(out, c.out) << c.in;
    }
    std::string out = "junk";
    DecodeUrlText(nullptr, out);
    EXPECT_EQ(out, "");
    EXPECT_EQ(MakeFileUrl("C:\\dir\\a b.htm", out), 22);
    EXPECT_EQ(out, "file:///C:/dir/a b.htm");
    // A path that already starts with a slash supplies the third one itself, so the result does
    // not have four.
    MakeFileUrl("/home/u/a.htm", out);
    EXPECT_EQ(out, "file:///home/u/a.htm");
    BYTE b = 0;
    EXPECT_TRUE(HexPairToByte("9F", &b));
    EXPECT_EQ(b, 0x9F);
    EXPECT_FALSE(HexPairToByte("G0", &b));
    std::string text = "x";
    GetSystemErrorText(ERROR_ACCESS_DENIED, text);
    EXPECT_EQ(text, "Access is denied.");
    // A code without a message empties the string instead of leaving the previous text in it.
    GetSystemErrorText(0x7FFFFFF0, text);
    EXPECT_EQ(text, "");
}

// The locks' sleeps counted instead of slept (each one yields, so other threads move on).
std::atomic<int> g_sleeps{0};
// Each sleep is asked for as 100 ms, ten to a second, which is why the expected counts below are
// ten times the limit plus one.
void CountSleep(DWORD ms) {
    EXPECT_EQ(ms, 100u);
    ++g_sleeps;
    std::this_thread::yield();
}

// Restoring in the destructor also covers an ASSERT that returns early from the test.
struct CountedSleeps {
    CountedSleeps() {
        g_sleeps = 0;
        previous = SetVelkristSleeper(CountSleep);
    }
    ~CountedSleeps() { SetVelkristSleeper(previous); }
    VelkristSleeper previous;
};

TEST(ReadWriteLock, ReadersShareWritersWaitAndLimitsRunOut) {
    // Declared first and so destroyed last: the futures below wait for their threads when
    // destroyed, and those threads may still be calling the counting sleeper.
    CountedSleeps counted;
    CReadWriteLock lock;
    lock.Init();
    ASSERT_TRUE(lock.LockShared(0));
    // A negative limit tries once, which is enough while only readers hold the lock. One of these
    // two holds is given back below, the other stays to block the writers.
    ASSERT_TRUE(lock.LockShared(-1));
    EXPECT_EQ(lock.GetReaderCount(), 2);
    lock.UnlockShared();
    // A writer with a limit of 2 s gives up after 10 x 2 + 1 sleeps while a reader holds on,
    // and leaves the critical section free.
    EXPECT_FALSE(std::async(std::launch::async, [&] { return lock.LockExclusive(2); }).get());
    EXPECT_EQ(g_sleeps, 21);
    g_sleeps = 0;
    EXPECT_FALSE(std::async(std::launch::async, [&] { return lock.LockExclusive(-1); }).get());
    EXPECT_EQ(g_sleeps, 0) << "a negative limit tries once";
    // A reader getting in with a single try proves that the two writers that gave up left nothing
    // locked.
    EXPECT_TRUE(std::async(std::launch::async, [&] {
                    const BOOL ok = lock.LockShared(-1);
                    lock.UnlockShared();
                    return ok;
                }).get());

    // Limit 0 waits as long as it takes: the reader leaves from another thread.
    g_sleeps = 0;
    auto waiting = std::async(std::launch::async, [&] {
        const BOOL ok = lock.LockExclusive(0);
        if (ok) lock.UnlockExclusive();
        return ok;
    });
    // Fifty counted sleeps prove that the writer is really blocked and still trying before the
    // reader leaves.
    while (g_sleeps < 50)
        std::this_thread::yield();
    // A shared hold is a count, not tied to a thread, so a thread other than the one that took it
    // can give it back.
    std::thread([&] { lock.UnlockShared(); }).join();
    EXPECT_TRUE(waiting.get());
    EXPECT_GE(g_sleeps, 50);
    EXPECT_EQ(lock.GetReaderCount(), 0);

    // While a writer holds it, another thread's reader fails at once with a negative limit,
    // and one with a limit of 1 s after 11 failed tries and their sleeps.
    ASSERT_TRUE(lock.LockExclusive(0));
    g_sleeps = 0;
    EXPECT_FALSE(std::async(std::launch::async, [&] { return lock.LockShared(-1); }).get());
    EXPECT_EQ(g_sleeps, 0);
    EXPECT_FALSE(std::async(std::launch::async, [&] { return lock.LockShared(1); }).get());
    EXPECT_EQ(g_sleeps, 11);
    auto reader = std::async(std::launch::async, [&] {
        const BOOL ok = lock.LockShared(0);
        lock.UnlockShared();
        return ok;
    });
    // Gives the reader time to start and find the lock taken. A slow start does not fail the test,
    // since the reader then simply finds the lock free.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Released on the thread that took it, as a critical section requires; this is what lets the
    // waiting reader in.
    lock.UnlockExclusive();
    EXPECT_TRUE(reader.get());
    EXPECT_EQ(lock.GetReaderCount(), 0);
}

TEST(VelkristLists, HeadersCountOnlyAsWholeLinesAndEntriesStayOneLine) {
    const std::string dir = hv::testing::MakeTempDir("lists");
    // A header text after a flag, or at the end of an entry, is part of that entry. Only a line
    // that consists of nothing else starts a section.
    Write(dir + "/in.flt", "[UrlBlacklist]\r\n1 [TitleExclusion]\r\n0 x[UrlExclusion]\r\n"
                           "[UrlExclusion]\r\n1 real\r\n[TitleExclusion]\r\n0 Title\r\n");
    CVelkristSettings s(hv::testing::SandboxDir() + "/Velkrist.exe");
    ASSERT_TRUE(s.LoadLists((dir + "/in.flt").c_str()));
    EXPECT_EQ(s.UrlBlacklist, (CVelkristList{{"[TitleExclusion]", 1}, {"x[UrlExclusion]", 0}}));
    EXPECT_EQ(s.UrlExclusion, (CVelkristList{{"real", 1}}));
    EXPECT_EQ(s.TitleExclusion, (CVelkristList{{"Title", 0}}));

    // A line break would come back as a second, forged entry: both setters refuse it.
    for (const char* bad : {"a\r\n1 forged", "a\n1 forged", "a\rb"}) {
        EXPECT_FALSE(s.AddListEntry(s.UrlBlacklist, s.m_ListLocks[0], bad, 1)) << bad;
        EXPECT_FALSE(s.SetListEntryFlag(s.UrlExclusion, s.m_ListLocks[1], std::string("real") + bad, 0));
    }
    // The text is refused, not trimmed to "real", so the flag of that entry stays 1.
    EXPECT_FALSE(s.SetListEntryFlag(s.UrlExclusion, s.m_ListLocks[1], "real\n", 0));
    EXPECT_EQ(s.UrlExclusion.at("real"), 1);
    // Byte texts that sort differently from the locale: saving follows Python's sorted().
    for (const char* text : {"zeta", "Zeta", "\xc3\xa9t\xc3\xa9", "_under", "10", "9", "~tilde", "a b"})
        EXPECT_TRUE(s.AddListEntry(s.TitleBlacklist, s.m_ListLocks[2], text, 1));
    ASSERT_TRUE(s.SaveLists((dir + "/out.flt").c_str()));
    CVelkristSettings t(hv::testing::SandboxDir() + "/Velkrist.exe");
    ASSERT_TRUE(t.LoadLists((dir + "/out.flt").c_str()));
    EXPECT_EQ(t.UrlBlacklist, s.UrlBlacklist);
    EXPECT_EQ(t.UrlExclusion, s.UrlExclusion);
    EXPECT_EQ(t.TitleBlacklist, s.TitleBlacklist);
    EXPECT_EQ(t.TitleExclusion, s.TitleExclusion);
    // The skip comes after the round trip, so a machine without python3 still runs everything
    // above.
    if (!hv::testing::HaveProgram("python3")) GTEST_SKIP() << "needs python3 for the order check";
    std::string out;
    ASSERT_EQ(
        hv::testing::RunCommand({"python3", "-c",
                                 "import sys\nlines=open(sys.argv[1],'rb').read().split(b'\\r\\n')\n"
                                 "i=lines.index(b'[TitleBlacklist]')+1\nj=lines.index(b'[TitleExclusion]')\n"
                                 "texts=[l[2:] for l in lines[i:j]]\nprint(texts==sorted(texts), len(texts))",
                                 dir + "/out.flt"},
                                &out),
        0);
    // The input file had no [TitleBlacklist], so the section holds just the eight texts added
    // above. The script cuts the flag and the space from each line before it compares.
    EXPECT_EQ(out, "True 8\n");
}

// Python's sorted() over the same bytes decides the order of every section: the saved file
// equals the one Python writes from the same names and flags.
TEST(VelkristLists, EverySectionIsSavedInTheOrderOfPythonsSorted) {
    if (!hv::testing::HaveProgram("python3")) GTEST_SKIP() << "needs python3 for the order check";
    // list is an index into both lists and m_ListLocks.
    struct Entry {
        int list;
        const char* text;
        int flag;
    };
    const Entry entries[] = {
        // upper and lower case
        {0, "example.com", 1},
        {0, "Example.com", 0},
        {0, "EXAMPLE.com", 1},
        {0, "eXample.com", 1},
        {0, "a b", 0},
        {0, "_x", 1},
        {0, "~y", 1},
        {0, "[TitleExclusion]", 0},
        // digits
        {1, "10.0.0.1", 1},
        {1, "9.9.9.9", 1},
        {1, "1", 0},
        {1, "10", 1},
        {1, "2", 1},
        {1, "02", 0},
        {1, "001", 1},
        {1, "1a", 1},
        {1, "1A", 0},
        // non-ASCII: UTF-8 and bytes of another code page
        {2, "\xc3\xa9t\xc3\xa9", 1},
        {2, "ete", 0},
        {2, "\xc3\x84rger", 1},
        {2, "Zebra", 1},
        {2, "zebra", 1},
        {2, "\xe6\x97\xa5\xe6\x9c\xac", 0},
        {2, "\xff\xfe raw", 1},
        {2, "\x7f", 1},
        {2, "\xc3\x9f", 0},
        // all of them mixed
        {3, "Mail", 1},
        {3, "mail", 0},
        {3, "MAIL", 1},
        {3, "mail2", 1},
        {3, "Mail10", 0},
        {3, "Mail9", 1},
        {3, "\xc3\xa9mail", 1},
        {3, "Email", 0},
        {3, "SS", 1},
        {3, "ss", 1},
        {3, "\xc3\x9f", 1},
    };
    CVelkristSettings s(hv::testing::SandboxDir() + "/Velkrist.exe");
    // This order must match the lock indexes and the header names in the script, or entries would
    // be compared under the wrong section.
    CVelkristList* lists[] = {&s.UrlBlacklist, &s.UrlExclusion, &s.TitleBlacklist, &s.TitleExclusion};
    const std::string dir = hv::testing::MakeTempDir("order");
    // One line per entry: list, flag, text. The script splits at the first two spaces only, so "0
    // 0 a b" keeps "a b" as its text.
    std::string given;
    for (const Entry& e : entries) {
        ASSERT_TRUE(s.AddListEntry(*lists[e.list], s.m_ListLocks[e.list], e.text, e.flag)) << e.text;
        given += std::to_string(e.list) + " " + std::to_string(e.flag) + " " + e.text + "\n";
    }
    Write(dir + "/given", given);
    ASSERT_TRUE(s.SaveLists((dir + "/saved.flt").c_str()));
    ASSERT_EQ(
        hv::testing::RunCommand(
            {"python3", "-c",
             "import sys\n"
             "rows=[l.split(b' ',2) for l in open(sys.argv[1],'rb').read().split(b'\\n') if l]\n"
             "out=b''\n"
             "for n,h in enumerate([b'UrlBlacklist',b'UrlExclusion',b'TitleBlacklist',b'TitleExclusion']):\n"
             "  out+=b'['+h+b']\\r\\n'\n"
             "  for t in sorted(r[2] for r in rows if int(r[0])==n):\n"
             "    out+=[r[1] for r in rows if int(r[0])==n and r[2]==t][0]+b' '+t+b'\\r\\n'\n"
             "open(sys.argv[2],'wb').write(out)\n",
             dir + "/given", dir + "/expected.flt"}),
        0);
    EXPECT_EQ(Read(dir + "/saved.flt"), Read(dir + "/expected.flt"));
    // And it reads back as it was.
    CVelkristSettings t(hv::testing::SandboxDir() + "/Velkrist.exe");
    ASSERT_TRUE(t.LoadLists((dir + "/saved.flt").c_str()));
    EXPECT_EQ(t.UrlBlacklist, s.UrlBlacklist);
    EXPECT_EQ(t.UrlExclusion, s.UrlExclusion);
    EXPECT_EQ(t.TitleBlacklist, s.TitleBlacklist);
    EXPECT_EQ(t.TitleExclusion, s.TitleExclusion);
}

// An entry the file cannot hold as one line of its own is refused: an empty text is saved
// as a line too short to be an entry, which ends its section when read back, and a NUL
// would cut the text short.
TEST(VelkristLists, TextsTheFileCannotHoldAreRefused) {
    CVelkristSettings s(hv::testing::SandboxDir() + "/Velkrist.exe");
    ASSERT_TRUE(s.AddListEntry(s.UrlBlacklist, s.m_ListLocks[0], "kept", 1));
    EXPECT_FALSE(s.AddListEntry(s.UrlBlacklist, s.m_ListLocks[0], "", 1));
    // The length is given because a string built from the literal alone would stop at the NUL and
    // hold just "a", which is a valid entry.
    EXPECT_FALSE(s.AddListEntry(s.UrlBlacklist, s.m_ListLocks[0], std::string("a\0b", 3), 1));
    EXPECT_FALSE(s.SetListEntryFlag(s.UrlBlacklist, s.m_ListLocks[0], "", 0));
    // An addition after the refusals shows that they left the list usable. An empty text would
    // also sort before "kept" and "later", so its short line would end the section before either
    // was read back.
    ASSERT_TRUE(s.AddListEntry(s.UrlBlacklist, s.m_ListLocks[0], "later", 0));
    const std::string file = hv::testing::MakeTempDir("refused") + "/out.flt";
    ASSERT_TRUE(s.SaveLists(file.c_str()));
    CVelkristSettings t(hv::testing::SandboxDir() + "/Velkrist.exe");
    ASSERT_TRUE(t.LoadLists(file.c_str()));
    EXPECT_EQ(t.UrlBlacklist, (CVelkristList{{"kept", 1}, {"later", 0}}));
}

} // namespace
