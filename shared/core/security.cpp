/*
 * Builds SIDs, access lists and security descriptors as raw bytes, and uses them to guard the
 * registry key that holds the policy rights. A list is edited by unpacking it into Ace records and
 * packing them again. The pieces join in a fixed order: SIDs into trustees, trustees into access
 * entries, entries into a list, the list into a descriptor, the descriptor into the key's
 * attributes. CSecurityPolicy::Save runs that chain and then calls Write; Read and Write only open
 * an existing key.
 */
#include "shared/core/security.h"

#include "shared/core/os_version.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr BYTE kSidRevision = 1;
constexpr BYTE kMaxSubAuthorities = 15;
constexpr DWORD kPolicyKeyAccess = KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY; // 0x2001F

void PutWord(std::vector<BYTE>& v, size_t at, WORD w) {
    std::memcpy(v.data() + at, &w, sizeof w);
}
void PutDword(std::vector<BYTE>& v, size_t at, DWORD d) {
    std::memcpy(v.data() + at, &d, sizeof d);
}
WORD GetWord(const BYTE* p) {
    WORD w;
    std::memcpy(&w, p, sizeof w);
    return w;
}
DWORD GetDword(const BYTE* p) {
    DWORD d;
    std::memcpy(&d, p, sizeof d);
    return d;
}

// One access entry, unpacked. Packed it takes 8 + sid.size() bytes: type, flags, a WORD with the
// entry's size, the mask, then the SID. BuildAcl derives the size again.
struct Ace {
    BYTE type;
    BYTE flags;
    DWORD mask;
    std::vector<BYTE> sid;
};

// The entries of a list this module built (or that is otherwise well formed).
bool ParseAcl(const std::vector<BYTE>& acl, std::vector<Ace>* out) {
    if (acl.empty()) return true;
    if (acl.size() < sizeof(ACL)) return false;
    const WORD size = GetWord(acl.data() + 2), count = GetWord(acl.data() + 4);
    // The walk is bounded by the size in the header, so that must not exceed the bytes held. Room
    // after the last counted entry is ignored.
    if (size > acl.size()) return false;
    size_t at = sizeof(ACL);
    for (WORD i = 0; i < count; ++i) {
        // The 8 fixed bytes must fit before the entry's size is read from them. A size below 8 is
        // refused, as a zero would keep the walk on the same entry.
        if (at + 8 > size) return false;
        const WORD ace_size = GetWord(acl.data() + at + 2);
        if (ace_size < 8 || at + ace_size > size) return false;
        Ace ace{acl[at], acl[at + 1], GetDword(acl.data() + at + 4), {}};
        const BYTE* sid = acl.data() + at + 8;
        // 16 is the 8 fixed bytes plus a SID without sub-authorities, so SidLength reads inside
        // the entry. The SID must then fit in the rest: an entry of 20 bytes holds at most 12.
        const DWORD sid_len = ace_size >= 16 ? SidLength(const_cast<BYTE*>(sid)) : 0;
        if (sid_len == 0 || sid_len > ace_size - 8u) return false;
        ace.sid.assign(sid, sid + sid_len);
        out->push_back(std::move(ace));
        at += ace_size;
    }
    return true;
}

// Packs the entries in the given order. Sizes are narrowed to WORD, so the caller must first check
// that the total is at most 0xFFFF. SIDs of 12 and 16 bytes give 8 + 20 + 24 = 52.
std::vector<BYTE> BuildAcl(const std::vector<Ace>& aces) {
    size_t size = sizeof(ACL);
    for (const Ace& a : aces)
        size += 8 + a.sid.size();
    std::vector<BYTE> acl(size, 0);
    acl[0] = ACL_REVISION;
    PutWord(acl, 2, static_cast<WORD>(size));
    PutWord(acl, 4, static_cast<WORD>(aces.size()));
    size_t at = sizeof(ACL);
    for (const Ace& a : aces) {
        acl[at] = a.type;
        acl[at + 1] = a.flags;
        PutWord(acl, at + 2, static_cast<WORD>(8 + a.sid.size()));
        PutDword(acl, at + 4, a.mask);
        std::memcpy(acl.data() + at + 8, a.sid.data(), a.sid.size());
        at += 8 + a.sid.size();
    }
    return acl;
}

} // namespace

// Reads just the first two bytes and returns the length the SID claims, at most 8 + 4 * 15 = 68.
// Whether that much memory is there is for the caller to check.
DWORD SidLength(PSID sid) {
    const BYTE* p = static_cast<const BYTE*>(sid);
    if (!p || p[0] != kSidRevision || p[1] > kMaxSubAuthorities) return 0;
    return 8 + 4 * static_cast<DWORD>(p[1]);
}

// ---- CSid ---------------------------------------------------------------------------------------

CSid::CSid(int index) {
    const SID_IDENTIFIER_AUTHORITY null_auth = SECURITY_NULL_SID_AUTHORITY;
    const SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    const SID_IDENTIFIER_AUTHORITY creator = SECURITY_CREATOR_SID_AUTHORITY;
    const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    switch (index) {
    case 0:
        InitWellKnown(null_auth, 1, 0);
        break;
    case 1:
        InitWellKnown(world, 1, 0);
        break;
    case 2:
        InitWellKnown(creator, 1, 0);
        break;
    case 3:
        InitWellKnown(creator, 1, 1);
        break;
    case 4:
        InitWellKnown(nt, 1, 4);
        break;
    case 5:
        InitWellKnown(nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS);
        break;
    case 6:
        InitWellKnown(nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
        break;
    case 7:
        InitWellKnown(nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_GUESTS);
        break;
    case 8:
        InitWellKnown(nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_POWER_USERS);
        break;
    default:
        break;
    }
}

// The old SID is dropped first, so a refused count leaves the object empty. A count of 2 makes 8 +
// 4 * 2 = 16 bytes, and the numbers after s1 are ignored.
BOOL CSid::InitWellKnown(const SID_IDENTIFIER_AUTHORITY& authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                         DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7) {
    Free();
    if (count == 0 || count > 8) return FALSE; // as the platform: 1 to 8 sub-authorities
    const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
    m_Sid.assign(8 + 4 * count, 0);
    m_Sid[0] = kSidRevision;
    m_Sid[1] = count;
    std::memcpy(m_Sid.data() + 2, authority.Value, 6); // big-endian as stored
    for (BYTE i = 0; i < count; ++i)
        PutDword(m_Sid, 8 + 4 * i, subs[i]);
    return TRUE;
}

// The zeroed block has revision 0, so ToString gives an empty text until a SID is written through
// GetSid. A size of 0 or less leaves the object empty.
void CSid::AllocateBuffer(int size) {
    Free();
    if (size > 0) m_Sid.assign(static_cast<size_t>(size), 0);
}

BOOL CSid::Attach(PSID sid) {
    Free();
    const DWORD n = SidLength(sid);
    if (n == 0) return FALSE;
    const BYTE* p = static_cast<const BYTE*>(sid);
    m_Sid.assign(p, p + n);
    return TRUE;
}

void CSid::Free() {
    m_Sid.clear();
}

std::string CSid::ToString() const {
    // SidLength goes by the count byte, and a block from AllocateBuffer may be shorter than that
    // count needs; the second test keeps the loops inside m_Sid.
    const DWORD n = SidLength(GetSid());
    if (n == 0 || n > m_Sid.size()) return {};
    // The authority is stored highest byte first, so it is shifted in byte by byte: 0, 0, 0, 0, 0,
    // 5 gives 5.
    uint64_t authority = 0;
    for (int i = 0; i < 6; ++i)
        authority = authority << 8 | m_Sid[2 + i];
    std::string text = "S-" + std::to_string(m_Sid[0]) + "-" + std::to_string(authority);
    for (BYTE i = 0; i < m_Sid[1]; ++i)
        text += "-" + std::to_string(GetDword(m_Sid.data() + 8 + 4 * i));
    return text;
}

BOOL CSid::InitAuthority500Group() {
    const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    return InitWellKnown(nt, 2, 500, 512);
}

BOOL IsMemberOfAuthority500Group() {
    return FALSE;
}
BOOL IsDomainMember() {
    return FALSE;
}

// ---- CAcl ---------------------------------------------------------------------------------------

BOOL CAcl::Create(int bytes) {
    // The header keeps the total as a WORD, hence the upper limit. A refused size leaves the held
    // list unchanged.
    if (bytes < static_cast<int>(sizeof(ACL)) || bytes > 0xFFFF) return FALSE;
    m_Acl.assign(static_cast<size_t>(bytes), 0);
    m_Acl[0] = ACL_REVISION;
    PutWord(m_Acl, 2, static_cast<WORD>(bytes));
    return TRUE;
}

// Works on unpacked copies and assigns m_Acl only at the end, so an error in the second entry also
// discards the first. Each entry sees the result of those before it. A count of 0 turns an empty
// object into a bare 8-byte header.
DWORD CAcl::SetEntries(ULONG count, const EXPLICIT_ACCESS* entries) {
    if (count && !entries) return ERROR_INVALID_PARAMETER;
    std::vector<Ace> aces;
    if (!ParseAcl(m_Acl, &aces)) return ERROR_INVALID_ACL;
    for (ULONG i = 0; i < count; ++i) {
        const EXPLICIT_ACCESS& e = entries[i];
        if (e.Trustee.TrusteeForm != TRUSTEE_IS_SID ||
            e.Trustee.MultipleTrusteeOperation != NO_MULTIPLE_TRUSTEE)
            return ERROR_INVALID_PARAMETER;
        const DWORD sid_len = SidLength(e.Trustee.ptstrName);
        if (sid_len == 0) return ERROR_INVALID_SID;
        const BYTE* p = reinterpret_cast<const BYTE*>(e.Trustee.ptstrName);
        std::vector<BYTE> sid(p, p + sid_len);
        const BYTE flags = static_cast<BYTE>(e.grfInheritance & 0x1F);
        const auto same_trustee = [&](const Ace& a) { return a.sid == sid; };
        switch (e.grfAccessMode) {
        case NOT_USED_ACCESS:
            break;
        case SET_ACCESS: // replaces whatever the trustee had
            // The trustee's denials go as well as its grants, so the new grant becomes its only
            // entry.
            aces.erase(std::remove_if(aces.begin(), aces.end(), same_trustee), aces.end());
            aces.push_back({ACCESS_ALLOWED_ACE_TYPE, flags, e.grfAccessPermissions, sid});
            break;
        case GRANT_ACCESS: {
            // Merges only into a grant with the same inheritance flags, since the flags govern the
            // whole mask. A held 0x1 and a granted 0x2 become 0x3; otherwise a separate entry is
            // added.
            auto it = std::find_if(aces.begin(), aces.end(), [&](const Ace& a) {
                return a.type == ACCESS_ALLOWED_ACE_TYPE && a.flags == flags && a.sid == sid;
            });
            if (it != aces.end())
                it->mask |= e.grfAccessPermissions;
            else
                aces.push_back({ACCESS_ALLOWED_ACE_TYPE, flags, e.grfAccessPermissions, sid});
            break;
        }
        case DENY_ACCESS:
            // Existing grants and denials of the trustee stay; the partition below moves this
            // entry ahead of the grants.
            aces.push_back({ACCESS_DENIED_ACE_TYPE, flags, e.grfAccessPermissions, sid});
            break;
        case REVOKE_ACCESS:
            aces.erase(std::remove_if(aces.begin(), aces.end(),
                                      [&](const Ace& a) {
                                          // Denials stay. The revoking entry's mask and flags are
                                          // not looked at, so every grant of the trustee goes.
                                          return same_trustee(a) && a.type == ACCESS_ALLOWED_ACE_TYPE;
                                      }),
                       aces.end());
            break;
        default:
            return ERROR_INVALID_PARAMETER;
        }
    }
    // Canonical order: denials before grants, each group in the order given.
    std::stable_partition(aces.begin(), aces.end(),
                          [](const Ace& a) { return a.type == ACCESS_DENIED_ACE_TYPE; });
    // Measured before packing because BuildAcl narrows the total to a WORD: 65536 would be stored
    // as 0.
    size_t size = sizeof(ACL);
    for (const Ace& a : aces)
        size += 8 + a.sid.size();
    if (size > 0xFFFF) return ERROR_INVALID_PARAMETER;
    m_Acl = BuildAcl(aces);
    return ERROR_SUCCESS;
}

// The last DWORD of an entry record is already the start of its SID, so 4 bytes come off to avoid
// counting them twice. A 12-byte record with a 16-byte SID gives 8 + 16 + 12 - 4 = 32, the size
// BuildAcl produces.
DWORD CAcl::AclSize(int count, const PSID* sids, DWORD entrySize) {
    DWORD size = sizeof(ACL);
    for (int i = 0; i < count; ++i)
        size += SidLength(sids[i]) + entrySize - sizeof(DWORD);
    return size;
}

// ---- CSecurityDescriptor ----------------------------------------------------------------------

CSecurityDescriptor::CSecurityDescriptor() : m_Descriptor(SECURITY_DESCRIPTOR_MIN_LENGTH, 0) {
    // A zero offset means an absent part, so only the revision and the control word at byte 2 need
    // a value.
    m_Descriptor[0] = SECURITY_DESCRIPTOR_REVISION;
    PutWord(m_Descriptor, 2, SE_SELF_RELATIVE);
}

CSecurityDescriptor::CSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) : CSecurityDescriptor() {
    const DWORD n = descriptor ? GetSecurityDescriptorLength(descriptor) : 0;
    if (n == 0) return;
    const BYTE* p = static_cast<const BYTE*>(descriptor);
    m_Descriptor.assign(p, p + n);
}

// A refused list leaves the held descriptor unchanged. With present TRUE and a null acl the offset
// stays 0: a null DACL, which in Windows grants all access, whereas a list without entries grants
// none.
BOOL CSecurityDescriptor::SetDacl(BOOL present, const ACL* acl, BOOL defaulted) {
    // Rebuilt as header, list: only the DACL is ever set here, owner and group stay absent.
    std::vector<BYTE> dacl;
    if (present && acl) {
        const WORD size = acl->AclSize;
        if (size < sizeof(ACL) || acl->AclRevision != ACL_REVISION) return FALSE;
        const BYTE* p = reinterpret_cast<const BYTE*>(acl);
        dacl.assign(p, p + size);
    }
    std::vector<BYTE> out(SECURITY_DESCRIPTOR_MIN_LENGTH, 0);
    out[0] = SECURITY_DESCRIPTOR_REVISION;
    WORD control = SE_SELF_RELATIVE;
    if (present) control |= SE_DACL_PRESENT;
    if (present && defaulted) control |= SE_DACL_DEFAULTED;
    PutWord(out, 2, control);
    if (!dacl.empty()) {
        // Taken before the insert, while out holds just the header, so the offset stored at byte
        // 16 is 20.
        PutDword(out, 16, static_cast<DWORD>(out.size()));
        out.insert(out.end(), dacl.begin(), dacl.end());
    }
    m_Descriptor = std::move(out);
    return TRUE;
}

// ---- record initialisers ----------------------------------------------------------------------

void InitSecurityAttributes(SECURITY_ATTRIBUTES& attributes, PSECURITY_DESCRIPTOR descriptor, BOOL inherit) {
    attributes.nLength = sizeof attributes;
    // Only the pointer is kept, so the descriptor must outlive the attributes' use.
    attributes.lpSecurityDescriptor = descriptor;
    attributes.bInheritHandle = inherit;
}

void InitExplicitAccess(EXPLICIT_ACCESS& access, DWORD permissions, ACCESS_MODE mode, DWORD inheritance,
                        const TRUSTEE& trustee) {
    access.grfAccessPermissions = permissions;
    access.grfAccessMode = mode;
    access.grfInheritance = inheritance;
    access.Trustee = trustee;
}

void InitTrustee(TRUSTEE& trustee, TRUSTEE_TYPE type, PSID sid) {
    trustee.pMultipleTrustee = nullptr;
    trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
    trustee.TrusteeForm = TRUSTEE_IS_SID;
    trustee.TrusteeType = type;
    // The SID is referenced, not copied: its owner must keep it unchanged until SetEntries has
    // run.
    trustee.ptstrName = static_cast<LPSTR>(sid);
}

// ---- CSecurityPolicy -----------------------------------------------------------------------------

const CSecurityPolicy::Right CSecurityPolicy::kRights[8] = {
    {&CSecurityPolicy::m_bConfigurationManager, "ConfigurationManager"},
    {&CSecurityPolicy::m_bCertificateCreationWizard, "CertificateCreationWizard"},
    {&CSecurityPolicy::m_bSystemProfile, "SystemProfile"},
    {&CSecurityPolicy::m_bTapwiseSettings, "TapwiseSettings"},
    {&CSecurityPolicy::m_bCorvaneProfile, "CorvaneProfile"},
    {&CSecurityPolicy::m_bHalvornProfile, "HalvornProfile"},
    {&CSecurityPolicy::m_bShredderProfile, "ShredderProfile"},
    {&CSecurityPolicy::m_bSmartcardProfile, "SmartcardProfile"},
};

CSecurityPolicy::CSecurityPolicy() = default;

// The selector is reduced to TRUE or FALSE first, since a BOOL such as 0x100 would become 0 in a
// BYTE.
CSecurityPolicy::CSecurityPolicy(BOOL keySelector)
    : m_bKeySelector(keySelector ? TRUE : FALSE), m_bSmartcardProfile(FALSE) {}

const char* CSecurityPolicy::KeyPath() const {
    return m_bKeySelector ? "SOFTWARE\\Pellory\\Halvorn\\SecurityPolicy"
                          : "SOFTWARE\\Pellory\\Brevolt\\SecurityPolicy";
}

BOOL CSecurityPolicy::Read(BOOL forceSmartcard) {
    HKEY key = nullptr;
    const bool opened = RegOpenKey(HKEY_LOCAL_MACHINE, KeyPath(), &key) == ERROR_SUCCESS;
    if (opened) {
        for (const Right& r : kRights) {
            // size goes in as the room available and comes back as the length read, so it is reset
            // for each right.
            DWORD type = REG_NONE, value = 0, size = sizeof value;
            const LONG rc =
                RegQueryValueEx(key, r.name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
            // Anything but a 4-byte DWORD (a text, a short or long value) denies the right.
            this->*r.flag = rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value && value != 0;
        }
        RegCloseKey(key);
    }
    if (forceSmartcard) {
        // Set after the loop so that it overrides the stored value.
        m_bSmartcardProfile = TRUE;
        return TRUE;
    }
    return opened ? TRUE : FALSE;
}

BOOL CSecurityPolicy::Write() {
    HKEY key = nullptr;
    if (RegOpenKey(HKEY_LOCAL_MACHINE, KeyPath(), &key) != ERROR_SUCCESS) return FALSE;
    BOOL result = TRUE;
    for (const Right& r : kRights) {
        const DWORD value = this->*r.flag ? 1 : 0;
        if (RegSetValueEx(key, r.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) !=
            ERROR_SUCCESS)
            result = FALSE; // every value is still tried
    }
    RegCloseKey(key);
    return result;
}

BOOL CSecurityPolicy::Save() {
    COsVersion os;
    OsVersionInfo info;
    os.GetVersionInfo(info);
    HKEY key = nullptr;
    // These systems have no security on registry keys, so the key is created without a list. Write
    // opens the key by path itself, so the creating handle is closed first.
    if (COsVersion::IsWindows98(info) || COsVersion::IsWindows98SE(info) || COsVersion::IsWindowsME(info)) {
        if (RegCreateKey(HKEY_LOCAL_MACHINE, KeyPath(), &key) != ERROR_SUCCESS) return FALSE;
        RegCloseKey(key);
        return Write();
    }

    // The trustees point at these SIDs, so both must live until SetEntries has copied them. At 12
    // and 16 bytes they make a 52-byte list and a 72-byte descriptor.
    CSid everyone(1), administrators(6);
    TRUSTEE readers, owners;
    InitTrustee(readers, TRUSTEE_IS_WELL_KNOWN_GROUP, everyone.GetSid());
    InitTrustee(owners, TRUSTEE_IS_GROUP, administrators.GetSid());
    EXPLICIT_ACCESS entries[2];
    InitExplicitAccess(entries[0], KEY_READ, SET_ACCESS, NO_INHERITANCE, readers);
    InitExplicitAccess(entries[1], KEY_ALL_ACCESS, SET_ACCESS, NO_INHERITANCE, owners);
    CAcl acl;
    if (acl.SetEntries(2, entries) != ERROR_SUCCESS) return FALSE;
    CSecurityDescriptor descriptor;
    if (!descriptor.SetDacl(TRUE, acl.GetAcl(), FALSE)) return FALSE;
    // The attributes point into descriptor, which holds its own copy of the list and must stay
    // unchanged until the key is created.
    SECURITY_ATTRIBUTES attributes;
    InitSecurityAttributes(attributes, descriptor.GetDescriptor(), FALSE);
    // The list applies only when the key is new; an existing key keeps its own.
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, KeyPath(), 0, nullptr, REG_OPTION_NON_VOLATILE, kPolicyKeyAccess,
                       &attributes, &key, nullptr) != ERROR_SUCCESS)
        return FALSE;
    RegCloseKey(key);
    return Write();
}
