/*
 * Exercises the private-profile (INI) calls on real files: reading strings, integers and lists,
 * editing in place, refusing bad text, and holding to size ceilings. A test puts known bytes in a
 * folder from MakeTempDir, calls the API directly or through Get and List, then compares the
 * returned text or the file's raw bytes. Writes are therefore judged by the exact file they leave
 * as well as by their result. Two tests pass files to and from Python's configparser and skip
 * themselves when python3 is not installed.
 */
#include "platform/registry/registry.h"

#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Binary mode keeps "\n" and "\r\n" exactly as given, which the line-end checks depend on. The
// stream closes on return, so the bytes are in the file before an API call opens it.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Returns the raw bytes, line ends included. A file that cannot be opened gives an empty string,
// not an error.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Get(const std::string& file, const char* section, const char* key, const char* def = "<default>",
                DWORD size = 256) {
    // The buffer has one byte more than the API is told about and starts as '#'. A count equal to
    // size would still index inside it, find the '#', and fail the terminator check.
    std::vector<char> buffer(size + 1, '#');
    const DWORD n = GetPrivateProfileString(section, key, def, buffer.data(), size, file.c_str());
    EXPECT_EQ(buffer[n], '\0');
    // Built from the returned count, not from the terminator, so a wrong count shows up as wrong
    // text.
    return std::string(buffer.data(), n);
}

// The list forms: the names, split at their terminators.
std::vector<std::string> List(const std::string& file, const char* section) {
    char buffer[1024];
    // A null key asks for the key names of a section, and a null section for the section names.
    // The default text must not come back here: a missing section is expected to give an empty
    // list.
    const DWORD n = GetPrivateProfileString(section, nullptr, "unused", buffer, sizeof buffer, file.c_str());
    EXPECT_EQ(buffer[n], '\0');
    std::vector<std::string> names;
    // Each step skips a name and its terminator. "General\0other\0" has a count of 14, so i goes
    // 0, 8, 14 and the loop ends with two names. The step may use names.back() because the body
    // has already added a name.
    for (DWORD i = 0; i < n; i += static_cast<DWORD>(names.back().size()) + 1)
        names.emplace_back(buffer + i);
    return names;
}

using Names = std::vector<std::string>;

// Each line sets up one reading rule: blanks around keys and values, matched, mismatched and
// doubled quotes, numbers with a tail or a sign, a line without '='. "General" occurs twice in
// different case, and its second block repeats Name, so the tests can tell merging from
// overwriting and show that the first Name wins.
const char* const kSample = "; settings for the test\n"
                            "[General]\n"
                            "Name = Alice  \n"
                            "Quoted = \"  spaced  \"\n"
                            "Single='x'\n"
                            "Mismatch=\"abc'\n"
                            "Twice=\"\"inner\"\"\n"
                            "Empty=\n"
                            "Number =  42 \n"
                            "Negative=-17\n"
                            "Trailing=12abc\n"
                            "Word=abc\n"
                            "Plus=+5\n"
                            "  Indented Key  =  v = w  \n"
                            "No equals sign here\n"
                            "[other]\n"
                            "Name=Bob\n"
                            "# a comment\n"
                            "[GENERAL]\n"
                            "Extra=from the second block\n"
                            "Name=not this one\n";

TEST(Profile, ReadStringRules) {
    const std::string file = hv::testing::MakeTempDir() + "/sample.ini";
    WriteFile(file, kSample);
    // Expected results follow from a few rules. One matching pair of quotes comes off, so
    // ""inner"" still has a pair and "abc' stays whole, while blanks inside the quotes survive.
    // The text is split at the first '=', so "v = w" is a value. A comment or a line without '='
    // cannot be found as a key.
    struct Case {
        const char* section;
        const char* key;
        // A default loses its trailing blanks but keeps the leading ones, so "  dflt  " becomes "
        // dflt". A null default reads as empty text.
        const char* def;
        // Counts the terminator: size 4 leaves room for "Ali" out of "Alice", and size 1 for the
        // terminator alone. Defaults are cut in the same way.
        DWORD size;
        std::string want;
    } cases[] = {
        {"General", "Name", "d", 256, "Alice"},
        {"general", "NAME", "d", 256, "Alice"},
        {"General", "Quoted", "d", 256, "  spaced  "},
        {"General", "Single", "d", 256, "x"},
        {"General", "Mismatch", "d", 256, "\"abc'"},
        {"General", "Twice", "d", 256, "\"inner\""},
        {"General", "Empty", "d", 256, ""},
        {"General", "indented key", "d", 256, "v = w"},
        {"General", "Extra", "d", 256, "from the second block"},
        {"Other", "name", "d", 256, "Bob"},
        {"General", "Missing", "  dflt  ", 256, "  dflt"},
        {"General", "Missing", nullptr, 256, ""},
        {"Missing", "Name", "d", 256, "d"},
        {"General", "No equals sign here", "d", 256, "d"},
        {"Other", "# a comment", "d", 256, "d"},
        {"General", "Name", "d", 4, "Ali"},
        {"General", "Missing", "default", 4, "def"},
        {"General", "Name", "d", 1, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Get(file, c.section, c.key, c.def, c.size), c.want)
            << c.section << "/" << c.key << "/" << c.size;
    // A file that does not exist is no special error to a reader; the default comes back.
    EXPECT_EQ(Get(hv::testing::SandboxDir() + "/no-such.ini", "General", "Name", "absent"), "absent");
}

TEST(Profile, ReadIntegerRules) {
    const std::string file = hv::testing::MakeTempDir() + "/sample.ini";
    WriteFile(file, kSample);
    struct Case {
        const char* key;
        // Returned when the key is missing or its value is empty. Text without leading digits is
        // different: "abc" gives 0, not the default, and "12abc" gives 12.
        INT def;
        // The call returns an unsigned number, so a negative result arrives as its two's
        // complement and the table casts to match: -17 is 4294967279.
        UINT want;
    } cases[] = {
        {"Number", 7, 42},   {"Negative", 7, static_cast<UINT>(-17)},
        {"Trailing", 7, 12}, {"Word", 7, 0},
        {"Plus", 7, 5},      {"Empty", 7, 7},
        {"Missing", 7, 7},   {"Missing", -3, static_cast<UINT>(-3)},
        {"NUMBER", 0, 42},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetPrivateProfileInt("general", c.key, c.def, file.c_str()), c.want) << c.key;
    EXPECT_EQ(GetPrivateProfileInt("General", "Number", 9, (hv::testing::SandboxDir() + "/none.ini").c_str()),
              9u);
}

TEST(Profile, ListsOfSectionsAndKeys) {
    const std::string file = hv::testing::MakeTempDir() + "/sample.ini";
    WriteFile(file, kSample);
    // The two blocks General and GENERAL are listed as one section, under the spelling met first.
    EXPECT_EQ(List(file, nullptr), (Names{"General", "other"}));
    // Keys of both blocks come in file order. The second Name is not repeated, and the line
    // without '=' is not listed.
    EXPECT_EQ(List(file, "GENERAL"),
              (Names{"Name", "Quoted", "Single", "Mismatch", "Twice", "Empty", "Number", "Negative",
                     "Trailing", "Word", "Plus", "Indented Key", "Extra"}));
    EXPECT_EQ(List(file, "Missing"), Names{});

    // Too small: the list is cut and still ends in two terminators, and the count is size - 2.
    char buffer[10];
    // Refilled before each call, so that every zero found afterwards was written by that call.
    std::fill(std::begin(buffer), std::end(buffer), '#');
    // The whole list has 14 bytes before its closing terminator. With a size of 10 the first 8 are
    // kept, which is exactly "General" and its own terminator.
    EXPECT_EQ(GetPrivateProfileString(nullptr, nullptr, "", buffer, 10, file.c_str()),
              8u); // "General\0other\0"
    // Three zeros end the buffer: the terminator that belongs to "General", then the two that
    // close a cut list.
    EXPECT_EQ(std::string(buffer, 10), std::string("General\0\0\0", 10));
    std::fill(std::begin(buffer), std::end(buffer), '#');
    // Here the cut falls inside a name: size 4 keeps "Na" and uses the other two bytes for the
    // terminators.
    EXPECT_EQ(GetPrivateProfileString("other", nullptr, "", buffer, 4, file.c_str()), 2u); // "Name\0"
    EXPECT_EQ(std::string(buffer, 4), std::string("Na\0\0", 4));
    std::fill(std::begin(buffer), std::end(buffer), '#');
    // An empty list still writes two terminators, so code that walks the list stops at once.
    EXPECT_EQ(GetPrivateProfileString("Missing", nullptr, "", buffer, sizeof buffer, file.c_str()), 0u);
    EXPECT_EQ(std::string(buffer, 2), std::string("\0\0", 2));
}

TEST(Profile, WritesReplaceInPlaceAndKeepEverythingElse) {
    const std::string file = hv::testing::MakeTempDir() + "/edit.ini";
    // Comments, a blank line and uneven spacing around '=' are there to show that edits leave them
    // alone.
    WriteFile(file, "; settings\n"
                    "[A]\n"
                    "x = 1\n"
                    "; about y\n"
                    "y=2\n"
                    "\n"
                    "[B]\n"
                    "z=3\n");
    // Section and key are found whatever their case, and only the value is replaced: "x = 1"
    // becomes "x = 10", with the file's spelling and its spaces.
    EXPECT_TRUE(WritePrivateProfileString("a", "X", "10", file.c_str()));
    // A new key goes after the last entry of its section, before the blank line that separates it
    // from [B].
    EXPECT_TRUE(WritePrivateProfileString("A", "new", "n", file.c_str()));
    EXPECT_TRUE(WritePrivateProfileString("A", "Y", "20", file.c_str()));
    // A section that does not exist yet is added at the end of the file, with a blank line in
    // front of it.
    EXPECT_TRUE(WritePrivateProfileString("C", "k", "v", file.c_str()));
    // By now [C] follows [B], so this shows that a new key lands inside its own section and not at
    // the end of the file.
    EXPECT_TRUE(WritePrivateProfileString("B", "w", "4", file.c_str()));
    EXPECT_EQ(ReadFile(file), "; settings\n"
                              "[A]\n"
                              "x = 10\n"
                              "; about y\n"
                              "y=20\n"
                              "new=n\n"
                              "\n"
                              "[B]\n"
                              "z=3\n"
                              "w=4\n"
                              "\n"
                              "[C]\n"
                              "k=v\n");
    // A null value deletes the key, a null key the section with everything in it.
    EXPECT_TRUE(WritePrivateProfileString("b", "Z", nullptr, file.c_str()));
    // Deleting a key or a section that is not there counts as success and changes nothing.
    EXPECT_TRUE(WritePrivateProfileString("b", "not there", nullptr, file.c_str()));
    EXPECT_TRUE(WritePrivateProfileString("A", nullptr, nullptr, file.c_str()));
    EXPECT_TRUE(WritePrivateProfileString("not there", nullptr, nullptr, file.c_str()));
    // Removing [A] took its comment and its blank line too. "; settings" stands before the first
    // header, belongs to no section, and stays.
    EXPECT_EQ(ReadFile(file), "; settings\n"
                              "[B]\n"
                              "w=4\n"
                              "\n"
                              "[C]\n"
                              "k=v\n");
    EXPECT_EQ(Get(file, "c", "K"), "v");

    // Line ends stay as the file has them.
    const std::string dos = hv::testing::MakeTempDir() + "/dos.ini";
    // The second write below adds a line, which must end in "\r\n" like the others; a plain "\n"
    // would leave the file with mixed line ends.
    WriteFile(dos, "[S]\r\na=1\r\n");
    EXPECT_TRUE(WritePrivateProfileString("S", "a", "2", dos.c_str()));
    EXPECT_TRUE(WritePrivateProfileString("S", "b", "3", dos.c_str()));
    EXPECT_EQ(ReadFile(dos), "[S]\r\na=2\r\nb=3\r\n");
    // The '\r' is part of the line end and must not show up in the value.
    EXPECT_EQ(Get(dos, "S", "a"), "2");
}

TEST(Profile, WriteCreatesTheFileButNotItsFolder) {
    const std::string dir = hv::testing::MakeTempDir();
    const std::string file = dir + "/new.ini";
    // Deleting from a file that does not exist succeeds and makes no file.
    EXPECT_TRUE(WritePrivateProfileString("S", "k", nullptr, file.c_str()));
    EXPECT_TRUE(WritePrivateProfileString("S", nullptr, nullptr, file.c_str()));
    EXPECT_FALSE(fs::exists(file));

    EXPECT_TRUE(WritePrivateProfileString("Section", "Key", "Value", file.c_str()));
    // The first section of a new file gets no blank line in front of it.
    EXPECT_EQ(ReadFile(file), "[Section]\nKey=Value\n");
    // The key exists but its text has no digits, so the answer is 0 and not the default 5.
    EXPECT_EQ(GetPrivateProfileInt("Section", "Key", 5, file.c_str()), 0u);

    // Cleared first, so that the code checked below can only come from the failing call.
    SetLastError(0);
    // The folder "missing" is not made on the way; the write fails with a path error.
    EXPECT_FALSE(WritePrivateProfileString("S", "k", "v", (dir + "/missing/x.ini").c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    // There is no default file to fall back on: a null file name fails.
    EXPECT_FALSE(WritePrivateProfileString("S", "k", "v", nullptr));
}

TEST(Profile, WriteRefusesTextThatWouldMakeOtherLines) {
    const std::string file = hv::testing::MakeTempDir() + "/guard.ini";
    WriteFile(file, "[S]\nk=v\n");
    // Written as given, the first value would add a section [Admin] with its own role key. The
    // other rows have names that would read back as something else.
    struct Case {
        const char* section;
        // "a=b" with value "v" would make the line "a=b=v", which reads back as key "a". "[T]"
        // would become a header, "; k" a comment, and blanks alone leave no name.
        const char* key;
        // Null asks for a deletion. The key is checked there too, so "k\nj" is refused even though
        // nothing would be written.
        const char* value;
    } cases[] = {
        {"S", "k", "x\n[Admin]\nrole=root"},
        {"S", "k", "x\rmore"},
        {"S", "a=b", "v"},
        {"S", "[T]", "v"},
        {"S", "; k", "v"},
        {"S", "  ", "v"},
        {"S\nT", "k", "v"},
        {"S]x", "k", "v"},
        {"", "k", "v"},
        {"S", "k\nj", nullptr},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_FALSE(WritePrivateProfileString(c.section, c.key, c.value, file.c_str()))
            << c.section << "/" << c.key;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    }
    // None of the refused calls may have touched the file, not even to write the same content in
    // another form.
    EXPECT_EQ(ReadFile(file), "[S]\nk=v\n");
}

TEST(Profile, ReplacementKeepsModeLinksAndLeavesNoTemporaryFiles) {
    const std::string dir = hv::testing::MakeTempDir();
    const std::string real = dir + "/real.ini";
    WriteFile(real, "[S]\nk=1\n");
    // Set explicitly, so the mode checked later does not depend on the umask the file was made
    // under.
    chmod(real.c_str(), 0640);
    // The target is relative, so it resolves from the link's own folder, where real.ini lies.
    fs::create_symlink("real.ini", dir + "/link.ini");
    EXPECT_TRUE(WritePrivateProfileString("S", "k", "2", (dir + "/link.ini").c_str()));
    // Replacing the path that was passed in would have turned the link into a plain file and left
    // real.ini with the old value.
    EXPECT_TRUE(fs::is_symlink(dir + "/link.ini"));
    EXPECT_EQ(ReadFile(real), "[S]\nk=2\n");
    struct stat st;
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with the setuid, setgid and
    // sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(dir))
        entries.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before comparing. A
    // temporary file left behind would appear as a third entry.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (Names{"link.ini", "real.ini"}));
}

// ---- Python's configparser as the other reader and writer -------------------------------

bool HavePython() {
    return hv::testing::HaveProgram("python3");
}

// Prints "section<TAB>key<TAB>value" for every entry configparser finds.
const char* const kDump = R"py(
import configparser, sys
sys.stdout.reconfigure(encoding="utf-8")
cp = configparser.RawConfigParser(strict=False)
cp.optionxform = str
cp.read(sys.argv[1], encoding="utf-8")
for s in cp.sections():
    for k, v in cp.items(s):
        print(f"{s}\t{k}\t{v}")
)py";

TEST(Profile, FilesWeWriteParseWithConfigparser) {
    if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    const std::string file = hv::testing::MakeTempDir() + "/ours.ini";
    // Applied in order to a file that does not exist yet, so the first write creates it. Some
    // literals are split, and one 'c' is written as \x63, because a hex escape would otherwise
    // swallow a following letter that is also a hex digit.
    const char* const writes[][3] = {
        {"Paths", "Folder", "/home/user/My Files"},
        {"Paths", "Url", "http://example.org/?a=b&c=d"},
        {"Options", "Mixed Case Key", "Value With Spaces"},
        {"Options", "Empty", ""},
        {"Options", "Count", "12"},
        {"\xC3\x9Cn\xC3\xAF\x63ode",
         "Gr\xC3\xBC\xC3\x9F"
         "e",
         "Stra\xC3\x9F"
         "e"},
        {"paths", "FOLDER", "/srv/data"}, // replaces Folder in place, keeping its spelling
        {"Options", "Gone", "soon"},
        {"Temporary", "x", "1"},
    };
    for (const auto& w : writes)
        ASSERT_TRUE(WritePrivateProfileString(w[0], w[1], w[2], file.c_str()));
    // Deletions are part of the check: neither Gone nor the section Temporary may appear in the
    // dump, though both were written first.
    ASSERT_TRUE(WritePrivateProfileString("Options", "gone", nullptr, file.c_str()));
    ASSERT_TRUE(WritePrivateProfileString("temporary", nullptr, nullptr, file.c_str()));

    std::string output;
    ASSERT_EQ(hv::testing::RunCommand({"python3", "-c", kDump, file}, &output), 0) << output;
    EXPECT_EQ(output, "Paths\tFolder\t/srv/data\n"
                      "Paths\tUrl\thttp://example.org/?a=b&c=d\n"
                      "Options\tMixed Case Key\tValue With Spaces\n"
                      "Options\tEmpty\t\n"
                      "Options\tCount\t12\n"
                      "\xC3\x9Cn\xC3\xAF\x63ode\tGr\xC3\xBC\xC3\x9F"
                      "e\tStra\xC3\x9F"
                      "e\n");
}

TEST(Profile, FilesConfigparserWritesReadBack) {
    if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
    const std::string file = hv::testing::MakeTempDir() + "/theirs.ini";
    // configparser writes "key = value" with blanks around '=' and a blank line after each
    // section, which differs from the "key=value" form our own writer adds.
    const char* const write = R"py(
import configparser, sys
cp = configparser.RawConfigParser()
cp.optionxform = str
cp["Window"] = {"Left": "10", "Top": "-20", "Title": "My = Window", "Blank": ""}
cp["Recent Files"] = {"File1": "/home/user/a b.txt", "File2": "/tmp/\u00fc.txt"}
with open(sys.argv[1], "w", encoding="utf-8") as f:
    cp.write(f)
)py";
    std::string output;
    ASSERT_EQ(hv::testing::RunCommand({"python3", "-c", write, file}, &output), 0) << output;

    EXPECT_EQ(List(file, nullptr), (Names{"Window", "Recent Files"}));
    // The blank lines configparser leaves between sections do not count as keys, and an entry with
    // an empty value does.
    EXPECT_EQ(List(file, "window"), (Names{"Left", "Top", "Title", "Blank"}));
    EXPECT_EQ(GetPrivateProfileInt("Window", "Left", 0, file.c_str()), 10u);
    // The cast turns the unsigned result back into the negative number the file holds.
    EXPECT_EQ(static_cast<INT>(GetPrivateProfileInt("Window", "top", 0, file.c_str())), -20);
    EXPECT_EQ(Get(file, "Window", "Title"), "My = Window");
    EXPECT_EQ(Get(file, "Window", "Blank"), "");
    EXPECT_EQ(Get(file, "recent files", "File1"), "/home/user/a b.txt");
    EXPECT_EQ(Get(file, "Recent Files", "File2"), "/tmp/\xC3\xBC.txt");

    // And our edit of their file is still theirs to read.
    ASSERT_TRUE(WritePrivateProfileString("Window", "Left", "11", file.c_str()));
    ASSERT_EQ(hv::testing::RunCommand({"python3", "-c", kDump, file}, &output), 0) << output;
    // Only Left differs from what Python wrote; order, spelling and the empty value are as before.
    EXPECT_EQ(output, "Window\tLeft\t11\n"
                      "Window\tTop\t-20\n"
                      "Window\tTitle\tMy = Window\n"
                      "Window\tBlank\t\n"
                      "Recent Files\tFile1\t/home/user/a b.txt\n"
                      "Recent Files\tFile2\t/tmp/\xC3\xBC.txt\n");
}

} // namespace

// A settings file handed in is read only as a bounded regular file: a FIFO, a device or a
// file past the ceilings (1 MiB, 65,536 lines) reads as missing and is not rewritten.
TEST(Profile, OnlyBoundedRegularFilesAreRead) {
    const std::string dir = hv::testing::MakeTempDir("ini");
    hv::testing::HostileFiles hostile(dir);
    for (const std::string& path : hostile.Paths()) {
        // A path that is not an ordinary file gives the default from both readers, the same answer
        // as for a missing file.
        EXPECT_EQ(Get(path, "Settings", "Language"), "<default>") << path;
        EXPECT_EQ(GetPrivateProfileInt("Settings", "Count", 7, path.c_str()), 7u) << path;
    }
    const std::string big = dir + "/big.ini";
    // The text ends by opening a comment, so the padding added below belongs to that comment line.
    // The settings stay well formed, and size alone decides the outcome.
    std::string text = "[Settings]\nLanguage=en\n;";
    text.resize((1u << 20) + 1, 'x');
    std::ofstream(big, std::ios::binary) << text;
    const std::string many = dir + "/many.ini";
    // Two lines plus 65,534 breaks make 65,536 line breaks. The empty piece after the last one
    // counts as a line too, so the file has 65,537 and is one over the ceiling.
    std::ofstream(many, std::ios::binary) << "[Settings]\nLanguage=en\n" << std::string(65534, '\n');
    for (const std::string& path : {big, many}) {
        const auto size = fs::file_size(path);
        EXPECT_EQ(Get(path, "Settings", "Language"), "<default>") << path;
        // Since the file counts as unread, a rewrite would have nothing to keep and would lose its
        // content; the write has to fail and leave the size as it was.
        EXPECT_FALSE(WritePrivateProfileString("Settings", "Language", "de", path.c_str())) << path;
        EXPECT_EQ(fs::file_size(path), size) << path;
    }
    // At the ceilings, and through a link, a file reads.
    text.resize(1u << 20);
    std::ofstream(big, std::ios::binary | std::ios::trunc) << text;
    // One break fewer gives 65,535 breaks and 65,536 lines, exactly the ceiling.
    std::ofstream(many, std::ios::binary | std::ios::trunc) << "[Settings]\nLanguage=en\n" << std::string(65533, '\n');
    fs::create_symlink(many, dir + "/link.ini");
    for (const std::string& path : {big, many, dir + "/link.ini"})
        EXPECT_EQ(Get(path, "Settings", "Language"), "en") << path;
}
