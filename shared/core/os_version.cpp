/*
 * Fills a version record from the system and answers questions about such a record. GetVersionInfo
 * writes the emulated half from GetVersionEx, then copies its version, build and platform into the
 * underlying half. The predicates that take a record read only that underlying half, the suite
 * mask and the product type, and keep no state, so a record built by hand works as well as a
 * filled one. Version numbers are paired with a platform test because families overlap: 4.0 is
 * both Windows 95 and NT 4. The two text helpers at the end do not use the record.
 */
#include "shared/core/os_version.h"

#include "platform/win32/version.h"

#include <cstring>

namespace {

using I = const OsVersionInfo&;

// The code compared is one of the PLATFORM_ values of this module, not a VER_PLATFORM_ value of
// the system, which numbers the families differently.
bool Platform(I i, DWORD p) {
    return i.dwUnderlyingPlatformId == p;
}
bool Version(I i, DWORD major, DWORD minor) {
    return i.dwUnderlyingMajorVersion == major && i.dwUnderlyingMinorVersion == minor;
}
bool Suite(I i, DWORD flag) {
    return (i.dwSuiteMask & flag) != 0;
}
bool Nt2000(I i) {
    return Platform(i, PLATFORM_NT) && Version(i, 5, 0);
}
// Within major version 5 the minor number separates the two helpers: 5.0 belongs to Nt2000, while
// 5.1 and 5.2 pass here.
bool NtXPOrLater(I i) {
    return Platform(i, PLATFORM_NT) && i.dwUnderlyingMajorVersion == 5 && i.dwUnderlyingMinorVersion != 0;
}
bool NtPre2000(I i) {
    return Platform(i, PLATFORM_NT) && i.dwUnderlyingMajorVersion <= 4;
}
// Keeps the low 16 bits because Windows 9x puts its major and minor version in the high word:
// 0x040A07CE becomes 0x07CE, which is 1998, the build IsWindows98 expects.
DWORD Build(I i) {
    return i.dwUnderlyingBuildNumber & 0xFFFF;
}

} // namespace

// When GetVersionEx fails the record stays all zero. Platform 0 matches none of the PLATFORM_
// codes and the suite mask is empty, so each predicate then answers FALSE.
BOOL COsVersion::GetVersionInfo(OsVersionInfo& info) {
    // Clears the fields that no later line fills, such as the underlying service-pack values.
    std::memset(&info, 0, sizeof info);
    // The system's own record (GetVersionEx) in this class's terms.
    OSVERSIONINFOEX system{};
    // GetVersionEx reads the size to learn which structure it was given, so it must be set before
    // the call.
    system.dwOSVersionInfoSize = sizeof system;
    if (!GetVersionEx(&system)) return FALSE;
    info.dwEmulatedMajorVersion = system.dwMajorVersion;
    info.dwEmulatedMinorVersion = system.dwMinorVersion;
    info.dwEmulatedBuildNumber = system.dwBuildNumber;
    // Translated rather than copied, since the numbering differs: NT is 2 to the system but 3
    // here. A platform that is neither NT nor Windows 9x falls to PLATFORM_WIN32S.
    info.dwEmulatedPlatformId = system.dwPlatformId == VER_PLATFORM_WIN32_NT        ? PLATFORM_NT
                                : system.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS ? PLATFORM_WIN9X
                                                                                    : PLATFORM_WIN32S;
    memcpy(info.szEmulatedCSDVersion, system.szCSDVersion, sizeof info.szEmulatedCSDVersion);
    info.wEmulatedServicePackMajor = system.wServicePackMajor;
    info.wEmulatedServicePackMinor = system.wServicePackMinor;
    info.dwSuiteMask = system.wSuiteMask;
    info.dwProductType = system.wProductType == VER_NT_WORKSTATION ? OSPRODUCT_WORKSTATION : OSPRODUCT_SERVER;
    // The program runs where it believes it runs.
    info.dwUnderlyingMajorVersion = info.dwEmulatedMajorVersion;
    info.dwUnderlyingMinorVersion = info.dwEmulatedMinorVersion;
    info.dwUnderlyingBuildNumber = info.dwEmulatedBuildNumber;
    info.dwUnderlyingPlatformId = info.dwEmulatedPlatformId;
    return TRUE;
}

BOOL COsVersion::IsWin32sInstalled(I i) {
    return Platform(i, PLATFORM_WIN32S);
}
BOOL COsVersion::IsWindowsCE(I i) {
    return Platform(i, PLATFORM_CE);
}
BOOL COsVersion::IsWindows95(I i) {
    return Platform(i, PLATFORM_WIN9X) && Version(i, 4, 0) && Build(i) == 950;
}
// The Windows 95 releases are told apart by build: exactly 950 is the first one, 951 to 1080 lands
// here, and above 1080 is OSR2.
BOOL COsVersion::IsWindows95SP1(I i) {
    return Platform(i, PLATFORM_WIN9X) && i.dwUnderlyingMajorVersion == 4 && Build(i) > 950 &&
           Build(i) <= 1080;
}
// The minor version must stay below 10, because Windows 98 (4.10) and ME (4.90) share major
// version 4 and also have builds above 1080.
BOOL COsVersion::IsWindows95OSR2(I i) {
    return Platform(i, PLATFORM_WIN9X) && i.dwUnderlyingMajorVersion == 4 &&
           i.dwUnderlyingMinorVersion < 10 && Build(i) > 1080;
}
BOOL COsVersion::IsWindows98(I i) {
    return Platform(i, PLATFORM_WIN9X) && Version(i, 4, 10) && Build(i) == 1998;
}
// Covers builds 1999 to 2182. IsWindows98 takes 1998 and IsWindows98SE starts at 2183, so at most
// one of the three holds for a record.
BOOL COsVersion::IsWindows98SP1(I i) {
    return Platform(i, PLATFORM_WIN9X) && Version(i, 4, 10) && Build(i) > 1998 && Build(i) < 2183;
}
BOOL COsVersion::IsWindows98SE(I i) {
    return Platform(i, PLATFORM_WIN9X) && Version(i, 4, 10) && Build(i) > 2182;
}
BOOL COsVersion::IsWindowsME(I i) {
    return Platform(i, PLATFORM_WIN9X) && Version(i, 4, 90);
}
BOOL COsVersion::IsWindowsNT31(I i) {
    return Platform(i, PLATFORM_NT) && Version(i, 3, 10);
}
BOOL COsVersion::IsWindowsNT35(I i) {
    return Platform(i, PLATFORM_NT) && Version(i, 3, 50);
}
BOOL COsVersion::IsWindowsNT351(I i) {
    return Platform(i, PLATFORM_NT) && Version(i, 3, 51);
}
BOOL COsVersion::IsWindowsNT4(I i) {
    return Platform(i, PLATFORM_NT) && i.dwUnderlyingMajorVersion == 4;
}
BOOL COsVersion::IsWindows2000(I i) {
    return Nt2000(i);
}
BOOL COsVersion::IsWindowsXPOrLater(I i) {
    return NtXPOrLater(i);
}
BOOL COsVersion::IsNTPre2000(I i) {
    return NtPre2000(i);
}
BOOL COsVersion::IsNTWorkstation(I i) {
    return NtPre2000(i) && i.dwProductType == OSPRODUCT_WORKSTATION;
}
BOOL COsVersion::IsNTStandAloneServer(I i) {
    return NtPre2000(i) && i.dwProductType == OSPRODUCT_SERVER;
}
// Primary and backup controllers share one product type, so the suite flag has to tell them apart.
BOOL COsVersion::IsNTPrimaryDomainController(I i) {
    return NtPre2000(i) && i.dwProductType == OSPRODUCT_DOMAIN_CONTROLLER &&
           Suite(i, OSSUITE_PRIMARY_DOMAIN_CONTROLLER);
}
BOOL COsVersion::IsNTBackupDomainController(I i) {
    return NtPre2000(i) && i.dwProductType == OSPRODUCT_DOMAIN_CONTROLLER &&
           Suite(i, OSSUITE_BACKUP_DOMAIN_CONTROLLER);
}
BOOL COsVersion::IsNTEnterpriseServer(I i) {
    return NtPre2000(i) && Suite(i, OSSUITE_ENTERPRISE);
}
BOOL COsVersion::IsNTDatacenterServer(I i) {
    return NtPre2000(i) && Suite(i, OSSUITE_DATACENTER);
}
BOOL COsVersion::IsWindows2000Professional(I i) {
    return Nt2000(i) && i.dwProductType == OSPRODUCT_WORKSTATION;
}
BOOL COsVersion::IsWindows2000Server(I i) {
    return Nt2000(i) && i.dwProductType == OSPRODUCT_SERVER;
}
BOOL COsVersion::IsWindows2000DomainController(I i) {
    return Nt2000(i) && i.dwProductType == OSPRODUCT_DOMAIN_CONTROLLER;
}
// The enterprise flag gets its meaning from the version beside it: the same bit answers
// IsNTEnterpriseServer up to major version 4, this predicate at 5.0, and IsServer2003Enterprise at
// 5.1 or 5.2.
BOOL COsVersion::IsWindows2000AdvancedServer(I i) {
    return Nt2000(i) && Suite(i, OSSUITE_ENTERPRISE);
}
BOOL COsVersion::IsWindows2000DatacenterServer(I i) {
    return Nt2000(i) && Suite(i, OSSUITE_DATACENTER);
}
BOOL COsVersion::IsWindowsXPPersonal(I i) {
    return NtXPOrLater(i) && Suite(i, OSSUITE_PERSONAL);
}
// A personal edition can also carry the workstation product type, so it is excluded explicitly;
// otherwise one record could answer TRUE to both predicates.
BOOL COsVersion::IsWindowsXPProfessional(I i) {
    return NtXPOrLater(i) && i.dwProductType == OSPRODUCT_WORKSTATION && !IsWindowsXPPersonal(i);
}
BOOL COsVersion::IsServer2003(I i) {
    return NtXPOrLater(i) && i.dwProductType == OSPRODUCT_SERVER;
}
BOOL COsVersion::IsServer2003DomainController(I i) {
    return NtXPOrLater(i) && i.dwProductType == OSPRODUCT_DOMAIN_CONTROLLER;
}
BOOL COsVersion::IsServer2003Enterprise(I i) {
    return NtXPOrLater(i) && Suite(i, OSSUITE_ENTERPRISE);
}
BOOL COsVersion::IsServer2003Datacenter(I i) {
    return NtXPOrLater(i) && Suite(i, OSSUITE_DATACENTER);
}
BOOL COsVersion::IsServer2003WebEdition(I i) {
    return NtXPOrLater(i) && Suite(i, OSSUITE_WEBEDITION);
}
// This and the next three predicates test a suite flag alone, whatever the platform or version.
BOOL COsVersion::IsTerminalServices(I i) {
    return Suite(i, OSSUITE_TERMINAL);
}
BOOL COsVersion::IsSmallBusinessServer(I i) {
    return Suite(i, OSSUITE_SMALLBUSINESS);
}
BOOL COsVersion::IsEmbedded(I i) {
    return Suite(i, OSSUITE_EMBEDDED);
}
BOOL COsVersion::IsSingleUserTerminalServices(I i) {
    return Suite(i, OSSUITE_SINGLEUSER_TS);
}

BOOL COsVersion::IsWow64() {
    return FALSE;
}

// "Service Pack 6a" gives 6: everything before the first digit is skipped and reading stops at the
// first character after the digits. Null gives 0.
WORD COsVersion::ServicePackFromText(const char* text) {
    if (!text) return 0;
    while (*text && (*text < '0' || *text > '9'))
        ++text;
    unsigned value = 0;
    // Stopping once the value reaches 0xFFFF keeps the multiplication from overflowing on a long
    // run of digits. "70000" leaves the loop as 70000 and is returned as 65535.
    while (*text >= '0' && *text <= '9' && value < 0xFFFF)
        value = value * 10 + static_cast<unsigned>(*text++ - '0');
    return static_cast<WORD>(value > 0xFFFF ? 0xFFFF : value);
}

// Only A to Z are folded, so the bytes of UTF-8 characters are left as they are and the result
// does not depend on the locale. Both pointers must be non-null.
int CompareNoCaseMb(const char* a, const char* b) {
    const auto fold = [](unsigned char c) -> int { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    for (;; ++a, ++b) {
        const int x = fold(static_cast<unsigned char>(*a)), y = fold(static_cast<unsigned char>(*b));
        // Also settles unequal lengths: the terminator compares as 0, so "ab" sorts before "abc"
        // and neither text is read past its end.
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
}
