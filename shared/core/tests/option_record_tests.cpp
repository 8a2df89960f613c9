/*
 * Checks how a smartcard settings record travels between its fields and the registry. The Put
 * helpers plant raw values under one key of the user hive, and records pointed at that key load
 * them, so states that Save would not produce can be tried. In the other direction a record is
 * saved and the hive file is read back by the sqlite3 program, independently of the loading code.
 * A subclass counts the hook calls made on the way.
 */
#include "shared/core/option_record.h"

#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr const char* kKey = "Software\\Pellory\\Halvorn\\1.0\\Smartcards";

// Type and size are passed through unchecked, so a test can store a value of the wrong type or
// length. The key is created when absent, and the first error is returned.
LONG Put(const char* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyEx(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegSetValueEx(key, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
    return rc;
}
LONG PutDword(const char* name, DWORD v) {
    return Put(name, REG_DWORD, &v, 4);
}
// The stored size includes the terminating zero, as is usual for REG_SZ.
LONG PutText(const char* name, const std::string& s) {
    return Put(name, REG_SZ, s.c_str(), static_cast<DWORD>(s.size() + 1));
}
// Each value differs from the record's default, so a loaded field can be told from an untouched
// one. The certificate is left out for the caller to add. A failed ASSERT here ends only this
// helper, not the calling test.
void PutScalars() {
    ASSERT_EQ(PutText("SmartCardStore", "MyStore"), ERROR_SUCCESS);
    ASSERT_EQ(PutDword("m_bEnableSmartcard", 0), ERROR_SUCCESS);
    ASSERT_EQ(PutDword("m_bValidateCert", 1), ERROR_SUCCESS);
    ASSERT_EQ(PutDword("m_PassphraseQuality", 3), ERROR_SUCCESS);
}

// "type|HEX" of a value of the Smartcards key, as the sqlite3 tool reads the hive.
std::string Stored(const std::string& value) {
    // The hives are closed first, so that the other process reads the file while this one does not
    // hold it open.
    hv::registry::CloseHives();
    std::string out;
    const std::string sql = "SELECT v.type || '|' || hex(v.data) FROM vals v JOIN keys k ON v.key = k.id "
                            "WHERE k.name = 'Smartcards' AND v.name = '" +
                            value + "';";
    // The error text takes the place of the value, so a failing comparison prints what went wrong.
    if (hv::testing::RunCommand({"sqlite3", hv::registry::HivePath(HKEY_CURRENT_USER), sql}, &out) != 0)
        return "error: " + out;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Counts the hooks, to show where the protocol calls them.
class CountingOptions : public CSmartcardOptions {
public:
    // The path parameter is a format, so the finished key goes in as an argument of "%s".
    CountingOptions() : CSmartcardOptions(HKEY_CURRENT_USER, "%s", kKey) {}
    void OnBeforeSave() override { ++before; }
    void OnAfterLoad() override { ++after; }
    int before = 0, after = 0;
};

class SettingsRecord : public ::testing::Test {
protected:
    // Runs also when an ASSERT has ended the test early, so open hives are not carried into the
    // next one.
    void TearDown() override { hv::registry::CloseHives(); }
};

TEST_F(SettingsRecord, ConstructionSetsDefaultsWithoutReading) {
    // The stored 9 must not show up below: the constructor fills in the default 1, and only Load
    // reads.
    ASSERT_EQ(PutDword("m_PassphraseQuality", 9), ERROR_SUCCESS);
    CSmartcardOptions o(HKEY_CURRENT_USER, "Software\\Pellory\\Halvorn\\%s\\Smartcards", "1.0");
    EXPECT_EQ(o.GetKeyPath(), kKey);
    EXPECT_EQ(o.GetRoot(), HKEY_CURRENT_USER);
    EXPECT_EQ(o.m_bEnableSmartcard, 1u);
    EXPECT_EQ(o.m_bValidateCert, 0u);
    EXPECT_EQ(o.m_PassphraseQuality, 1u);
    EXPECT_EQ(o.m_strSmartCardStore, "eToken");
    EXPECT_EQ(o.m_SelectedSmartcardCert.GetLength(), 0u);
}

// The loading rules, one stored state per row.
TEST_F(SettingsRecord, LoadCases) {
    const BYTE cert[] = {0x30, 0x82, 0x01, 0x02};
    const BYTE eight[8] = {1};
    const BYTE short_dword[2] = {5, 0};
    struct Case {
        const char* what;
        std::function<void()> store;
        // Load's result follows the certificate. When it is missing the result is
        // ERROR_FILE_NOT_FOUND, though the other values have been loaded; a missing scalar only
        // takes its default and is no error.
        LONG result;
        DWORD enable, validate, quality;
        std::string store_name;
        size_t cert_length; // the loader starts with a 3-byte certificate
        // Expected OnAfterLoad calls: one when Load succeeds, none when it fails.
        int after_load;
    };
    // With its terminator the first text takes exactly 100 bytes and the second 101; the third is
    // far longer. All must come back uncut.
    const std::string s99(99, 'a'), s100(100, 'b'), s5000(5000, 'c');
    const Case cases[] = {
        {"no key", [] {}, ERROR_FILE_NOT_FOUND, 1, 0, 1, "eToken", 3, 0},
        {"scalars without certificate", [] { PutScalars(); }, ERROR_FILE_NOT_FOUND, 0, 1, 3, "MyStore", 3, 0},
        {"everything",
         [&] {
             PutScalars();
             Put("m_SelectedSmartcardCert", REG_BINARY, cert, sizeof cert);
         },
         ERROR_SUCCESS, 0, 1, 3, "MyStore", 4, 1},
        {"one value missing",
         [&] {
             PutScalars();
             HKEY k;
             RegOpenKeyEx(HKEY_CURRENT_USER, kKey, 0, KEY_ALL_ACCESS, &k);
             // The gap is in the middle: validate falls back to its default 0, and the values
             // after it are still loaded.
             RegDeleteValue(k, "m_bValidateCert");
             RegCloseKey(k);
             Put("m_SelectedSmartcardCert", REG_BINARY, cert, sizeof cert);
         },
         ERROR_SUCCESS, 0, 0, 3, "MyStore", 4, 1},
        {"dword too long, store of another type",
         [&] {
             PutScalars();
             Put("m_PassphraseQuality", REG_BINARY, eight, sizeof eight);
             Put("SmartCardStore", REG_BINARY, "abc", 3); // no terminator: never read past it
             Put("m_SelectedSmartcardCert", REG_BINARY, cert, sizeof cert);
         },
         ERROR_SUCCESS, 0, 1, 1, "abc", 4, 1},
        {"short dword, empty store",
         [&] {
             PutScalars();
             // Two bytes, 05 00, must read as 5. The field starts as 0xFFFFFFFF, so its upper half
             // has to be cleared as well.
             Put("m_bEnableSmartcard", REG_BINARY, short_dword, sizeof short_dword);
             // A value that exists but is empty gives an empty name, not the default "eToken".
             Put("SmartCardStore", REG_BINARY, "", 0);
             Put("m_SelectedSmartcardCert", REG_BINARY, cert, sizeof cert);
         },
         ERROR_SUCCESS, 5, 1, 3, "", 4, 1},
        {"empty certificate keeps the buffer",
         [&] {
             PutScalars();
             // Unlike the empty store name, an empty certificate changes nothing: the three old
             // bytes stay, yet the load counts as successful and the hook runs.
             Put("m_SelectedSmartcardCert", REG_BINARY, nullptr, 0);
         },
         ERROR_SUCCESS, 0, 1, 3, "MyStore", 3, 1},
        {"store of 99 characters",
         [&] {
             PutScalars();
             PutText("SmartCardStore", s99);
             Put("m_SelectedSmartcardCert", REG_BINARY, cert, sizeof cert);
         },
         ERROR_SUCCESS, 0, 1, 3, s99, 4, 1},
        {"store of 100 characters",
         [&] {
             PutScalars();
             PutText("SmartCardStore", s100);
             Put("m_SelectedSmartcardCert", REG_BINARY, cert, sizeof cert);
         },
         ERROR_SUCCESS, 0, 1, 3, s100, 4, 1},
        {"store of 5000 characters",
         [&] {
             PutScalars();
             PutText("SmartCardStore", s5000);
             Put("m_SelectedSmartcardCert", REG_BINARY, cert, sizeof cert);
         },
         ERROR_SUCCESS, 0, 1, 3, s5000, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the previous row's values, so that each row sees only what it stores. The result
        // is ignored because there may be nothing to delete.
        RegDeleteTree(HKEY_CURRENT_USER, "Software");
        c.store();
        CountingOptions o;
        // A value that is neither the default nor a stored one: finding 1 in the "no key" row
        // proves that Load itself sets the default.
        o.m_bEnableSmartcard = 0xFFFFFFFF;
        const BYTE old[] = {7, 7, 7};
        o.m_SelectedSmartcardCert.Write(3, old, 0);
        EXPECT_EQ(o.Load(), c.result);
        EXPECT_EQ(o.m_bEnableSmartcard, c.enable);
        EXPECT_EQ(o.m_bValidateCert, c.validate);
        EXPECT_EQ(o.m_PassphraseQuality, c.quality);
        EXPECT_EQ(o.m_strSmartCardStore, c.store_name);
        EXPECT_EQ(o.m_SelectedSmartcardCert.GetLength(), c.cert_length);
        EXPECT_EQ(o.after, c.after_load);
        EXPECT_EQ(o.before, 0);
    }
}

TEST_F(SettingsRecord, SaveWritesTypedValuesSeenBySqlite) {
    if (!hv::testing::HaveProgram("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    CountingOptions o;
    EXPECT_EQ(o.Save(), ERROR_SUCCESS);
    EXPECT_EQ(o.before, 1);
    EXPECT_EQ(o.after, 0);
    // The number before the bar is the registry type: 4 is REG_DWORD, 1 REG_SZ, 3 REG_BINARY.
    // DWORD bytes are stored low byte first, so 1 appears as 01000000.
    EXPECT_EQ(Stored("m_bEnableSmartcard"), "4|01000000");
    EXPECT_EQ(Stored("m_bValidateCert"), "4|00000000");
    EXPECT_EQ(Stored("m_PassphraseQuality"), "4|01000000");
    EXPECT_EQ(Stored("SmartCardStore"), "1|65546F6B656E00") << "with its terminating zero";
    EXPECT_EQ(Stored("m_SelectedSmartcardCert"), "3|") << "an empty certificate is an empty binary value";

    // A partial save, then a full round trip through a second record.
    CSmartcardOptions a(HKEY_CURRENT_USER, "%s", kKey);
    a.m_bValidateCert = 1;
    a.m_PassphraseQuality = 4;
    a.m_strSmartCardStore = "Token Store";
    const BYTE cert[] = {1, 2, 3, 4, 5};
    a.m_SelectedSmartcardCert.Write(sizeof cert, cert, 0);
    ASSERT_EQ(a.Save(), ERROR_SUCCESS);
    EXPECT_EQ(Stored("m_SelectedSmartcardCert"), "3|0102030405");
    // The second record starts from the defaults, which differ from the values compared below, so
    // those can only have come through the registry.
    CSmartcardOptions b(HKEY_CURRENT_USER, "%s", kKey);
    ASSERT_EQ(b.Load(), ERROR_SUCCESS);
    EXPECT_EQ(b.m_bValidateCert, 1u);
    EXPECT_EQ(b.m_PassphraseQuality, 4u);
    EXPECT_EQ(b.m_strSmartCardStore, "Token Store");
    ASSERT_EQ(b.m_SelectedSmartcardCert.GetLength(), 5u);
    EXPECT_EQ(0, memcmp(b.m_SelectedSmartcardCert.GetData(), cert, 5));
}

TEST_F(SettingsRecord, SaveReturnsTheKeyError) {
    if (!hv::testing::CanSwitchUser()) GTEST_SKIP() << "needs root: to run as another user";
    // The machine hive refuses an unprivileged writer: the key's error comes back.
    hv::registry::CloseHives();
    // The verdict comes back as the return code, 0 for the expected outcome, and is checked by the
    // caller.
    const int rc = hv::testing::RunAsUnprivileged([] {
        if (geteuid() == 0) return 0; // not switched: nothing to show
        CSmartcardOptions o(HKEY_LOCAL_MACHINE, "%s", kKey);
        return o.Save() == ERROR_ACCESS_DENIED ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

// InitKey works on an existing record: it replaces root and path, sets the fields back to defaults
// (77 becomes 1) and returns the same object. It does not read the key, so the stored 2 appears
// only after Load. A null format in the constructor leaves the path empty.
TEST_F(SettingsRecord, InitKeyPointsARecordAtAKeyWithDefaults) {
    ASSERT_EQ(PutDword("m_PassphraseQuality", 2), ERROR_SUCCESS);
    CSmartcardOptions o(HKEY_LOCAL_MACHINE, nullptr);
    EXPECT_EQ(o.GetKeyPath(), "");
    o.m_PassphraseQuality = 77;
    COptionRecord& same = COptionRecord::InitKey(o, HKEY_CURRENT_USER,
                                                 "Software\\Pellory\\%s\\%d.%d\\Smartcards", "Halvorn", 1, 0);
    EXPECT_EQ(&same, &o);
    EXPECT_EQ(o.GetKeyPath(), kKey);
    EXPECT_EQ(o.GetRoot(), HKEY_CURRENT_USER);
    EXPECT_EQ(o.m_PassphraseQuality, 1u);
    // The result is not checked: no certificate is stored by this test, and the passphrase quality
    // is loaded all the same.
    o.Load();
    EXPECT_EQ(o.m_PassphraseQuality, 2u);
}

TEST_F(SettingsRecord, DwordHelperClearsItsDestination) {
    const BYTE one_byte = 9;
    ASSERT_EQ(Put("Small", REG_BINARY, &one_byte, 1), ERROR_SUCCESS);
    HKEY key;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    // All bits are set beforehand, so a helper that copied the single stored byte without clearing
    // would give 0xFFFFFF09 instead of 9.
    DWORD v = 0xFFFFFFFF;
    EXPECT_EQ(ExchangeRegDword(key, "Small", &v, FALSE), ERROR_SUCCESS);
    EXPECT_EQ(v, 9u);
    EXPECT_EQ(ExchangeRegDword(key, "Missing", &v, FALSE), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
}

} // namespace
