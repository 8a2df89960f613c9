// Smartcard settings: the verification options, the machine's smartcard configuration, the
// store choice and the setup test over the two user records.
#include "certificates/smartcard_session.h"
#include "certificates/smartcard_settings.h"

#include "platform/registry/registry.h"

#include <gtest/gtest.h>

namespace {

// Checks that settings objects fall back to defaults, pick up stored registry values and lead to
// the right smartcard setup answer. The helpers write or read raw values, so a test can check Load
// or Save without relying on the other. The tests work on the same registry roots, and those that
// expect defaults need the values to be absent when they start. A failed ASSERT in a helper
// returns from that helper only, so the calling test carries on.
void SetDword(HKEY root, const char* path, const char* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(root, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

void SetText(HKEY root, const char* path, const char* name, const std::string& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(root, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
    // REG_SZ data includes its terminating zero, hence size() + 1: "abc" is stored as 4 bytes.
    ASSERT_EQ(RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Returns true only for a value that exists and has type REG_DWORD. The output may already be
// overwritten when the type check fails, so callers should use it only after true.
bool ReadDword(HKEY root, const char* path, const char* name, DWORD& value) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD size = sizeof value, type = 0;
    const bool ok =
        RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
        type == REG_DWORD;
    RegCloseKey(key);
    return ok;
}

const std::string kManagerKey = std::string(kBrevoltKey) + "\\" + kCertificateManagerSection;

TEST(CertVerifyOptions, WithoutTheKeyLoadGivesTheDefaults) {
    CCertVerifyOptions o;
    // Dirties two fields first, so the checks below prove that Load itself resets them, not just
    // that the constructor set them.
    o.m_bSearchGlobalCatalog = 7;
    o.m_strOnlineVerifyOption = "changed";
    EXPECT_TRUE(o.Load());
    EXPECT_EQ(o.m_bEnableLdapSearch, 0);
    EXPECT_EQ(o.m_bSearchGlobalCatalog, 1);
    EXPECT_EQ(o.m_bNegotiateAuthoriseLdapServer, 1);
    EXPECT_EQ(o.m_strLastLdapUrl, "");
    EXPECT_EQ(o.m_bOfflineCrlVerify, 1);
    EXPECT_EQ(o.m_bOnlineCrlVerify, 0);
    EXPECT_EQ(o.m_bSignatureVerify, 1);
    EXPECT_EQ(o.m_bTimeVerify, 1);
    EXPECT_EQ(o.m_bTrustedRootVerify, 1);
    EXPECT_EQ(o.m_strCrlDp, "");
    EXPECT_EQ(o.m_nOnlineVerifyOption, 2);
    EXPECT_EQ(o.m_strOnlineVerifyOption, "Best Possible");
    EXPECT_EQ(o.m_bEnableActiveDirectory, 1);
}

TEST(CertVerifyOptions, LoadReadsPresentValuesAndDefaultsTheRest) {
    SetDword(HKEY_CURRENT_USER, kManagerKey.c_str(), "SEARCH_GLOBAL_CATALOG", 0);
    // The numeric option and its text are separate values: storing 5 here leaves the text at its
    // default, as the last check shows.
    SetDword(HKEY_CURRENT_USER, kManagerKey.c_str(), "ONLINE_VERIFY_OPTION", 5);
    SetText(HKEY_CURRENT_USER, kManagerKey.c_str(), "CRLDP", "http://crl.example/ca.crl");
    CCertVerifyOptions o;
    o.Load();
    EXPECT_EQ(o.m_bSearchGlobalCatalog, 0);
    EXPECT_EQ(o.m_nOnlineVerifyOption, 5);
    EXPECT_EQ(o.m_strCrlDp, "http://crl.example/ca.crl");
    EXPECT_EQ(o.m_bTimeVerify, 1);
    EXPECT_EQ(o.m_strOnlineVerifyOption, "Best Possible");
}

TEST(CertVerifyOptions, SaveWritesEveryValueUnderTheCurrentUser) {
    CCertVerifyOptions o;
    o.m_bOnlineCrlVerify = 1;
    o.m_strLastLdapUrl = "ldap://directory.example";
    o.Save();
    // Only receives what ReadDword finds; the loop tests that each name exists as a DWORD, not
    // what it holds.
    DWORD value = 99;
    for (const char* name : {"ENABLE_LDAP_SEARCH", "SEARCH_GLOBAL_CATALOG", "NEGOTIATE_AUTHORISE_LDAP_SERVER",
                             "OFFLINE_CRL_VERIFY", "ONLINE_CRL_VERIFY", "SIGNATURE_VERIFY", "TIME_VERIFY",
                             "TRUSTED_ROOT_VERIFY", "ONLINE_VERIFY_OPTION", "ENABLE_ACTIVE_DIRECTORY"})
        EXPECT_TRUE(ReadDword(HKEY_CURRENT_USER, kManagerKey.c_str(), name, value)) << name;
    // A second object starts without the changes made to the first, so the values it shows must
    // have come through the registry.
    CCertVerifyOptions back;
    back.Load();
    EXPECT_EQ(back.m_bOnlineCrlVerify, 1);
    EXPECT_EQ(back.m_strLastLdapUrl, "ldap://directory.example");
    EXPECT_EQ(back.m_strOnlineVerifyOption, "Best Possible");
}

TEST(SmartcardStoreChoice, ETokenInAnyCaseSelectsThePhysicalStore) {
    struct Case {
        const char* setting;
        DWORD provider;
        const char* name;
    };
    // The match ignores case but covers the whole string: "ETOKEN" gives provider 14, while
    // "eTokens", one letter longer, falls back to 15 and plain "MY", as the empty setting does.
    const Case cases[] = {{"eToken", 14, "MY\\eToken"},
                          {"ETOKEN", 14, "MY\\eToken"},
                          {"etoken", 14, "MY\\eToken"},
                          {"eTokens", 15, "MY"},
                          {"", 15, "MY"},
                          {"Smartcard", 15, "MY"}};
    for (const Case& c : cases) {
        const SmartcardStoreChoice choice = ChooseSmartcardStore(c.setting);
        EXPECT_EQ(choice.provider, c.provider) << c.setting;
        EXPECT_STREQ(choice.name, c.name) << c.setting;
    }
}

TEST(SmartcardMachineSettings, DerivationConstantDefaultsAndCanBeSet) {
    CSmartcardMachineSettings s;
    // Load reports an error when the key is missing, yet the object must still hold usable
    // defaults afterwards.
    EXPECT_NE(s.Load(), ERROR_SUCCESS) << "no key yet";
    EXPECT_EQ(s.m_strDerivationConstant, "Morwel40CBECA");
    EXPECT_EQ(s.m_strTokenModule, "");
    SetText(HKEY_LOCAL_MACHINE, kSmartcardMachineKey, "DerivationConstant", "OtherText0001");
    CSmartcardMachineSettings t;
    t.Load();
    EXPECT_EQ(t.m_strDerivationConstant, "OtherText0001");
    EXPECT_EQ(t.m_strTokenModule, "");
}

// Each row after the first two-flag-and-certificate success switches off one condition, and the
// last switches off all three, so every condition is shown to be necessary.
TEST(SmartcardSetup, CompleteOnlyWithAutoDetectionUseAndASavedCertificate) {
    struct Case {
        DWORD autoDetect;
        DWORD enable;
        bool saved;
        BOOL needsSetup;
    };
    const Case cases[] = {{1, 1, true, FALSE},
                          {0, 1, true, TRUE},
                          {1, 0, true, TRUE},
                          {1, 1, false, TRUE},
                          {0, 0, false, TRUE}};
    for (const Case& c : cases) {
        // Clears the user's settings so a row does not inherit the previous one's. The result is
        // ignored because the tree may not exist yet.
        RegDeleteTree(HKEY_CURRENT_USER, "Software\\Pellory\\Halvorn\\1.0");
        SetDword(HKEY_CURRENT_USER, kGeneralKey, "m_bAutoDetectSmartCard", c.autoDetect);
        CSmartcardOptions options(HKEY_CURRENT_USER, "%s", kSmartcardsKey);
        options.m_bEnableSmartcard = c.enable;
        // The length is passed explicitly because the third byte is zero; measuring the data as a
        // C string would give 2.
        if (c.saved) options.m_SelectedSmartcardCert.Write(3, "\x30\x01\x00");
        ASSERT_EQ(options.Save(), ERROR_SUCCESS);
        // Created after Save, so the session is asked only once the row's settings are in place.
        SmartcardSession session;
        EXPECT_EQ(session.NeedsSmartcardSetup(), c.needsSetup) << c.autoDetect << c.enable << c.saved;
        // Use follows its own flag alone: the row {1, 1, false} still needs setup but reports the
        // smartcard as enabled.
        EXPECT_EQ(session.IsSmartcardEnabled(), c.enable ? TRUE : FALSE);
    }
}

// The two defaults point different ways: use is on without any saved record, but that is not
// enough to count as set up.
TEST(SmartcardSetup, NothingSavedMeansSetupIsNeededAndUseIsOn) {
    SmartcardSession session;
    EXPECT_TRUE(session.NeedsSmartcardSetup()) << "automatic detection is off by default";
    EXPECT_TRUE(session.IsSmartcardEnabled());
}

} // namespace
