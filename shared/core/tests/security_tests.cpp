/*
 * Checks the security wrappers from the bottom up: identifiers, access lists built from them,
 * descriptors that carry a list, and the policy stored in the registry under such a descriptor.
 * The lower tests compare raw bytes, because the structures must match the platform's binary
 * layout. The policy tests write values directly or through Save, then read them back with a
 * policy object and compare the rights. One test repeats reading and writing as an unprivileged
 * user.
 */
#include "shared/core/security.h"

#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Policies constructed with TRUE use this key; the default constructor uses the one below.
constexpr const char* kHalvornPolicy = "SOFTWARE\\Pellory\\Halvorn\\SecurityPolicy";
constexpr const char* kBrevoltPolicy = "SOFTWARE\\Pellory\\Brevolt\\SecurityPolicy";

TEST(Sid, WellKnownIdentifiers) {
    // The position in this array is the number passed to CSid, so the order matters.
    const char* expected[] = {"S-1-0-0",      "S-1-1-0",      "S-1-3-0",      "S-1-3-1",     "S-1-5-4",
                              "S-1-5-32-545", "S-1-5-32-544", "S-1-5-32-546", "S-1-5-32-547"};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(CSid(i).ToString(), expected[i]) << i;
    // Numbers past the table give an object without an identifier, not an error.
    EXPECT_EQ(CSid(9).GetSid(), nullptr);
    CSid s;
    EXPECT_TRUE(s.InitAuthority500Group());
    EXPECT_EQ(s.ToString(), "S-1-5-500-512");
    // Eight fixed bytes plus two sub-authorities of four bytes each make 16.
    EXPECT_EQ(SidLength(s.GetSid()), 16u);
    CSid copy;
    // The temporary CSid is destroyed at the end of this statement, so the check on the next line
    // holds only if Attach takes a copy.
    EXPECT_TRUE(copy.Attach(CSid(6).GetSid()));
    EXPECT_EQ(copy.ToString(), "S-1-5-32-544");
    EXPECT_FALSE(copy.Attach(nullptr));
    // A failed Attach also drops the identifier held before.
    EXPECT_EQ(copy.GetSid(), nullptr);
    EXPECT_FALSE(IsMemberOfAuthority500Group());
    EXPECT_FALSE(IsDomainMember());
}

TEST(Acl, EntriesAreLaidOutAsThePlatformDoes) {
    CSid everyone(1), admins(6);
    TRUSTEE t1, t2;
    InitTrustee(t1, TRUSTEE_IS_WELL_KNOWN_GROUP, everyone.GetSid());
    InitTrustee(t2, TRUSTEE_IS_GROUP, admins.GetSid());
    EXPLICIT_ACCESS e[3];
    InitExplicitAccess(e[0], KEY_READ, SET_ACCESS, NO_INHERITANCE, t1);
    InitExplicitAccess(e[1], KEY_ALL_ACCESS, SET_ACCESS, NO_INHERITANCE, t2);
    CAcl acl;
    // Only the first two entries are passed, as e[2] is not filled in yet.
    ASSERT_EQ(acl.SetEntries(2, e), ERROR_SUCCESS);
    // Header (rev 2, size 8+20+24, 2 entries), then two allowed entries with their SIDs.
    const std::vector<BYTE> expected = {
        2, 0, 52, 0, 2,    0,    0,    0,                                   // ACL
        0, 0, 20, 0, 0x19, 0x00, 0x02, 0x00,                                // allowed, KEY_READ
        1, 1, 0,  0, 0,    0,    0,    1,    0,  0, 0, 0,                   // S-1-1-0
        0, 0, 24, 0, 0x3F, 0x00, 0x0F, 0x00,                                // allowed, KEY_ALL_ACCESS
        1, 2, 0,  0, 0,    0,    0,    5,    32, 0, 0, 0, 0x20, 0x02, 0, 0, // S-1-5-32-544
    };
    const BYTE* p = reinterpret_cast<const BYTE*>(acl.GetAcl());
    EXPECT_EQ(std::vector<BYTE>(p, p + acl.GetLength()), expected);
    PSID sids[] = {everyone.GetSid(), admins.GetSid()};
    // The 12 is the size of an entry structure whose last four bytes are already the start of the
    // SID. With SIDs of 12 and 16 bytes this gives 8 + (12 - 4 + 12) + (12 - 4 + 16) = 52.
    EXPECT_EQ(CAcl::AclSize(2, sids, 12), 52u);

    // A denial goes first; SET replaces what a trustee had; REVOKE removes its grants.
    InitExplicitAccess(e[2], KEY_SET_VALUE, DENY_ACCESS, NO_INHERITANCE, t1);
    ASSERT_EQ(acl.SetEntries(1, &e[2]), ERROR_SUCCESS);
    EXPECT_EQ(acl.GetAcl()->AceCount, 3);
    // Byte 8 is the type of the first entry, directly after the eight-byte list header.
    EXPECT_EQ(reinterpret_cast<const BYTE*>(acl.GetAcl())[8], ACCESS_DENIED_ACE_TYPE);
    InitExplicitAccess(e[2], KEY_READ, REVOKE_ACCESS, NO_INHERITANCE, t2);
    ASSERT_EQ(acl.SetEntries(1, &e[2]), ERROR_SUCCESS);
    // The administrators' grant is gone; the denial and the grant for everyone remain.
    EXPECT_EQ(acl.GetAcl()->AceCount, 2);

    // A trustee without an identifier makes the whole call fail, and the list must keep its two
    // entries.
    TRUSTEE bad = t1;
    bad.ptstrName = nullptr;
    InitExplicitAccess(e[2], KEY_READ, SET_ACCESS, NO_INHERITANCE, bad);
    EXPECT_EQ(acl.SetEntries(1, &e[2]), static_cast<DWORD>(ERROR_INVALID_SID));
    EXPECT_EQ(acl.GetAcl()->AceCount, 2) << "a failure keeps the old list";
}

TEST(SecurityDescriptor, SelfRelativeWithItsList) {
    CSecurityDescriptor empty;
    // A self-relative descriptor without owner, group or lists is just its 20-byte header.
    EXPECT_EQ(empty.GetLength(), 20u);
    EXPECT_EQ(GetSecurityDescriptorLength(empty.GetDescriptor()), 20u);

    CAcl acl;
    // Eight bytes are room for the list header alone, so the descriptor below measures 20 + 8 =
    // 28.
    ASSERT_TRUE(acl.Create(8));
    CSecurityDescriptor sd;
    ASSERT_TRUE(sd.SetDacl(TRUE, acl.GetAcl(), FALSE));
    EXPECT_EQ(GetSecurityDescriptorLength(sd.GetDescriptor()), 28u);
    const BYTE* p = static_cast<const BYTE*>(sd.GetDescriptor());
    EXPECT_EQ(p[0], 1);
    // The control word sits at offset 2, low byte first.
    EXPECT_EQ(p[2] | p[3] << 8, SE_SELF_RELATIVE | SE_DACL_PRESENT);
    CSecurityDescriptor copy(sd.GetDescriptor());
    EXPECT_EQ(copy.GetLength(), 28u);

    SECURITY_ATTRIBUTES sa;
    InitSecurityAttributes(sa, sd.GetDescriptor(), TRUE);
    EXPECT_EQ(sa.nLength, sizeof sa);
    // The attributes only point at the descriptor, so sd has to outlive sa.
    EXPECT_EQ(sa.lpSecurityDescriptor, sd.GetDescriptor());
    EXPECT_EQ(sa.bInheritHandle, TRUE);
}

class Policy : public ::testing::Test {
protected:
    // GoogleTest runs this even after a fatal assertion in the test body, so open hives are not
    // carried into the next test.
    void TearDown() override { hv::registry::CloseHives(); }
    // Writes a value of any type and size, which CSecurityPolicy itself would not produce. The key
    // is created when missing. A failed ASSERT leaves only this helper, not the calling test.
    static void PutValue(const char* name, DWORD type, const void* data, DWORD size) {
        HKEY key;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kHalvornPolicy, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                 &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueEx(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // Collects the flags in the order of kRights through its member pointers. The expected vectors
    // depend on that order: the first is the configuration manager, the last the smartcard
    // profile.
    static std::vector<BYTE> Rights(const CSecurityPolicy& p) {
        std::vector<BYTE> v;
        for (const auto& r : CSecurityPolicy::kRights)
            v.push_back(p.*r.flag);
        return v;
    }
};

TEST_F(Policy, DefaultsAndNoKey) {
    CSecurityPolicy office;
    EXPECT_STREQ(office.KeyPath(), kBrevoltPolicy);
    EXPECT_EQ(Rights(office), std::vector<BYTE>(8, 1));
    EXPECT_FALSE(office.Read(FALSE));
    EXPECT_EQ(Rights(office), std::vector<BYTE>(8, 1)) << "no key grants everything";

    CSecurityPolicy disk(TRUE);
    EXPECT_STREQ(disk.KeyPath(), kHalvornPolicy);
    EXPECT_EQ(Rights(disk), (std::vector<BYTE>{1, 1, 1, 1, 1, 1, 1, 0}));
    // The smartcard right starts at 0, so this shows that a missing key really sets the flags
    // instead of leaving them alone. With TRUE the missing key also counts as success, where FALSE
    // reported failure above.
    EXPECT_TRUE(disk.Read(TRUE));
    EXPECT_EQ(disk.m_bSmartcardProfile, TRUE);
    EXPECT_FALSE(disk.Write()) << "no key to write into";
}

TEST_F(Policy, ReadDeniesMissingAndMalformedValues) {
    const DWORD zero = 0, one = 1;
    // One value is enough to make the key exist, and from then on whatever is missing is denied.
    // Without a key everything was granted.
    PutValue("ShredderProfile", REG_DWORD, &zero, 4);
    CSecurityPolicy p(TRUE);
    EXPECT_TRUE(p.Read(FALSE));
    EXPECT_EQ(Rights(p), std::vector<BYTE>(8, 0)) << "missing values deny too";

    PutValue("ConfigurationManager", REG_DWORD, &one, 4);
    PutValue("ShredderProfile", REG_SZ, "yes!", 5); // a text of more than three characters
    PutValue("SmartcardProfile", REG_DWORD, &one, 4);
    PutValue("HalvornProfile", REG_SZ, "1", 2);        // short enough to fit, still not a DWORD
    PutValue("CorvaneProfile", REG_BINARY, "\1\0", 2); // two bytes
    EXPECT_TRUE(p.Read(FALSE));
    // Only the two well-formed DWORDs of value 1 grant anything; text and the two-byte binary
    // count as denied.
    EXPECT_EQ(Rights(p), (std::vector<BYTE>{1, 0, 0, 0, 0, 0, 0, 1}));
}

TEST_F(Policy, SaveCreatesAProtectedKeyAndWritesEveryRight) {
    CSecurityPolicy p(TRUE);
    p.m_bShredderProfile = FALSE;
    ASSERT_TRUE(p.Save());

    HKEY key;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kHalvornPolicy, 0, KEY_READ, &key), ERROR_SUCCESS);
    for (const auto& r : CSecurityPolicy::kRights) {
        // The 7 is neither of the expected values, so a query that stored nothing would show.
        DWORD type = 0, value = 7, size = 4;
        ASSERT_EQ(RegQueryValueEx(key, r.name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
        EXPECT_EQ(value, static_cast<DWORD>(p.*r.flag)) << r.name;
    }
    // The key carries the list: everyone may read, administrators may do everything.
    BYTE sd[256];
    DWORD size = sizeof sd;
    ASSERT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, sd, &size), ERROR_SUCCESS);
    RegCloseKey(key);
    DWORD dacl_offset;
    // Offset 16 of a self-relative descriptor holds the position of its DACL, and zero would mean
    // there is none. The bytes are copied out because the buffer has no promised alignment.
    std::memcpy(&dacl_offset, sd + 16, 4);
    ASSERT_NE(dacl_offset, 0u);
    const ACL* acl = reinterpret_cast<const ACL*>(sd + dacl_offset);
    ASSERT_EQ(acl->AceCount, 2);
    // After the list header, each entry has its type, flags and two-byte size, then the mask at 4
    // and the SID at 8.
    const BYTE* ace = sd + dacl_offset + 8;
    DWORD mask;
    std::memcpy(&mask, ace + 4, 4);
    EXPECT_EQ(mask, static_cast<DWORD>(KEY_READ));
    CSid first;
    first.Attach(const_cast<BYTE*>(ace + 8));
    EXPECT_EQ(first.ToString(), "S-1-1-0");
    // The entry's own size leads to the next one; for the first entry that is 20.
    ace += ace[2] | ace[3] << 8;
    std::memcpy(&mask, ace + 4, 4);
    EXPECT_EQ(mask, static_cast<DWORD>(KEY_ALL_ACCESS));
    CSid second;
    second.Attach(const_cast<BYTE*>(ace + 8));
    EXPECT_EQ(second.ToString(), "S-1-5-32-544");

    CSecurityPolicy back(TRUE);
    EXPECT_TRUE(back.Read(FALSE));
    EXPECT_EQ(Rights(back), Rights(p));

    // A second save keeps the existing key and rewrites the values.
    p.m_bShredderProfile = TRUE;
    EXPECT_TRUE(p.Save());
    EXPECT_TRUE(back.Read(FALSE));
    EXPECT_EQ(back.m_bShredderProfile, TRUE);
}

TEST_F(Policy, AnUnprivilegedUserCannotChangeIt) {
    if (!hv::testing::CanSwitchUser()) GTEST_SKIP() << "needs root: to run as another user";
    CSecurityPolicy p(TRUE);
    ASSERT_TRUE(p.Save());
    // With the hives closed, the callback below has to open them itself as the other user.
    hv::registry::CloseHives();

    // The outcome comes back as a number: 90 means the user was not switched, 1 to 5 name the step
    // that went wrong, and 0 means that reading worked and each change was refused.
    const int rc = hv::testing::RunAsUnprivileged([] {
        if (geteuid() == 0) return 90;
        CSecurityPolicy mine(TRUE);
        if (!mine.Read(FALSE)) return 1; // everyone may read it
        if (mine.m_bConfigurationManager != TRUE) return 2;
        mine.m_bConfigurationManager = FALSE;
        if (mine.Write()) return 3; // every write refused, and said so
        if (mine.Save()) return 4;
        // Closing before the new read keeps the check from relying on hives left open by the
        // refused writes.
        hv::registry::CloseHives();
        CSecurityPolicy again(TRUE);
        if (!again.Read(FALSE) || again.m_bConfigurationManager != TRUE) return 5;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // The stored value is checked once more from the original user's side.
    CSecurityPolicy check(TRUE);
    EXPECT_TRUE(check.Read(FALSE));
    EXPECT_EQ(check.m_bConfigurationManager, TRUE);
}

} // namespace
