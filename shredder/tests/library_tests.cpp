// The method library's stored form in the registry value "ShredLibrary".
#include "platform/registry/registry.h"
#include "shredder/library.h"
#include "shredder/reg_key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Checks the binary form of the method library by writing registry bytes directly and loading
// them, and by saving a library and comparing the bytes. Store and Stored go around CShredLibrary,
// so a mistake made alike in Save and Load cannot hide. Header and Record build the two parts of a
// value: 8 bytes of settings, then for each custom method 89 bytes followed by its passes. Values
// that do not load must leave the defaults in place; depending on the case, the value itself is
// kept or deleted.
class LibraryTest : public ::testing::Test {
protected:
    void TearDown() override { hv::registry::CloseHives(); }

    static void Store(const std::vector<BYTE>& bytes, DWORD type = REG_BINARY) {
        CShredRegKey key;
        ASSERT_TRUE(key.Open(HKEY_CURRENT_USER, kShredderKeyPath, TRUE));
        ASSERT_EQ(RegSetValueEx(key.Handle(), "ShredLibrary", 0, type, bytes.data(),
                                static_cast<DWORD>(bytes.size())),
                  ERROR_SUCCESS);
    }
    static bool Stored(std::vector<BYTE>* bytes) {
        CShredRegKey key;
        if (!key.Open(HKEY_CURRENT_USER, kShredderKeyPath, TRUE)) return false;
        DWORD type = 0, size = 0;
        // The first query asks only for the size and the second fetches the data. A missing value
        // gives false, which the tests use as proof of deletion.
        if (RegQueryValueEx(key.Handle(), "ShredLibrary", nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
            return false;
        bytes->assign(size, 0);
        return RegQueryValueEx(key.Handle(), "ShredLibrary", nullptr, &type, bytes->data(), &size) ==
               ERROR_SUCCESS;
    }
    static void ExpectDefaults(const CShredLibrary& l) {
        EXPECT_EQ(l.m_nFilesMethod, 0x84);
        EXPECT_EQ(l.m_nFreeSpaceMethod, 0x88);
        EXPECT_EQ(l.m_nOptions, 0xFF);
        EXPECT_EQ(l.m_nFilesPasses, 1);
        EXPECT_EQ(l.m_nFreeSpacePasses, 1);
        EXPECT_EQ(l.m_nCustomCount, 0);
        EXPECT_EQ(l.m_pCustom, nullptr);
    }
    // In order: files method, free space method, options, two pass counts of two bytes each with
    // the low byte first, and the number of custom methods. The pass counts here are 5 and 0x0103.
    static std::vector<BYTE> Header(BYTE count) { return {0x81, 0x88, 0x23, 0x05, 0x00, 0x03, 0x01, count}; }
    static std::vector<BYTE> Record(BYTE id, const char* name, WORD passes,
                                    const std::vector<BYTE>& passBytes) {
        // Byte 0 is the id, 1 to 81 the name with its terminator, 82 and 83 the pass count, and 88
        // the random order flag. Each pass then adds 7 bytes: a pattern count and three values of
        // two bytes.
        std::vector<BYTE> r(89, 0);
        r[0] = id;
        memcpy(&r[1], name, strlen(name));
        r[82] = static_cast<BYTE>(passes);
        r[83] = static_cast<BYTE>(passes >> 8);
        r.insert(r.end(), passBytes.begin(), passBytes.end());
        return r;
    }
};

TEST_F(LibraryTest, DefaultsAreStoredAsEightBytes) {
    CShredLibrary l;
    // Load reports false when nothing is stored, yet leaves the library filled with usable
    // defaults.
    EXPECT_FALSE(l.Load()); // nothing stored yet
    ExpectDefaults(l);
    ASSERT_TRUE(l.Save());
    std::vector<BYTE> bytes;
    ASSERT_TRUE(Stored(&bytes));
    EXPECT_EQ(bytes, (std::vector<BYTE>{0x84, 0x88, 0xFF, 0x01, 0x00, 0x01, 0x00, 0x00}));
}

TEST_F(LibraryTest, OneCustomMethodOfTwoPassesIs111Bytes) {
    CShredLibrary l;
    l.SetDefaults();
    l.m_nFilesMethod = 0x07;
    // The two bytes differ, so a swapped byte order would show: 0x0102 is stored as 02 01.
    l.m_nFilesPasses = 0x0102;
    CShredMethod m;
    m.id = 0x07;
    strcpy(m.name, "Two passes");
    m.randomOrder = 1;
    m.run = ShredRunGutmann; // not stored
    const SHRED_PASS passes[2] = {{1, kShredRandomPass, 0, 0}, {3, 0x92, 0x49, 0x24}};
    m.SetPasses(passes, 2);
    ASSERT_TRUE(l.SetCustomMethods(&m, 1));
    ASSERT_TRUE(l.Save());
    std::vector<BYTE> bytes;
    ASSERT_TRUE(Stored(&bytes));
    std::vector<BYTE> expected = {0x07, 0x88, 0xFF, 0x02, 0x01, 0x01, 0x00, 0x01};
    const auto record =
        Record(0x07, "Two passes", 2,
               {0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x03, 0x92, 0x00, 0x49, 0x00, 0x24, 0x00});
    expected.insert(expected.end(), record.begin(), record.end());
    // The record starts after the 8 header bytes, and its flag is at offset 88.
    expected[8 + 88] = 1; // random order
    // 8 bytes of header, 89 of record and 2 passes of 7 bytes make 111.
    ASSERT_EQ(bytes.size(), 111u);
    EXPECT_EQ(bytes, expected);

    CShredLibrary back;
    ASSERT_TRUE(back.Load());
    EXPECT_EQ(back.m_nFilesMethod, 0x07);
    EXPECT_EQ(back.m_nFilesPasses, 0x0102);
    ASSERT_EQ(back.m_nCustomCount, 1);
    const CShredMethod& r = back.m_pCustom[0];
    EXPECT_EQ(r.id, 0x07);
    EXPECT_STREQ(r.name, "Two passes");
    EXPECT_EQ(r.passCount, 2);
    EXPECT_EQ(r.randomOrder, 1);
    // The function pointer set above is not part of the stored form, so it comes back null.
    EXPECT_EQ(r.run, nullptr);
    EXPECT_EQ(0, memcmp(r.passes, passes, sizeof passes));
    EXPECT_EQ(back.FindCustom(0x07), &back.m_pCustom[0]);
    EXPECT_EQ(back.FindCustom(0x08), nullptr);
}

TEST_F(LibraryTest, SizeBounds) {
    CShredLibrary l;
    Store({0x81, 0x82, 0x00, 0x02, 0x00, 0x03, 0x00}); // 7 bytes: ignored, kept
    EXPECT_FALSE(l.Load());
    ExpectDefaults(l);
    std::vector<BYTE> bytes;
    ASSERT_TRUE(Stored(&bytes));
    EXPECT_EQ(bytes.size(), 7u);

    // Eight bytes are the smallest value accepted: a full header with no methods.
    Store(Header(0)); // exactly 8 bytes
    EXPECT_TRUE(l.Load());
    EXPECT_EQ(l.m_nFilesMethod, 0x81);
    EXPECT_EQ(l.m_nOptions, 0x23);
    EXPECT_EQ(l.m_nFilesPasses, 5);
    EXPECT_EQ(l.m_nFreeSpacePasses, 0x103);
    EXPECT_EQ(l.m_nCustomCount, 0);
}

TEST_F(LibraryTest, HeaderCountAbove127LoadsNoMethods) {
    auto bytes = Header(200);
    // A well-formed record follows, so it is the count of 200 alone that keeps methods from
    // loading. The settings in the header are still used.
    const auto r = Record(1, "x", 0, {});
    bytes.insert(bytes.end(), r.begin(), r.end());
    Store(bytes);
    CShredLibrary l;
    EXPECT_TRUE(l.Load());
    EXPECT_EQ(l.m_nFilesMethod, 0x81);
    EXPECT_EQ(l.m_nCustomCount, 0);
    EXPECT_EQ(l.m_pCustom, nullptr);
}

TEST_F(LibraryTest, DamagedValuesAreDeleted) {
    std::vector<BYTE> passBytes;
    // Ten passes take 70 bytes, while the first case claims 1000 passes, which would need 7000.
    for (int i = 0; i < 10; ++i)
        passBytes.insert(passBytes.end(), {0x01, 0x00, 0x00, 0, 0, 0, 0});
    struct Case {
        const char* what;
        std::vector<BYTE> value;
    };
    std::vector<Case> cases;
    {
        auto v = Header(1);
        const auto r = Record(1, "claims 1000", 1000, passBytes);
        v.insert(v.end(), r.begin(), r.end());
        cases.push_back({"passes run past the end", v});
    }
    {
        auto v = Header(2);
        const auto r = Record(1, "one", 0, {});
        v.insert(v.end(), r.begin(), r.end());
        cases.push_back({"second record missing", v});
    }
    {
        auto v = Header(1);
        auto r = Record(1, "", 0, {});
        // Fills all 81 bytes of the name field. A valid name has at most 80 characters, since the
        // terminator needs the last byte.
        memset(&r[1], 'A', 81); // no terminator
        v.insert(v.end(), r.begin(), r.end());
        cases.push_back({"unterminated name", v});
    }
    {
        auto v = Header(1);
        const auto r = Record(1, "bad pass", 1, {0x04, 0x00, 0x00, 0, 0, 0, 0});
        v.insert(v.end(), r.begin(), r.end());
        cases.push_back({"pattern count 4", v});
    }
    {
        auto v = Header(1);
        // The low byte comes first, so 0x00, 0x01 reads as 256, one more than a byte pattern can
        // hold.
        const auto r = Record(1, "bad value", 1, {0x01, 0x00, 0x01, 0, 0, 0, 0});
        v.insert(v.end(), r.begin(), r.end());
        cases.push_back({"pattern value 256", v});
    }
    {
        auto v = Header(1);
        // Ids with bit 7 set are kept for the built-in methods, such as the default 0x84, so a
        // custom method may not use one.
        const auto r = Record(0x85, "built-in id", 0, {});
        v.insert(v.end(), r.begin(), r.end());
        cases.push_back({"custom id with bit 7", v});
    }
    for (const auto& c : cases) {
        Store(c.value);
        CShredLibrary l;
        EXPECT_FALSE(l.Load()) << c.what;
        ExpectDefaults(l);
        std::vector<BYTE> bytes;
        EXPECT_FALSE(Stored(&bytes)) << c.what << ": a damaged value is deleted";
    }
}

TEST_F(LibraryTest, OtherTypeIsIgnoredAndKept) {
    // Ten bytes are more than the minimum of 8, so only the type can be the reason for ignoring
    // the value.
    Store({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 0}, REG_SZ);
    CShredLibrary l;
    EXPECT_FALSE(l.Load());
    ExpectDefaults(l);
    std::vector<BYTE> bytes;
    EXPECT_TRUE(Stored(&bytes));
}

TEST_F(LibraryTest, LargestMethodsRoundTripAndCountsAreBounded) {
    std::vector<CShredMethod> methods(kShredMaxCustomMethods);
    // 65535 is the largest pass count that two bytes can hold; the passes of this one method take
    // 458745 bytes.
    std::vector<SHRED_PASS> many(65535, SHRED_PASS{2, 0x12, 0x34, 0});
    for (int i = 0; i < kShredMaxCustomMethods; ++i) {
        methods[i].id = static_cast<BYTE>(i);
        // Pads the number with zeros to 80 digits, the longest name that still leaves room for the
        // terminator.
        snprintf(methods[i].name, sizeof methods[i].name, "%080d", i);
        if (i == 0) methods[i].SetPasses(many.data(), 65535);
    }
    CShredLibrary l;
    l.SetDefaults();
    ASSERT_TRUE(l.SetCustomMethods(methods.data(), methods.size()));
    ASSERT_TRUE(l.Save());
    CShredLibrary back;
    ASSERT_TRUE(back.Load());
    ASSERT_EQ(back.m_nCustomCount, kShredMaxCustomMethods);
    EXPECT_EQ(back.m_pCustom[0].passCount, 65535);
    // The unary plus makes a temporary copy, so that EXPECT_EQ does not bind a reference to the
    // field itself.
    EXPECT_EQ(+back.m_pCustom[0].passes[65534].value2, 0x34);
    EXPECT_EQ(strlen(back.m_pCustom[126].name), 80u);
    EXPECT_EQ(back.Serialize(), l.Serialize());

    std::vector<CShredMethod> tooMany(128);
    // One method more than the limit of 127 is refused, and the methods already set stay in place.
    EXPECT_FALSE(l.SetCustomMethods(tooMany.data(), tooMany.size()));
    EXPECT_EQ(l.m_nCustomCount, kShredMaxCustomMethods);
}

TEST_F(LibraryTest, ClearWipesEverything) {
    CShredLibrary l;
    l.SetDefaults();
    CShredMethod m;
    m.id = 1;
    const SHRED_PASS p{1, 0x77, 0, 0};
    m.SetPasses(&p, 1);
    ASSERT_TRUE(l.SetCustomMethods(&m, 1));
    l.Clear();
    // Clear leaves zeros and not the defaults, which would be 0x84 here; SetDefaults or Load has
    // to fill the library again.
    EXPECT_EQ(l.m_nFilesMethod, 0);
    EXPECT_EQ(l.m_nOptions, 0);
    EXPECT_EQ(l.m_nCustomCount, 0);
    EXPECT_EQ(l.m_pCustom, nullptr);
}

} // namespace
