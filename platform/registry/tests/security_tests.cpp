// Security descriptors kept as key metadata, and the length of a self-relative descriptor.
#include "platform/registry/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

void Put16(Bytes& b, size_t at, WORD v) {
    std::memcpy(&b[at], &v, 2);
}
void Put32(Bytes& b, size_t at, DWORD v) {
    std::memcpy(&b[at], &v, 4);
}

// S-1-<authority>-<subs...>: revision, count, 6-byte big-endian authority, little-endian subs.
Bytes Sid(BYTE authority, std::vector<DWORD> subs) {
    Bytes b(8 + 4 * subs.size(), 0);
    b[0] = 1;
    b[1] = static_cast<BYTE>(subs.size());
    b[7] = authority;
    for (size_t i = 0; i < subs.size(); ++i)
        Put32(b, 8 + 4 * i, subs[i]);
    return b;
}

// An ACL with one access-allowed entry for `sid`.
Bytes Acl(const Bytes& sid, ACCESS_MASK mask) {
    const size_t ace = 8 + sid.size();
    Bytes b(8 + ace, 0);
    b[0] = 2; // revision
    Put16(b, 2, static_cast<WORD>(b.size()));
    Put16(b, 4, 1); // one entry
    b[8] = 0;       // ACCESS_ALLOWED_ACE_TYPE
    Put16(b, 10, static_cast<WORD>(ace));
    Put32(b, 12, mask);
    std::memcpy(&b[16], sid.data(), sid.size());
    return b;
}

const Bytes kAdmins = Sid(5, {32, 544}); // S-1-5-32-544
const Bytes kSystem = Sid(5, {18});      // S-1-5-18
const Bytes kEveryone = Sid(1, {0});     // S-1-1-0

// Header, then the DACL, owner and group in that order.
Bytes Descriptor(const Bytes& owner, const Bytes& group, const Bytes& dacl, WORD extra_control = 0) {
    Bytes b(20, 0);
    b[0] = 1;
    WORD control = 0x8000 | extra_control;
    if (!dacl.empty()) control |= 0x0004; // DACL present
    Put16(b, 2, control);
    const auto append = [&](const Bytes& part, size_t offset_at) {
        if (part.empty()) return;
        Put32(b, offset_at, static_cast<DWORD>(b.size()));
        b.insert(b.end(), part.begin(), part.end());
    };
    append(dacl, 16);
    append(owner, 4);
    append(group, 8);
    return b;
}

TEST(SecurityDescriptor, LengthIsTheFurthestEndOfAnyPart) {
    const Bytes full = Descriptor(kAdmins, kSystem, Acl(kEveryone, KEY_ALL_ACCESS));
    ASSERT_EQ(full.size(), 20u + 28u + 16u + 12u);

    Bytes reordered = full; // owner first in the offsets, but laid out last: still the whole
    Bytes owner_only = Descriptor(kAdmins, {}, {});
    Bytes null_dacl = Descriptor({}, {}, {}, 0x0004); // DACL present, no list: everyone allowed
    Bytes padded = full;
    padded.resize(full.size() + 12, 0); // trailing room past the last part does not count

    Bytes bad_revision = full;
    bad_revision[0] = 2;
    Bytes absolute = full; // not self-relative: offsets would be pointers
    Put16(absolute, 2, 0x0004);
    Bytes bad_sid = full;
    bad_sid[20 + 28 + 1] = 16; // 16 sub-authorities: more than a SID may have
    Bytes small_acl = full;
    Put16(small_acl, 20 + 2, 4); // AclSize below the 8-byte ACL header
    Bytes into_header = full;
    Put32(into_header, 4, 8); // owner offset inside the header

    struct Case {
        const char* what;
        const Bytes* sd;
        DWORD length;
    } cases[] = {
        {"owner, group, dacl", &full, 76},
        {"same, padded", &padded, 76},
        {"owner only", &owner_only, 36},
        {"null dacl", &null_dacl, 20},
        {"bad revision", &bad_revision, 0},
        {"absolute", &absolute, 0},
        {"bad sid", &bad_sid, 0},
        {"acl smaller than its header", &small_acl, 0},
        {"part inside the header", &into_header, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetSecurityDescriptorLength(const_cast<BYTE*>(c.sd->data())), c.length) << c.what;
    EXPECT_EQ(GetSecurityDescriptorLength(nullptr), 0u);
}

class KeySecurity : public ::testing::Test {
protected:
    void TearDown() override {
        if (key_) RegCloseKey(key_);
        hv::registry::CloseHives();
    }
    HKEY key_ = nullptr;
};

Bytes Get(HKEY key, SECURITY_INFORMATION info) {
    DWORD size = 0;
    EXPECT_EQ(RegGetKeySecurity(key, info, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
    Bytes out(size);
    EXPECT_EQ(RegGetKeySecurity(key, info, out.data(), &size), ERROR_SUCCESS);
    out.resize(size);
    return out;
}

constexpr SECURITY_INFORMATION kAll = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                      DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;

TEST_F(KeySecurity, DescriptorGivenAtCreationIsKeptWithEachNewKey) {
    HKEY software = nullptr;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE", &software), ERROR_SUCCESS);
    RegCloseKey(software);
    Bytes sd = Descriptor(kAdmins, kSystem, Acl(kEveryone, KEY_READ));
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd.data(), FALSE};
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Secured\\Inner", 0, nullptr, 0, KEY_ALL_ACCESS,
                             &sa, &key_, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(Get(key_, kAll), sd);

    // The short-buffer rule: the size needed, nothing written.
    Bytes small(10, 0xEE);
    DWORD size = static_cast<DWORD>(small.size());
    EXPECT_EQ(RegGetKeySecurity(key_, kAll, small.data(), &size), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, sd.size());
    EXPECT_EQ(small, Bytes(10, 0xEE));
    EXPECT_EQ(RegGetKeySecurity(key_, kAll, small.data(), nullptr), ERROR_INVALID_PARAMETER);

    // Every level the call created carries it; one that existed keeps its own.
    HKEY outer = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "software\\secured", 0, KEY_READ, &outer), ERROR_SUCCESS);
    EXPECT_EQ(Get(outer, kAll), sd);
    RegCloseKey(outer);
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &outer), ERROR_SUCCESS);
    DWORD sd_size = 0;
    ASSERT_EQ(RegQueryInfoKey(outer, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, &sd_size, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(sd_size, 20u);
    RegCloseKey(outer);

    // A malformed descriptor creates nothing.
    Bytes bad = sd;
    bad[0] = 9;
    SECURITY_ATTRIBUTES bad_sa{sizeof(SECURITY_ATTRIBUTES), bad.data(), FALSE};
    HKEY never = nullptr;
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Never", 0, nullptr, 0, KEY_ALL_ACCESS, &bad_sa,
                             &never, nullptr),
              ERROR_INVALID_SECURITY_DESCR);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Never", 0, KEY_READ, &never), ERROR_FILE_NOT_FOUND);
}

TEST_F(KeySecurity, SetReplacesOnlyTheNamedParts) {
    ASSERT_EQ(RegCreateKey(HKEY_CURRENT_USER, "Software\\Sec", &key_), ERROR_SUCCESS);
    const Bytes first = Descriptor(kAdmins, kSystem, Acl(kEveryone, KEY_READ));
    ASSERT_EQ(RegSetKeySecurity(key_, kAll, const_cast<BYTE*>(first.data())), ERROR_SUCCESS);
    EXPECT_EQ(Get(key_, kAll), first);

    // A new DACL only: owner and group stay.
    const Bytes dacl_only = Descriptor({}, {}, Acl(kSystem, KEY_ALL_ACCESS));
    ASSERT_EQ(RegSetKeySecurity(key_, DACL_SECURITY_INFORMATION, const_cast<BYTE*>(dacl_only.data())),
              ERROR_SUCCESS);
    EXPECT_EQ(Get(key_, kAll), Descriptor(kAdmins, kSystem, Acl(kSystem, KEY_ALL_ACCESS)));
    // Asking for one part gives that part alone.
    EXPECT_EQ(Get(key_, OWNER_SECURITY_INFORMATION), Descriptor(kAdmins, {}, {}));

    EXPECT_EQ(RegSetKeySecurity(key_, DACL_SECURITY_INFORMATION, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetKeySecurity(key_, 0, const_cast<BYTE*>(first.data())), ERROR_INVALID_PARAMETER);
    Bytes bad = first;
    Put16(bad, 2, 0x0004); // not self-relative
    EXPECT_EQ(RegSetKeySecurity(key_, kAll, bad.data()), ERROR_INVALID_SECURITY_DESCR);

    // KEY_WRITE may not change security (no WRITE_DAC).
    HKEY writer = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Sec", 0, KEY_WRITE, &writer), ERROR_SUCCESS);
    EXPECT_EQ(RegSetKeySecurity(writer, DACL_SECURITY_INFORMATION, const_cast<BYTE*>(first.data())),
              ERROR_ACCESS_DENIED);
    RegCloseKey(writer);
}

} // namespace
