/*
 * Checks CSettingsStore against the registry and against an INI file. Put places raw values
 * directly in the registry, so the store's readers also meet types and sizes its own writers would
 * not produce. Later tests write through the store and read back, and the last one switches it to
 * an INI file that Python reads and rewrites. The fallback rules differ between strings and
 * numbers, and most cases are about them.
 */
#include "shared/core/settings_store.h"

#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* kBase = "Software\\Pellory\\Brevolt";

// An empty section means the base key itself; otherwise the section is joined with a backslash, so
// "S" becomes kBase\S. Missing keys on the way are created.
void Put(const char* section, const char* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    const std::string path = std::string(kBase) + (section[0] ? "\\" : "") + section;
    ASSERT_EQ(
        RegCreateKeyEx(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

class SettingsStore : public ::testing::Test {
protected:
    void TearDown() override { hv::registry::CloseHives(); }
    // GoogleTest builds a new fixture for each test, so the INI mode set in one test does not
    // reach another.
    CSettingsStore store{HKEY_CURRENT_USER, kBase};
};

TEST_F(SettingsStore, SectionKeys) {
    char* a = store.SectionKey("");
    char* b = store.SectionKey("Config");
    EXPECT_STREQ(a, kBase);
    EXPECT_STREQ(b, "Software\\Pellory\\Brevolt\\Config");
    // The caller owns the returned text and must release it with free, not delete.
    free(a);
    free(b);
}

TEST_F(SettingsStore, StringCases) {
    // The limit is 255 bytes including the terminator: 254 characters fit and 255 do not.
    const std::string v254(254, 'x'), v255(255, 'y'), d255(255, 'd');
    Put("S", "Empty", REG_SZ, "", 1);
    Put("S", "Fits", REG_SZ, v254.c_str(), 255);    // 255 bytes with the terminator
    Put("S", "TooLong", REG_SZ, v255.c_str(), 256); // 256 bytes
    Put("S", "Raw", REG_BINARY, "abc", 3);          // no terminator
    Put("S", "Zero", REG_BINARY, "", 0);
    struct Case {
        const char* key;
        const char* fallback;
        BOOL ok;
        std::string out;
    };
    // Empty, oversized and missing values are treated alike: the fallback is used, and without one
    // the call fails. The fallback obeys the same limit, so d255 fails too. Raw bytes without a
    // terminator are still read as text.
    const Case cases[] = {
        {"Empty", "def", TRUE, "def"},        {"Empty", nullptr, FALSE, ""},
        {"Fits", "def", TRUE, v254},          {"TooLong", "def", TRUE, "def"},
        {"TooLong", nullptr, FALSE, ""},      {"Raw", nullptr, TRUE, "abc"},
        {"Zero", nullptr, FALSE, ""},         {"Missing", "def", TRUE, "def"},
        {"Missing", d255.c_str(), FALSE, ""},
    };
    for (const Case& c : cases) {
        // The old text shows that a failed call empties the output instead of leaving it.
        std::string out = "stale";
        EXPECT_EQ(store.GetString("S", c.key, out, c.fallback), c.ok) << c.key;
        EXPECT_EQ(out, c.out) << c.key;
    }
    std::string out;
    EXPECT_EQ(store.GetString("NoSection", "x", out, "d"), TRUE);
    EXPECT_EQ(out, "d");
    HKEY probe;
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Pellory\\Brevolt\\NoSection", 0, KEY_READ, &probe),
              ERROR_FILE_NOT_FOUND)
        << "reading never creates a section";
}

TEST_F(SettingsStore, IntCases) {
    const WORD two = 0x0102;
    Put("Config", "DoD_JICT", REG_DWORD, "\x05\0\0\0", 4);
    Put("Config", "Short", REG_BINARY, &two, 2);
    int out = -1;
    EXPECT_TRUE(store.GetInt("Config", "DoD_JICT", &out, 0));
    EXPECT_EQ(out, 5);
    // With all bits set beforehand, storing only two bytes would leave 0xFFFF0102 instead of
    // 0x0102.
    out = -1;
    EXPECT_TRUE(store.GetInt("Config", "Short", &out, 0));
    EXPECT_EQ(out, 0x0102) << "no stale high bytes";
    out = 42;
    // A fallback of 0 counts as none: the call fails and, unlike with strings, the output keeps
    // its old value.
    EXPECT_FALSE(store.GetInt("Config", "Missing", &out, 0));
    EXPECT_EQ(out, 42);
    EXPECT_TRUE(store.GetInt("Config", "Missing", &out, 7));
    EXPECT_EQ(out, 7);
}

TEST_F(SettingsStore, WritesAndBinary) {
    EXPECT_TRUE(store.WriteString("", "Name", "base key itself"));
    // A section may be several levels deep, and writing creates the levels.
    EXPECT_TRUE(store.WriteInt("A\\B", "Number", -2));
    std::string s;
    EXPECT_TRUE(store.GetString("", "Name", s, nullptr));
    EXPECT_EQ(s, "base key itself");
    int n = 0;
    EXPECT_TRUE(store.GetInt("A\\B", "Number", &n, 0));
    EXPECT_EQ(n, -2);

    CByteBuffer small(0, true);
    const BYTE bytes[] = {1, 2, 3};
    small.Write(3, bytes, 0);
    EXPECT_TRUE(store.WriteBinary("Bin", "Small", small));
    // Writing has no 256-byte limit; only reading the value back refuses it.
    CByteBuffer big(300, false);
    EXPECT_TRUE(store.WriteBinary("Bin", "Big", big));

    CByteBuffer out(0, false);
    EXPECT_TRUE(store.GetBinary("Bin", "Small", out));
    EXPECT_EQ(out == small, 1);
    EXPECT_FALSE(store.GetBinary("Bin", "Big", out)) << "longer than 256 bytes";
    // The buffer held the three bytes of "Small", so a failed read also clears it.
    EXPECT_EQ(out.GetLength(), 0u);
}

// INI mode, with Python's configparser as the other reader and writer.
TEST_F(SettingsStore, IniModeAgreesWithConfigparser) {
    if (!hv::testing::HaveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
    const std::string file = hv::testing::MakeTempDir("ini") + "/settings.ini";
    store.UseIniFile(file.c_str());
    EXPECT_TRUE(store.WriteString("Main", "Title", "Hello world"));
    EXPECT_TRUE(store.WriteInt("Main", "Count", -12));
    // Binary values are not supported in INI mode, for writing here or for reading at the end.
    EXPECT_FALSE(store.WriteBinary("Main", "Bytes", CByteBuffer(3, false)));

    std::string out;
    // By default configparser turns option names into lower case and writes blanks around the
    // equals sign. The store must therefore find "Level" in a line reading "level = 9".
    ASSERT_EQ(hv::testing::RunCommand({"python3", "-c",
                                       "import configparser,sys\n"
                                       "c=configparser.ConfigParser()\n"
                                       "c.read(sys.argv[1])\n"
                                       "print(c['Main']['title']+'|'+c['Main']['count'])\n"
                                       "c['Other']={'Level':'9','Name':'from python'}\n"
                                       "c.write(open(sys.argv[1],'w'))\n",
                                       file},
                                      &out),
              0)
        << out;
    EXPECT_EQ(out, "Hello world|-12\n");
    int level = 0;
    EXPECT_TRUE(store.GetInt("Other", "Level", &level, 0));
    EXPECT_EQ(level, 9);
    // The section is written as "Other", so section names compare without case as well.
    EXPECT_TRUE(store.GetString("other", "name", out, nullptr));
    EXPECT_EQ(out, "from python");
    EXPECT_TRUE(store.GetString("Other", "Missing", out, "fallback"));
    EXPECT_EQ(out, "fallback");
    CByteBuffer bytes(0, false);
    EXPECT_FALSE(store.GetBinary("Main", "Title", bytes));
}

} // namespace
