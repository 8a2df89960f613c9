// The driver client's logic against an in-process driver: mount outcomes and their
// messages, sharing questions, retries, drive lists, size texts and the mount list's
// drive letters (checked through the registry).
#include "volume/client/driver_client.h"
#include "platform/shell/opener.h"
#include "volume/client/mount_request.h"
#include "volume/client/tests/fake_driver.h"

#include "components/records/mount_records.h"
#include "platform/files/drives.h"
#include "platform/kernel/utf16.h"
#include "platform/registry/registry.h"
#include "platform/testing/sandbox.h"
#include "volume/client/volume_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>

namespace {

// One message the client asked to show, kept as Record received it. Tests compare ids through
// Ids() and read the text where the id alone does not tell which message it was.
struct Shown {
    unsigned id;
    std::string text;
    unsigned style;
};
std::vector<Shown> g_shown;
// Answers for yes/no questions, taken from the front. Messages with other buttons leave the queue
// alone, so an answer stays queued until a real question comes.
std::deque<int> g_answers;

// Stands in for the message window. It logs every call and then answers at once, so no test waits
// for a user. A null text is kept as an empty string, because std::string cannot be built from
// null.
int Record(HWND, unsigned id, const char* text, const char*, unsigned style) {
    g_shown.push_back({id, text ? text : "", style});
    // The low four bits of the style hold the button set and the higher bits hold icons and the
    // like, so the mask is needed before comparing.
    if ((style & 0xF) != VOLUME_MB_YESNO) return VOLUME_IDOK;
    // A question nobody prepared an answer for gets No, the answer that forces or repairs nothing.
    // It still stands in g_shown, where the id checks find it.
    if (g_answers.empty()) return VOLUME_IDNO;
    const int answer = g_answers.front();
    g_answers.pop_front();
    return answer;
}
bool g_caps = false;
bool CapsQuery() { return g_caps; }

// Ids in the order shown. Comparing the whole vector checks the count and the order too, so an
// extra message fails a test as surely as a missing one.
std::vector<unsigned> Ids() {
    std::vector<unsigned> ids;
    for (const Shown& s : g_shown) ids.push_back(s.id);
    return ids;
}

// Pairs of event and drive mask as the listener got them. Bit n of the mask is drive n counted
// from A:, so D: (3) is 0x8.
std::vector<std::pair<DWORD, DWORD>> g_broadcasts;

// Google Test builds a new fixture for each test, so driver_ starts fresh every time, while the
// globals above outlive a test and have to be reset in SetUp. The hooks that SetUp replaces belong
// to the whole process, and TearDown must put them back.
class Client : public ::testing::Test {
protected:
    void SetUp() override {
        g_shown.clear();
        g_answers.clear();
        g_broadcasts.clear();
        g_caps = false;
        previous_message_ = SetVolumeMessageFunction(Record);
        previous_caps_ = SetCapsLockQuery(CapsQuery);
        listener_ = AddDriveChangeListener([](DWORD e, DWORD m) { g_broadcasts.push_back({e, m}); });
        // The opener captures this fixture, so it must be replaced before the fixture is
        // destroyed; TearDown does that. Returning true reports the folder as opened without
        // starting anything.
        hv::shell::SetDocumentOpener([this](const std::string& folder) {
            opened_.push_back(folder);
            return true;
        });
        dir_ = hv::testing::MakeTempDir();
        // Only our own drives may take letters here: file systems that other tests mount
        // meanwhile would otherwise claim free letters under this test's feet.
        const std::string mountinfo = dir_ + "/mountinfo";
        // The mount table holds the root file system alone. The unnamed stream is destroyed at the
        // end of the statement, so the file is written and closed before the drive table is
        // pointed at it.
        std::ofstream(mountinfo) << "1 0 8:1 / / rw,relatime - ext4 /dev/root rw\n";
        hv::files::DriveTableSources sources;
        sources.mountinfo = mountinfo;
        previous_sources_ = hv::files::SetDriveTableSources(sources);
        // Chosen only after the table has been replaced; earlier, the letter would depend on what
        // the machine has mounted.
        drive_ = FirstFreeDriveLetter();
        // Drive 3 is D:, the lowest letter the client hands out. The check also guards the tests'
        // shifts by drive_, which a negative number would make undefined.
        ASSERT_GE(drive_, 3);
    }
    // Runs even when the assertion at the end of SetUp fails. All the saved values have been set
    // by then, so restoring them works in that case too.
    void TearDown() override {
        hv::files::SetDriveTableSources(previous_sources_);
        RemoveDriveChangeListener(listener_);
        hv::shell::SetDocumentOpener({});
        SetCapsLockQuery(previous_caps_);
        SetVolumeMessageFunction(previous_message_);
        hv::registry::CloseHives();
    }
    // A container file that exists, so that purging the mount list keeps its entry.
    std::string Container(const std::string& name, const std::string& password, int64_t size = 10 << 20) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << "x";
        // The file's content plays no part: password and size come from this entry. The key has to
        // be the path as the client sends it, so a name without an extension needs its key with
        // ".HVD".
        driver_.containers[path] = FakeDriver::Container{password, size, 1, false, false};
        return path;
    }
    // Saves a mount list with the entries in the given order, duplicates included; the vectors
    // that RecordedDrives returns are compared by that order. A failed assertion here leaves only
    // this helper, and the calling test goes on.
    void Register(const std::vector<std::pair<std::string, std::string>>& entries) {
        MountListSettings s;
        COptionRecord::InitKey(s, HKEY_CURRENT_USER, MOUNT_LIST_KEY);
        for (auto& [file, drive] : entries) {
            CMountEntry e;
            e.FileName = file;
            e.Drive = drive;
            s.m_List.Add(e);
        }
        ASSERT_EQ(s.Save(), 0);
    }
    // Loads the list anew on each call, so it shows what the client really saved. There is one
    // element per entry, empty where no drive is recorded.
    std::vector<std::string> RecordedDrives() {
        MountListSettings s;
        COptionRecord::InitKey(s, HKEY_CURRENT_USER, MOUNT_LIST_KEY);
        s.Load();
        std::vector<std::string> out;
        for (int i = 0; i < s.m_List.GetCount(); ++i) out.push_back(s.m_List.GetAt(i).Drive);
        return out;
    }
    // The form in which the mount list records a drive: 4 gives "E:\". The client's own letter
    // lists use "E:" without the backslash, so the two cannot be compared directly.
    std::string Root(int drive) { return std::string(1, static_cast<char>('A' + drive)) + ":\\"; }

    FakeDriver driver_;
    std::string dir_;
    int drive_ = -1;
    hv::files::DriveTableSources previous_sources_;
    int listener_ = 0;
    std::vector<std::string> opened_;
    VolumeMessageFunction previous_message_ = nullptr;
    CapsLockQuery previous_caps_ = nullptr;
};

} // namespace

TEST(DriverClientTexts, SizeTexts) {
    const struct {
        int64_t bytes;
        const char* text;
    } rows[] = {
        {0, ""},
        {1023, "0 KB"},
        {1LL << 20, "1024 KB"},
        {(1LL << 20) + 1, "1.0 MB"},
        {99LL << 20, "99.0 MB"},
        {(99LL << 20) + 1, "99 MB"},
        {3LL << 29, "1.5 GB"},
        {100LL << 30, "100 GB"},
        {(1LL << 40) + (1LL << 39), "1.5 TB"},
        {200LL << 40, "200 TB"},
        {5LL << 49, "2.5 PB"},
        {100LL << 50, "100 PB"},
    };
    for (const auto& r : rows) EXPECT_EQ(FormatVolumeSizeText(r.bytes), r.text) << r.bytes;
}

// The letter's character code sits in the upper 16 bits and bit 0 says whether the drive is
// mounted: 'E' is 0x45, so a mounted E: is 0x00450001. The drive number counts from A:, which
// makes E: 4.
TEST(DriverClientTexts, DriveItemValues) {
    EXPECT_EQ(MakeDriveItemValue('E', true), 0x00450001u);
    EXPECT_EQ(MakeDriveItemValue('Z', false), 0x005A0000u);
    EXPECT_EQ(DriveItemLetter(0x00450001u), 'E');
    EXPECT_EQ(DriveItemNumber(0x00450001u), 4);
}

// ".HVD" is added only when the last part of the path has no dot, and a leading dot as in ".disk"
// counts as one. Device names are recognized whatever their case, but keep the spelling they came
// in.
TEST(DriverClientTexts, ResolveVolumePath) {
    const struct {
        const char* in;
        const char* out;
        BOOL device;
    } rows[] = {
        {"/home/u/disk", "/home/u/disk.HVD", FALSE},
        {"/home/u/disk.hvd", "/home/u/disk.hvd", FALSE},
        {"/home/u.x/disk", "/home/u.x/disk.HVD", FALSE}, // a folder's dot is no extension
        {"/home/a.b/data", "/home/a.b/data.HVD", FALSE},
        {"/tmp/x/data", "/tmp/x/data.HVD", FALSE},
        {"/home/a.b/data.img", "/home/a.b/data.img", FALSE},
        {"/home/u/.disk", "/home/u/.disk", FALSE},
        {"disk", "disk.HVD", FALSE},
        {"my.disk", "my.disk", FALSE},
        {"\\Device\\Harddisk1\\Partition2", "\\Device\\Harddisk1\\Partition2", TRUE},
        {"\\DEVICE\\Floppy0", "\\DEVICE\\Floppy0", TRUE},
        {"Floppy (A:)", "\\Device\\Floppy0", TRUE},
        {"Floppy (B:)", "\\Device\\Floppy1", TRUE},
        {"/dev/null", "/dev/null.HVD", FALSE}, // a character device is no disk
    };
    for (const auto& r : rows) {
        // Neither TRUE nor FALSE, so a call that leaves the flag unset fails the comparison below.
        BOOL device = 2;
        EXPECT_EQ(CDriverClient::ResolveVolumePath(r.in, &device), r.out) << r.in;
        EXPECT_EQ(device, r.device) << r.in;
    }
    // No fixed buffer: a long path keeps every character.
    const std::string longPath = "/" + std::string(600, 'a');
    // The second argument may be null when the caller does not need to know whether the path is a
    // device.
    EXPECT_EQ(CDriverClient::ResolveVolumePath(longPath, nullptr), longPath + ".HVD");
}

TEST_F(Client, MountsWithExclusiveAccessAndRecordsTheDrive) {
    const std::string path = Container("disk.hvd", "secret");
    const std::string other = Container("other.hvd", "x");
    // The path is listed twice on purpose: only its first entry may receive the drive, so the
    // expected record further down is empty, root, empty.
    Register({{other, ""}, {path, ""}, {path, ""}});
    CDriverClient client;
    // The first option is read-only and the second is removable; both must arrive in the request.
    const VolumeMountOptions options{1, 1};
    // Result 1 means mounted with exclusive access, while 2 would mean shared. The 1 after the
    // path asks for the password to be cached, and TRUE for the drive's folder to be opened
    // afterwards, which opened_ shows.
    EXPECT_EQ(client.MountAndOpen(MakeDriveItemValue(static_cast<char>('A' + drive_), false), path, 1, "secret",
                                  TRUE, &options, 0, 0),
              1);
    EXPECT_TRUE(g_shown.empty());
    ASSERT_EQ(driver_.mounts.size(), 1u);
    const VolumeMountRequest& r = driver_.mounts[0];
    // EXPECT_EQ takes its arguments by reference; the unary plus hands it a temporary value
    // instead of the record's own field.
    EXPECT_EQ(+r.nDosDriveNo, drive_);
    EXPECT_EQ(+r.bExclusiveAccess, 1);
    EXPECT_EQ(+r.bCache, 1);
    EXPECT_EQ(+r.bMountReadOnly, 1);
    EXPECT_EQ(+r.bMountRemovable, 1);
    EXPECT_EQ(+r.bMountManager, 1);
    // The length of "secret", without a terminating null.
    EXPECT_EQ(+r.nPasswordLen, 6);
    // An exact time cannot be compared, so this only shows that the field was filled from the
    // clock and not left at zero.
    EXPECT_GT(+r.time, 1600000000);
    EXPECT_EQ(std::vector<std::string>({"", Root(drive_), ""}), RecordedDrives());
    EXPECT_EQ(opened_, std::vector<std::string>{hv::files::DriveDirectory(static_cast<char>('A' + drive_))});
    ASSERT_EQ(g_broadcasts.size(), 1u);
    EXPECT_EQ(g_broadcasts[0], (std::pair<DWORD, DWORD>(DBT_DEVICEARRIVAL, 1u << drive_)));
    EXPECT_TRUE(GetLogicalDrives() & (1u << drive_));

    std::string drive;
    EXPECT_EQ(client.IsVolumeMounted(path, &drive), 1);
    EXPECT_EQ(drive, std::string(1, static_cast<char>('A' + drive_)) + ":");
    // Paths are case-sensitive here.
    std::string upper = path;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(client.IsVolumeMounted(upper, &drive), 0);
}

TEST_F(Client, AlreadyMountedIsToldOnceWithoutARequest) {
    const std::string path = Container("disk.hvd", "secret");
    // The volume is put into the driver directly, without a mount request. The count of zero below
    // therefore shows that the client learned of it by asking what is mounted, before it sent
    // anything.
    driver_.AddVolume(drive_, path, 1 << 20);
    CDriverClient client;
    const int free = FirstFreeDriveLetter();
    EXPECT_EQ(client.Mount(free, path, "secret", 0, 0, nullptr, 0), -1);
    EXPECT_EQ(Ids(), std::vector<unsigned>{25063});
    EXPECT_EQ(g_shown[0].text, "Volume is already mounted.");
    EXPECT_EQ(driver_.Count(IOCTL_MOUNT_VOLUME), 0);
    g_shown.clear();
    EXPECT_EQ(client.Mount(free, path, "secret", 0, 0, nullptr, 1), -1); // quiet
    EXPECT_TRUE(g_shown.empty());
}

// The results of Mount used here: 1 is mounted with exclusive access, 2 mounted with shared
// access, 0 means the password did not open the volume (or an empty one had no cache to try), and
// -1 is any other refusal. The last argument set to 1 makes the call quiet: the result stays the
// same but no message is shown.
TEST_F(Client, RefusalsAndResultCodes) {
    const std::string path = Container("disk.hvd", "secret");
    CDriverClient client;
    // A letter in use (C:, the system's): refused before anything is sent, with the system's
    // own text for a device name in use, so that the dialog can offer another; quietly, unsaid.
    EXPECT_EQ(client.Mount(2, path, "secret", 0, 0, nullptr, 0), -1);
    ASSERT_EQ(g_shown.size(), 1u);
    EXPECT_EQ(g_shown[0].text, "The local device name is already in use.");
    g_shown.clear();
    EXPECT_EQ(client.Mount(2, path, "secret", 0, 0, nullptr, 1), -1);
    EXPECT_TRUE(g_shown.empty());
    EXPECT_EQ(driver_.Count(IOCTL_MOUNT_VOLUME), 0);
    // An empty password with an empty cache: nothing sent, nothing said.
    EXPECT_EQ(client.Mount(drive_, path, "", 0, 0, nullptr, 0), 0);
    EXPECT_EQ(driver_.Count(IOCTL_MOUNT_VOLUME), 0);
    // An empty password the cache does not open: result 3, not shown.
    driver_.cache.push_back("another");
    // Now that the cache holds something, the empty password is worth sending, so the request
    // count goes from 0 to 1.
    EXPECT_EQ(client.Mount(drive_, path, "", 0, 0, nullptr, 0), 0);
    EXPECT_EQ(driver_.Count(IOCTL_MOUNT_VOLUME), 1);
    EXPECT_TRUE(g_shown.empty());
    // A wrong password: shown, with the Caps Lock variant when it is on.
    EXPECT_EQ(client.Mount(drive_, path, "wrong", 0, 0, nullptr, 0), 0);
    g_caps = true;
    EXPECT_EQ(client.Mount(drive_, path, "wrong", 0, 0, nullptr, 0), 0);
    EXPECT_EQ(client.Mount(drive_, path, "wrong", 0, 0, nullptr, 1), 0); // quiet
    // Three wrong passwords but two ids: the plain text, then the Caps Lock variant; the quiet
    // call added nothing.
    EXPECT_EQ(Ids(), (std::vector<unsigned>{25024, 25118}));
    // A password the record cannot hold is refused, never cut.
    g_shown.clear();
    // Earlier attempts in this test did reach the driver, so the refusal is shown by an unchanged
    // count and not by zero.
    const int sent = driver_.Count(IOCTL_MOUNT_VOLUME);
    EXPECT_EQ(client.Mount(drive_, path, std::string(65, 'p').c_str(), 0, 0, nullptr, 0), -1);
    EXPECT_EQ(driver_.Count(IOCTL_MOUNT_VOLUME), sent);
    EXPECT_EQ(Ids(), std::vector<unsigned>{0}); // the system's text
    // A container the driver cannot open: the system's text.
    g_shown.clear();
    EXPECT_EQ(client.Mount(drive_, dir_ + "/missing.hvd", "secret", 0, 0, nullptr, 0), -1);
    EXPECT_EQ(Ids(), std::vector<unsigned>{0});
    // A path without a dot is sent with ".HVD".
    driver_.containers[dir_ + "/plain.HVD"] = FakeDriver::Container{"pw", 1 << 20, 1, false, false};
    // The driver knows the container only under its full name, so result 1 is possible only if the
    // extension was added before sending.
    EXPECT_EQ(client.Mount(drive_, dir_ + "/plain", "pw", 0, 0, nullptr, 0), 1);
    std::string drive;
    EXPECT_EQ(client.IsVolumeMounted(dir_ + "/plain.HVD", &drive), 1);
    // The cache flag keeps the password: an empty one opens the same volume later.
    EXPECT_EQ(client.Dismount(drive_, 0), 1);
    // Drops the unrelated password cached earlier. The last mount, with an empty password, can
    // then succeed only through the "secret" that the mount in between asked to keep.
    driver_.cache.clear();
    EXPECT_EQ(client.Mount(drive_, path, "secret", 1, 0, nullptr, 0), 1);
    EXPECT_EQ(client.Dismount(drive_, 0), 1);
    EXPECT_EQ(client.Mount(drive_, path, "", 0, 0, nullptr, 0), 1);
}

// Both mount callers build their record in one place: a path the record cannot hold is
// refused before anything is sent, with the same error, never cut to fit.
TEST_F(Client, AnOverLongPathIsRefusedByBothMountCallers) {
    // 259 characters, with a dot so that it is sent as it is.
    const std::string longest = dir_ + "/" + std::string(MARROWIN_MAX_PATH - 6 - dir_.size(), 'a') + ".hvd";
    // The same name with one 'b' put in front, so exactly one character more than the longest path
    // that fits.
    const std::string over = dir_ + "/b" + longest.substr(dir_.size() + 1);
    // The folder, one slash, MARROWIN_MAX_PATH - 6 - folder letters and four characters of ".hvd"
    // add up to MARROWIN_MAX_PATH - 1. The assertion keeps this sum right if the pieces change.
    ASSERT_EQ(longest.size(), static_cast<size_t>(MARROWIN_MAX_PATH - 1));
    // The driver would open this path if it came through, so the refusal below cannot be mistaken
    // for a missing container.
    driver_.containers[over] = FakeDriver::Container{"pw", 1 << 20, 1, false, false};
    CDriverClient client;
    // Cleared first, so that the error read after the call was set by that call.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(client.Mount(drive_, over, "pw", 0, 0, nullptr, 0), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_EQ(Ids(), std::vector<unsigned>{0}); // the system's text
    EXPECT_EQ(driver_.Count(IOCTL_MOUNT_VOLUME), 0);
    // The procedural call, with no driver behind it: the record is refused before any send.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(MountVolumeRequest(nullptr, drive_, over.c_str(), "pw", 0, 0, nullptr, 1), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
    // A path that fits (with a dot, so sent as it is) reaches the driver whole.
    driver_.containers[longest] = FakeDriver::Container{"pw", 1 << 20, 1, false, false};
    EXPECT_EQ(client.Mount(drive_, longest, "pw", 0, 0, nullptr, 0), 1);
    ASSERT_EQ(driver_.mounts.size(), 1u);
    // The record holds UTF-16. Converting it back and comparing the full text would show even one
    // lost character at the end.
    EXPECT_EQ(hv::utf16::ToUtf8(driver_.mounts[0].wszVolume), longest);
}

// Checks FillMountRequest by itself: each row gives a path and a password length, and the result
// is either a fully set record or an error with the record wiped.
TEST(MountRequest, FillsTheRecordOrRefusesWhatItCannotHold) {
    const VolumeMountOptions options{1, 0};
    MountRequestSettings settings;
    settings.drive = 7;
    settings.cache = 1;
    settings.shared = 1;
    settings.options = &options;
    settings.mountManager = 0;
    struct Row {
        std::string path;
        size_t passwordLength;
        DWORD result;
    };
    const std::string fits(MARROWIN_MAX_PATH - 1, 'p');
    // The path limit counts UTF-16 units, of which MARROWIN_MAX_PATH - 1 fit. With the limit of
    // 260, 257 letters and a character of two units make 259 and fit, while 258 letters and the
    // same character make 260 and do not. The last row breaks both limits and expects the
    // password's error, so the password length is judged first.
    const Row rows[] = {
        {"/x.hvd", 6, ERROR_SUCCESS},
        {fits, 0, ERROR_SUCCESS},
        {fits + "p", 6, ERROR_FILENAME_EXCED_RANGE},
        // Counted in characters of the record: 260 bytes, 259 characters.
        {std::string(MARROWIN_MAX_PATH - 2, 'p') + "\xC3\xA9", 1, ERROR_SUCCESS},
        // A character beyond the basic plane takes two.
        {std::string(MARROWIN_MAX_PATH - 3, 'p') + "\xF0\x9F\x98\x80", 1, ERROR_SUCCESS},
        {std::string(MARROWIN_MAX_PATH - 2, 'p') + "\xF0\x9F\x98\x80", 1, ERROR_FILENAME_EXCED_RANGE},
        {"/x.hvd", MARROWIN_MAX_PASSWORD, ERROR_SUCCESS},
        {"/x.hvd", MARROWIN_MAX_PASSWORD + 1, ERROR_INVALID_PARAMETER},
        {fits + "p", MARROWIN_MAX_PASSWORD + 1, ERROR_INVALID_PARAMETER},
    };
    // One character longer than the record can take. Every row shares this text and passes its own
    // length, so the function has to go by the length given and not look for a terminating null.
    const std::string password(MARROWIN_MAX_PASSWORD + 1, 's');
    for (const Row& r : rows) {
        VolumeMountRequest request;
        // Fills the record with a nonzero pattern, so a field the function forgets to set, or
        // fails to wipe on refusal, is noticed.
        memset(&request, 0x5A, sizeof request);
        EXPECT_EQ(FillMountRequest(&request, r.path, password.c_str(), r.passwordLength, settings), r.result)
            << r.path.size() << " " << r.passwordLength;
        if (r.result != ERROR_SUCCESS) {
            const VolumeMountRequest zero{};
            EXPECT_EQ(memcmp(&request, &zero, sizeof request), 0) << "a refused record keeps nothing";
            continue;
        }
        EXPECT_EQ(hv::utf16::ToUtf8(request.wszVolume), r.path);
        EXPECT_EQ(+request.nPasswordLen, static_cast<int32_t>(r.passwordLength));
        // Compared by length because a password of the full MARROWIN_MAX_PASSWORD characters need
        // not be followed by a null.
        EXPECT_EQ(std::string(request.szPassword, r.passwordLength), password.substr(0, r.passwordLength));
        EXPECT_EQ(+request.nDosDriveNo, 7);
        EXPECT_EQ(+request.bCache, 1);
        // The setting and the field are opposites: shared 1 becomes exclusive 0.
        EXPECT_EQ(+request.bExclusiveAccess, 0);
        EXPECT_EQ(+request.bMountReadOnly, 1);
        EXPECT_EQ(+request.bMountRemovable, 0);
        EXPECT_EQ(+request.bMountManager, 0);
        EXPECT_EQ(+request.nReturnCode, 0);
    }
}

// A container held open elsewhere refuses exclusive access but allows shared access, and one held
// exclusively refuses both. The client tries exclusive first, asks, and on a yes tries shared.
// Files and devices have their own question (25121 or 25069) and their own message when shared
// access fails as well (25119 or 25064).
TEST_F(Client, SharingViolationsAskForSharedAccess) {
    const std::string file = Container("held.hvd", "pw");
    driver_.containers[file].heldOpen = true;
    const std::string device = "\\Device\\Harddisk1\\Partition1";
    driver_.containers[device] = FakeDriver::Container{"pw", 1 << 20, 1, true, false};
    const struct {
        std::string path;
        int answer;
        int quiet;
        bool exclusiveHeld;
        int result;
        std::vector<unsigned> ids;
    } rows[] = {
        {file, VOLUME_IDYES, 0, false, 2, {25121}},
        {file, VOLUME_IDNO, 0, false, -1, {25121}},
        {file, VOLUME_IDNO, 1, false, 2, {}}, // quiet answers yes by itself
        {file, VOLUME_IDYES, 0, true, -1, {25121, 25119}},
        {device, VOLUME_IDYES, 0, false, 2, {25069}},
        {device, VOLUME_IDYES, 0, true, -1, {25069, 25064}},
    };
    CDriverClient client;
    for (const auto& r : rows) {
        g_shown.clear();
        // Replaces the whole queue, so the answer that the quiet row never uses does not reach the
        // next row's question.
        g_answers = {r.answer};
        driver_.containers[r.path].heldExclusive = r.exclusiveHeld;
        EXPECT_EQ(client.Mount(drive_, r.path, "pw", 0, 0, nullptr, r.quiet), r.result) << r.path;
        EXPECT_EQ(Ids(), r.ids) << r.path << " " << r.answer;
        if (r.result == 2) {
            EXPECT_FALSE(driver_.volumes[drive_].exclusive);
            // Frees the drive; otherwise the next row would be refused for a letter in use before
            // its container is tried.
            EXPECT_EQ(client.Dismount(drive_, 0), 1);
        }
    }
    // Asked for shared access from the start: no question.
    g_shown.clear();
    driver_.containers[file].heldExclusive = false;
    EXPECT_EQ(client.Mount(drive_, file, "pw", 0, 1, nullptr, 0), 2);
    EXPECT_TRUE(g_shown.empty());
}

// A volume whose file system is refused as damaged: the user is asked whether to have it
// repaired, and a yes sends the repairing mount. Nothing is repaired unasked (a quiet mount)
// or where the mount writes nothing (read-only): the error is said then.
TEST_F(Client, ADamagedFileSystemIsRepairedWhenTheUserSaysSo) {
    const std::string file = Container("crashed.hvd", "pw");
    const DWORD plain = IOCTL_MOUNT_VOLUME, repairing = IOCTL_MOUNT_VOLUME_REPAIRING;
    // The last column is the exact series of mount requests. Only a yes to the question adds the
    // repairing one; in the other rows the plain request stays alone.
    const struct {
        int answer;
        int quiet;
        int readOnly;
        int result;
        std::vector<unsigned> ids;
        std::vector<DWORD> sent;
    } rows[] = {
        {VOLUME_IDYES, 0, 0, 2, {25126}, {plain, repairing}},
        {VOLUME_IDNO, 0, 0, -1, {25126}, {plain}},
        {VOLUME_IDYES, 1, 0, -1, {}, {plain}},
        {VOLUME_IDYES, 0, 1, -1, {0}, {plain}},
    };
    CDriverClient client;
    for (const auto& r : rows) {
        g_shown.clear();
        g_answers = {r.answer};
        driver_.sent.clear();
        driver_.mounts.clear();
        // Set again for each row, so that no row depends on what an earlier repairing mount did to
        // the container.
        driver_.containers[file].damaged = true;
        const VolumeMountOptions options{r.readOnly, 0};
        // Shared access is asked for from the start, so no sharing question can mix with the
        // repair question, and success is 2 rather than 1.
        EXPECT_EQ(client.Mount(drive_, file, "pw", 0, 1, &options, r.quiet), r.result) << r.answer << r.quiet;
        EXPECT_EQ(Ids(), r.ids) << r.answer << r.quiet << r.readOnly;
        // The log may hold other requests as well, such as the dismount; only the two mount codes
        // are kept, in the order sent.
        std::vector<DWORD> mounts;
        for (DWORD code : driver_.sent)
            if (code == plain || code == repairing) mounts.push_back(code);
        EXPECT_EQ(mounts, r.sent) << r.answer << r.quiet << r.readOnly;
        if (r.readOnly) {
            ASSERT_EQ(g_shown.size(), 1u);
            EXPECT_EQ(g_shown[0].text, "The disk structure is corrupted and unreadable.");
        }
        // The second send carries the password again.
        for (const VolumeMountRequest& m : driver_.mounts) EXPECT_EQ(std::string(m.szPassword), "pw");
        if (r.result == 2) {
            EXPECT_EQ(client.Dismount(drive_, 0), 1);
        }
    }
}

TEST_F(Client, DismountRetriesThenForces) {
    const std::string a = Container("a.hvd", "pw"), b = Container("b.hvd", "pw");
    CDriverClient client;
    // Busy for three requests: the fourth dismounts without force.
    driver_.AddVolume(drive_, a, 1 << 20, 1, 3);
    // Both entries name the same drive, although only the second is for the volume mounted there.
    // This shows that a dismount clears by drive and not by path.
    Register({{b, Root(drive_)}, {a, Root(drive_)}});
    EXPECT_EQ(client.Dismount(drive_, 0), 1);
    // Three busy answers and the one that succeeds: 3 + 1 = 4, still within the five tries made
    // without force.
    EXPECT_EQ(driver_.Count(IOCTL_DISMOUNT_VOLUME), 4);
    // Only the first entry with that drive is cleared.
    EXPECT_EQ(RecordedDrives(), (std::vector<std::string>{"", Root(drive_)}));
    EXPECT_EQ(g_broadcasts.back(), (std::pair<DWORD, DWORD>(DBT_DEVICEREMOVECOMPLETE, 1u << drive_)));
    EXPECT_FALSE(GetLogicalDrives() & (1u << drive_));

    // Busy for good: five requests, then one with force, without asking.
    driver_.sent.clear();
    // A busy count of -1 never runs out, so only a forced request can remove this volume.
    driver_.AddVolume(drive_, a, 1 << 20, 1, -1);
    EXPECT_EQ(client.Dismount(drive_, 0), 1);
    EXPECT_EQ(driver_.Count(IOCTL_DISMOUNT_VOLUME), 6);
    EXPECT_TRUE(g_shown.empty());
    // The first entry was cleared by the earlier dismount, so this one reached the second entry,
    // now the first with that drive.
    EXPECT_EQ(RecordedDrives(), (std::vector<std::string>{"", ""}));

    // No volume there: 0, and a stale record is cleared.
    Register({{a, Root(drive_)}});
    EXPECT_EQ(client.Dismount(drive_, 0), 0);
    EXPECT_EQ(RecordedDrives(), std::vector<std::string>{""});
    driver_.AddVolume(drive_, a, 1 << 20);
    EXPECT_TRUE(client.ForceDismountLetter(MakeDriveItemValue(static_cast<char>('A' + drive_), true)));
    // The volume went with the call before, so there is nothing left to dismount and the result is
    // false.
    EXPECT_FALSE(client.ForceDismountLetter(MakeDriveItemValue(static_cast<char>('A' + drive_), true)));
}

TEST_F(Client, DismountAll) {
    const std::string a = Container("a.hvd", "pw"), b = Container("b.hvd", "pw"), c = Container("c.hvd", "pw");
    CDriverClient client;
    client.m_bBeep = 1;
    int beeps = 0;
    // The callback refers to the local counter, so the previous beep must be put back before this
    // function returns.
    auto previousBeep = SetDriverClientBeep([&] { ++beeps; });
    // Nothing mounted: no dismount request.
    client.DismountAll(nullptr, 0);
    EXPECT_EQ(driver_.Count(IOCTL_DISMOUNT_ALL), 0);
    EXPECT_EQ(beeps, 0);

    const int second = drive_ + 1;
    driver_.AddVolume(drive_, a, 1 << 20);
    driver_.AddVolume(second, b, 1 << 20);
    Register({{a, Root(drive_)}, {b, Root(second)}, {c, ""}});
    client.DismountAll(nullptr, 0);
    EXPECT_TRUE(driver_.volumes.empty());
    // One request covers both volumes; they are not dismounted one by one.
    EXPECT_EQ(driver_.Count(IOCTL_DISMOUNT_ALL), 1);
    EXPECT_EQ(RecordedDrives(), (std::vector<std::string>{"", "", ""}));
    // A single broadcast carries both drives: for D: and E: the mask is 0x8 | 0x10 = 0x18.
    EXPECT_EQ(g_broadcasts.back(),
              (std::pair<DWORD, DWORD>(DBT_DEVICEREMOVECOMPLETE, (1u << drive_) | (1u << second))));
    EXPECT_EQ(beeps, 1);
    EXPECT_TRUE(g_shown.empty());

    // One volume stays busy: five more tries, then the question. "No" keeps it mounted,
    // and only the volume really dismounted loses its recorded drive.
    driver_.sent.clear();
    driver_.AddVolume(drive_, a, 1 << 20, 1, -1);
    driver_.AddVolume(second, b, 1 << 20);
    Register({{a, Root(drive_)}, {b, Root(second)}});
    g_answers = {VOLUME_IDNO};
    client.DismountAll(nullptr, 0);
    // The first request and five more tries. The No that follows sends nothing further.
    EXPECT_EQ(driver_.Count(IOCTL_DISMOUNT_ALL), 6);
    EXPECT_EQ(Ids(), std::vector<unsigned>{8});
    EXPECT_EQ(driver_.volumes.size(), 1u);
    EXPECT_EQ(RecordedDrives(), (std::vector<std::string>{Root(drive_), ""}));
    // The beep marks a complete dismount: it does not sound while a volume stays mounted, and the
    // count rises to 2 only after the forced one.
    EXPECT_EQ(beeps, 1);
    // "Yes" forces.
    g_shown.clear();
    g_answers = {VOLUME_IDYES};
    client.DismountAll(nullptr, 0);
    EXPECT_TRUE(driver_.volumes.empty());
    EXPECT_EQ(Ids(), std::vector<unsigned>{8});
    EXPECT_EQ(RecordedDrives(), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(beeps, 2);
    SetDriverClientBeep(previousBeep);
}

TEST_F(Client, DriveLists) {
    const std::string longPath = dir_ + "/" + std::string(80, 'n') + ".hvd";
    // The letter after this one is left without a volume, so the lists must go by the driver's
    // letters and not assume an unbroken run. The three algorithm numbers (8, 1 and 13) are
    // checked as names further down.
    driver_.AddVolume(drive_, dir_ + "/a.hvd", 3LL << 29, 8);
    driver_.AddVolume(drive_ + 2, "\\Device\\Harddisk1\\Partition1", 100LL << 30, 1);
    driver_.AddVolume(drive_ + 3, longPath, 1 << 20, 13);
    CDriverClient client;
    DriveTextList letters, paths, sizes, algorithms;
    DriveValueList values;
    ASSERT_TRUE(client.GetMountedDrives(letters, values, paths));
    const char L = static_cast<char>('A' + drive_);
    EXPECT_EQ(letters, (DriveTextList{std::string(1, L) + ":", std::string(1, L + 2) + ":",
                                      std::string(1, L + 3) + ":"}));
    EXPECT_EQ(values, (DriveValueList{MakeDriveItemValue(L, true), MakeDriveItemValue(L + 2, true),
                                      MakeDriveItemValue(L + 3, true)}));
    const std::string cut = hv::utf16::ToUtf8(hv::utf16::FromUtf8("\\??\\" + longPath).substr(0, 60)).substr(4) + "...";
    EXPECT_EQ(paths, (DriveTextList{dir_ + "/a.hvd", "\\Device\\Harddisk1\\Partition1", cut}));

    // The same lists are passed again with rows still in them. The empty paths below show that
    // each call replaces their content and does not add to it.
    ASSERT_TRUE(client.GetFreeDriveLetters(letters, values, paths));
    const DWORD used = GetLogicalDrives();
    ASSERT_FALSE(letters.empty());
    for (size_t i = 0; i < letters.size(); ++i) {
        const int d = letters[i][0] - 'A';
        EXPECT_GE(d, 3);
        EXPECT_FALSE(used & (1u << d)) << letters[i];
        EXPECT_EQ(values[i], MakeDriveItemValue(letters[i][0], false));
    }
    EXPECT_TRUE(paths.empty());

    // This call lists mounted and free letters together, with bit 0 of the value telling them
    // apart. The fourth argument, a list of its own, may be null.
    client.GetMountedVolumeDetails(letters, values, paths, nullptr, sizes, algorithms);
    size_t mounted = 0;
    for (size_t i = 0; i < letters.size(); ++i) {
        if (values[i] & 1) {
            ++mounted;
            continue;
        }
        // Free letters get a single space in each text column, not an empty string, so every list
        // has a row for every letter.
        EXPECT_EQ(paths[i], " ");
        EXPECT_EQ(sizes[i], " ");
        EXPECT_EQ(algorithms[i], " ");
    }
    EXPECT_EQ(mounted, 3u);
    // Finds the row of a letter, since free rows may stand between the mounted ones. It is meant
    // for letters known to be listed: for another it would give letters.size(), which is no valid
    // row.
    const auto at = [&](char letter) {
        return std::find(letters.begin(), letters.end(), std::string(1, letter) + ":") - letters.begin();
    };
    EXPECT_EQ(sizes[at(L)], "1.5 GB");
    EXPECT_EQ(algorithms[at(L)], "AES-Blowfish-Serpent");
    EXPECT_EQ(sizes[at(L + 2)], "100 GB");
    EXPECT_EQ(algorithms[at(L + 2)], "AES");
    EXPECT_EQ(algorithms[at(L + 3)], "Twofish-Serpent");
    size_t free = 0;
    for (int d = 3; d < 26; ++d) free += (used & (1u << d)) ? 0 : 1;
    // Counting D: to Z: independently and comparing the totals shows that no letter is missing or
    // listed twice.
    EXPECT_EQ(letters.size(), mounted + free);
}

TEST_F(Client, UnreachableDriver) {
    driver_.reachable = false;
    CDriverClient client;
    EXPECT_NE(client.EnsureDriverOpen(), 0);
    EXPECT_FALSE(client.WipePasswordCache());
    DriveTextList letters, paths;
    DriveValueList values;
    EXPECT_FALSE(client.GetMountedDrives(letters, values, paths));
    // Three calls have failed by now but only two messages were shown, so one of the failures is
    // reported through its result alone.
    ASSERT_EQ(g_shown.size(), 2u);
    EXPECT_EQ(g_shown[0].text, "Halvorn has failed to communicate with Halvorn Driver Services");
    EXPECT_EQ(OpenDriverDevice(), 1);
}

TEST_F(Client, HandleLifetime) {
    {
        // The inner scope ends the client's life before the checks that follow, which is what lets
        // them see the connection closed.
        CDriverClient client;
        EXPECT_EQ(client.EnsureDriverOpen(), 0);
        EXPECT_EQ(driver_.connects, 1);
        driver_.cache.push_back("pw");
        EXPECT_TRUE(client.WipePasswordCache());
        EXPECT_TRUE(driver_.cache.empty());
    }
    // Closed with the client: the next one connects again.
    EXPECT_FALSE(driver_.open);
    {
        CDriverClient client;
        EXPECT_EQ(client.EnsureDriverOpen(), 0);
        // The counter belongs to the driver and runs on across clients, so 2 means exactly one new
        // connection.
        EXPECT_EQ(driver_.connects, 2);
    }
    // A client that never talked to the driver connects nothing while it goes.
    { CDriverClient client; }
    EXPECT_EQ(driver_.connects, 2);
}

// Codes 0, 17 and 100 show nothing. Codes 3 and 36 have a second text for when Caps Lock is on,
// and id 0 marks a text that is not one of the numbered messages.
TEST_F(Client, MountErrorMessages) {
    SetLastError(ERROR_ACCESS_DENIED);
    const struct {
        int code;
        bool caps;
        std::vector<unsigned> ids;
        const char* text;
    } rows[] = {
        {0, false, {}, nullptr},
        {100, false, {}, nullptr},
        {17, false, {}, nullptr},
        {2, false, {25007}, nullptr},
        {3, false, {25024}, nullptr},
        {3, true, {25118}, nullptr},
        {36, false, {25051}, nullptr},
        {36, true, {25111}, nullptr},
        {7, false, {25025}, nullptr},
        {16, false, {0}, "Incompatible driver version (this program needs 3.1a)."},
        {99, false, {0}, "Unknown error (99)."},
        {1, false, {0}, nullptr},
    };
    for (const auto& r : rows) {
        g_shown.clear();
        g_caps = r.caps;
        ShowMountErrorMessage(nullptr, 0, r.code);
        EXPECT_EQ(Ids(), r.ids) << r.code;
        // A null text means that only the id is checked. In the comparison, at(0) throws when
        // nothing was shown, which Google Test reports as a failure, where plain indexing would
        // read past the end.
        if (r.text) {
            EXPECT_EQ(g_shown.at(0).text, r.text);
        }
    }
}
