// The control protocol's codes and records, the message tables of the result codes and
// the summaries of volume creation.
#include "platform/kernel/kernel.h"
#include "volume/client/creation.h"
#include "volume/client/driver_connection.h"
#include "volume/protocol.h"
#include "volume/client/volume_utils.h"

#include <gtest/gtest.h>

// Pins each control code twice, as a literal and through CTL_CODE, so a change to either the macro
// or a function number shows up. The function number is shifted left by two below the device type:
// 0x800 * 4 = 0x2000 on top of 0x70000 gives 0x72000.
TEST(Protocol, ControlCodesFollowTheFormula) {
    struct Code {
        uint32_t value;
        uint32_t function;
        uint32_t expected;
    } codes[] = {
        {IOCTL_MOUNT_VOLUME, 0x800, 0x72000},          {IOCTL_LIST_MOUNTED, 0x801, 0x72004},
        {IOCTL_TEST_OPEN_FILE, 0x802, 0x72008},        {IOCTL_DISMOUNT_VOLUME, 0x803, 0x7200C},
        {IOCTL_WIPE_PASSWORD_CACHE, 0x804, 0x72010},   {IOCTL_GET_DRIVER_VERSION, 0x806, 0x72018},
        {IOCTL_PASSWORD_CACHE_STATUS, 0x80B, 0x7202C}, {IOCTL_GET_VOLUME_PROPERTIES, 0x80C, 0x72030},
        {IOCTL_RESOLVE_SYMBOLIC_LINK, 0x80D, 0x72034}, {IOCTL_GET_OPEN_HANDLE_COUNT, 0x80E, 0x72038},
        {IOCTL_MOUNT_VOLUME_REPAIRING, 0x80F, 0x7203C}, {IOCTL_DISMOUNT_ALL, 0xFFA, 0x73FE8},
    };
    for (const Code& c : codes) {
        EXPECT_EQ(c.value, c.expected);
        EXPECT_EQ(c.value, CTL_CODE(FILE_DEVICE_DISK, c.function, METHOD_BUFFERED, FILE_ANY_ACCESS));
        // Both ends of the range are inclusive, so a code added outside it fails here.
        EXPECT_GE(c.value, MARROWIN_FIRST_CONTROL_CODE);
        EXPECT_LE(c.value, MARROWIN_LAST_CONTROL_CODE);
    }
    // 794 is 0x31A, which the messages show as 3.1a.
    EXPECT_EQ(MARROWIN_DRIVER_VERSION, 794u);
}

// The lengths are literals rather than sizeof expressions, so a changed member or padding in a
// record fails the test instead of quietly changing the protocol.
TEST(Protocol, LeastOutputLengths) {
    EXPECT_EQ(RequiredOutputLength(IOCTL_MOUNT_VOLUME), 621u);
    EXPECT_EQ(RequiredOutputLength(IOCTL_MOUNT_VOLUME_REPAIRING), 621u);
    EXPECT_EQ(RequiredOutputLength(IOCTL_LIST_MOUNTED), 3748u);
    EXPECT_EQ(RequiredOutputLength(IOCTL_TEST_OPEN_FILE), 536u);
    EXPECT_EQ(RequiredOutputLength(IOCTL_DISMOUNT_VOLUME), 12u);
    EXPECT_EQ(RequiredOutputLength(IOCTL_DISMOUNT_ALL), 12u);
    EXPECT_EQ(RequiredOutputLength(IOCTL_GET_DRIVER_VERSION), 4u);
    EXPECT_EQ(RequiredOutputLength(IOCTL_GET_OPEN_HANDLE_COUNT), 4u);
    EXPECT_EQ(RequiredOutputLength(IOCTL_GET_VOLUME_PROPERTIES), 176u);
    EXPECT_EQ(RequiredOutputLength(IOCTL_RESOLVE_SYMBOLIC_LINK), 1040u);
    // These two requests need no room for output.
    EXPECT_EQ(RequiredOutputLength(IOCTL_WIPE_PASSWORD_CACHE), 0u);
    EXPECT_EQ(RequiredOutputLength(IOCTL_PASSWORD_CACHE_STATUS), 0u);
    static_assert(sizeof(char16_t) == 2, "WCHAR is 16 bits on the wire");
}

TEST(Protocol, MessageTables) {
    struct Case {
        int code;
        // Changes the outcome for codes 3 and 36 in this table; for code 3 the icon also drops
        // from error to warning.
        bool caps;
        int procedural;
        unsigned icon;
        // Differs from the procedural id in two rows: code 17 gives 0, and code 3 with caps gives
        // 25118 instead of 25070.
        int client;
    } cases[] = {
        {0, false, 0, VOLUME_MB_ICONERROR, 0},
        {1, false, -1, VOLUME_MB_ICONERROR, -1},
        {2, false, 25007, VOLUME_MB_ICONERROR, 25007},
        {3, false, 25024, VOLUME_MB_ICONERROR, 25024},
        {3, true, 25070, VOLUME_MB_ICONWARNING, 25118},
        {5, false, 25026, VOLUME_MB_ICONERROR, 25026},
        {6, false, 25028, VOLUME_MB_ICONERROR, 25028},
        {7, false, 25025, VOLUME_MB_ICONERROR, 25025},
        {8, false, 25029, VOLUME_MB_ICONERROR, 25029},
        {9, false, 25030, VOLUME_MB_ICONERROR, 25030},
        {16, false, 25056, VOLUME_MB_ICONERROR, 25056},
        {17, false, 25057, VOLUME_MB_ICONERROR, 0},
        {34, false, 25049, VOLUME_MB_ICONERROR, 25049},
        {36, false, 25051, VOLUME_MB_ICONERROR, 25051},
        {36, true, 25111, VOLUME_MB_ICONERROR, 25111}, // 25063 is "Volume is already mounted."
        {38, false, 25055, VOLUME_MB_ICONERROR, 25055},
        {100, false, 0, VOLUME_MB_ICONERROR, 0},
        {99, false, 25027, VOLUME_MB_ICONERROR, 25027},
    };
    for (const Case& c : cases) {
        // Reset for each row, so an icon left by the previous one cannot pass.
        unsigned icon = 0;
        EXPECT_EQ(ProceduralMessageId(c.code, c.caps, &icon), c.procedural) << c.code;
        EXPECT_EQ(icon, c.icon) << c.code;
        EXPECT_EQ(DriverClientMessageId(c.code, c.caps), c.client) << c.code;
    }
}

TEST(Protocol, CreationResultTexts) {
    FatParameters ft{};
    // The only input; ComputeFatParameters derives the other fields, so it must succeed before the
    // text is built.
    ft.totalSectors = 204799;
    ASSERT_TRUE(ComputeFatParameters(&ft));
    // 204799 sectors of 512 bytes fall 512 bytes short of 100 MB, yet 100 is shown, so the size is
    // not cut down. The FAT size covers two tables: 51091 clusters need 200 sectors of 2-byte
    // entries, and twice that is 204800 bytes.
    EXPECT_EQ(FatResultText(ft, 3),
              "Volume size:\t\t204799 sectors (100 MB)\nFile system:\t\tFAT16\nFAT size:\t\t204800 bytes\n"
              "Cluster size:\t\t2048 bytes\nClusters available:\t51091\nFormatting took 3 seconds.");
    EXPECT_EQ(NoFileSystemResultText(2047, 0),
              "Volume size:\t\t2047 sectors (1 MB)\nFile system:\t\tNone\n\nFormatting took 0 seconds.");
    EXPECT_EQ(NtfsResultText(4095, 12),
              "Volume size:\t\t4095 sectors (2 MB)\nFile system:\t\tNTFS\n\nFormatting took 12 seconds.");
    // One volume size reads the same in every summary: a 64 MB disk's 131071 sectors.
    FatParameters fat64{};
    fat64.totalSectors = 131071;
    ASSERT_TRUE(ComputeFatParameters(&fat64));
    for (const std::string& text :
         {FatResultText(fat64, 1), NtfsResultText(131071, 1), NoFileSystemResultText(131071, 1)})
        EXPECT_NE(text.find("131071 sectors (64 MB)"), std::string::npos) << text;
    // Exactly 2048 sectors stay at 1 MB: the rounding adds nothing to a whole number.
    EXPECT_NE(NtfsResultText(2048, 0).find("(1 MB)"), std::string::npos);
    EXPECT_NE(NoFileSystemResultText(2048, 0).find("(1 MB)"), std::string::npos);
}

// Arguments are text and replace a whole conversion, width and precision included, so %999999d
// becomes just 5. %n, %p and %x take no argument and stay as written, a doubled percent sign
// becomes one, and an unfinished conversion is kept.
TEST(Protocol, MessageArgumentsArePutInWithoutPrintf) {
    struct Case {
        const char* text;
        const char* argument;
        const char* expected;
    } cases[] = {
        {"Unknown error %d.", "99", "Unknown error 99."},
        {"Incompatible driver version (this program needs %s).", "3.1a",
         "Incompatible driver version (this program needs 3.1a)."},
        {"%u%% done", "50", "50% done"},
        {"no argument", "7", "no argument"},
        // Texts that would make printf read arguments nobody passed, write through %n or pad
        // to a megabyte: the first conversion takes the argument, the rest stays as written.
        {"%s%s%n", "x", "x%s%n"},
        {"%999999d", "5", "5"},
        {"%n%p%x %s", "a", "%n%p%x a"},
        {"%d %d %d %d %d %d %d %d", "1", "1 %d %d %d %d %d %d %d"},
        {"%.9999s", "abc", "abc"},
        {"trailing %", "1", "trailing %"},
        {"%-", "1", "%-"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatMessageText(c.text, {c.argument}), c.expected) << c.text;
    // Arguments are used from left to right; conversions left over when they run out stay in the
    // text.
    EXPECT_EQ(FormatMessageText("\\Device\\Harddisk%d\\Partition%d", {"1", "2"}), "\\Device\\Harddisk1\\Partition2");
    EXPECT_EQ(FormatMessageText("%d %s %d", {"1", "2"}), "1 2 %d");
    EXPECT_EQ(FormatMessageText("%s", {}), "%s");
}

namespace {
std::string g_shown;
// Takes the place of the message box: it keeps the text and answers OK at once, so no test waits
// for a user. A null text is stored as empty, since std::string cannot be built from a null
// pointer.
int RecordMessage(HWND, unsigned, const char* text, const char*, unsigned) {
    g_shown = text ? text : "";
    return VOLUME_IDOK;
}
} // namespace

TEST(Protocol, HostileResourceTextsAreShownSafely) {
    const VolumeMessageFunction oldShow = SetVolumeMessageFunction(RecordMessage);
    ResourceTextLoader oldLoader =
        SetResourceTextLoader([](unsigned) { return std::string("%s%s%s%n%999999d %s"); });
    ShowVolumeErrorMessage(nullptr, 99); // unknown code: the formatted text with the code
    // Only the first %s takes the code; the others remain visible as plain characters.
    EXPECT_EQ(g_shown, "99%s%s%n%999999d %s");
    ShowVolumeErrorMessage(nullptr, 16); // another driver version
    EXPECT_EQ(g_shown, "3.1a%s%s%n%999999d %s");
    // Loader and message function are shared by the whole process, so both go back for the tests
    // that follow.
    SetResourceTextLoader(std::move(oldLoader));
    SetVolumeMessageFunction(oldShow);
}
