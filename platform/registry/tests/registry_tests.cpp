/*
 * Exercises the registry calls on hives kept as SQLite files: values, names, enumeration,
 * deletion, access rights, handles, file locations, threads and damaged files. Tests get keys
 * through the fixture's Create and Open, which record each handle so that TearDown can close it
 * before the hives. Calling CloseHives in mid-test makes later reads come from the file, but it
 * invalidates the handles held so far, so keys must be opened again. The damage tests keep a
 * strict order: fill, close the hives, alter the file, expect ERROR_BADDB, close again.
 */
#include "platform/registry/registry.h"

#include "platform/files/locations.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Every test starts on fresh hives in its own sandbox and leaves no connection behind.
class Registry : public ::testing::Test {
protected:
    // Handles go first, because CloseHives makes them invalid. The results are ignored, since a
    // Create or Open that failed has recorded a null handle.
    void TearDown() override {
        for (HKEY k : open_)
            RegCloseKey(k);
        hv::registry::CloseHives();
    }

    // Opens the key if it exists and makes it otherwise, along with missing parents in a path such
    // as "Branch\\Leaf". Tests also use it just to get another handle. A failure is recorded
    // without stopping the test, and the null handle is returned.
    HKEY Create(HKEY root, const char* path, REGSAM sam = KEY_ALL_ACCESS) {
        HKEY key = nullptr;
        DWORD disposition = 0;
        EXPECT_EQ(
            RegCreateKeyEx(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, &key, &disposition),
            ERROR_SUCCESS)
            << path;
        open_.push_back(key);
        return key;
    }
    // Unlike Create this never makes a key, so it also proves that the key is there, and it fixes
    // the rights the handle will have.
    HKEY Open(HKEY root, const char* path, REGSAM sam) {
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyEx(root, path, 0, sam, &key), ERROR_SUCCESS) << path;
        open_.push_back(key);
        return key;
    }

    // Handles that TearDown still has to close. A test that closes them itself, or through
    // CloseHives, empties the list so that stale handles are not closed again.
    std::vector<HKEY> open_;
};

// The length includes the terminator, so "hello" is stored as 6 bytes. A null name addresses the
// key's default value.
LONG SetString(HKEY key, const char* name, const std::string& text) {
    return RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>(text.size() + 1));
}

// Passes the number's bytes as they lie in memory. Tests compare them low byte first, so 1 is
// expected to read back as 01 00 00 00.
LONG SetDword(HKEY key, const char* name, DWORD value) {
    return RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// Takes a std::string so that zeros inside the data count; callers pass an explicit length where
// the text contains any.
std::vector<BYTE> Bytes(const std::string& s) {
    return std::vector<BYTE>(s.begin(), s.end());
}

// The stored bytes and type of a value (asks for the size first, as callers do).
std::vector<BYTE> Query(HKEY key, const char* name, DWORD* type = nullptr) {
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueEx(key, name, nullptr, type, nullptr, &size), ERROR_SUCCESS) << name;
    // For an empty value data() may be null, which makes the second call another size query. That
    // succeeds as well, so empty values need no special case.
    std::vector<BYTE> data(size);
    EXPECT_EQ(RegQueryValueEx(key, name, nullptr, nullptr, data.data(), &size), ERROR_SUCCESS) << name;
    data.resize(size);
    return data;
}

std::vector<std::string> SubkeyNames(HKEY key) {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        char name[256];
        // Goes in as the room including the terminator and comes out as the length without it. It
        // has to be set again for each key, or a short name would shrink the room for the next
        // one.
        DWORD chars = sizeof name;
        const LONG rc = RegEnumKeyEx(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(rc, ERROR_SUCCESS);
        // An unexpected error also ends the loop; otherwise a call that keeps failing would run it
        // forever.
        if (rc != ERROR_SUCCESS) break;
        EXPECT_EQ(chars, std::strlen(name));
        names.push_back(name);
    }
    return names;
}

// Walks the values as SubkeyNames walks the subkeys, in the order the store gives them. Type and
// data are passed as null, since only the names matter here.
std::vector<std::string> ValueNames(HKEY key) {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD chars = sizeof name;
        const LONG rc = RegEnumValue(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(rc, ERROR_SUCCESS);
        if (rc != ERROR_SUCCESS) break;
        names.push_back(name);
    }
    return names;
}

using Names = std::vector<std::string>;

// ---- reading values ----------------------------------------------------------------------------

TEST_F(Registry, QueryValueFillsOnlyWhatFitsAndSaysWhatIsNeeded) {
    HKEY key = Create(HKEY_CURRENT_USER, "Software\\Test");
    ASSERT_EQ(SetString(key, "Greeting", "hello"), ERROR_SUCCESS); // 6 bytes with the terminator

    struct Case {
        const char* what;
        DWORD buffer;   // bytes offered
        bool null_data; // ask for the size only
        LONG rc;
        // The full size is reported on success and on ERROR_MORE_DATA alike, so a caller can
        // allocate and ask again.
        DWORD size_after;
        size_t copied; // bytes written from the start of the buffer
    } cases[] = {
        {"size only", 0, true, ERROR_SUCCESS, 6, 0},
        {"size only, size given", 100, true, ERROR_SUCCESS, 6, 0},
        {"too small", 5, false, ERROR_MORE_DATA, 6, 0},
        {"empty buffer", 0, false, ERROR_MORE_DATA, 6, 0},
        {"exact", 6, false, ERROR_SUCCESS, 6, 6},
        {"larger", 16, false, ERROR_SUCCESS, 6, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Filled with a marker byte and larger than any buffer size offered together with a
        // pointer, so a write past the offered size lands inside the vector and is seen.
        std::vector<BYTE> buffer(32, 0xAA);
        DWORD size = c.buffer;
        DWORD type = 0xDEAD;
        EXPECT_EQ(
            RegQueryValueEx(key, "Greeting", nullptr, &type, c.null_data ? nullptr : buffer.data(), &size),
            c.rc);
        EXPECT_EQ(size, c.size_after);
        // The type is reported even when the data did not fit or was not asked for.
        EXPECT_EQ(type, DWORD(REG_SZ));
        EXPECT_EQ(std::memcmp(buffer.data(), "hello", c.copied), 0);
        // Starts at the first byte that should be untouched. For a buffer that is too small this
        // is byte 0, so even a partial copy fails.
        for (size_t i = c.copied; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 0xAA) << "byte " << i << " touched";
    }

    BYTE buffer[8];
    // A data pointer without a size is refused, as the call could not know how much room there is.
    EXPECT_EQ(RegQueryValueEx(key, "Greeting", nullptr, nullptr, buffer, nullptr), ERROR_INVALID_PARAMETER);
    DWORD size = sizeof buffer;
    EXPECT_EQ(RegQueryValueEx(key, "Missing", nullptr, nullptr, buffer, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueEx(key, "Greeting", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS); // exists
    // The default value is the one with the empty name.
    ASSERT_EQ(SetString(key, nullptr, "default"), ERROR_SUCCESS);
    // A null name and an empty one reach the same value: written with the first, read with the
    // second.
    EXPECT_EQ(Query(key, ""), Bytes(std::string("default", 8)));
}

TEST_F(Registry, ValuesAreStoredWithTheirTerminators) {
    HKEY key = Create(HKEY_CURRENT_USER, "Software\\Types");
    const DWORD dword = 0x12345678;
    const ULONGLONG qword = 0x0102030405060708ull;
    // Text types are completed on the way in. "text" given as 4 bytes is stored as 5. The list
    // "a\0bc" given as 4 bytes is stored as 6: one zero ends "bc", another ends the list. Empty
    // text becomes one zero and an empty list two. Data that is already complete, numbers and
    // binary data are stored as given.
    struct Case {
        const char* name;
        DWORD type;
        std::string given;  // bytes passed to RegSetValueEx
        std::string stored; // bytes read back
    } cases[] = {
        {"sz with terminator", REG_SZ, std::string("text", 5), std::string("text", 5)},
        {"sz without terminator", REG_SZ, "text", std::string("text", 5)},
        {"sz empty", REG_SZ, "", std::string(1, '\0')},
        {"sz utf-8", REG_SZ,
         "Gr\xC3\xBC\xC3\x9F"
         "e",
         std::string("Gr\xC3\xBC\xC3\x9F"
                     "e",
                     8)},
        {"expand sz", REG_EXPAND_SZ, "%HOME%\\x", std::string("%HOME%\\x", 9)},
        {"multi sz complete", REG_MULTI_SZ, std::string("a\0bc\0\0", 6), std::string("a\0bc\0\0", 6)},
        {"multi sz one terminator", REG_MULTI_SZ, std::string("a\0bc\0", 5), std::string("a\0bc\0\0", 6)},
        {"multi sz no terminator", REG_MULTI_SZ, std::string("a\0bc", 4), std::string("a\0bc\0\0", 6)},
        {"multi sz empty", REG_MULTI_SZ, "", std::string(2, '\0')},
        {"dword", REG_DWORD, std::string(reinterpret_cast<const char*>(&dword), 4),
         std::string("\x78\x56\x34\x12", 4)},
        {"qword", REG_QWORD, std::string(reinterpret_cast<const char*>(&qword), 8),
         std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8)},
        {"binary", REG_BINARY, std::string("\0\1\2\0", 4), std::string("\0\1\2\0", 4)},
        {"binary empty", REG_BINARY, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Passes the exact length in the table, without the hidden terminator of std::string; the
        // rows about missing terminators depend on this.
        ASSERT_EQ(RegSetValueEx(key, c.name, 0, c.type, reinterpret_cast<const BYTE*>(c.given.data()),
                                static_cast<DWORD>(c.given.size())),
                  ERROR_SUCCESS);
    }
    hv::registry::CloseHives(); // read back from the file, not from anything cached
    // These handles died with the hives, so TearDown must not close them again.
    open_.clear();
    key = Open(HKEY_CURRENT_USER, "Software\\Types", KEY_READ);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DWORD type = 0;
        EXPECT_EQ(Query(key, c.name, &type), Bytes(c.stored));
        EXPECT_EQ(type, c.type);
    }
    // An empty binary value with a null pointer is still a value.
    ASSERT_EQ(
        RegSetValueEx(Create(HKEY_CURRENT_USER, "Software\\Types"), "null empty", 0, REG_BINARY, nullptr, 0),
        ERROR_SUCCESS);
    // Starts at a wrong number, so the 0 checked below must have been written by the call.
    DWORD size = 99;
    EXPECT_EQ(RegQueryValueEx(key, "null empty", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 0u);
    // A null pointer is accepted only with length 0. With 4 bytes promised there is nothing to
    // read, and the call fails.
    EXPECT_EQ(RegSetValueEx(key, "bad", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
}

// ---- names ---------------------------------------------------------------------------------

TEST_F(Registry, NamesCompareWithoutCaseAndKeepTheirSpelling) {
    // The company and product keys are both made by this one call, and the spelling used here is
    // the one the enumerations below must return.
    HKEY created =
        Create(HKEY_CURRENT_USER, "Software\\MyCompany\\\xC3\x9Cn\xC3\xAF\x63ode \xCE\xA9\xD0\x94");
    ASSERT_EQ(SetDword(created, "MixedCase", 1), ERROR_SUCCESS);

    // "SOFTWARE\mycompany\üNÏCODE ωд": ASCII, Latin-1, Greek and Cyrillic folded.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER,
                           "SOFTWARE\\mycompany\\\xC3\xBCN\xC3\x8F\x43ODE \xCF\x89\xD0\xB4", 0,
                           KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    open_.push_back(key);
    // The value written through the first spelling is found through the second, so both handles
    // lead to the same key.
    EXPECT_EQ(Query(key, "mixedcase"), Bytes(std::string("\1\0\0\0", 4)));

    // The same key again, whatever the case: opened, not created.
    HKEY again = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "software\\MYCOMPANY", 0, nullptr, 0, KEY_READ, nullptr,
                             &again, &disposition),
              ERROR_SUCCESS);
    open_.push_back(again);
    EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY));

    // A write under another spelling replaces the value and keeps the first spelling.
    ASSERT_EQ(SetDword(key, "MIXEDCASE", 2), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(key), Names{"MixedCase"});
    EXPECT_EQ(SubkeyNames(Open(HKEY_CURRENT_USER, "software", KEY_READ)), Names{"MyCompany"});
    // The handle was opened as MYCOMPANY, yet the child still lists under its first spelling.
    EXPECT_EQ(SubkeyNames(again), Names{"\xC3\x9Cn\xC3\xAF\x63ode \xCE\xA9\xD0\x94"});

    // A key name has at most 255 characters (a multibyte letter counts once).
    HKEY sized = nullptr;
    EXPECT_EQ(RegCreateKey(HKEY_CURRENT_USER, ("Software\\" + std::string(256, 'k')).c_str(), &sized),
              ERROR_INVALID_PARAMETER);
    std::string longest;
    // Each letter takes two bytes, so the name is 510 bytes long but only 255 characters. It would
    // be refused if the limit counted bytes.
    for (int i = 0; i < 255; ++i)
        longest += "\xC3\xA9";
    ASSERT_EQ(RegCreateKey(HKEY_CURRENT_USER, ("Software\\" + longest).c_str(), &sized), ERROR_SUCCESS);
    // Closed by hand, because it was not opened through Create and is not in open_.
    RegCloseKey(sized);

    // Different letters stay different; 'ß' has no capital to fold.
    for (const char* name : {"Mixedcas", "Mixed Case", "MIXEDCAS\xC3\x89"}) {
        // Folding changes case and nothing else: a missing letter, an extra blank or an accent on
        // the last letter each make a different name.
        DWORD size = 0;
        EXPECT_EQ(RegQueryValueEx(key, name, nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND) << name;
    }
}

// ---- enumeration ---------------------------------------------------------------------------

TEST_F(Registry, EnumerationFollowsCreationOrder) {
    HKEY key = Create(HKEY_CURRENT_USER, "Software\\Order");
    // The names are neither in alphabetical order nor in one case, so an enumeration that sorts
    // would be noticed.
    for (const char* name : {"zeta", "Alpha", "mid"})
        Create(key, name);
    for (const char* name : {"v3", "V1", "v2"})
        ASSERT_EQ(SetDword(key, name, 0), ERROR_SUCCESS);
    EXPECT_EQ(SubkeyNames(key), (Names{"zeta", "Alpha", "mid"}));
    EXPECT_EQ(ValueNames(key), (Names{"v3", "V1", "v2"}));

    // Rewriting a value keeps its place; a new one goes last; a deleted one leaves no gap.
    ASSERT_EQ(SetString(key, "v1", "changed"), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValue(key, "v3"), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, "v0", 0), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKey(key, "alpha"), ERROR_SUCCESS);
    Create(key, "Beta");
    EXPECT_EQ(SubkeyNames(key), (Names{"zeta", "mid", "Beta"}));
    // V1 moved up when v3 was deleted, but its rewrite as "v1", with another type, changed neither
    // its place after that nor its spelling.
    EXPECT_EQ(ValueNames(key), (Names{"V1", "v2", "v0"}));

    // The same order in a later session.
    hv::registry::CloseHives();
    // The order has to come from the file: the old handles are gone and the key is opened afresh.
    open_.clear();
    key = Open(HKEY_CURRENT_USER, "Software\\Order", KEY_READ);
    EXPECT_EQ(SubkeyNames(key), (Names{"zeta", "mid", "Beta"}));
    EXPECT_EQ(ValueNames(key), (Names{"V1", "v2", "v0"}));

    // Buffers: sizes in characters with the terminator in, without it out.
    char name[8];
    DWORD chars = 4; // "zeta" needs 5
    EXPECT_EQ(RegEnumKeyEx(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    // Four letters and the terminator just fit; the call then reports 4, without the terminator.
    chars = 5;
    EXPECT_EQ(RegEnumKeyEx(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(chars, 4u);
    EXPECT_STREQ(name, "zeta");
    // Three subkeys have the indexes 0 to 2, so 3 is the end. The room left in chars is only 4
    // here, which shows that the end is reported whatever the buffer size.
    EXPECT_EQ(RegEnumKeyEx(key, 3, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

    BYTE data[4];
    DWORD size = sizeof data;
    DWORD type = 0;
    chars = sizeof name;
    // The 4 bytes offered cannot hold "changed" with its terminator, 8 bytes. Name, type and
    // needed size are still filled in; only the data is missing.
    EXPECT_EQ(RegEnumValue(key, 0, name, &chars, nullptr, &type, data, &size), ERROR_MORE_DATA); // "changed"
    EXPECT_EQ(size, 8u);
    EXPECT_STREQ(name, "V1");
    EXPECT_EQ(type, DWORD(REG_SZ));
    chars = sizeof name;
    EXPECT_EQ(RegEnumValue(key, 3, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

TEST_F(Registry, QueryInfoKeyCountsAndMeasures) {
    HKEY key = Create(HKEY_CURRENT_USER, "Software\\Info");
    Create(key, "ab");
    Create(key, "abcdef");
    ASSERT_EQ(SetString(key, "long name", "0123456789"), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, "d", 1), ERROR_SUCCESS);
    DWORD sub_keys, max_sub, max_class, values, max_name, max_value, sd_size;
    FILETIME written{};
    ASSERT_EQ(RegQueryInfoKey(key, nullptr, nullptr, nullptr, &sub_keys, &max_sub, &max_class, &values,
                              &max_name, &max_value, &sd_size, &written),
              ERROR_SUCCESS);
    // The maxima come from different entries: 6 from "abcdef", 9 from "long name", and 11 from ten
    // digits and a terminator. Names are measured without a terminator, data with it.
    EXPECT_EQ(sub_keys, 2u);
    EXPECT_EQ(max_sub, 6u);
    EXPECT_EQ(max_class, 0u);
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(max_name, 9u);
    EXPECT_EQ(max_value, 11u);
    EXPECT_EQ(sd_size, 20u); // the empty descriptor of a key made without one
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // FILETIME counts in units of 100 nanoseconds, so the limit below is ten minutes. The
    // subtraction is unsigned: a write time in the future would wrap to a huge age and fail as
    // well.
    const uint64_t age = win32::ToU64(now) - win32::ToU64(written);
    EXPECT_LT(age, 600ull * 10000000ull);
}

// ---- deletion ------------------------------------------------------------------------------

TEST_F(Registry, DeleteKeyRefusesSubkeysDeleteTreeTakesThemAll) {
    HKEY top = Create(HKEY_CURRENT_USER, "Software\\Del");
    HKEY leaf = Create(top, "Branch\\Leaf");
    ASSERT_EQ(SetDword(leaf, "x", 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(Create(top, "Branch"), "y", 2), ERROR_SUCCESS);

    // Leaf still lies below Branch, and RegDeleteKey removes a key only when it has no subkeys.
    EXPECT_EQ(RegDeleteKey(top, "Branch"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKey(top, "Nowhere"), ERROR_FILE_NOT_FOUND);
    // An empty path would name the root itself, which cannot be deleted.
    EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, ""), ERROR_ACCESS_DENIED);
    // Deletes by a path of two levels, in another case. The parent Branch stays, and leaf is now a
    // handle to a deleted key.
    EXPECT_EQ(RegDeleteKey(top, "branch\\LEAF"), ERROR_SUCCESS);
    // A handle to a deleted key stays a valid handle to nothing.
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueEx(leaf, "x", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(SetDword(leaf, "x", 1), ERROR_KEY_DELETED);
    // Made again, the key is new and empty.
    EXPECT_EQ(ValueNames(Create(top, "Branch\\Leaf")), Names{});

    Create(top, "Branch\\Leaf\\Deeper\\Deepest");
    // Values are put at two places so that the tree deletion has both nested keys and data to
    // remove, while Sibling shows that it stays within its branch.
    ASSERT_EQ(SetDword(Create(top, "Branch\\Leaf\\Deeper"), "z", 3), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(Create(top, "Sibling"), "s", 4), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTree(top, "BRANCH"), ERROR_SUCCESS);
    EXPECT_EQ(SubkeyNames(top), Names{"Sibling"});
    // Creating the path again must not bring back "z": the values went with their key instead of
    // waiting for one of the same name.
    EXPECT_EQ(ValueNames(Create(top, "Branch\\Leaf\\Deeper")), Names{});
    EXPECT_EQ(RegDeleteTree(top, "Branch"), ERROR_SUCCESS);
    // The branch made again just above was removed by the call before, so a second deletion finds
    // nothing.
    EXPECT_EQ(RegDeleteTree(top, "Branch"), ERROR_FILE_NOT_FOUND);

    // With no subkey, everything below the key goes and the key stays.
    ASSERT_EQ(SetDword(top, "own", 5), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTree(top, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(SubkeyNames(top), Names{});
    EXPECT_EQ(ValueNames(top), Names{});
    // The handle outlives the clearing of its key and can still write.
    EXPECT_EQ(SetDword(top, "still here", 6), ERROR_SUCCESS);

    EXPECT_EQ(RegDeleteValue(top, "STILL HERE"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValue(top, "still here"), ERROR_FILE_NOT_FOUND);
}

// ---- access ----------------------------------------------------------------------------------

TEST_F(Registry, ReadOnlyHandleRefusesWrites) {
    HKEY writer = Create(HKEY_CURRENT_USER, "Software\\Guarded");
    ASSERT_EQ(SetDword(writer, "v", 7), ERROR_SUCCESS);
    Create(writer, "Child");

    // A second handle to the same key. Rights belong to the handle, so the writer opened above
    // keeps its own.
    HKEY reader = Open(HKEY_CURRENT_USER, "Software\\Guarded", KEY_READ);
    const DWORD one = 1;
    HKEY sub = nullptr;
    // Handed to RegSetKeySecurity below, so that the refusal is tested with a descriptor buffer
    // present and not with a null pointer.
    std::vector<BYTE> sd(20, 0);
    sd[0] = 1;
    sd[3] = 0x80;
    EXPECT_EQ(RegSetValueEx(reader, "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetValueEx(reader, "new", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValue(reader, "v"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCreateKeyEx(reader, "NewChild", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKey(reader, "Child"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTree(reader, "Child"), ERROR_ACCESS_DENIED);
    // The form without a subkey would clear the key the handle itself stands for, and it needs
    // write access just the same.
    EXPECT_EQ(RegDeleteTree(reader, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetKeySecurity(reader, DACL_SECURITY_INFORMATION, sd.data()), ERROR_ACCESS_DENIED);
    // Nothing changed, and reading works.
    EXPECT_EQ(Query(reader, "v"), Bytes(std::string("\7\0\0\0", 4)));
    EXPECT_EQ(SubkeyNames(reader), Names{"Child"});
    // Creating a key that exists only opens it.
    ASSERT_EQ(RegCreateKeyEx(reader, "Child", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(sub);

    // A write-only handle may not read.
    HKEY write_only = Open(HKEY_CURRENT_USER, "Software\\Guarded", KEY_WRITE);
    // The refusal comes even for a size query, which copies no data.
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueEx(write_only, "v", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
    EXPECT_EQ(SetDword(write_only, "v", 8), ERROR_SUCCESS);
    // KEY_SET_VALUE alone writes values but makes no keys.
    HKEY setter = Open(HKEY_CURRENT_USER, "Software\\Guarded", KEY_SET_VALUE);
    EXPECT_EQ(SetDword(setter, "w", 9), ERROR_SUCCESS);
    // Making a key needs a right of its own, which KEY_SET_VALUE does not include.
    EXPECT_EQ(RegCreateKeyEx(setter, "Other", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
              ERROR_ACCESS_DENIED);
}

TEST_F(Registry, BadHandlesAreRefused) {
    HKEY key = Create(HKEY_CURRENT_USER, "Software\\Handles");
    // This test closes the handle itself, and TearDown would otherwise close it once more.
    open_.clear();
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // A second close is noticed, so a closed handle is not mistaken for a live one.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueEx(key, "x", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    // A made-up number is refused with an error instead of being followed as a pointer.
    EXPECT_EQ(SetDword(reinterpret_cast<HKEY>(uintptr_t(0x1234)), "x", 1), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SetDword(nullptr, "x", 1), ERROR_INVALID_HANDLE);
    // Starts as something other than null, so the check after the failed open proves that the call
    // cleared it.
    HKEY out = reinterpret_cast<HKEY>(uintptr_t(1));
    // HKEY_USERS has no hive here, as its empty HivePath also shows, so it counts as an invalid
    // handle.
    EXPECT_EQ(RegOpenKeyEx(HKEY_USERS, "S-1-5-18", 0, KEY_READ, &out), ERROR_INVALID_HANDLE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "No\\Such\\Key", 0, KEY_READ, &out), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS); // predefined keys stay open

    // CloseHives invalidates every handle.
    key = Create(HKEY_CURRENT_USER, "Software\\Handles");
    hv::registry::CloseHives();
    open_.clear();
    // The old handle is refused although the key itself is still in the file; only opening it
    // again gives access.
    EXPECT_EQ(SetDword(key, "x", 1), ERROR_INVALID_HANDLE);
}

// ---- hives -----------------------------------------------------------------------------------

TEST_F(Registry, HivesLiveWhereTheLocationsSay) {
    const std::string user = hv::registry::HivePath(HKEY_CURRENT_USER);
    const std::string machine = hv::registry::HivePath(HKEY_LOCAL_MACHINE);
    EXPECT_EQ(user, hv::locations::UserConfigDir() + "/user.hive.db");
    EXPECT_EQ(machine, hv::locations::MachineDir() + "/machine.hive.db");
    // The classes root has no file of its own and shares the machine hive.
    EXPECT_EQ(hv::registry::HivePath(HKEY_CLASSES_ROOT), machine);
    EXPECT_EQ(hv::registry::HivePath(HKEY_USERS), "");

    // Creating keys is what makes the hive files, so this has to come before their modes are
    // checked.
    ASSERT_EQ(SetDword(Create(HKEY_CURRENT_USER, "Software"), "u", 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(Create(HKEY_LOCAL_MACHINE, "SOFTWARE"), "m", 1), ERROR_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(user.c_str(), &st), 0);
    // The user hive is open to its owner alone, while the machine hive below can be read by
    // everyone and written by its owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(machine.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat(hv::locations::MachineDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // The classes root is the machine hive's SOFTWARE\Classes.
    HKEY cls = Create(HKEY_CLASSES_ROOT, ".htm");
    ASSERT_EQ(SetString(cls, nullptr, "htmlfile"), ERROR_SUCCESS);
    // Written through one root and read through the other, in a different case, so both must reach
    // the same row.
    EXPECT_EQ(Query(Open(HKEY_LOCAL_MACHINE, "Software\\Classes\\.HTM", KEY_READ), ""),
              Bytes(std::string("htmlfile", 9)));
    // The user hive is another database.
    HKEY none = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "SOFTWARE\\Classes", 0, KEY_READ, &none), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, HiveFollowsHvRoot) {
    ASSERT_EQ(SetDword(Create(HKEY_CURRENT_USER, "Software\\Moving"), "here", 1), ERROR_SUCCESS);
    const std::string first = hv::registry::HivePath(HKEY_CURRENT_USER);
    // HV_ROOT must be set at this point: getenv returns null for an unset variable, and a
    // std::string cannot be built from null.
    const std::string saved = getenv("HV_ROOT");
    const std::string other = hv::testing::MakeTempDir("other-root");
    // No hive is closed here, so the next calls must notice the new root by themselves.
    setenv("HV_ROOT", other.c_str(), 1);
    const std::string second = hv::registry::HivePath(HKEY_CURRENT_USER);
    HKEY key = nullptr;
    const LONG rc = RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Moving", 0, KEY_READ, &key);
    // Put back before the checks, so that what follows and later tests work in the sandbox again.
    setenv("HV_ROOT", saved.c_str(), 1);
    EXPECT_NE(first, second);
    // A search fixed to position 0 tests whether the path starts with the new root.
    EXPECT_EQ(second.rfind(other + "/", 0), 0u) << second;
    // The new root has a hive of its own, without the key; finding it would mean that the first
    // hive was still in use.
    EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
    // Back under the old root, the key and its value are there as before.
    EXPECT_EQ(Query(Open(HKEY_CURRENT_USER, "Software\\Moving", KEY_READ), "here"),
              Bytes(std::string("\1\0\0\0", 4)));
}

TEST_F(Registry, ThreadsShareAHive) {
    constexpr int kThreads = 4, kWrites = 40;
    HKEY key = Create(HKEY_CURRENT_USER, "Software\\Threads");
    std::vector<std::thread> threads;
    // Threads only count their failures, and the main thread checks the sum after joining them.
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kWrites; ++i) {
                // Thread and index make the name unique, so no write replaces another one and the
                // total can be checked exactly.
                const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
                HKEY sub = nullptr;
                // Each round opens the thread's own subkey and then writes both there and to the
                // key shared by all threads, which mixes private and contended writes. The ||
                // stops at the first failure, so a round counts at most once.
                if (RegCreateKeyEx(key, ("T" + std::to_string(t)).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                   nullptr, &sub, nullptr) != ERROR_SUCCESS ||
                    SetDword(sub, name.c_str(), static_cast<DWORD>(i)) != ERROR_SUCCESS ||
                    SetDword(key, name.c_str(), static_cast<DWORD>(i)) != ERROR_SUCCESS)
                    ++failures;
                RegCloseKey(sub);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    // 4 threads with 40 writes each give 160 values in the shared key; a lost write makes the
    // number smaller.
    EXPECT_EQ(ValueNames(key).size(), size_t(kThreads * kWrites));
}

// ---- damaged files -----------------------------------------------------------------------------

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Written with an explicit length, since the content is binary and contains zeros.
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Garbage(size_t n, unsigned seed) {
    // A fixed seed gives the same bytes on each run, so a failure can be repeated. Callers use
    // different seeds for different damage.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

// Every call on a damaged hive answers with a registry error, never success, never a crash.
void ExpectDamaged(HKEY root, const char* what) {
    SCOPED_TRACE(what);
    HKEY key = nullptr;
    DWORD size = 0;
    // This key was in the hive in the tests that damage a filled one, so a plain "not found" would
    // hide the damage.
    EXPECT_EQ(RegOpenKeyEx(root, "Software\\Filled", 0, KEY_READ, &key), ERROR_BADDB);
    EXPECT_EQ(RegCreateKeyEx(root, "Software\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_BADDB);
    // Even a query on the predefined root, without opening a subkey first, has to report the
    // damage.
    EXPECT_EQ(RegQueryValueEx(root, "x", nullptr, nullptr, nullptr, &size), ERROR_BADDB);
    EXPECT_EQ(SetDword(root, "x", 1), ERROR_BADDB);
    // Neither the failed open nor the failed create may hand out a handle.
    EXPECT_EQ(key, nullptr);
}

TEST_F(Registry, DamagedDatabaseGivesAClearError) {
    const std::string path = hv::registry::HivePath(HKEY_CURRENT_USER);
    // A hive with enough in it to span many pages.
    HKEY filled = Create(HKEY_CURRENT_USER, "Software\\Filled");
    // 40 values of 2,001 bytes are about 80 KB, so the file is much larger than the first page
    // that one of the cases keeps.
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(SetString(filled, ("value " + std::to_string(i)).c_str(), std::string(2000, 'x')),
                  ERROR_SUCCESS);
    // Closing the last connection lets SQLite fold its write-ahead log into the main file, so the
    // bytes read next are the whole hive.
    hv::registry::CloseHives();
    open_.clear();
    const std::string good = ReadFile(path);
    ASSERT_GT(good.size(), 16384u);
    // A log left beside the file could be replayed over the damaged bytes and repair or change
    // what is being tested.
    fs::remove(path + "-wal");
    fs::remove(path + "-shm");

    // Garbage where a database should be.
    WriteFile(path, Garbage(8192, 1));
    ExpectDamaged(HKEY_CURRENT_USER, "garbage");
    // Closed after each case, so that the next one opens the new bytes and does not meet the
    // previous connection.
    hv::registry::CloseHives();

    // A real header, every page after the first overwritten.
    WriteFile(path, good.substr(0, 4096) + Garbage(good.size() - 4096, 2));
    // The first page is genuine, so a look at the header alone would accept this file.
    ExpectDamaged(HKEY_CURRENT_USER, "garbage pages");
    hv::registry::CloseHives();

    // Cut short.
    WriteFile(path, good.substr(0, 100));
    // 100 bytes are just SQLite's file header, with nothing of the first page behind it.
    ExpectDamaged(HKEY_CURRENT_USER, "truncated");
    hv::registry::CloseHives();

    // A sound database of some other program.
    fs::remove(path);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes(x TEXT); INSERT INTO notes VALUES('mine')", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    // SQLite itself finds nothing wrong with this file. It is refused because it holds a table of
    // some other kind and not the hive's own.
    ExpectDamaged(HKEY_CURRENT_USER, "foreign database");
    hv::registry::CloseHives();

    // Put back, the hive works again: nothing was cached from the damaged file.
    fs::remove(path + "-wal");
    fs::remove(path + "-shm");
    WriteFile(path, good);
    // Reads the last value written: 2,000 letters and the terminator.
    EXPECT_EQ(Query(Open(HKEY_CURRENT_USER, "software\\filled", KEY_READ), "value 39").size(), 2001u);
}

// Runs `body` in a child process that is killed after a minute, so that a call which never
// returns fails the test with a clear message instead of hanging the run. The parent's
// hives are closed first: a connection must not cross a fork.
void InChildWithDeadline(const std::function<void()>& body) {
    hv::registry::CloseHives();
    // Flushes the output buffers before the fork; otherwise text still waiting in them could be
    // printed by both processes.
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The default action of SIGALRM ends the process, so even a call stuck in a loop is
        // stopped.
        alarm(60);
        body();
        hv::registry::CloseHives();
        // Failures recorded in the child do not reach the parent's test result, so they travel as
        // the exit status. _exit skips the exit handlers and static destructors inherited from the
        // parent.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    // A signal can interrupt the wait before the child ends, and the wait is then simply repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // False when a signal ended the child, as the alarm does; the exit status is checked only
    // after this.
    ASSERT_TRUE(WIFEXITED(status)) << "the calls did not return (signal " << WTERMSIG(status) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a call gave the wrong answer (see above)";
}

// Keys whose parents run in a circle, made with the sqlite3 tool: every walk through them
// answers ERROR_BADDB at once, and nothing of the file changes.
TEST_F(Registry, AKeyThatIsItsOwnAncestorGivesBadDb) {
    if (!hv::testing::HaveProgram("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    const std::string path = hv::registry::HivePath(HKEY_CURRENT_USER);
    struct Case {
        const char* what;
        // The second statement closes a ring through real keys: up from Leaf come Branch, Ring,
        // Software and the root, whose parent is now Leaf again. A walk that waits for a key
        // without a parent would not end.
        const char* sql;
    } cases[] = {
        {"the root its own parent", "UPDATE keys SET parent = 1 WHERE id = 1"},
        {"the root below its own great-grandchild",
         "UPDATE keys SET parent = (SELECT id FROM keys WHERE name = 'Leaf') WHERE id = 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, because the previous round deleted the hive file.
        HKEY leaf = Create(HKEY_CURRENT_USER, "Software\\Ring\\Branch\\Leaf");
        ASSERT_EQ(SetDword(leaf, "x", 1), ERROR_SUCCESS);
        ASSERT_EQ(SetDword(Create(HKEY_CURRENT_USER, "Software\\Ring"), "y", 2), ERROR_SUCCESS);
        for (HKEY k : open_)
            RegCloseKey(k);
        open_.clear();
        // The hive must be closed before the sqlite3 tool edits it, so that the tool works on the
        // complete file and no open connection holds older content.
        hv::registry::CloseHives();
        ASSERT_EQ(hv::testing::RunCommand({"sqlite3", path, c.sql}), 0);
        // Taken after the edit, so the comparison below concerns only what the registry calls do
        // to the file.
        const std::string before = ReadFile(path);

        InChildWithDeadline([&] {
            HKEY key = nullptr;
            EXPECT_EQ(RegDeleteTree(HKEY_CURRENT_USER, "Software\\Ring"), ERROR_BADDB);
            EXPECT_EQ(RegDeleteTree(HKEY_CURRENT_USER, nullptr), ERROR_BADDB);
            EXPECT_EQ(RegDeleteKey(HKEY_CURRENT_USER, "Software\\Ring\\Branch\\Leaf"), ERROR_BADDB);
            EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Ring\\Branch", 0, KEY_READ, &key),
                      ERROR_BADDB);
            EXPECT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Ring\\New", 0, nullptr, 0, KEY_ALL_ACCESS,
                                     nullptr, &key, nullptr),
                      ERROR_BADDB);
            EXPECT_EQ(key, nullptr);
        });
        // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both binary files on a
        // failure.
        EXPECT_TRUE(ReadFile(path) == before) << "the hive file changed";
        fs::remove(path);
        // The log files go with the database, or the next round would start with those of the old
        // one.
        fs::remove(path + "-wal");
        fs::remove(path + "-shm");
    }
}

TEST_F(Registry, AnEmptyHiveFileIsDamageNotAnEmptyHive) {
    const std::string path = hv::registry::HivePath(HKEY_CURRENT_USER);
    // HivePath only names the file. No registry call has run in this test yet, so the folder may
    // still have to be made.
    ASSERT_TRUE(hv::locations::EnsureDirectory(fs::path(path).parent_path().string()));
    WriteFile(path, "");
    ExpectDamaged(HKEY_CURRENT_USER, "zero length");
    hv::registry::CloseHives();
    // SQLite takes an empty file for a new database and would fill it on the first write; the size
    // shows that this did not happen.
    EXPECT_EQ(fs::file_size(path), 0u) << "left as it was, for inspection";
    // A hive the store makes itself is whole from the start.
    fs::remove(path);
    Create(HKEY_CURRENT_USER, "Software\\Fresh");
    // Checked while the hive is still open: the main file must have content already, and not only
    // once closing has emptied the log into it.
    EXPECT_GT(fs::file_size(path), 0u);
}

TEST_F(Registry, ADamagedPageIsFoundWhenTheHiveOpensAndTheFileIsLeftAsItIs) {
    const std::string path = hv::registry::HivePath(HKEY_CURRENT_USER);
    HKEY filled = Create(HKEY_CURRENT_USER, "Software\\Filled");
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(SetString(filled, ("value " + std::to_string(i)).c_str(), std::string(2000, 'x')),
                  ERROR_SUCCESS);
    hv::registry::CloseHives();
    open_.clear();
    std::string bytes = ReadFile(path);
    // The page replaced below covers bytes 40,960 to 45,055, so the file has to reach beyond it;
    // in a shorter one the garbage would lengthen the file instead.
    ASSERT_GT(bytes.size(), 12u * 4096);
    // One page in the middle, where the values lie.
    bytes.replace(10 * 4096, 4096, Garbage(4096, 3));
    WriteFile(path, bytes);
    // An independent check where the tool is installed. quick_check prints "ok" for a sound
    // database, so any other output confirms the damage; without the tool the test goes on.
    if (hv::testing::HaveProgram("sqlite3")) {
        std::string output;
        hv::testing::RunCommand({"sqlite3", path, "PRAGMA quick_check"}, &output);
        ASSERT_NE(output, "ok\n") << "the damage must be real";
    }
    // Several of these calls have no need of the damaged page, yet each must fail, so the check
    // has to cover the whole file when it is opened.
    ExpectDamaged(HKEY_CURRENT_USER, "one damaged page");
    hv::registry::CloseHives();
    EXPECT_TRUE(ReadFile(path) == bytes) << "the hive file changed";
    // A log with content would mean that changes were waiting to be applied to the file later. A
    // missing or empty one is fine.
    EXPECT_FALSE(fs::exists(path + "-wal") && fs::file_size(path + "-wal") > 0);
}

} // namespace
