// The profile store and the enrolment settings record, read back from the hive databases
// with the sqlite3 tool.
#include "certificates/profile_store.h"
#include "certificates/smartcard_settings.h"

#include "platform/registry/registry.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

namespace {

// "type|HEX" of the value `name` of the key whose last name is `key` in a hive, as the
// sqlite3 tool reads it; empty when there is none.
std::string Stored(HKEY root, const std::string& parent, const std::string& key, const std::string& name) {
    // The sqlite3 tool is a separate process, so this process lets go of its hives before the tool
    // reads them.
    hv::registry::CloseHives();
    std::string out;
    // Only the last two names of the key path are matched: "Brevolt" and "Section" find the value
    // under any path ending in those two. The names are pasted into the SQL text, so they must not
    // hold a single quote.
    const std::string sql = "SELECT v.type || '|' || hex(v.data) FROM vals v JOIN keys k ON v.key = k.id "
                            "JOIN keys p ON k.parent = p.id WHERE p.name = '" +
                            parent + "' AND k.name = '" + key + "' AND v.name = '" + name + "';";
    const std::string hive = hv::registry::HivePath(root);
    // The "error: " text can equal neither a "type|HEX" result nor an empty one, so a failed query
    // fails the comparison and shows the tool's output.
    if (hv::testing::RunCommand({"sqlite3", hive, sql}, &out) != 0) return "error: " + out;
    // The tool ends a row with a newline but prints nothing when there is no row, so a missing
    // value comes back as "".
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps both digit indexes within 0 to 15 for bytes of 0x80 and above.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
// 4 is REG_DWORD and the bytes follow in memory order, so on a little-endian machine 7 becomes
// "4|07000000".
std::string DwordText(DWORD v) {
    return "4|" + Hex(std::string(reinterpret_cast<const char*>(&v), 4));
}
// 1 is REG_SZ, stored with its terminating zero: "value" becomes "1|76616C756500".
std::string SzText(const std::string& s) {
    return "1|" + Hex(s + std::string(1, '\0'));
}

class ProfileStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!hv::testing::HaveProgram("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    }
};

TEST_F(ProfileStoreTest, SecondConstructorNeverSwitchedWritesTheMachineHive) {
    // An ordinary user cannot write the machine hive, so the test is skipped there instead of
    // failing.
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the machine hive is root's";
    CProfileStore store;
    EXPECT_TRUE(store.IsLocalMachine());
    EXPECT_TRUE(store.WriteInt("Section", "Number", 7));
    EXPECT_EQ(Stored(HKEY_LOCAL_MACHINE, "Brevolt", "Section", "Number"), DwordText(7));
    // The user hive may not have been made yet. Without this check the query on an absent file
    // would give an error text instead of the expected "".
    if (access(hv::registry::HivePath(HKEY_CURRENT_USER).c_str(), F_OK) == 0) {
        EXPECT_EQ(Stored(HKEY_CURRENT_USER, "Brevolt", "Section", "Number"), "");
    }
}

TEST_F(ProfileStoreTest, SwitchedStoreWritesTheUserHiveAndReturnsItself) {
    CProfileStore store("Software\\Pellory\\Probe");
    // Comparing addresses shows that the same object is returned, so calls can be chained without
    // working on a copy.
    EXPECT_EQ(&store.UseCurrentUser(), &store);
    EXPECT_FALSE(store.IsLocalMachine());
    EXPECT_TRUE(store.WriteString("Texts", "Name", "value"));
    // SetValue given a text stores the same type and bytes as WriteString.
    EXPECT_TRUE(store.SetValue("Texts", "Other", "second"));
    EXPECT_EQ(Stored(HKEY_CURRENT_USER, "Probe", "Texts", "Name"), SzText("value"));
    EXPECT_EQ(Stored(HKEY_CURRENT_USER, "Probe", "Texts", "Other"), SzText("second"));
    EXPECT_EQ(&store.UseLocalMachine(), &store);
    EXPECT_TRUE(store.IsLocalMachine());
}

TEST_F(ProfileStoreTest, TextReadsFollowTheirRules) {
    CProfileStore store("Software\\Pellory\\Probe");
    store.UseCurrentUser();
    ASSERT_TRUE(store.WriteString("Texts", "Empty", ""));
    ASSERT_TRUE(store.WriteString("Texts", "Full", "there"));

    // The old content makes it visible whether a read wrote to the variable.
    std::string text = "old";
    EXPECT_TRUE(store.GetString("Texts", "Full", text, "default"));
    EXPECT_EQ(text, "there");
    // A value that exists but is empty gives the default text, and the call still returns true.
    EXPECT_TRUE(store.GetValue("Texts", "Empty", text, "default"));
    EXPECT_EQ(text, "default");
    // A missing value with an empty default returns false, yet the std::string is cleared:
    // "default" from the read above does not survive.
    EXPECT_FALSE(store.GetString("Texts", "Missing", text, ""));
    EXPECT_EQ(text, "");

    // The CString reads differ here: when they return false they leave the caller's text alone.
    CString out = "unchanged";
    EXPECT_FALSE(store.GetCString("Texts", "Missing", out, ""));
    EXPECT_EQ(out, "unchanged");
    // The resource id 0 stands for no default, so a missing value fails just as it does with an
    // empty default text.
    EXPECT_FALSE(store.GetCStringById("Texts", "Missing", out, 0));
    EXPECT_EQ(out, "unchanged");
    EXPECT_TRUE(store.GetCStringById("Texts", "Full", out, 0));
    EXPECT_EQ(out, "there");
    // A non-empty default counts as a result, so the call returns true although nothing is stored.
    EXPECT_TRUE(store.GetCString("Texts", "Missing", out, "fallback"));
    EXPECT_EQ(out, "fallback");
}

TEST_F(ProfileStoreTest, NumbersAndBytesRoundTrip) {
    CProfileStore store("Software\\Pellory\\Probe");
    store.UseCurrentUser();
    ASSERT_TRUE(store.WriteInt("Values", "Number", -2));
    // A negative number is stored as its two's complement: -2 is 0xFFFFFFFE, read back as
    // "4|FEFFFFFF".
    EXPECT_EQ(Stored(HKEY_CURRENT_USER, "Probe", "Values", "Number"), DwordText(0xFFFFFFFEu));
    int n = 0;
    EXPECT_TRUE(store.GetInt("Values", "Number", n, 5));
    EXPECT_EQ(n, -2);
    // The overload taking a pointer follows the same rule as the one taking a reference: a missing
    // number gives the default and true.
    EXPECT_TRUE(store.GetInt("Values", "Missing", &n, 5));
    EXPECT_EQ(n, 5);

    // The zero in the middle shows that the length decides what is stored and read, not a
    // terminator.
    const char bytes[] = {1, 2, 0, 3};
    CByteBuffer in(sizeof bytes, bytes, false);
    ASSERT_TRUE(store.WriteBinary("Values", "Bytes", in));
    EXPECT_EQ(Stored(HKEY_CURRENT_USER, "Probe", "Values", "Bytes"), "3|01020003");
    CByteBuffer out(0, false);
    EXPECT_TRUE(store.GetBinary("Values", "Bytes", out));
    ASSERT_EQ(out.GetLength(), 4u);
    EXPECT_EQ(memcmp(out.GetData(), bytes, 4), 0);
}

TEST_F(ProfileStoreTest, EnrolmentSettingsCarryTheirDefaults) {
    // These are the values before any Load. The next test starts from the same object and gets
    // different numbers for some fields, so a changed default has to be checked against both
    // tests.
    CEnrolmentSettings s;
    EXPECT_EQ(s.m_nVerifyBeforeCosign, 1);
    EXPECT_EQ(s.m_nVerifyIndex, 0);
    EXPECT_EQ(s.m_nMemoryCache, 2);
    EXPECT_EQ(s.m_nKeyLenIndex, 2);
    EXPECT_EQ(s.m_nKeyLength, 3);
    EXPECT_EQ(s.m_nEnrolKeyLength, 3);
    EXPECT_EQ(s.m_nExchangeUsingSsl, 0);
    EXPECT_EQ(s.m_nWsdlStandardDisco, 1);
    EXPECT_EQ(s.m_nTransportPort, 8081);
    EXPECT_EQ(s.m_strTransportAddressUrl, "");
    EXPECT_EQ(s.m_strTransportAddressIp, "");
    EXPECT_EQ(s.m_strWsdlFile, "PentrelEnrolment.WSDL");
    EXPECT_EQ(s.m_strWsdlPort, "PentrelEnrolSoapPort");
    EXPECT_EQ(s.m_strWsdlService, "PentrelEnrolment");
}

TEST_F(ProfileStoreTest, EnrolmentLoadFromAnEmptyHiveFollowsTheSettingsStore) {
    CEnrolmentSettings s;
    // Two fields are dirtied first, so the test can tell that Load resets them even though the
    // hive holds nothing.
    s.m_nVerifyHash = 9;
    s.m_strSignSettings = "stale";
    EXPECT_TRUE(s.Load());
    EXPECT_EQ(s.m_nVerifyHash, 1);
    EXPECT_EQ(s.m_strSignSettings, "");
    // A missing value with a default of 0 leaves the field at its reset value.
    EXPECT_EQ(s.m_nWsdlStandardDisco, 1);
    // The default used by Load can differ from the constructor's: this field goes from 2 to 0,
    // m_nExchangeUsingSsl from 0 to 1 and m_nEnrolKeyLength from 3 to 2. An object that was loaded
    // from an empty hive is therefore not equal to a new one.
    EXPECT_EQ(s.m_nKeyLenIndex, 0);
    EXPECT_EQ(s.m_nExchangeUsingSsl, 1);
    EXPECT_EQ(s.m_nMemoryCache, 2);
    EXPECT_EQ(s.m_nEnrolKeyLength, 2);
    EXPECT_EQ(s.m_nEnrolAlgorithm, 2);
    EXPECT_EQ(s.m_nKeyLength, 3);
    EXPECT_EQ(s.m_strWsdlService, "PentrelEnrolment");
}

TEST_F(ProfileStoreTest, EnrolmentSaveAndLoadRoundTripInTheUserHive) {
    CEnrolmentSettings s;
    s.m_nQuickEncrypt = 0;
    // The two key lengths share the value name "KeyLength" under different keys, so they get
    // different numbers, 5 and 6, to show that neither overwrites the other.
    s.m_nKeyLength = 5;
    s.m_nEnrolKeyLength = 6;
    // A stored 0 must come back as 0. Only a missing value leaves this field at its reset value of
    // 1.
    s.m_nWsdlStandardDisco = 0;
    s.m_nTransportPort = 9443;
    s.m_strOutputFolder = "/srv/out";
    s.m_strTransportAddressUrl = "https://enrol.example/service";
    EXPECT_TRUE(s.Save());
    EXPECT_EQ(Stored(HKEY_CURRENT_USER, "Brevolt", "System_Profile", "KeyLength"), DwordText(5));
    EXPECT_EQ(Stored(HKEY_CURRENT_USER, "Brevolt", "Pentrel Intelligence", "KeyLength"), DwordText(6));
    // Value names are matched letter for letter, so this spelling has to stay the same as the one
    // Save writes.
    EXPECT_EQ(Stored(HKEY_CURRENT_USER, "Brevolt", "Pentrel Intelligence", "WSDL_Stnadard_Disco"),
              DwordText(0));
    EXPECT_EQ(Stored(HKEY_CURRENT_USER, "Brevolt", "System_Profile", "OutputFolder"), SzText("/srv/out"));
    EXPECT_EQ(Stored(HKEY_CURRENT_USER, "Brevolt", "Pentrel Intelligence", "WSDL_File"),
              SzText("PentrelEnrolment.WSDL"));

    // A second object is loaded, so the values can have come only from the hive.
    CEnrolmentSettings t;
    EXPECT_TRUE(t.Load());
    EXPECT_EQ(t.m_nQuickEncrypt, 0);
    EXPECT_EQ(t.m_nKeyLength, 5);
    EXPECT_EQ(t.m_nEnrolKeyLength, 6);
    EXPECT_EQ(t.m_nWsdlStandardDisco, 0);
    EXPECT_EQ(t.m_nTransportPort, 9443);
    // Save also wrote the fields the test left alone: this one returns as the constructor's 2,
    // where a Load from an empty hive gives 0.
    EXPECT_EQ(t.m_nKeyLenIndex, 2);
    EXPECT_EQ(t.m_nMemoryCache, 2);
    EXPECT_EQ(t.m_strOutputFolder, "/srv/out");
    EXPECT_EQ(t.m_strTransportAddressUrl, "https://enrol.example/service");
}

} // namespace
