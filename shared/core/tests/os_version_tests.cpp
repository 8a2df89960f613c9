/*
 * Tests the operating system predicates against made-up version records, then the record this
 * platform reports and two text helpers. Every predicate in one table is run on a record, and the
 * names of those that hold form a set. Comparing whole sets catches a predicate that holds where
 * it should not as well as one that fails to hold.
 */
#include "shared/core/os_version.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// Fills the underlying and emulated halves alike, so a row does not depend on which half a
// predicate reads. Everything not set here stays zero, including the service pack text.
OsVersionInfo Record(DWORD platform, DWORD major, DWORD minor, DWORD build, DWORD suite = 0,
                     DWORD product = 0) {
    OsVersionInfo i;
    std::memset(&i, 0, sizeof i);
    i.dwUnderlyingPlatformId = i.dwEmulatedPlatformId = platform;
    i.dwUnderlyingMajorVersion = i.dwEmulatedMajorVersion = major;
    i.dwUnderlyingMinorVersion = i.dwEmulatedMinorVersion = minor;
    i.dwUnderlyingBuildNumber = i.dwEmulatedBuildNumber = build;
    i.dwSuiteMask = suite;
    i.dwProductType = product;
    return i;
}

using Predicate = BOOL (*)(const OsVersionInfo&);
// A plain function pointer, so only static members of COsVersion can be listed.
struct Named {
    const char* name;
    Predicate fn;
};
// Makes the name from the same token as the address, so a reported name cannot differ from the
// function that ran.
#define P(n)                                                                                                 \
    { #n, &COsVersion::n }
// A predicate missing from this list is not tested at all: the sets below would neither contain it
// nor miss it.
const Named kPredicates[] = {
    P(IsWin32sInstalled),
    P(IsWindowsCE),
    P(IsWindows95),
    P(IsWindows95SP1),
    P(IsWindows95OSR2),
    P(IsWindows98),
    P(IsWindows98SP1),
    P(IsWindows98SE),
    P(IsWindowsME),
    P(IsWindowsNT31),
    P(IsWindowsNT35),
    P(IsWindowsNT351),
    P(IsWindowsNT4),
    P(IsWindows2000),
    P(IsWindowsXPOrLater),
    P(IsNTPre2000),
    P(IsNTWorkstation),
    P(IsNTStandAloneServer),
    P(IsNTPrimaryDomainController),
    P(IsNTBackupDomainController),
    P(IsNTEnterpriseServer),
    P(IsNTDatacenterServer),
    P(IsWindows2000Professional),
    P(IsWindows2000Server),
    P(IsWindows2000DomainController),
    P(IsWindows2000AdvancedServer),
    P(IsWindows2000DatacenterServer),
    P(IsWindowsXPPersonal),
    P(IsWindowsXPProfessional),
    P(IsServer2003),
    P(IsServer2003DomainController),
    P(IsServer2003Enterprise),
    P(IsServer2003Datacenter),
    P(IsServer2003WebEdition),
    P(IsTerminalServices),
    P(IsSmallBusinessServer),
    P(IsEmbedded),
    P(IsSingleUserTerminalServices),
};
#undef P

std::set<std::string> TrueFor(const OsVersionInfo& info) {
    std::set<std::string> names;
    for (const Named& p : kPredicates)
        if (p.fn(info)) names.insert(p.name);
    return names;
}

// Each synthetic system and exactly the predicates that hold for it.
TEST(OsVersion, PredicateTable) {
    struct Case {
        const char* system;
        OsVersionInfo info;
        std::set<std::string> expected;
    };
    // Record takes platform, major, minor, build, suite bits and product type. Within one version
    // the build separates the releases: 950, 1080 and 1111 are three kinds of Windows 95. In the
    // NT rows product type 0 is a workstation, 1 a server and 2 a domain controller. Suite bits
    // add predicates or change the edition: 0x40 turns XP Professional into Personal. General
    // names do not always hold beside special ones: the 2003 domain controller is not
    // IsServer2003, while the web edition is.
    const Case cases[] = {
        {"Windows 3.1 with Win32s", Record(1, 3, 10, 0), {"IsWin32sInstalled"}},
        {"Windows CE", Record(4, 3, 0, 0), {"IsWindowsCE"}},
        {"Windows 95", Record(2, 4, 0, 950), {"IsWindows95"}},
        {"Windows 95 SP1", Record(2, 4, 0, 1080), {"IsWindows95SP1"}},
        {"Windows 95 OSR2", Record(2, 4, 0, 1111), {"IsWindows95OSR2"}},
        {"Windows 98", Record(2, 4, 10, 1998), {"IsWindows98"}},
        {"Windows 98 SP1", Record(2, 4, 10, 2000), {"IsWindows98SP1"}},
        {"Windows 98 Second Edition", Record(2, 4, 10, 2222), {"IsWindows98SE"}},
        {"Windows ME", Record(2, 4, 90, 3000), {"IsWindowsME"}},
        {"NT 3.51 server",
         Record(3, 3, 51, 1057, 0, 1),
         {"IsWindowsNT351", "IsNTPre2000", "IsNTStandAloneServer"}},
        {"NT 4 workstation", Record(3, 4, 0, 1381), {"IsWindowsNT4", "IsNTPre2000", "IsNTWorkstation"}},
        {"NT 4 primary DC",
         Record(3, 4, 0, 1381, 0x4, 2),
         {"IsWindowsNT4", "IsNTPre2000", "IsNTPrimaryDomainController"}},
        {"NT 4 enterprise terminal server",
         Record(3, 4, 0, 1381, 0x2 | 0x10, 1),
         {"IsWindowsNT4", "IsNTPre2000", "IsNTStandAloneServer", "IsNTEnterpriseServer",
          "IsTerminalServices"}},
        {"Windows 2000 Professional", Record(3, 5, 0, 2195), {"IsWindows2000", "IsWindows2000Professional"}},
        {"Windows 2000 Server", Record(3, 5, 0, 2195, 0, 1), {"IsWindows2000", "IsWindows2000Server"}},
        {"Windows 2000 Datacenter",
         Record(3, 5, 0, 2195, 0x20, 1),
         {"IsWindows2000", "IsWindows2000Server", "IsWindows2000DatacenterServer"}},
        {"Windows XP Home", Record(3, 5, 1, 2600, 0x40), {"IsWindowsXPOrLater", "IsWindowsXPPersonal"}},
        {"Windows XP Professional", Record(3, 5, 1, 2600), {"IsWindowsXPOrLater", "IsWindowsXPProfessional"}},
        {"Windows XP Embedded",
         Record(3, 5, 1, 2600, 0x100 | 0x200),
         {"IsWindowsXPOrLater", "IsWindowsXPProfessional", "IsEmbedded", "IsSingleUserTerminalServices"}},
        {"Server 2003 web edition",
         Record(3, 5, 2, 3790, 0x80, 1),
         {"IsWindowsXPOrLater", "IsServer2003", "IsServer2003WebEdition"}},
        {"Server 2003 small business DC",
         Record(3, 5, 2, 3790, 0x1 | 0x2, 2),
         {"IsWindowsXPOrLater", "IsServer2003DomainController", "IsServer2003Enterprise",
          "IsSmallBusinessServer"}},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the system name tells which one
    // failed.
    for (const Case& c : cases)
        EXPECT_EQ(TrueFor(c.info), c.expected) << c.system;
}

TEST(OsVersion, ThisPlatformIsAFixedXPWorkstation) {
    OsVersionInfo info;
    // Filled with a non-zero pattern, so a field that GetVersionInfo left unset would not pass for
    // zero.
    std::memset(&info, 0xAB, sizeof info);
    COsVersion os;
    ASSERT_TRUE(os.GetVersionInfo(info));
    EXPECT_EQ(info.dwUnderlyingPlatformId, 3u);
    EXPECT_EQ(info.dwUnderlyingMajorVersion, 5u);
    EXPECT_EQ(info.dwUnderlyingMinorVersion, 1u);
    EXPECT_EQ(info.dwProductType, 0u);
    EXPECT_STREQ(info.szUnderlyingCSDVersion, "");
    EXPECT_EQ(info.dwEmulatedBuildNumber, info.dwUnderlyingBuildNumber);
    // The exact set also shows that the suite mask carries none of the bits tested above, such as
    // embedded or terminal services.
    EXPECT_EQ(TrueFor(info), (std::set<std::string>{"IsWindowsXPOrLater", "IsWindowsXPProfessional"}));
    EXPECT_FALSE(COsVersion::IsWow64());
}

TEST(OsVersion, ServicePackTextAndComparison) {
    // The number is the first run of digits and ends at the first other character, so "12a" gives
    // 12. Text without digits, or no text, gives 0.
    EXPECT_EQ(COsVersion::ServicePackFromText("Service Pack 3"), 3);
    EXPECT_EQ(COsVersion::ServicePackFromText("Service Pack 12a"), 12);
    EXPECT_EQ(COsVersion::ServicePackFromText("no digits"), 0);
    EXPECT_EQ(COsVersion::ServicePackFromText(""), 0);
    // Only the sign of the result counts. When one text is the beginning of the other, the longer
    // one is greater.
    EXPECT_EQ(CompareNoCaseMb("LanManNT", "LANMANNT"), 0);
    EXPECT_LT(CompareNoCaseMb("abc", "ABD"), 0);
    EXPECT_GT(CompareNoCaseMb("abcd", "ABC"), 0);
    // The sharp s is not expanded to SS, so these two differ. In the next pair only ASCII letters
    // change case, and they are equal.
    EXPECT_EQ(CompareNoCaseMb("Grüße", "GRüSSE") != 0, true) << "multibyte characters compare whole";
    EXPECT_EQ(CompareNoCaseMb("Grüße", "GRüßE"), 0);
}

} // namespace
