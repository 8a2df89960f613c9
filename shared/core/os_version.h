// Operating-system identification. This platform answers one fixed record: the NT family,
// version 5.1, build 2600, no service pack, a workstation with no suite flags. Every
// caller's question ("is it NT?", "XP or later?", "Windows 98?") thus has a stable answer;
// the predicates themselves read only the record, so they hold for any record given.
#pragma once

#include "platform/win32/win32.h"

#include <cstddef>

struct OsVersionInfo {
    DWORD dwEmulatedMajorVersion;
    DWORD dwEmulatedMinorVersion;
    DWORD dwEmulatedBuildNumber;
    DWORD dwEmulatedPlatformId;
    char szEmulatedCSDVersion[128];
    WORD wEmulatedServicePackMajor;
    WORD wEmulatedServicePackMinor;
    DWORD dwUnderlyingMajorVersion;
    DWORD dwUnderlyingMinorVersion;
    DWORD dwUnderlyingBuildNumber;
    DWORD dwUnderlyingPlatformId;
    char szUnderlyingCSDVersion[128];
    WORD wUnderlyingServicePackMajor;
    WORD wUnderlyingServicePackMinor;
    DWORD dwSuiteMask;
    DWORD dwProductType;
};
static_assert(sizeof(OsVersionInfo) == 304);
static_assert(offsetof(OsVersionInfo, dwUnderlyingMajorVersion) == 148 &&
              offsetof(OsVersionInfo, dwSuiteMask) == 296);

// Platform codes
#define PLATFORM_WIN32S 1
#define PLATFORM_WIN9X 2
#define PLATFORM_NT 3
#define PLATFORM_CE 4
// Suite flags
#define OSSUITE_SMALLBUSINESS 0x1
#define OSSUITE_ENTERPRISE 0x2
#define OSSUITE_PRIMARY_DOMAIN_CONTROLLER 0x4
#define OSSUITE_BACKUP_DOMAIN_CONTROLLER 0x8
#define OSSUITE_TERMINAL 0x10
#define OSSUITE_DATACENTER 0x20
#define OSSUITE_PERSONAL 0x40
#define OSSUITE_WEBEDITION 0x80
#define OSSUITE_EMBEDDED 0x100
#define OSSUITE_SINGLEUSER_TS 0x200
// Product types
#define OSPRODUCT_WORKSTATION 0
#define OSPRODUCT_SERVER 1
#define OSPRODUCT_DOMAIN_CONTROLLER 2

class COsVersion {
public:
    COsVersion() {}
    ~COsVersion() {}

    // The fixed record described above; always TRUE.
    BOOL GetVersionInfo(OsVersionInfo& info);

    // Predicates over the underlying values of any record.
    static BOOL IsWin32sInstalled(const OsVersionInfo& info);
    static BOOL IsWindowsCE(const OsVersionInfo& info);
    static BOOL IsWindows95(const OsVersionInfo& info);
    static BOOL IsWindows95SP1(const OsVersionInfo& info);
    static BOOL IsWindows95OSR2(const OsVersionInfo& info);
    static BOOL IsWindows98(const OsVersionInfo& info);
    static BOOL IsWindows98SP1(const OsVersionInfo& info);
    static BOOL IsWindows98SE(const OsVersionInfo& info);
    static BOOL IsWindowsME(const OsVersionInfo& info);
    static BOOL IsWindowsNT31(const OsVersionInfo& info);
    static BOOL IsWindowsNT35(const OsVersionInfo& info);
    static BOOL IsWindowsNT351(const OsVersionInfo& info);
    static BOOL IsWindowsNT4(const OsVersionInfo& info);
    static BOOL IsWindows2000(const OsVersionInfo& info);
    static BOOL IsWindowsXPOrLater(const OsVersionInfo& info);
    static BOOL IsNTPre2000(const OsVersionInfo& info);
    static BOOL IsNTWorkstation(const OsVersionInfo& info);
    static BOOL IsNTStandAloneServer(const OsVersionInfo& info);
    static BOOL IsNTPrimaryDomainController(const OsVersionInfo& info);
    static BOOL IsNTBackupDomainController(const OsVersionInfo& info);
    static BOOL IsNTEnterpriseServer(const OsVersionInfo& info);
    static BOOL IsNTDatacenterServer(const OsVersionInfo& info);
    static BOOL IsWindows2000Professional(const OsVersionInfo& info);
    static BOOL IsWindows2000Server(const OsVersionInfo& info);
    static BOOL IsWindows2000DomainController(const OsVersionInfo& info);
    static BOOL IsWindows2000AdvancedServer(const OsVersionInfo& info);
    static BOOL IsWindows2000DatacenterServer(const OsVersionInfo& info);
    static BOOL IsWindowsXPPersonal(const OsVersionInfo& info);
    static BOOL IsWindowsXPProfessional(const OsVersionInfo& info);
    static BOOL IsServer2003(const OsVersionInfo& info);
    static BOOL IsServer2003DomainController(const OsVersionInfo& info);
    static BOOL IsServer2003Enterprise(const OsVersionInfo& info);
    static BOOL IsServer2003Datacenter(const OsVersionInfo& info);
    static BOOL IsServer2003WebEdition(const OsVersionInfo& info);
    static BOOL IsTerminalServices(const OsVersionInfo& info);
    static BOOL IsSmallBusinessServer(const OsVersionInfo& info);
    static BOOL IsEmbedded(const OsVersionInfo& info);
    static BOOL IsSingleUserTerminalServices(const OsVersionInfo& info);

    // No 32-bit emulation layer exists here: FALSE.
    static BOOL IsWow64();
    // The service-pack number that starts at the first digit of a text (0 without digits).
    static WORD ServicePackFromText(const char* text);
};

// Comparison without regard to case, 0 for equal: ASCII letters fold, multibyte (UTF-8)
// characters compare whole, byte for byte.
int CompareNoCaseMb(const char* a, const char* b);
