/*
 * Runs the folder search, the record scans, the per-file sums, the byte comparison and the list
 * matching against real files built in temporary folders. Helpers write the files; a search or
 * scan then turns them into result texts or records, and the records go on into the sum and
 * matching calls. Expected values come from find, grep, cmp, diff, fdupes and Python where one of
 * them can answer, and otherwise from literals or a brute-force loop. Contents, times and
 * permissions have to be in place before a scan, because a record keeps the size it saw then.
 * Tests that need an absent program, a private mount or a stalling mount skip themselves.
 */
#include "tools/file_search.h"

#include "platform/testing/sandbox.h"
#include "platform/testing/stalling_mount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Truncating lets table-driven tests reuse one path for each case. The helper has to return void
// because ASSERT_TRUE leaves by a plain return; that ends only this helper, so the calling test
// goes on with the failure recorded.
void Write(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// The step 7 and the modulus 23 share no factor, so the bytes run through 23 different values
// before repeating: 'a', 'h', 'o', 'v', 'f' and so on, all within 'a' to 'w'. Neighbouring bytes
// therefore differ, which is why a text with a double letter, such as "needle", cannot turn up by
// accident.
std::string Pattern(size_t n, char seed = 'a') {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(seed + (i * 7) % 23);
    return s;
}

// utimensat takes the access time first, the reverse of this parameter order. The nanoseconds are
// zero so that range tests can sit exactly on a second, and AT_SYMLINK_NOFOLLOW would set a link's
// own times instead of its target's.
void SetTimes(const std::string& path, time_t written, time_t accessed) {
    timespec ts[2] = {{accessed, 0}, {written, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

// Lines of a program's output, as a set.
std::set<std::string> Lines(const std::vector<std::string>& argv) {
    std::string out;
    // EXPECT is used because the ASSERT macros cannot return from a function that yields a value.
    // If the program fails, the comparison in the caller still runs on whatever was printed.
    EXPECT_EQ(hv::testing::RunCommand(argv, &out), 0);
    std::set<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.insert(line);
    return lines;
}

// Returning a set drops order and duplicates, since find lists entries in an order of its own;
// tests that care about order or count check those separately. Folder results end in a slash and
// find's do not, hence stripSlash.
std::set<std::string> Results(const CFileSearch& s, bool stripSlash = false) {
    std::set<std::string> r;
    for (int i = 0; i < s.GetCount(); ++i) {
        std::string p = s.GetResultText(i);
        if (stripSlash && p.back() == '/') p.pop_back();
        r.insert(p);
    }
    return r;
}

// root/ a.txt b.TXT c.dat d.dat ro.txt .hidden.txt x.d/ sub/{e.txt, deep/f.txt, g.bin}
class SearchTree : public ::testing::Test {
protected:
    // The sizes are picked around the range 1024 to 2048 used by the filter test: 1023 and 2049
    // lie one byte outside, 1024 and 2048 on the ends. ro.txt loses its write permission only
    // after its contents are written, as an ordinary user could not open it for writing
    // afterwards.
    void SetUp() override {
        root = hv::testing::MakeTempDir("tree");
        ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/sub/deep").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/x.d").c_str(), 0755), 0);
        Write(root + "/a.txt", Pattern(100));
        Write(root + "/b.TXT", Pattern(1024));
        Write(root + "/c.dat", Pattern(2048));
        Write(root + "/d.dat", Pattern(2049));
        Write(root + "/ro.txt", "read only");
        ASSERT_EQ(chmod((root + "/ro.txt").c_str(), 0444), 0);
        Write(root + "/.hidden.txt", "hidden");
        Write(root + "/sub/e.txt", "e");
        Write(root + "/sub/deep/f.txt", "f");
        Write(root + "/sub/g.bin", Pattern(1023));
    }
    std::string root;
};

TEST_F(SearchTree, RecursionListsSubfoldersFirstAndAgreesWithFind) {
    CFileSearch search;
    CFileSearchCriteria c;
    c.folder = root;
    c.mask = "*.txt";
    c.recurse = 1;
    EXPECT_EQ(search.Run(c), 6);
    // Mask case is ignored, as the enumeration does: find -iname gives the same set.
    EXPECT_EQ(Results(search), Lines({"find", root, "-iname", "*.txt"}));
    // Depth first, each subtree before its folder's own entries.
    EXPECT_EQ(search.GetResultText(0), root + "/sub/deep/f.txt");
    EXPECT_EQ(search.GetResultText(1), root + "/sub/e.txt");
    for (int i = 2; i < 6; ++i)
        EXPECT_EQ(search.GetResultText(i).find("/sub/"), std::string::npos);
    EXPECT_EQ(search.FindResult(root + "/sub/e.txt"), 1);
    // Looking up a result is case-sensitive, unlike the mask, and gives -1 when the path is not
    // among the results.
    EXPECT_EQ(search.FindResult(root + "/SUB/E.TXT"), -1);
    EXPECT_EQ(search.GetResult(1).GetFileName(), "e.txt");
    // An index past the end yields a result without a file name instead of failing.
    EXPECT_FALSE(search.GetResult(99).HasFileName());
    // Results accumulate until cleared.
    EXPECT_EQ(search.Run(c), 12);
    // The second run brought the count to 12. Removing index 0 leaves 11, and index 99 is out of
    // range and changes nothing.
    search.RemoveResult(0);
    search.RemoveResult(99);
    EXPECT_EQ(search.GetCount(), 11);
    search.Clear();
    EXPECT_EQ(search.GetCount(), 0);
}

TEST_F(SearchTree, FoldersThatPassAreListedWithATrailingSlash) {
    CFileSearch search;
    CFileSearchCriteria c;
    // The folder is given with its slash here and without it in the other searches. Both must give
    // the same paths: a doubled slash would make the set differ from find's.
    c.folder = root + "/";
    c.recurse = 1;
    search.Run(c);
    // -mindepth 1 keeps the start folder out of find's output, because the search lists what is
    // inside the folder and not the folder itself.
    EXPECT_EQ(Results(search, true), Lines({"find", root, "-mindepth", "1"}));
    EXPECT_GE(search.FindResult(root + "/sub/"), 0);
    EXPECT_GE(search.FindResult(root + "/x.d/"), 0);
}

TEST_F(SearchTree, FiltersAgreeWithFind) {
    // a.txt and c.dat sit on the two ends of the written range and d.dat one second past it. For
    // the access range, c.dat and d.dat share the single second that is both its start and its
    // end.
    SetTimes(root + "/a.txt", 1'000'000'000, 1'000'000'000);
    SetTimes(root + "/c.dat", 1'000'000'100, 1'000'000'200);
    SetTimes(root + "/d.dat", 1'000'000'101, 1'000'000'200);
    struct Case {
        const char* name;
        uint32_t filters;
        uint64_t minSize, maxSize;
        HvTime from, to;
        uint32_t attributes;
        // find's +N and -N are strict, so the inclusive range 1024 to 2048 becomes "+1023c" with
        // "-2049c". -newermt is strict as well: a lower bound is written one second earlier, and
        // the upper bound is a negated "newer than". The empty range uses two sizes that no entry
        // can satisfy together.
        std::vector<std::string> find; // arguments after the root
    } cases[] = {
        {"size range is inclusive",
         kSearchBySize,
         1024,
         2048,
         0,
         0,
         0,
         {"-type", "f", "-size", "+1023c", "-size", "-2049c"}},
        {"empty size range", kSearchBySize, 5000, 6000, 0, 0, 0, {"-size", "+5000c", "-size", "-4000c"}},
        {"written range is inclusive",
         kSearchByWritten,
         0,
         0,
         1'000'000'000,
         1'000'000'100,
         0,
         {"-newermt", "@999999999", "!", "-newermt", "@1000000100"}},
        {"accessed range",
         kSearchByAccessed,
         0,
         0,
         1'000'000'200,
         1'000'000'200,
         0,
         {"-newerat", "@1000000199", "!", "-newerat", "@1000000200"}},
        {"read-only attribute",
         kSearchByAttributes,
         0,
         0,
         0,
         0,
         FILE_ATTRIBUTE_READONLY,
         {"!", "-perm", "-u+w"}},
        {"hidden attribute", kSearchByAttributes, 0, 0, 0, 0, FILE_ATTRIBUTE_HIDDEN, {"-name", ".*"}},
        {"folders by attribute", kSearchByAttributes, 0, 0, 0, 0, FILE_ATTRIBUTE_DIRECTORY, {"-type", "d"}},
        {"size and written together",
         kSearchBySize | kSearchByWritten,
         2000,
         3000,
         1'000'000'100,
         1'000'000'100,
         0,
         {"-size", "+1999c", "-newermt", "@1000000099", "!", "-newermt", "@1000000100"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CFileSearch search;
        CFileSearchCriteria c;
        c.folder = root;
        c.recurse = 1;
        c.filters = k.filters;
        c.minSize = k.minSize;
        c.maxSize = k.maxSize;
        // Both time ranges get the same bounds, so the bits in filters alone decide which one
        // counts. In the written case c.dat fits with its write time of 1'000'000'100, while its
        // access time of 1'000'000'200 lies outside; applying the access range without its bit
        // would lose the file.
        c.writtenFrom = c.accessedFrom = k.from;
        c.writtenTo = c.accessedTo = k.to;
        c.attributeMask = k.attributes;
        search.Run(c);
        std::vector<std::string> argv = {"find", root, "-mindepth", "1"};
        argv.insert(argv.end(), k.find.begin(), k.find.end());
        EXPECT_EQ(Results(search, true), Lines(argv));
    }
}

// The boundary case puts NEEDLE at bytes 119 to 124. With 122 new bytes in a block, the first
// block ends after "NEE" and "DLE" starts the next, so the text is found only if the tail of one
// block is kept in front of the following one.
TEST_F(SearchTree, ContainedTextCases) {
    const std::string dir = hv::testing::MakeTempDir("text");
    // The window for a 6-character text is 128 characters: 122 new bytes per block.
    std::string boundary = Pattern(119, 'a') + "NEEDLE" + Pattern(300, 'a');
    // The length 14 is passed explicitly because construction from the literal alone would stop at
    // the first NUL.
    const std::string nul("xx ne\0\0edle yy", 14);
    struct Case {
        const char* name;
        std::string contents;
        std::string text;
        // A text of blanks counts as found even in an empty file, whereas an empty text is not
        // found at all, as the check on f0 after the loop shows.
        bool found;
    } cases[] = {
        {"plain", "a needle here", "needle", true},
        {"other case", "A NeEdLe here", "needle", true},
        {"across a block boundary", boundary, "needle", true},
        {"far into the file", std::string(100000, 'z') + "needle", "needle", true},
        {"NUL bytes inside the occurrence", nul, "needle", true},
        {"absent", Pattern(5000), "needle", false},
        {"blanks are in every file", "", "  ", true},
        {"longer than the file", "nee", "needle", false},
        {"long text across blocks", Pattern(700) + Pattern(200, 'k') + "x", Pattern(200, 'k'), true},
    };
    // File names follow the case order, and the code after the loop relies on it: f0 is the plain
    // case and f4 the one with NUL bytes. A case inserted before those shifts the names, and the
    // additions to grep's result must shift too.
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string path = dir + "/f" + std::to_string(n++);
        Write(path, k.contents);
        CFileSearch search;
        EXPECT_EQ(search.ContainsText(path, k.text), k.found ? TRUE : FALSE);
    }
    CFileSearch search;
    EXPECT_FALSE(search.ContainsText(dir + "/missing", "needle"));
    EXPECT_FALSE(search.ContainsText(dir + "/f0", ""));
    // Through Run, against grep over the files without NUL bytes.
    CFileSearchCriteria c;
    c.folder = dir;
    c.filters = kSearchByText;
    c.text = "needle";
    search.Run(c);
    std::set<std::string> grep = Lines({"grep", "-ril", "--text", "needle", dir});
    grep.insert(dir + "/f4"); // grep does not skip the NUL bytes
    EXPECT_EQ(Results(search), grep);
}

TEST_F(SearchTree, CallbackSeesFoldersEntriesAndCanCancel) {
    struct Log {
        std::vector<int> codes;
        std::vector<std::string> folders;
        // A size is not negative, so -1 matches no number of codes and means that the callback
        // does not cancel.
        int cancelAfter = -1;
    } log;
    CFileSearch search;
    // The callback is a plain function without captures, so the log reaches it through the context
    // pointer. Resetting the log by assignment later keeps its address, and the registered
    // callback stays valid for the later runs.
    search.SetCallback(
        [](CFileSearch* s, int code, void* context) {
            auto* l = static_cast<Log*>(context);
            l->codes.push_back(code);
            if (code == kSearchFolderStarted) l->folders.push_back(s->GetCurrentFolder());
            if (static_cast<int>(l->codes.size()) == l->cancelAfter) s->Cancel();
        },
        &log);
    CFileSearchCriteria c;
    c.folder = root;
    c.mask = "*.txt";
    c.recurse = 1;
    search.Run(c);
    // A folder is announced only when its own entries are about to be examined, which is after its
    // subfolders are done: sub/deep comes before sub, and the root last. x.d is announced although
    // it holds nothing.
    EXPECT_EQ(log.folders,
              (std::vector<std::string>{root + "/sub/deep/", root + "/sub/", root + "/x.d/", root + "/"}));
    EXPECT_EQ(std::count(log.codes.begin(), log.codes.end(), kSearchEntryPassed), 6);

    // Cancelled in the first folder: nothing more is examined at any level.
    log = Log{};
    // The first code announces sub/deep and the second reports f.txt as passed. Cancelling during
    // that second call still leaves f.txt in the results, which is why one result is expected and
    // not none.
    log.cancelAfter = 2;
    search.Clear();
    search.Run(c);
    EXPECT_EQ(log.codes.size(), 2u);
    EXPECT_EQ(search.GetCount(), 1);
    // A new run starts afresh.
    log.cancelAfter = -1;
    // Run adds to the results already held, so without this call the count would not be 6. The
    // earlier cancel must not carry over into the new run.
    search.Clear();
    EXPECT_EQ(search.Run(c), 6);
}

TEST_F(SearchTree, TimesComeBackAsTheSecondsSet) {
    SetTimes(root + "/a.txt", 1'234'567'890, 1'111'111'111);
    CFileRecordList list;
    list.AddFile(root + "/a.txt", kOrderSizeAscending);
    EXPECT_EQ(list[0].m_tWritten, 1'234'567'890);
    EXPECT_EQ(list[0].m_tAccessed, 1'111'111'111);
    EXPECT_EQ(list[0].m_nSize, 100u);
    // A zero FILETIME means the start of 1601, which is 11644473600 seconds before the Unix epoch.
    // The conversion is expected to give 0 for it and not that negative number.
    EXPECT_EQ(TimeFromFileTime(FILETIME{0, 0}), 0);
    // A file that cannot be found still adds a record, one with an empty path, so the count of a
    // list does not tell how many files were found. The order 99 is not a known one, and the
    // record goes to the end.
    list.AddFile(root + "/missing", 99);
    EXPECT_EQ(list.GetCount(), 2);
    EXPECT_EQ(list[1].m_strPath, "");
    EXPECT_THROW(list.ElementAt(2), std::invalid_argument);
}

// ---- record lists ---------------------------------------------------------------------------

std::vector<std::string> Paths(CFileRecordList& list, const std::string& root) {
    // The prefix is cut off by length without being compared, so the paths must all start with
    // root. An empty root keeps them whole, which the record list test uses.
    std::vector<std::string> p;
    for (int i = 0; i < list.GetCount(); ++i)
        p.push_back(list[i].m_strPath.substr(root.size()));
    return p;
}

TEST_F(SearchTree, ScanOrdersAndFolders) {
    FolderScanRequest r;
    r.folder = root + "/";
    r.mask = "*.txt";
    r.recurse = 1;
    std::atomic<LONG> counter{0};
    r.counter = &counter;
    CFileRecordList bySize;
    // The mask applies to files only: the sub folders are still descended into.
    EXPECT_EQ(bySize.ScanFolder(r), 6);
    // The shared counter rises once for each record added, not for each entry looked at: the files
    // that the mask rejects do not count.
    EXPECT_EQ(counter.load(), 6);
    for (int i = 1; i < bySize.GetCount(); ++i)
        EXPECT_LE(bySize[i - 1].m_nSize, bySize[i].m_nSize);

    r.mask = "*";
    r.order = kOrderPathAscending;
    r.includeFolders = 1;
    CFileRecordList byPath;
    byPath.ScanFolder(r);
    // Nine files and three folders make twelve records. Ordering by bytes puts '.' before the
    // letters and a folder before its contents, as "/sub" is a prefix of "/sub/deep". Unlike
    // search results, folder records have no trailing slash.
    EXPECT_EQ(
        Paths(byPath, root),
        (std::vector<std::string>{"/.hidden.txt", "/a.txt", "/b.TXT", "/c.dat", "/d.dat", "/ro.txt", "/sub",
                                  "/sub/deep", "/sub/deep/f.txt", "/sub/e.txt", "/sub/g.bin", "/x.d"}));
    r.order = kOrderPathDescending;
    r.includeFolders = 0;
    r.recurse = 0;
    CFileRecordList desc;
    desc.ScanFolder(r);
    EXPECT_EQ(Paths(desc, root),
              (std::vector<std::string>{"/ro.txt", "/d.dat", "/c.dat", "/b.TXT", "/a.txt", "/.hidden.txt"}));
}

// AddSorted returns the index at which the record went in, and a record goes in front of those
// with the same key. Traced: "second" goes to 0 before "first"; "small", of size 5, goes to 0
// before both; order 7 is unknown, so "appended" goes to 3, the end, although its size is 5 as
// well.
TEST(RecordList, EqualKeysPutTheNewestFirstAndOtherOrdersAppend) {
    CFileRecordList list;
    CFileRecord r;
    r.m_nSize = 10;
    r.m_strPath = "first";
    list.AddSorted(r, kOrderSizeAscending);
    r.m_strPath = "second";
    EXPECT_EQ(list.AddSorted(r, kOrderSizeAscending), 0);
    r.m_nSize = 5;
    r.m_strPath = "small";
    EXPECT_EQ(list.AddSorted(r, kOrderSizeAscending), 0);
    r.m_strPath = "appended";
    EXPECT_EQ(list.AddSorted(r, 7), 3);
    EXPECT_EQ(list[1].m_strPath, "second");
    EXPECT_EQ(list[2].m_strPath, "first");
    r.m_nSize = 10;
    r.m_strPath = "desc";
    CFileRecordList d;
    d.AddSorted(r, kOrderSizeDescending);
    r.m_strPath = "desc2";
    EXPECT_EQ(d.AddSorted(r, kOrderSizeDescending), 0);
    // Paths compare by bytes: upper case before lower case.
    CFileRecordList p;
    for (const char* name : {"b", "B", "a", "A"}) {
        r.m_strPath = name;
        p.AddSorted(r, kOrderPathAscending);
    }
    EXPECT_EQ(Paths(p, ""), (std::vector<std::string>{"A", "B", "a", "b"}));
}

// ---- checksums, CRC, byte comparison ---------------------------------------------------------

CFileRecord RecordOf(const std::string& path) {
    // Going through a list builds the record just as a scan does, with the size the file has now.
    // The order passed makes no difference in a list of one, and the record is returned by value
    // because the list ends here.
    CFileRecordList list;
    list.AddFile(path, kOrderSizeAscending);
    return list[0];
}

// A limit is rounded up to a multiple of 4 and then covered in blocks of at most 16384 bytes.
// Limit 100 covers bytes 0 to 99, so a change at 150 is not noticed. Limit 101 covers 0 to 103, so
// 101 counts and 104 does not. Limit 20000 needs two blocks and covers 32768 bytes, which takes in
// 30000 but not 40000.
TEST(Checksum, LimitsCoverWholeBlocksAndValuesAreKept) {
    const std::string dir = hv::testing::MakeTempDir("sum");
    const std::string base = Pattern(50000);
    struct Case {
        size_t differAt;
        uint32_t limit;
        bool equal;
    } cases[] = {
        {150, 100, true},     {99, 100, false},      {101, 101, false}, // 101 rounds up to 104
        {104, 101, true},     {30000, 20000, false}, // reads run to the end of the second block
        {40000, 20000, true}, {49999, 0, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.differAt << " / " << k.limit);
        std::string other = base;
        // XOR with a nonzero value changes the byte whatever it was. A single changed byte changes
        // both the 32-bit sum and the CRC, so equal values can only mean that the byte was not
        // covered.
        other[k.differAt] ^= 0x5A;
        Write(dir + "/a", base);
        Write(dir + "/b", other);
        CFileRecord a = RecordOf(dir + "/a"), b = RecordOf(dir + "/b");
        EXPECT_EQ(a.GetChecksum(k.limit, FALSE, nullptr, nullptr) ==
                      b.GetChecksum(k.limit, FALSE, nullptr, nullptr),
                  k.equal);
        EXPECT_EQ(a.GetCrc32(k.limit, FALSE, nullptr, nullptr) ==
                      b.GetCrc32(k.limit, FALSE, nullptr, nullptr),
                  k.equal);
    }
    // A partial last word counts with its missing high bytes as zero.
    Write(dir + "/w", std::string("\x01\x00\x00\x00\x02\x03", 6));
    CFileRecord w = RecordOf(dir + "/w");
    std::atomic<LONG> progress{0};
    // The six bytes form the little-endian words 1 and 0x0302, so the sum is 1 + 770 = 771. The
    // progress advances by the 6 bytes read and not by the 8 of the padded words.
    EXPECT_EQ(w.GetChecksum(0, FALSE, nullptr, &progress), 1u + 0x0302u);
    EXPECT_EQ(progress.load(), 6);
    // Kept in the record: a later call does not read the file again.
    Write(dir + "/w", std::string("\x09\x00\x00\x00\x02\x03", 6));
    // The file now starts with 9, yet the kept 771 comes back. Passing TRUE as the second argument
    // forces a new read and gives 9 + 770 = 779.
    EXPECT_EQ(w.GetChecksum(0, FALSE, nullptr, nullptr), 1u + 0x0302u);
    EXPECT_EQ(w.GetChecksum(0, TRUE, nullptr, nullptr), 9u + 0x0302u);
}

TEST(Checksum, CrcOfWholeFilesAgreesWithZlib) {
    if (!hv::testing::HaveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
    const std::string dir = hv::testing::MakeTempDir("crc");
    // 16384 and 16385 lie at the end of a read block and one byte past it, and 1 and 3 are shorter
    // than one word.
    const std::vector<size_t> sizes = {1, 3, 16384, 16385, 100000};
    std::vector<std::string> argv = {
        "python3", "-c", "import sys,zlib\nfor p in sys.argv[1:]: print(zlib.crc32(open(p,'rb').read()))"};
    std::vector<uint32_t> crcs;
    for (size_t size : sizes) {
        const std::string path = dir + "/f" + std::to_string(size);
        Write(path, Pattern(size));
        argv.push_back(path);
        CFileRecord r = RecordOf(path);
        // After a first limit, the whole file (summed afresh for the other length).
        r.GetCrc32(1, FALSE, nullptr, nullptr);
        // Limit 1 rounds up to 4 bytes, so for the longer files the record already holds the CRC
        // of a mere prefix. Returning that, or continuing from it, would not agree with zlib.
        crcs.push_back(r.GetCrc32(0, FALSE, nullptr, nullptr));
        EXPECT_EQ(r.GetCrc32(0, FALSE, nullptr, nullptr), crcs.back()) << "the final value is kept";
    }
    std::string out;
    ASSERT_EQ(hv::testing::RunCommand(argv, &out), 0);
    std::istringstream in(out);
    for (size_t i = 0; i < sizes.size(); ++i) {
        unsigned long expected = 0;
        in >> expected;
        EXPECT_EQ(crcs[i], expected) << sizes[i];
    }
}

TEST(CompareContents, AgreesWithCmp) {
    const std::string dir = hv::testing::MakeTempDir("cmp");
    // Pattern gives only 'a' to 'w', so putting a 'Z' in any place is a real difference. In 70000
    // bytes the last index is 69999: limit 69999 stops just before it and limit 70000 includes it.
    const std::string base = Pattern(70000);
    struct Case {
        const char* name;
        std::string target;
        uint64_t limit;
    } cases[] = {
        {"equal", base, 0},
        {"first byte differs", "Z" + base.substr(1), 0},
        {"last byte differs", base.substr(0, 69999) + "Z", 0},
        {"difference past the limit", base.substr(0, 69999) + "Z", 69999},
        {"difference at the limit", base.substr(0, 69999) + "Z", 70000},
        {"target shorter", base.substr(0, 65536), 0},
        {"limit above the size", base, 1'000'000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Write(dir + "/s", base);
        Write(dir + "/t", k.target);
        std::vector<std::string> argv = {"cmp", "-s"};
        // Limit 0 means the whole file here, while "-n 0" would make cmp compare nothing, so the
        // option is left out. It is also left out when the limit exceeds the size, where the whole
        // file is compared anyway.
        if (k.limit && k.limit <= base.size()) argv.insert(argv.end(), {"-n", std::to_string(k.limit)});
        argv.insert(argv.end(), {dir + "/s", dir + "/t"});
        const bool same = hv::testing::RunCommand(argv) == 0;
        EXPECT_EQ(CompareFileContents(RecordOf(dir + "/s"), RecordOf(dir + "/t"), k.limit, nullptr), same);
    }
    CFileRecord missing;
    missing.m_strPath = dir + "/missing";
    // The size in the source record decides how much is compared. With 10 bytes to read the
    // missing file makes the comparison fail; with 0 there is nothing to compare and the answer is
    // TRUE, although the target holds 70000 bytes. Callers that need equal sizes have to check
    // them first, as matching does.
    missing.m_nSize = 10;
    EXPECT_FALSE(CompareFileContents(missing, RecordOf(dir + "/s"), 0, nullptr));
    missing.m_nSize = 0;
    EXPECT_TRUE(CompareFileContents(missing, RecordOf(dir + "/s"), 0, nullptr));
    // A cancel flag that is already set makes the answer FALSE even for a file compared with
    // itself, so FALSE does not prove a difference.
    std::atomic<LONG> cancel{1};
    EXPECT_FALSE(CompareFileContents(RecordOf(dir + "/s"), RecordOf(dir + "/s"), 0, &cancel));
}

TEST(CompareContents, TextFilesAreComparedAsBytesAsDiffDoes) {
    const std::string dir = hv::testing::MakeTempDir("text");
    // Both texts of each case have the same length, for instance 10 bytes each where the line ends
    // differ. The result therefore depends on the bytes and not on the sizes.
    struct Case {
        const char* name;
        std::string a, b;
    } cases[] = {
        {"same lines", "one\ntwo\n", "one\ntwo\n"},
        {"line ends differ", "one\r\ntwo\r\n", "one\ntwo\n\n\n"},
        {"letter case differs", "One\n", "one\n"},
        {"trailing blank", "one \n", "one\n\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Write(dir + "/a", k.a);
        Write(dir + "/b", k.b);
        const bool same = hv::testing::RunCommand({"diff", "-q", "--text", dir + "/a", dir + "/b"}) == 0;
        EXPECT_EQ(CompareFileContents(RecordOf(dir + "/a"), RecordOf(dir + "/b"), 0, nullptr), same);
    }
}

// ---- matching -------------------------------------------------------------------------------------

TEST(Matching, RulesPairFilesAsCmpDoes) {
    const std::string left = hv::testing::MakeTempDir("left"), right = hv::testing::MakeTempDir("right");
    Write(left + "/same1", Pattern(5000));
    Write(right + "/same1", Pattern(5000));
    Write(right + "/same1b", Pattern(5000));
    // The two files differ in byte 300, the 301st. A checksum limited to 300 covers bytes 0 to 299
    // and still pairs them; the whole-file checksum does not.
    Write(left + "/tail", Pattern(300) + "A");
    Write(right + "/tail", Pattern(300) + "B");
    Write(left + "/swap", "abcdefgh");
    Write(right + "/swap", "efghabcd"); // same words in another order: same checksum
    Write(left + "/empty", "");
    Write(right + "/empty", "");
    Write(left + "/lonely", Pattern(77));
    auto scan = [](const std::string& folder, CFileRecordList& list) {
        FolderScanRequest r;
        r.folder = folder + "/";
        list.ScanFolder(r);
    };
    CFileRecordList sources, targets;
    scan(left, sources);
    scan(right, targets);

    // The lists are captured by reference, so sums stored in the records by one call are still
    // there in the next. The order of the calls below matters for that reason: limit 300 runs
    // before limit 0 to leave sums of the shorter length behind.
    auto pairs = [&](int rule, uint32_t limit) {
        CFileMatchArray matches;
        std::atomic<LONG> progress{0};
        FileMatchResult r = MatchFileLists(sources, targets, rule, limit, FALSE, nullptr, &progress, matches);
        EXPECT_EQ(r.pairs, static_cast<int>(matches.size()));
        EXPECT_GT(progress.load(), 0);
        std::set<std::string> names;
        ULONGLONG bytes = 0;
        for (const FileMatch& m : matches) {
            names.insert(m.source->m_strPath.substr(left.size() + 1) + "=" +
                         m.target->m_strPath.substr(right.size() + 1));
            bytes += m.target->m_nSize;
        }
        EXPECT_EQ(r.bytes, bytes);
        return names;
    };
    const std::set<std::string> all = {"same1=same1", "same1=same1b", "tail=tail", "swap=swap",
                                       "empty=empty"};
    EXPECT_EQ(pairs(kMatchSize, 0), all);
    EXPECT_EQ(pairs(kMatchChecksum, 300), all);
    // The sums of the first 300 bytes belong to that length: the whole files are summed afresh.
    EXPECT_EQ(pairs(kMatchChecksum, 0),
              (std::set<std::string>{"same1=same1", "same1=same1b", "swap=swap", "empty=empty"}));
    // Unlike the sum, a CRC depends on the order of the words, so the swapped files drop out here.
    EXPECT_EQ(pairs(kMatchCrc, 0), (std::set<std::string>{"same1=same1", "same1=same1b", "empty=empty"}));
    // Rule 3 against cmp over every same-size pair.
    std::set<std::string> byCmp;
    for (const std::string& p : all) {
        const std::string s = p.substr(0, p.find('=')), t = p.substr(p.find('=') + 1);
        if (hv::testing::RunCommand({"cmp", "-s", left + "/" + s, right + "/" + t}) == 0) byCmp.insert(p);
    }
    EXPECT_EQ(pairs(kMatchBytes, 0), byCmp);
}

TEST(Matching, AFileIsNotPairedWithItselfUnlessAllowed) {
    const std::string dir = hv::testing::MakeTempDir("self");
    Write(dir + "/a", "1234");
    Write(dir + "/b", "5678");
    FolderScanRequest r;
    r.folder = dir + "/";
    CFileRecordList list;
    list.ScanFolder(r);
    CFileMatchArray matches;
    // Two files of equal size give a with b and b with a. Allowing the same path adds a with a and
    // b with b, which makes 4.
    EXPECT_EQ(MatchFileLists(list, list, kMatchSize, 0, FALSE, nullptr, nullptr, matches).pairs, 2);
    matches.clear();
    EXPECT_EQ(MatchFileLists(list, list, kMatchSize, 0, TRUE, nullptr, nullptr, matches).pairs, 4);
    std::atomic<LONG> cancel{1};
    matches.clear();
    EXPECT_EQ(MatchFileLists(list, list, kMatchSize, 0, TRUE, &cancel, nullptr, matches).pairs, 0);
}

TEST(Scan, CancelKeepsTheRecordsAddedSoFar) {
    const std::string dir = hv::testing::MakeTempDir("many");
    for (int i = 0; i < 20; ++i)
        Write(dir + "/f" + std::to_string(i), "x");
    std::atomic<LONG> cancel{0};
    // ScanFolder adds its records through the virtual AddSorted, so the override can set the flag
    // in the middle of a scan. The base call comes first, which puts the fifth record in the list
    // before the cancel takes effect.
    struct CancellingList : CFileRecordList {
        std::atomic<LONG>* cancel;
        int AddSorted(const CFileRecord& r, int order) override {
            const int at = CFileRecordList::AddSorted(r, order);
            if (GetCount() == 5) cancel->store(1);
            return at;
        }
    } list;
    list.cancel = &cancel;
    FolderScanRequest r;
    r.folder = dir + "/";
    r.cancel = &cancel;
    EXPECT_EQ(list.ScanFolder(r), 5);
    EXPECT_EQ(list.GetCount(), 5);
}

// ---- the walk: links, other file systems, files that are not regular ------------------------

std::set<std::string> ScanPaths(const std::string& folder, const std::string& mask = "*", int includeFolders = 0) {
    CFileRecordList list;
    FolderScanRequest r;
    r.folder = folder + "/";
    r.mask = mask;
    r.recurse = 1;
    r.includeFolders = includeFolders;
    list.ScanFolder(r);
    std::set<std::string> paths;
    for (int i = 0; i < list.GetCount(); ++i)
        paths.insert(list[i].m_strPath);
    return paths;
}

std::set<std::string> SearchPaths(const std::string& folder, const std::string& mask, const std::string& text = "") {
    CFileSearch search;
    CFileSearchCriteria c;
    c.folder = folder;
    c.mask = mask;
    c.recurse = 1;
    // An empty text leaves the text filter off. Switching the filter on with it would find
    // nothing, since an empty text is not contained in any file.
    if (!text.empty()) {
        c.filters = kSearchByText;
        c.text = text;
    }
    search.Run(c);
    return Results(search);
}

TEST_F(SearchTree, AMaskHoldingASlashFindsNothing) {
    // A mask is compared with single names, and a name cannot hold a slash. These masks must
    // neither reach down into sub nor climb out of the root through "..".
    for (const char* mask : {"sub/*", "../*", "*/e.txt", "/"}) {
        SCOPED_TRACE(mask);
        EXPECT_TRUE(SearchPaths(root, mask).empty());
        EXPECT_TRUE(ScanPaths(root, mask).empty());
    }
    // "abc.*" finds the name without extension too.
    Write(root + "/abc", "x");
    EXPECT_EQ(SearchPaths(root, "abc.*"), (std::set<std::string>{root + "/abc"}));
    EXPECT_EQ(ScanPaths(root, "abc.*"), (std::set<std::string>{root + "/abc"}));
}

TEST_F(SearchTree, AnEmptyFolderIsTheCurrentOne) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The working folder belongs to the whole process, so it is put back before the results are
    // checked: a failed ASSERT returns from the test and would otherwise leave later tests in this
    // folder. The paths found are relative, without a leading slash.
    ASSERT_EQ(chdir(root.c_str()), 0);
    const std::set<std::string> found = SearchPaths("", "a.txt");
    CFileRecordList list;
    FolderScanRequest r;
    r.folder = "";
    r.mask = "a.txt";
    list.ScanFolder(r);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(found, (std::set<std::string>{"a.txt"}));
    ASSERT_EQ(list.GetCount(), 1);
    EXPECT_EQ(list[0].m_strPath, "a.txt");
}

TEST(Walk, LinksAreNeverEnteredOrOpened) {
    const std::string outside = hv::testing::MakeTempDir("outside");
    Write(outside + "/secret.txt", "needle");
    const std::string dir = hv::testing::MakeTempDir("links");
    Write(dir + "/mine.txt", "needle");
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/out").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/secret.txt").c_str(), (dir + "/link.txt").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/loop").c_str(), 0755), 0);
    // This link points back to the folder above it, so a walk that followed links would go round
    // in a circle. With folders included, loop itself is recorded, but neither of the links to
    // folders is.
    ASSERT_EQ(symlink("..", (dir + "/loop/up").c_str()), 0);
    EXPECT_EQ(SearchPaths(dir, "*", "needle"), (std::set<std::string>{dir + "/mine.txt"}));
    EXPECT_EQ(ScanPaths(dir), (std::set<std::string>{dir + "/mine.txt"}));
    EXPECT_EQ(ScanPaths(dir, "*", 1), (std::set<std::string>{dir + "/mine.txt", dir + "/loop"}));
    CFileSearch search;
    EXPECT_FALSE(search.ContainsText(dir + "/link.txt", "needle"));
}

TEST(Walk, AnotherFileSystemInsideTheTreeIsNeitherSearchedNorScanned) {
    const std::string dir = hv::testing::MakeTempDir("mounts");
    Write(dir + "/here.txt", "needle");
    ASSERT_EQ(mkdir((dir + "/mnt").c_str(), 0755), 0);
    // Empties the stdio buffers first, because the child gets its own copy of anything still
    // waiting in them.
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Entering a mount namespace changes the process for good, so a child does it. Failed
        // expectations in the child would not reach the parent; the child counts them and passes
        // the number on as its exit status. At most five are counted, so 77 stays free to mean
        // that the mount could not be made.
        if (!hv::testing::EnterPrivateMountNamespace() ||
            mount("tmpfs", (dir + "/mnt").c_str(), "tmpfs", 0, "size=1m") != 0)
            _exit(77);
        // The stream is a temporary that is closed at the end of this statement, so the text is in
        // the file before the searches start.
        std::ofstream(dir + "/mnt/there.txt") << "needle";
        const std::set<std::string> here = {dir + "/here.txt"};
        int failures = 0;
        failures += SearchPaths(dir, "*", "needle") != here;
        failures += SearchPaths(dir, "*") != here; // the mount point itself is not listed
        failures += ScanPaths(dir) != here;
        failures += ScanPaths(dir, "*", 1) != here;
        // Searching the other file system itself is fine.
        failures += SearchPaths(dir + "/mnt", "*") != std::set<std::string>{dir + "/mnt/there.txt"};
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs mount namespaces: for a private tmpfs";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Walk, FifosSocketsAndDevicesAreNeverOpenedOrRecorded) {
    const std::string dir = hv::testing::MakeTempDir("special");
    Write(dir + "/plain.txt", "a needle");
    // Opening a FIFO for reading normally blocks until a writer comes, so a walk that opened this
    // one would hang the test instead of failing it.
    ASSERT_EQ(mkfifo((dir + "/f.txt").c_str(), 0644), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = dir + "/s.txt";
    // sun_path is a fixed array. The strict comparison leaves room for the terminating NUL that
    // strcpy adds below.
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sockPath.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // mknod is tried only as root. If it fails there too, the device checks are left out and the
    // rest of the test still runs.
    const bool device = geteuid() == 0 && mknod((dir + "/d.txt").c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;
    if (!device) std::cout << "as an ordinary user no device node is made (needs root: mknod)\n";

    // Without the attribute filter every entry reaches the text test: it returns at once.
    EXPECT_EQ(SearchPaths(dir, "*", "needle"), (std::set<std::string>{dir + "/plain.txt"}));
    // Blanks count as contained in a regular file even when it is empty. The kind of file must
    // therefore be checked before that answer is given, or the FIFO and the socket would be listed
    // here.
    EXPECT_EQ(SearchPaths(dir, "*", "  "), (std::set<std::string>{dir + "/plain.txt"}));
    CFileSearch search;
    EXPECT_FALSE(search.ContainsText(dir + "/f.txt", "  "));
    EXPECT_FALSE(search.ContainsText(sockPath, "  "));
    if (device) {
        EXPECT_FALSE(search.ContainsText(dir + "/d.txt", "  "));
    }
    EXPECT_EQ(ScanPaths(dir), (std::set<std::string>{dir + "/plain.txt"}));

    // Rule 3 over this folder and one with an empty file finishes.
    const std::string other = hv::testing::MakeTempDir("empty");
    // A FIFO reports a size of 0, so if the scan had recorded it, it would pair by size with this
    // empty file and go on to the byte comparison.
    Write(other + "/empty", "");
    CFileRecordList sources, targets;
    FolderScanRequest r;
    r.folder = dir + "/";
    sources.ScanFolder(r);
    r.folder = other + "/";
    targets.ScanFolder(r);
    CFileMatchArray matches;
    EXPECT_EQ(MatchFileLists(sources, targets, kMatchBytes, 0, FALSE, nullptr, nullptr, matches).pairs, 0);
    // A record that names a FIFO (it replaced a file after the scan) is never opened either.
    CFileRecord fifo = RecordOf(dir + "/plain.txt");
    // The record keeps the 8 bytes of plain.txt as its size, so the comparisons with it cannot end
    // early for want of anything to compare. They have to notice that the path no longer names a
    // regular file.
    fifo.m_strPath = dir + "/f.txt";
    CFileRecord empty = RecordOf(other + "/empty");
    EXPECT_TRUE(CompareFileContents(empty, fifo, 0, nullptr)); // nothing to compare
    CFileRecord plain = RecordOf(dir + "/plain.txt");
    EXPECT_FALSE(CompareFileContents(plain, fifo, 0, nullptr));
    EXPECT_FALSE(CompareFileContents(fifo, plain, 0, nullptr));
    // The returned value means nothing after a failed read. The Known calls tell the difference,
    // and a caller has to ask them before using the sum.
    fifo.GetChecksum(0, FALSE, nullptr, nullptr);
    EXPECT_FALSE(fifo.ChecksumKnown());
    fifo.GetCrc32(0, FALSE, nullptr, nullptr);
    EXPECT_FALSE(fifo.CrcKnown());
    close(sock);
}

// ---- the contained-text test ------------------------------------------------------------------

TEST(ContainsText, WideTextUnreadableFilesAndTheCallbackCadence) {
    const std::string dir = hv::testing::MakeTempDir("text2");
    // Each letter is followed by a NUL, as in little-endian two-byte text. Skipping NUL bytes
    // makes it match a narrow search text, in either letter case.
    Write(dir + "/wide", std::string("x\0h\0e\0l\0l\0o\0y\0", 14));
    CFileSearch search;
    EXPECT_TRUE(search.ContainsText(dir + "/wide", "hello"));
    EXPECT_TRUE(search.ContainsText(dir + "/wide", "HELLO"));

    Write(dir + "/private", "needle");
    ASSERT_EQ(chmod((dir + "/private").c_str(), 0600), 0);
    // The folder is opened to everyone while the file stays at 0600, so another user can reach the
    // file but is stopped by the file's own permission.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string path = dir + "/private";
    // The returned number carries the outcome: 0 means the text was not found, as it should be, 1
    // that it was found after all, 2 that the user is still root, and 3 that the file is readable,
    // so nothing can be tested. Both 1 and 2 fail the check below.
    const int rc = hv::testing::RunAsUnprivileged([&] {
        if (geteuid() == 0) return 2;
        if (access(path.c_str(), R_OK) == 0) return 3; // the caller may read it after all
        CFileSearch s;
        return s.ContainsText(path, "needle") ? 1 : 0;
    });
    if (rc == 3) {
        std::cout << "the file stays readable here (needs root: to run as another user)\n";
    } else {
        EXPECT_EQ(rc, 0);
    }

    // A 6-character text reads blocks of 122 bytes; the callback comes every tenth full block.
    struct Case {
        size_t bytes;
        std::string tail;
        // Only full blocks count: 10 * 122 - 1 bytes end in a short tenth block and give no call.
        // A block is searched before it is counted: with 20 * 122 bytes ending in the text, the
        // occurrence is found in block 20 and that block's call does not come, which leaves 1.
        int calls;
    } cases[] = {
        {10 * 122, "", 1},        {25 * 122, "", 2},          {9 * 122 + 50, "", 0},
        {10 * 122 - 1, "", 0},    {19 * 122, "needle", 1},    {20 * 122 - 6, "needle", 1},
        {100 * 122, "", 10},      {9000 * 122 + 7, "", 900},  {9000 * 122 - 6, "needle", 899},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.bytes << " + " << k.tail);
        Write(dir + "/blocks", std::string(k.bytes, 'z') + k.tail);
        int calls = 0;
        CFileSearch counting;
        counting.SetCallback(
            [](CFileSearch*, int code, void* context) {
                if (code == kSearchReadingText) ++*static_cast<int*>(context);
            },
            &calls);
        EXPECT_EQ(counting.ContainsText(dir + "/blocks", "needle"), k.tail.empty() ? FALSE : TRUE);
        EXPECT_EQ(calls, k.calls);
    }
}

// ---- checksums and CRCs against Python's struct and zlib ----------------------------------------

TEST(Checksum, SumsAndCrcsOfEveryLengthAgreeWithPython) {
    if (!hv::testing::HaveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
    const std::string dir = hv::testing::MakeTempDir("sums");
    const std::vector<uint64_t> sizes = {0, 1, 3, 4, 5, 16383, 16384, 16385, 40000};
    // The covered length is the walk's (blocks of min(L', 16384) bytes up to the first block
    // end at or past L'); the values over those bytes come from struct and zlib.
    const char* script = R"(import struct, sys, zlib
for arg in sys.argv[1:]:
    path, limit = arg.rsplit(':', 1)
    data = open(path, 'rb').read()
    size, limit = len(data), int(limit)
    end = size if limit == 0 or limit > size else (limit + 3) & ~3
    request = min(end, 16384)
    covered = min(size, -(-end // request) * request) if request else 0
    part = data[:covered] + b'\0' * (-covered % 4)
    total = sum(struct.unpack('<%dI' % (len(part) // 4), part)) & 0xFFFFFFFF
    crc = zlib.crc32(data[:covered])
    print(total, crc if covered == size and size else crc ^ 0xFFFFFFFF)
)";
    std::vector<std::string> argv = {"python3", "-c", script};
    struct Value {
        uint32_t sum, crc;
    };
    std::vector<Value> ours;
    for (uint64_t size : sizes) {
        const std::string path = dir + "/f" + std::to_string(size);
        Write(path, Pattern(size));
        for (uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{100}, uint64_t{16384},
                               uint64_t{20000}, size + 1}) {
            argv.push_back(path + ":" + std::to_string(limit));
            // A new record for each limit keeps the value of one length from influencing the next.
            CFileRecord r = RecordOf(path);
            ours.push_back({r.GetChecksum(limit, FALSE, nullptr, nullptr), r.GetCrc32(limit, FALSE, nullptr, nullptr)});
            // An empty file also counts as read, so its sums are known, in contrast to those of a
            // FIFO.
            EXPECT_TRUE(r.ChecksumKnown() && r.CrcKnown());
        }
    }
    std::string out;
    ASSERT_EQ(hv::testing::RunCommand(argv, &out), 0) << out;
    std::istringstream in(out);
    // The first three arguments are the program, "-c" and the script, so argv[3 + i] names the
    // file and limit behind value i. This holds because both vectors grow together in the loop
    // above.
    for (size_t i = 0; i < ours.size(); ++i) {
        unsigned long sum = 0, crc = 0;
        in >> sum >> crc;
        EXPECT_EQ(ours[i].sum, sum) << argv[3 + i];
        EXPECT_EQ(ours[i].crc, crc) << argv[3 + i];
    }

    // A stored value belongs to its length: another length starts afresh, in both directions.
    const std::string path = dir + "/f40000";
    auto fresh = [&](uint64_t limit) {
        CFileRecord r = RecordOf(path);
        return Value{r.GetChecksum(limit, FALSE, nullptr, nullptr), r.GetCrc32(limit, FALSE, nullptr, nullptr)};
    };
    CFileRecord r = RecordOf(path);
    r.GetChecksum(0, FALSE, nullptr, nullptr);
    r.GetCrc32(0, FALSE, nullptr, nullptr);
    EXPECT_EQ(r.GetChecksum(100, FALSE, nullptr, nullptr), fresh(100).sum);
    EXPECT_EQ(r.GetCrc32(100, FALSE, nullptr, nullptr), fresh(100).crc);
    EXPECT_EQ(r.GetChecksum(0, FALSE, nullptr, nullptr), fresh(0).sum);
    EXPECT_EQ(r.GetCrc32(0, FALSE, nullptr, nullptr), fresh(0).crc);
    // Makes sure the checks above can fail: if both lengths had the same sum, a stale value would
    // go unnoticed.
    EXPECT_NE(fresh(0).sum, fresh(100).sum);
}

// ---- matching against fdupes and a brute-force oracle ---------------------------------------------

// Fills a folder with files whose contents repeat across the two trees: equal sizes with
// equal and with different bytes, equal word sums in another order, and differing tails.
void MakeMatchTree(const std::string& dir, int seed) {
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    for (int i = 0; i < 24; ++i) {
        // Eight consecutive numbers run through all eight kinds, as 5 and 8 share no factor. The
        // seed shifts the kinds, so a number has different kinds in the two trees, while the size
        // depends only on the number: 100, 137, 174, 211, 248 or 285 bytes.
        const int kind = (i * 5 + seed) % 8;
        std::string bytes = Pattern(100 + 37 * (i % 6), static_cast<char>('a' + kind % 3));
        if (kind == 4) bytes[bytes.size() - 1] ^= 1;            // same size, last byte differs
        // Bytes 0 and 4 hold the same place in neighbouring words, so the word sum stays the same
        // while the bytes change. With the seeds used here, left f1 (kind 5) and right f19 (kind
        // 2) both have 137 bytes and equal sums, a pair that the checksum rule accepts and the
        // byte rule rejects.
        if (kind == 5) std::swap(bytes[0], bytes[4]);           // other words, maybe equal sums
        if (kind == 6) bytes = std::string(bytes.size(), 'q'); // same size, other bytes
        Write(dir + (i % 3 ? "/f" : "/sub/g") + std::to_string(i), bytes);
    }
}

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Keeps the order of the matches, since the brute-force test compares order as well as contents.
std::vector<std::string> PairNames(const CFileMatchArray& matches) {
    std::vector<std::string> names;
    for (const FileMatch& m : matches)
        names.push_back(m.source->m_strPath + " = " + m.target->m_strPath);
    return names;
}

TEST(Matching, Rule3AgreesWithFdupes) {
    if (!hv::testing::HaveProgram("fdupes")) GTEST_SKIP() << "fdupes is not installed";
    const std::string left = hv::testing::MakeTempDir("fdl"), right = hv::testing::MakeTempDir("fdr");
    MakeMatchTree(left, 0);
    MakeMatchTree(right, 3);
    CFileRecordList sources, targets;
    FolderScanRequest r;
    r.recurse = 1;
    r.folder = left + "/";
    sources.ScanFolder(r);
    r.folder = right + "/";
    targets.ScanFolder(r);
    CFileMatchArray matches;
    MatchFileLists(sources, targets, kMatchBytes, 0, FALSE, nullptr, nullptr, matches);
    std::set<std::string> ours;
    for (const std::string& p : PairNames(matches))
        ours.insert(p);

    std::string out;
    ASSERT_EQ(hv::testing::RunCommand({"fdupes", "-r", "-q", left, right}, &out), 0);
    std::set<std::string> theirs;
    // fdupes separates its groups by blank lines. The added line end makes sure that the last
    // group is closed and evaluated too; one blank line too many only clears an empty group.
    std::istringstream in(out + "\n");
    std::vector<std::string> set;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            set.push_back(line);
            continue;
        }
        // A group may hold duplicates within one tree as well. Only pairs from left to right
        // count, since the sources come from one tree and the targets from the other.
        for (const std::string& a : set)
            for (const std::string& b : set)
                if (a.rfind(left + "/", 0) == 0 && b.rfind(right + "/", 0) == 0) theirs.insert(a + " = " + b);
        set.clear();
    }
    // Guards against two empty sets agreeing, which would prove nothing.
    EXPECT_FALSE(theirs.empty());
    EXPECT_EQ(ours, theirs);
}

TEST(Matching, AllRulesAgreeWithBruteForce) {
    const std::string left = hv::testing::MakeTempDir("bl"), right = hv::testing::MakeTempDir("br");
    MakeMatchTree(left, 0);
    MakeMatchTree(right, 3);
    auto scan = [](CFileRecordList& list, const std::string& folder) {
        FolderScanRequest r;
        r.recurse = 1;
        r.folder = folder + "/";
        list.ScanFolder(r);
    };
    // In the last layout the same path occurs in several records. Pairs with the same path are
    // left out by comparing the path text, so a second record of the same file is left out as
    // well, not just the identical record.
    struct Layout {
        const char* name;
        std::vector<std::string> sources, targets;
    } layouts[] = {
        {"disjoint", {left}, {right}},
        {"one folder on both sides", {left}, {left}},
        {"one folder added twice", {left, left}, {left, right}},
    };
    for (const Layout& layout : layouts) {
        CFileRecordList sources, targets;
        for (const std::string& f : layout.sources)
            scan(sources, f);
        for (const std::string& f : layout.targets)
            scan(targets, f);
        // The loop counts on the rule constants being consecutive, from the size rule to the byte
        // rule.
        for (int rule = kMatchSize; rule <= kMatchBytes; ++rule) {
            for (BOOL samePath : {FALSE, TRUE}) {
                SCOPED_TRACE(testing::Message() << layout.name << ", rule " << rule << ", same path " << samePath);
                // Every equal-size pair that passes the rule, tested on fresh records, in source
                // then target order.
                std::vector<std::string> expected;
                ULONGLONG bytes = 0;
                for (int i = 0; i < sources.GetCount(); ++i) {
                    for (int j = 0; j < targets.GetCount(); ++j) {
                        // The sums are worked out on copies, so this loop stores nothing in the
                        // lists that MatchFileLists receives below and cannot hide a wrong value
                        // there.
                        CFileRecord s = sources[i], t = targets[j];
                        if (s.m_nSize != t.m_nSize || (!samePath && s.m_strPath == t.m_strPath)) continue;
                        bool pass = true;
                        if (rule == kMatchChecksum)
                            pass = s.GetChecksum(0, TRUE, nullptr, nullptr) == t.GetChecksum(0, TRUE, nullptr, nullptr);
                        if (rule == kMatchCrc) pass = s.GetCrc32(0, TRUE, nullptr, nullptr) == t.GetCrc32(0, TRUE, nullptr, nullptr);
                        if (rule == kMatchBytes) pass = Contents(s.m_strPath) == Contents(t.m_strPath);
                        if (!pass) continue;
                        expected.push_back(s.m_strPath + " = " + t.m_strPath);
                        // The byte total adds the target's size once for each pair, so a target
                        // paired with two sources counts twice.
                        bytes += t.m_nSize;
                    }
                }
                CFileMatchArray matches;
                std::atomic<LONG> progress{0};
                const FileMatchResult result =
                    MatchFileLists(sources, targets, rule, 0, samePath, nullptr, &progress, matches);
                EXPECT_EQ(PairNames(matches), expected);
                EXPECT_EQ(result.pairs, static_cast<int>(expected.size()));
                EXPECT_EQ(result.bytes, bytes);
                // One step per advance of either list, until one of them is used up.
                EXPECT_GT(progress.load(), 0);
                EXPECT_LE(progress.load(), sources.GetCount() + targets.GetCount());
            }
        }
    }
}

TEST(Matching, FilesThatCannotBeReadNeverMatchBySum) {
    const std::string dir = hv::testing::MakeTempDir("gone");
    Write(dir + "/a", Pattern(5000));
    Write(dir + "/b", Pattern(5000, 'k'));
    Write(dir + "/c", Pattern(3000));
    Write(dir + "/d", Pattern(3000));
    // a and b have equal sizes but different bytes. If a failed read were treated as a sum like
    // any other, both would get the same one and be taken for a match.
    CFileRecordList list;
    FolderScanRequest r;
    r.folder = dir + "/";
    list.ScanFolder(r);
    // a and b vanish after the scan; c and d may not be read by the unprivileged user.
    ASSERT_EQ(unlink((dir + "/a").c_str()), 0);
    ASSERT_EQ(unlink((dir + "/b").c_str()), 0);
    ASSERT_EQ(chmod((dir + "/c").c_str(), 0), 0);
    ASSERT_EQ(chmod((dir + "/d").c_str(), 0), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    for (int rule : {kMatchChecksum, kMatchCrc, kMatchBytes}) {
        SCOPED_TRACE(rule);
        const int rc = hv::testing::RunAsUnprivileged([&] {
            // Each rule works on its own copy of the records, so the sums and failures of one rule
            // are not carried into the next.
            CFileRecordList copy = list;
            CFileMatchArray matches;
            MatchFileLists(copy, copy, rule, 0, FALSE, nullptr, nullptr, matches);
            for (const FileMatch& m : matches)
                if (m.source->m_strPath.back() == 'a' || m.source->m_strPath.back() == 'b') return 1;
            // c and d are readable only when this runs as root after all.
            return geteuid() == 0 ? 0 : static_cast<int>(matches.size()) * 10;
        });
        EXPECT_EQ(rc, 0);
    }
    CFileMatchArray matches;
    // The size rule uses only the sizes recorded by the scan and opens no file. Even the deleted a
    // and b pair up, giving a with b, b with a, c with d and d with c.
    EXPECT_EQ(MatchFileLists(list, list, kMatchSize, 0, FALSE, nullptr, nullptr, matches).pairs, 4);
}

} // namespace

// A search of a folder that holds the mount point of a file system that does not answer
// passes it by (it is another file system) and completes.
TEST(SearchBesideAStalledMount, CompletesAndFindsWhatIsElsewhere) {
    hv::testing::StallingMount mount;
    if (!mount.Unavailable().empty()) GTEST_SKIP() << mount.Unavailable();
    const std::string elsewhere = hv::testing::MakeTempDir("elsewhere");
    std::ofstream(elsewhere + "/found.txt") << "here";
    // The file is written before the mount stops answering. From here on, anything that touches
    // the mounted file system could block and the test would not finish.
    mount.Stall();
    CFileSearch search;
    CFileSearchCriteria c;
    // The search starts at the sandbox folder, which holds both the mount point and the folder
    // with the file, so the walk has to come past the mount. Expecting exactly one result relies
    // on no other test leaving a found.txt there.
    c.folder = hv::testing::SandboxDir();
    c.mask = "found.txt";
    c.recurse = 1;
    EXPECT_EQ(search.Run(c), 1);
    EXPECT_EQ(search.GetResultText(0), elsewhere + "/found.txt");
}
