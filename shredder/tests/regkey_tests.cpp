// The registry key wrapper over the registry store, with the Win32 result codes.
#include "platform/registry/registry.h"
#include "shredder/reg_key.h"

#include <gtest/gtest.h>

namespace {

class RegKeyTest : public ::testing::Test {
protected:
    // Runs once the test body has returned, so the CShredRegKey locals are already destroyed when
    // the hives close.
    void TearDown() override { hv::registry::CloseHives(); }
};

TEST_F(RegKeyTest, OpenCreatesOnlyWhenAsked) {
    CShredRegKey key;
    EXPECT_FALSE(key.Open(HKEY_CURRENT_USER, "Software\\Test\\Missing", FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(key.Handle(), nullptr);
    EXPECT_TRUE(key.Open(HKEY_CURRENT_USER, "Software\\Test\\Missing", TRUE));
    // The refused open left ERROR_FILE_NOT_FOUND behind, so a zero here shows that a successful
    // Open resets the last error.
    EXPECT_EQ(GetLastError(), 0u);
    CShredRegKey again;
    EXPECT_TRUE(again.Open(HKEY_CURRENT_USER, "Software\\Test\\Missing", TRUE));
    EXPECT_TRUE(again.Open(HKEY_CURRENT_USER, "Software\\Test\\Missing", FALSE));
}

TEST_F(RegKeyTest, ValuesRoundTripByType) {
    CShredRegKey key;
    ASSERT_TRUE(key.Open(HKEY_CURRENT_USER, kShredderKeyPath, TRUE));
    ASSERT_TRUE(key.WriteString("hello", "Text"));
    // Five characters and the terminating zero: the size is in bytes as stored, not the text
    // length.
    EXPECT_EQ(key.GetValueSize("Text"), 6u);
    ASSERT_TRUE(key.WriteInt(-5, "Int"));
    ASSERT_TRUE(key.WriteDword(0xDEADBEEF, "Dword"));
    const BYTE blob[3] = {1, 2, 3};
    ASSERT_TRUE(key.WriteBinary(blob, "Blob", 3));

    std::string text;
    EXPECT_TRUE(key.ReadString(text, "Text", "def"));
    EXPECT_EQ(text, "hello");
    int i = 0;
    EXPECT_TRUE(key.ReadInt(&i, "Int", 7));
    EXPECT_EQ(i, -5);
    DWORD d = 0;
    EXPECT_TRUE(key.ReadDword(&d, "Dword", 0));
    EXPECT_EQ(d, 0xDEADBEEFu);
    // One byte longer than the blob. The call passes no length, so the last 9 shows that only the
    // three stored bytes were copied.
    BYTE out[4] = {9, 9, 9, 9};
    EXPECT_TRUE(key.ReadBinary(out, "Blob"));
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[2], 3);
    EXPECT_EQ(out[3], 9);

    // A string read takes any type and ends at its first zero.
    EXPECT_TRUE(key.ReadString(text, "Blob", "def"));
    // The blob holds no zero byte, so here the string ends with the data.
    EXPECT_EQ(text, "\x01\x02\x03");
}

TEST_F(RegKeyTest, WrongTypesAndMissingValues) {
    CShredRegKey key;
    ASSERT_TRUE(key.Open(HKEY_CURRENT_USER, kShredderKeyPath, TRUE));
    ASSERT_TRUE(key.WriteString("12", "Text"));
    DWORD d = 99;
    // A wrong type returns FALSE and replaces 99 with the default, and the text "12" is not parsed
    // as a number. The last error stays 0 because the value exists; a missing one gives
    // ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(key.ReadDword(&d, "Text", 4));
    EXPECT_EQ(d, 4u);
    EXPECT_EQ(GetLastError(), 0u);
    BYTE out[4] = {7, 7, 7, 7};
    // There is no default to fall back on, so a refused binary read leaves the buffer as it was.
    EXPECT_FALSE(key.ReadBinary(out, "Text"));
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(key.GetValueSize("Nope"), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    std::string text = "x";
    EXPECT_FALSE(key.ReadString(text, "Nope", "fallback"));
    EXPECT_EQ(text, "fallback");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    int i = 3;
    EXPECT_FALSE(key.ReadInt(&i, "Nope", -1));
    EXPECT_EQ(i, -1);
    EXPECT_FALSE(key.DeleteValue("Nope"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(key.DeleteValue("Text"));
}

TEST_F(RegKeyTest, SubkeysAndTreeDeletion) {
    CShredRegKey key;
    // FALSE does not prove that subkeys exist: a key that was never opened gives it too.
    EXPECT_FALSE(key.HasNoSubkeys());
    ASSERT_TRUE(key.Open(HKEY_CURRENT_USER, "Software\\Tree", TRUE));
    EXPECT_TRUE(key.HasNoSubkeys());
    // Here a nonzero last error goes with the answer TRUE: the enumeration found no first subkey.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    {
        CShredRegKey deep;
        // Three levels on one branch and a sibling D make the deletion below both descend and move
        // on to the next child.
        ASSERT_TRUE(deep.Open(HKEY_CURRENT_USER, "Software\\Tree\\A\\B\\C", TRUE));
        ASSERT_TRUE(deep.WriteDword(1, "v"));
        CShredRegKey side;
        ASSERT_TRUE(side.Open(HKEY_CURRENT_USER, "Software\\Tree\\D", TRUE));
    }
    EXPECT_FALSE(key.HasNoSubkeys());
    key.Close();

    SetLastError(0);
    // In Win32 an empty subkey name means the parent key itself, so accepting it would aim the
    // deletion at all of HKEY_CURRENT_USER.
    EXPECT_FALSE(ShredDeleteKeyTree(HKEY_CURRENT_USER, ""));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BADKEY));
    EXPECT_FALSE(ShredDeleteKeyTree(HKEY_CURRENT_USER, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BADKEY));
    EXPECT_FALSE(ShredDeleteKeyTree(HKEY_CURRENT_USER, "Software\\NoSuchTree"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    EXPECT_TRUE(ShredDeleteKeyTree(HKEY_CURRENT_USER, "Software\\Tree"));
    EXPECT_EQ(GetLastError(), 0u);
    CShredRegKey gone;
    // FALSE matters here, since TRUE would create the key again and hide whether it was deleted.
    EXPECT_FALSE(gone.Open(HKEY_CURRENT_USER, "Software\\Tree", FALSE));
    CShredRegKey parent;
    EXPECT_TRUE(parent.Open(HKEY_CURRENT_USER, "Software", FALSE));
}

} // namespace
