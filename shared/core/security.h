// Security identifiers, access lists and security descriptors as value types, and the
// machine's security policy. Descriptors are built in the self-relative byte layout that
// the registry stores with a key (see platform/win32/win32.h).
//
// On this platform the built-in administrators group (S-1-5-32-544) stands for root, and
// everyone (S-1-1-0) for every user: the machine hive is writable by root alone, which is
// what the policy key's list asks for, and the list itself is kept with the key.
#pragma once

#include "platform/registry/registry.h"

#include <string>
#include <vector>

// ---- records of the platform's security API, as the helpers below use them -----------------
typedef void* PSID;
typedef struct _SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;
typedef struct _ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
} ACL, *PACL;
static_assert(sizeof(ACL) == 8);

#define SECURITY_NULL_SID_AUTHORITY                                                                          \
    {                                                                                                        \
        { 0, 0, 0, 0, 0, 0 }                                                                                 \
    }
#define SECURITY_WORLD_SID_AUTHORITY                                                                         \
    {                                                                                                        \
        { 0, 0, 0, 0, 0, 1 }                                                                                 \
    }
#define SECURITY_CREATOR_SID_AUTHORITY                                                                       \
    {                                                                                                        \
        { 0, 0, 0, 0, 0, 3 }                                                                                 \
    }
#define SECURITY_NT_AUTHORITY                                                                                \
    {                                                                                                        \
        { 0, 0, 0, 0, 0, 5 }                                                                                 \
    }
#define SECURITY_BUILTIN_DOMAIN_RID 32
#define DOMAIN_ALIAS_RID_ADMINS 544
#define DOMAIN_ALIAS_RID_USERS 545
#define DOMAIN_ALIAS_RID_GUESTS 546
#define DOMAIN_ALIAS_RID_POWER_USERS 547
#define ACL_REVISION 2
#define SECURITY_DESCRIPTOR_REVISION 1
#define SECURITY_DESCRIPTOR_MIN_LENGTH 20
#define ACCESS_ALLOWED_ACE_TYPE 0
#define ACCESS_DENIED_ACE_TYPE 1
#define NO_INHERITANCE 0x0
#define OBJECT_INHERIT_ACE 0x1
#define CONTAINER_INHERIT_ACE 0x2
#define NO_PROPAGATE_INHERIT_ACE 0x4
#define INHERIT_ONLY_ACE 0x8
#define SE_DACL_PRESENT 0x0004
#define SE_DACL_DEFAULTED 0x0008
#define SE_SELF_RELATIVE 0x8000
#ifndef ERROR_INVALID_ACL
#define ERROR_INVALID_ACL 1336L
#endif

typedef enum _ACCESS_MODE {
    NOT_USED_ACCESS = 0,
    GRANT_ACCESS,
    SET_ACCESS,
    DENY_ACCESS,
    REVOKE_ACCESS,
} ACCESS_MODE;
typedef enum _MULTIPLE_TRUSTEE_OPERATION {
    NO_MULTIPLE_TRUSTEE,
    TRUSTEE_IS_IMPERSONATE
} MULTIPLE_TRUSTEE_OPERATION;
typedef enum _TRUSTEE_FORM { TRUSTEE_IS_SID, TRUSTEE_IS_NAME, TRUSTEE_BAD_FORM } TRUSTEE_FORM;
typedef enum _TRUSTEE_TYPE {
    TRUSTEE_IS_UNKNOWN,
    TRUSTEE_IS_USER,
    TRUSTEE_IS_GROUP,
    TRUSTEE_IS_DOMAIN,
    TRUSTEE_IS_ALIAS,
    TRUSTEE_IS_WELL_KNOWN_GROUP,
    TRUSTEE_IS_DELETED,
    TRUSTEE_IS_INVALID,
    TRUSTEE_IS_COMPUTER,
} TRUSTEE_TYPE;
typedef struct _TRUSTEE {
    struct _TRUSTEE* pMultipleTrustee;
    MULTIPLE_TRUSTEE_OPERATION MultipleTrusteeOperation;
    TRUSTEE_FORM TrusteeForm;
    TRUSTEE_TYPE TrusteeType;
    LPSTR ptstrName; // the SID when the form is TRUSTEE_IS_SID
} TRUSTEE, *PTRUSTEE;
typedef struct _EXPLICIT_ACCESS {
    DWORD grfAccessPermissions;
    ACCESS_MODE grfAccessMode;
    DWORD grfInheritance;
    TRUSTEE Trustee;
} EXPLICIT_ACCESS, *PEXPLICIT_ACCESS;

// Length of the SID at `sid` (8 + 4 per sub-authority), 0 when it is not a SID.
DWORD SidLength(PSID sid);

// ---- helpers ------------------------------------------------------------------------------------
class CSid {
public:
    CSid() = default;
    // 0 null, 1 everyone, 2 creator owner, 3 creator group, 4 interactive, 5 users,
    // 6 administrators, 7 guests, 8 power users; any other index leaves it empty.
    explicit CSid(int index);
    virtual ~CSid() = default;

    BOOL InitWellKnown(const SID_IDENTIFIER_AUTHORITY& authority, BYTE count, DWORD s0, DWORD s1 = 0,
                       DWORD s2 = 0, DWORD s3 = 0, DWORD s4 = 0, DWORD s5 = 0, DWORD s6 = 0, DWORD s7 = 0);
    // An owned zeroed block of that size for a SID to be filled in.
    void AllocateBuffer(int size);
    // Holds a copy of the SID (an invalid one leaves the object empty and gives FALSE).
    BOOL Attach(PSID sid);
    void Free();
    PSID GetSid() const { return m_Sid.empty() ? nullptr : const_cast<BYTE*>(m_Sid.data()); }
    DWORD GetBufferSize() const { return static_cast<DWORD>(m_Sid.size()); }
    // "S-1-5-32-544"; empty when no valid SID is held.
    std::string ToString() const;
    // S-1-5-500-512.
    BOOL InitAuthority500Group();

private:
    std::vector<BYTE> m_Sid;
};

// No token on this platform carries that group: FALSE. There is no domain: FALSE.
BOOL IsMemberOfAuthority500Group();
BOOL IsDomainMember();

class CAcl {
public:
    CAcl() = default;
    virtual ~CAcl() = default;

    // A new empty list of that many bytes (at least the 8-byte header).
    BOOL Create(int bytes);
    // Merges the entries into the held list (an empty object is an empty list) as the
    // platform's SetEntriesInAcl does; returns a Win32 error and keeps the old list on one.
    DWORD SetEntries(ULONG count, const EXPLICIT_ACCESS* entries);
    PACL GetAcl() const {
        return m_Acl.empty() ? nullptr : reinterpret_cast<PACL>(const_cast<BYTE*>(m_Acl.data()));
    }
    DWORD GetLength() const { return static_cast<DWORD>(m_Acl.size()); }
    // 8 plus, for each SID, its length plus the entry size minus 4.
    static DWORD AclSize(int count, const PSID* sids, DWORD entrySize);

private:
    std::vector<BYTE> m_Acl;
};

class CSecurityDescriptor {
public:
    // An empty self-relative descriptor: revision 1, no owner, group or lists.
    CSecurityDescriptor();
    // A copy of a valid self-relative descriptor (an invalid one gives the empty descriptor).
    explicit CSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor);
    virtual ~CSecurityDescriptor() = default;

    BOOL SetDacl(BOOL present, const ACL* acl, BOOL defaulted);
    PSECURITY_DESCRIPTOR GetDescriptor() const { return const_cast<BYTE*>(m_Descriptor.data()); }
    DWORD GetLength() const { return static_cast<DWORD>(m_Descriptor.size()); }

private:
    std::vector<BYTE> m_Descriptor;
};

void InitSecurityAttributes(SECURITY_ATTRIBUTES& attributes, PSECURITY_DESCRIPTOR descriptor, BOOL inherit);
void InitExplicitAccess(EXPLICIT_ACCESS& access, DWORD permissions, ACCESS_MODE mode, DWORD inheritance,
                        const TRUSTEE& trustee);
void InitTrustee(TRUSTEE& trustee, TRUSTEE_TYPE type, PSID sid);

// ---- the security policy -------------------------------------------------------------------------
// Eight per-feature rights for all users of the machine, REG_DWORD values under
// HKEY_LOCAL_MACHINE "SOFTWARE\Pellory\Brevolt\SecurityPolicy" (selector FALSE) or
// "SOFTWARE\Pellory\Halvorn\SecurityPolicy" (selector TRUE).
class CSecurityPolicy {
public:
    // Every right granted; the office product's key.
    CSecurityPolicy();
    // Every right but SmartcardProfile granted; the key the selector chooses.
    explicit CSecurityPolicy(BOOL keySelector);

    // TRUE when the key opened (a missing or malformed value denies its right; no key keeps
    // the current rights); forceSmartcard grants SmartcardProfile and gives TRUE.
    BOOL Read(BOOL forceSmartcard);
    // Writes all eight rights into the existing key; FALSE when it cannot be opened or any
    // value could not be written.
    BOOL Write();
    // Creates the key (readable by everyone, changeable by administrators only) and writes.
    BOOL Save();

    const char* KeyPath() const;

    struct Right {
        BYTE CSecurityPolicy::*flag;
        const char* name;
    };
    static const Right kRights[8];

    BYTE m_bConfigurationManager = TRUE;
    BYTE m_bCertificateCreationWizard = TRUE;
    BYTE m_bSystemProfile = TRUE;
    BYTE m_bTapwiseSettings = TRUE;
    BYTE m_bKeySelector = FALSE;
    BYTE m_bCorvaneProfile = TRUE;
    BYTE m_bHalvornProfile = TRUE;
    BYTE m_bShredderProfile = TRUE;
    BYTE m_bSmartcardProfile = TRUE;
};
