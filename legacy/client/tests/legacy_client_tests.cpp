// The legacy driver client against a scripted driver behind its port: the records and
// codes, opening and the version, mounting with its letter and the wiped password, the
// lists, dismounting with its lock passes, the texts of the result codes, the open test and
// partition enumeration, and the service pipe's replies.
#include "legacy/client/core_utils.h"
#include "legacy/client/legacy_driver_client.h"
#include "legacy/client/tests/legacy_test_support.h"
#include "platform/kernel/kernel.h"
#include "platform/win32/mutex.h"
#include "volume/client/driver_connection.h"
#include "volume/protocol.h"
#include "volume/client/volume_utils.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace legacy_driver;

namespace {

// The codes are the system's formula over device type 7 and functions 0x800 and up.
static_assert(IOCTL_MOUNT == CTL_CODE(7, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS) && IOCTL_MOUNT == 0x72000);
// Each function number moves the code by 4, since the two lowest bits hold the method: function
// 0x801 gives 0x72004 and 0x803 gives 0x7200C.
static_assert(IOCTL_LIST == 0x72004 && IOCTL_OPEN_TEST == 0x72008 && IOCTL_DISMOUNT == 0x7200C);
// The release code is far from the others: 0x3FE8 divided by 4 is function 0xFFA.
static_assert(IOCTL_WIPE_CACHE == 0x72010 && IOCTL_VERSION == 0x72018 && IOCTL_RELEASE_VOLUME == 0x73FE8);
static_assert(IOCTL_FLUSH_9X == 0x7201C && IOCTL_PREPARE_DISMOUNT_9X == 0x72020);
static_assert(IOCTL_SECTOR_IO_9X == 0x72024 && IOCTL_OPENED_9X == 0x72028);
// Where the two drivers' numbers meet, the sizes tell their records apart.
static_assert(IOCTL_MOUNT == IOCTL_MOUNT_VOLUME && sizeof(MountRequest) != sizeof(VolumeMountRequest));
static_assert(IOCTL_LIST == IOCTL_LIST_MOUNTED && sizeof(MountList) != sizeof(MountedVolumeList));
static_assert(IOCTL_DISMOUNT == IOCTL_DISMOUNT_VOLUME && sizeof(DismountRequest) != sizeof(DriveDismountRequest));
static_assert(IOCTL_RELEASE_VOLUME == IOCTL_DISMOUNT_ALL);
// Drive 4 is 'E', 0x45, so its mounted code is 0x450001: the letter in the high word and the
// mounted flag in the low one.
static_assert(DriveCode(4, true) == ((uint32_t('E') << 16) + 1) && DriveFromCode(DriveCode(4, true)) == 4);

// A packed record's field read by value (the test macros bind references).
template <class T> T Value(T v) { return v; }

// One message as the user would have seen it. The tests compare the text and caption themselves,
// so the recorder has to keep copies.
struct Shown {
    std::string text;
    std::string caption;
};
std::vector<Shown> g_shown;
// A message given only by its id is kept as that number in decimal, and an absent caption as an
// empty string, so null never reaches std::string.
int Record(HWND, unsigned id, const char* text, const char* caption, unsigned) {
    g_shown.push_back({text ? text : std::to_string(id), caption ? caption : ""});
    return VOLUME_IDOK;
}

HANDLE Handle(uintptr_t n) { return reinterpret_cast<HANDLE>(n); }
// The control device has a value below 0x200, where the volume handles start; Control tells the
// two kinds apart by that.
const HANDLE kControl = Handle(0x100);

// A scripted driver: mounted volumes by drive, a version, results to answer, volumes that
// refuse their lock a number of times, and every call kept.
class ScriptedDriver : public LegacyDriverPort {
public:
    // Takes the place of the current port for as long as the object lives and puts the former one
    // back, so clients must be created after it and destroyed before it.
    ScriptedDriver() { previous_ = SetLegacyDriverPort(this); }
    ~ScriptedDriver() override { SetLegacyDriverPort(previous_); }

    HANDLE OpenControlDevice() override {
        // Counted before the reachability check, so failed attempts count as well.
        ++opens;
        if (!reachable) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        return kControl;
    }
    HANDLE OpenVolume(const std::string& name) override {
        volumeOpens.push_back(name);
        // A volume name such as \\.\E: has six characters with the letter at index 4. Any other
        // length gives -1, which ends as file not found.
        const int drive = name.size() == 6 ? name[4] - 'A' : -1;
        // Tested before the mounted volumes, so a drive can be mounted and still refuse to open.
        if (unopenable.count(drive)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        if (!volumes.count(drive)) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        return Handle(0x200 + static_cast<uintptr_t>(drive));
    }
    BOOL Control(HANDLE handle, DWORD code, void* input, DWORD inputSize, void*, DWORD, DWORD* returned) override {
        // Control and volume codes go into one list, which lets a test check their order across
        // both kinds of handle.
        calls.push_back(code);
        if (returned) *returned = 0;
        if (handle != kControl) return VolumeControl(static_cast<int>(reinterpret_cast<uintptr_t>(handle) - 0x200), code);
        // A record of the wrong size is refused before it is read or written. Some codes are
        // shared with the other driver's records, so the number alone does not prove what the
        // buffer holds.
        if (RequestSize(code) != static_cast<int>(inputSize)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        switch (code) {
        case IOCTL_VERSION: *static_cast<uint32_t*>(input) = version; return TRUE;
        case IOCTL_MOUNT: {
            auto* r = static_cast<MountRequest*>(input);
            // Copied as it arrives, before the result is written and before the client wipes its
            // own record, so the tests can still see the password sent.
            mounts.push_back(*r);
            // Mounting can fail in two ways: here the call itself fails with a Win32 error, while
            // a non-zero mountResult lets the call succeed and reports the failure inside the
            // record.
            if (!mountSucceeds) {
                SetLastError(ERROR_ACCESS_DENIED);
                return FALSE;
            }
            r->result = mountResult;
            const int drive = r->drive; // a packed field: read by value
            if (mountResult == 0) volumes[drive] = std::u16string(r->path);
            return TRUE;
        }
        case IOCTL_LIST: {
            auto* list = static_cast<MountList*>(input);
            memset(list, 0, sizeof *list);
            for (auto& [d, path] : volumes) {
                // Bit d of the mask stands for drive d, so E: is bit 4. At most 63 characters of a
                // path are copied, over a zeroed record.
                list->mask |= 1u << d;
                memcpy(list->paths[d], path.data(), std::min<size_t>(path.size(), 63) * 2);
            }
            return TRUE;
        }
        case IOCTL_DISMOUNT: {
            auto* r = static_cast<DismountRequest*>(input);
            const int drive = r->drive;
            dismounts.push_back(drive);
            // A scripted result leaves the volume mounted. Otherwise erase returns 1 for a mounted
            // drive, which becomes 0, and 0 for an unknown one, which becomes RESULT_NOT_MOUNTED.
            r->result = dismountResult ? dismountResult : (volumes.erase(drive) ? 0 : RESULT_NOT_MOUNTED);
            return TRUE;
        }
        case IOCTL_OPEN_TEST: {
            auto* r = static_cast<OpenTest*>(input);
            const std::u16string path(r->path);
            // A busy path fails with another error than an absent one, which is how the client can
            // tell that the volume exists.
            if (busyPaths.count(path)) {
                SetLastError(ERROR_SHARING_VIOLATION);
                return FALSE;
            }
            if (!openable.count(path)) {
                SetLastError(ERROR_FILE_NOT_FOUND);
                return FALSE;
            }
            return TRUE;
        }
        case IOCTL_WIPE_CACHE: return TRUE;
        default: SetLastError(ERROR_INVALID_FUNCTION); return FALSE;
        }
    }
    // Answers on a volume's own handle. The volume stays in the map whatever is sent here: only
    // IOCTL_DISMOUNT takes it out.
    BOOL VolumeControl(int drive, DWORD code) {
        if (code == FSCTL_LOCK_VOLUME) {
            if (lockRefusals[drive] != 0) {
                // A positive count runs down to 0 and then the lock is granted; a negative one is
                // never reduced and refuses for good. A drive without an entry starts at 0 and
                // locks at once.
                if (lockRefusals[drive] > 0) --lockRefusals[drive];
                ++refusals;
                SetLastError(ERROR_ACCESS_DENIED);
                return FALSE;
            }
            return TRUE;
        }
        return code == FSCTL_DISMOUNT_VOLUME || code == IOCTL_RELEASE_VOLUME;
    }
    void Close(HANDLE handle) override {
        // Counts volume handles as well as the control device; controlCloses counts the latter
        // alone.
        ++closes;
        if (handle == kControl) ++controlCloses;
    }
    BOOL DefineDosName(const std::string& name, const std::string& target, DosNameChange change) override {
        if (defineFails) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        // Removal needs both name and target to match, so a link that meanwhile points elsewhere
        // is left in place. Any other change defines the name and overwrites an earlier target.
        if (change == DOS_NAME_REMOVE_EXACT) {
            if (!links.count(name) || links[name] != target) {
                SetLastError(ERROR_FILE_NOT_FOUND);
                return FALSE;
            }
            links.erase(name);
        } else {
            links[name] = target;
        }
        return TRUE;
    }
    BOOL QueryDosName(const std::string& name) override { return links.count(name) ? TRUE : FALSE; }
    // A volume mounted as if by another client: on the driver and its letter defined.
    void Mounted(int drive, const std::u16string& path) {
        volumes[drive] = path;
        links[std::string(1, static_cast<char>('A' + drive)) + ":"] = std::string(kVolumeDevicePrefix) + static_cast<char>('A' + drive);
    }
    // Only noted, so the tests that go through the lock passes do not really wait.
    void Pause(DWORD ms) override { pauses.push_back(ms); }
    void Beep() override { ++beeps; }
    BOOL OpenFolder(const std::string& url) override {
        folders.push_back(url);
        return TRUE;
    }
    BOOL CallPipe(const std::string& pipe, const std::string& request, std::string* reply) override {
        pipeRequests.push_back(pipe + "|" + request);
        // An empty reply stands for a pipe that is not there; a test sets pipeReply to have a
        // service answer.
        if (pipeReply.empty()) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
        *reply = pipeReply;
        return TRUE;
    }

    bool reachable = true;
    uint32_t version = kDriverVersion;
    bool mountSucceeds = true;
    int mountResult = 0;
    // While this is not 0, every dismount request is answered with it and no volume leaves the
    // map.
    int dismountResult = 0;
    bool defineFails = false;
    std::map<int, std::u16string> volumes;
    std::map<int, int> lockRefusals; // -1: always
    std::set<std::u16string> openable, busyPaths;
    std::set<int> unopenable;
    std::map<std::string, std::string> links;
    std::vector<DWORD> calls;
    std::vector<MountRequest> mounts;
    std::vector<int> dismounts;
    std::vector<std::string> volumeOpens, folders, pipeRequests;
    std::vector<DWORD> pauses;
    std::string pipeReply;
    int opens = 0, closes = 0, controlCloses = 0, beeps = 0, refusals = 0;

private:
    LegacyDriverPort* previous_ = nullptr;
};

// Installs the scripted driver as a member, so it is in place before SetUp and goes after
// TearDown, while the clients are locals of the tests and are gone by then. The resource loader
// finds no text, so the wording compared in the tests comes from the code itself and not from a
// resource.
class LegacyClient : public ::testing::Test {
protected:
    void SetUp() override {
        g_shown.clear();
        previous_ = SetVolumeMessageFunction(Record);
        previousTexts_ = SetResourceTextLoader([](unsigned) { return std::string(); });
    }
    void TearDown() override {
        // Both hooks are global to the process; left in place, they would reach into the tests
        // that follow.
        SetResourceTextLoader(previousTexts_);
        SetVolumeMessageFunction(previous_);
    }
    ScriptedDriver driver_;
    VolumeMessageFunction previous_ = nullptr;
    ResourceTextLoader previousTexts_;
};

// ---- opening ---------------------------------------------------------------------------------
TEST_F(LegacyClient, OpensOnceAndChecksTheVersion) {
    CLegacyDriverClient client;
    EXPECT_EQ(client.OpenDriver(), 0);
    EXPECT_EQ(driver_.opens, 1) << "an open device is kept";
    EXPECT_EQ(client.m_strTitle, "Halvorn 1.0");
    EXPECT_EQ(LegacyOsClass(), 12);
    // A client built on the core's driver state stores the opened device there, so the core can go
    // on using it after the client.
    LegacyCoreContext core;
    CLegacyDriverClient onCore(core.driver);
    EXPECT_EQ(onCore.OpenDriver(), 0);
    EXPECT_EQ(coreDeviceHandle(core), kControl) << "the core learns the device it lends";
}

TEST_F(LegacyClient, AnOlderDriverGives16AndTheVersionText) {
    driver_.version = 0x100;
    CLegacyDriverClient client;
    // The device opens but reports an older version, so the result is 16 and not the 1 of an
    // absent driver.
    const int result = client.OpenDriver();
    EXPECT_EQ(result, 16);
    client.ShowResultMessage(nullptr, result);
    ASSERT_EQ(g_shown.size(), 1u);
    EXPECT_NE(g_shown[0].text.find("V1.0.1"), std::string::npos) << g_shown[0].text;
    EXPECT_EQ(g_shown[0].caption, "Halvorn 1.0");
}

TEST_F(LegacyClient, AnAbsentDriverGives1) {
    // Set before the client is built, so the device cannot have been opened earlier and kept.
    driver_.reachable = false;
    CLegacyDriverClient client;
    EXPECT_EQ(client.OpenDriver(), 1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(client.IsDriverAvailable());
    LegacyTextList letters, paths;
    LegacyCodeList codes;
    EXPECT_FALSE(client.ListMountedVolumes(letters, codes, paths));
    EXPECT_FALSE(client.ClearPasswordCache());
    // Two messages after several failing calls: not every failure is shown to the user.
    ASSERT_EQ(g_shown.size(), 2u);
    EXPECT_EQ(g_shown[0].text, "Halvorn has failed to communicate with Halvorn Driver Services");
}

TEST_F(LegacyClient, EveryClientHoldsTheNamedMutexAndAMountIgnoresThatItExisted) {
    CLegacyDriverClient first;
    CLegacyDriverClient second; // finds the mutex: ERROR_ALREADY_EXISTS, reported to nobody
    // The probe is there to read the last error; a result of already exists proves that the
    // clients keep the name alive.
    HANDLE probe = CreateMutex(nullptr, TRUE, "Halvorn 1.0");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << "the clients hold the named mutex";
    EXPECT_EQ(win32::MutexName(probe), "Halvorn 1.0");
    CloseHandle(probe);
    // Leaves the same error behind as the second client's construction does, right before the
    // mount, which must not take it for a failure of its own.
    SetLastError(ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(second.MountVolume(DriveCode(4, false), "/data/a.hvd", 0, "pw", FALSE));
}

TEST_F(LegacyClient, DestructionClearsTheCoreState) {
    { CLegacyDriverClient client; client.OpenDriver(); }
    EXPECT_EQ(driver_.closes, 1);
    // A client on the core's handles closes neither; the core's release does.
    LegacyCoreContext core;
    { CLegacyDriverClient client(core.driver); client.OpenDriver(); }
    // Still 1, the close from the first client: the one on the core's state left the device open.
    // The release then makes it 2.
    EXPECT_EQ(driver_.closes, 1);
    coreReleaseState(core);
    EXPECT_EQ(coreDeviceHandle(core), INVALID_HANDLE_VALUE);
    EXPECT_EQ(driver_.closes, 2);
}

// ---- result texts ----------------------------------------------------------------------------
TEST_F(LegacyClient, ResultCodesToTexts) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {3, "Incorrect password or not a Halvorn volume."},
        {7, "The volume contains files or folders that are being used by applications or the system."},
        {2, "Out of memory."},
        {99, "Unknown error (99)."},
        {17, "Unknown error (17)."},
    };
    CLegacyDriverClient client;
    for (const auto& c : cases) {
        g_shown.clear();
        client.ShowResultMessage(nullptr, c.code);
        ASSERT_EQ(g_shown.size(), 1u) << c.code;
        EXPECT_EQ(g_shown[0].text, c.text) << c.code;
    }
    // Code 1 is the last Win32 error's own text.
    g_shown.clear();
    // Set right before the call, because any system call in between could replace the last error
    // that code 1 reads.
    SetLastError(ERROR_FILE_NOT_FOUND);
    client.ShowResultMessage(nullptr, 1);
    ASSERT_EQ(g_shown.size(), 1u);
    EXPECT_EQ(g_shown[0].text, win32::ErrorText(ERROR_FILE_NOT_FOUND));
    // Every code the driver or the client gives has a text of its own.
    for (int code : {5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 32, 33, 34, 35, 36, 37, 38}) {
        g_shown.clear();
        client.ShowResultMessage(nullptr, code);
        ASSERT_EQ(g_shown.size(), 1u);
        EXPECT_EQ(g_shown[0].text.find("Unknown error"), std::string::npos) << code;
        EXPECT_FALSE(g_shown[0].text.empty()) << code;
    }
}

// ---- mounting --------------------------------------------------------------------------------
TEST_F(LegacyClient, MountDefinesTheLetterAndWipesThePassword) {
    CLegacyDriverClient client;
    SetLastError(ERROR_ALREADY_EXISTS); // a stale error must not fail the mount
    ASSERT_TRUE(client.MountVolume(DriveCode(4, false), "/data/secret", 0, "sesame", TRUE));
    ASSERT_EQ(driver_.mounts.size(), 1u);
    // Refers into the vector of recorded mounts, so it is valid only until the next mount is
    // recorded and may move the elements.
    const MountRequest& sent = driver_.mounts[0];
    // A path without a dot gets the extension appended; "/data/other.vol" further down already has
    // one.
    EXPECT_EQ(std::u16string(sent.path), u"/data/secret.HVD");
    EXPECT_STREQ(sent.password, "sesame");
    EXPECT_EQ(Value(sent.passwordLength), 6);
    EXPECT_EQ(Value(sent.drive), 4);
    EXPECT_EQ(Value(sent.cache), 0);
    // The time is stamped inside the call, so a few seconds of difference are allowed.
    EXPECT_NEAR(Value(sent.mountTime), static_cast<int32_t>(time(nullptr)), 5);
    // Checks the whole password field of the client's own record, not only the six characters
    // used. The driver's copy above still has them.
    for (char b : client.LastMountRequest().password) ASSERT_EQ(b, 0);
    EXPECT_EQ(driver_.links["E:"], "\\Device\\HV10E");
    // The last argument asks for the folder to be opened once the volume is mounted; the second
    // mount passes FALSE and the count stays at 1.
    EXPECT_EQ(driver_.folders, std::vector<std::string>{"file://E:\\"});
    EXPECT_EQ(driver_.beeps, 0);
    // The beep is off by default and sounds only after this flag is set.
    client.m_bBeepAfterMount = 1;
    ASSERT_TRUE(client.MountVolume(DriveCode(5, false), "/data/other.vol", 0, "sesame", FALSE));
    EXPECT_EQ(driver_.beeps, 1);
    EXPECT_EQ(driver_.folders.size(), 1u);
}

// Both ways of failing are tried: result 7 in a record whose call succeeded, then a call that
// fails itself. The first shows the text of the code, the second that of the Win32 error, and each
// must leave the password field zeroed.
TEST_F(LegacyClient, AFailedMountWipesThePasswordTooAndDefinesNothing) {
    CLegacyDriverClient client;
    driver_.mountResult = 7;
    EXPECT_FALSE(client.MountVolume(DriveCode(4, false), "/data/a.hvd", 0, "sesame", FALSE));
    EXPECT_TRUE(driver_.links.empty());
    ASSERT_EQ(g_shown.size(), 1u);
    EXPECT_EQ(g_shown[0].text, "The volume contains files or folders that are being used by applications or the system.");
    for (char b : client.LastMountRequest().password) ASSERT_EQ(b, 0);

    driver_.mountSucceeds = false;
    g_shown.clear();
    EXPECT_FALSE(client.MountVolume(DriveCode(4, false), "/data/a.hvd", 0, "sesame", FALSE));
    for (char b : client.LastMountRequest().password) ASSERT_EQ(b, 0);
    ASSERT_EQ(g_shown.size(), 1u);
    EXPECT_EQ(g_shown[0].text, win32::ErrorText(ERROR_ACCESS_DENIED));
}

// The driver has already mounted the volume when the letter fails, so the client must send a
// dismount for drive 4; otherwise a volume would stay mounted that no letter reaches.
TEST_F(LegacyClient, AVolumeWhoseLetterCannotBeDefinedIsDismountedAgain) {
    CLegacyDriverClient client;
    driver_.defineFails = true;
    EXPECT_FALSE(client.MountVolume(DriveCode(4, false), "/data/a.hvd", 0, "sesame", FALSE));
    EXPECT_EQ(driver_.dismounts, std::vector<int>{4});
    EXPECT_TRUE(driver_.volumes.empty());
}

TEST_F(LegacyClient, LongPathsAreRefusedAndPasswordsCut) {
    CLegacyDriverClient client;
    // 1 + 258 + 2 makes 261 characters, which is refused before anything reaches the driver.
    EXPECT_FALSE(client.MountVolume(DriveCode(4, false), "/" + std::string(258, 'p') + ".x", 0, "pw", FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_TRUE(driver_.mounts.empty()) << "a cut path names another file: nothing is sent";
    const std::string fits = "/" + std::string(256, 'p') + ".x"; // 259 characters
    ASSERT_TRUE(client.MountVolume(DriveCode(4, false), fits, 0, std::string(150, 'k').c_str(), FALSE));
    // Unlike a path, a password that is too long is cut: 100 of the 150 characters are sent and
    // the mount goes on.
    EXPECT_EQ(Value(driver_.mounts[0].passwordLength), 100);
    EXPECT_EQ(std::u16string(driver_.mounts[0].path).size(), 259u);
}

// Floppy names are matched with their exact case, but the device prefix in any case. A dot
// anywhere in the path counts as an extension, even one in a folder name: "/home/a.b/volume" stays
// as it is.
TEST(LegacyPaths, NormalizeVolumePath) {
    const struct {
        const char* in;
        const char* out;
        BOOL device;
        const char* extension;
    } cases[] = {
        {"Floppy (A:)", "\\Device\\Floppy0", TRUE, ".HVD"},
        {"Floppy (B:)", "\\Device\\Floppy1", TRUE, ".HVD"},
        {"floppy (a:)", "floppy (a:).HVD", FALSE, ".HVD"},
        {"\\device\\harddisk0\\partition1", "\\device\\harddisk0\\partition1", TRUE, ".HVD"},
        {"\\DEVICE\\HARDDISK0\\PARTITION1", "\\DEVICE\\HARDDISK0\\PARTITION1", TRUE, ".HVD"},
        {"/home/a.b/volume", "/home/a.b/volume", FALSE, ".HVD"},
        {"/home/volume", "/home/volume.HVD", FALSE, ".HVD"},
        {"/home/volume", "/home/volume.vol", FALSE, ".vol"},
    };
    for (const auto& c : cases) {
        // Neither TRUE nor FALSE, so a call that did not write the flag would fail the comparison.
        BOOL device = 2;
        EXPECT_EQ(CLegacyDriverClient::NormalizeVolumePath(c.in, &device, c.extension), c.out) << c.in;
        EXPECT_EQ(device, c.device) << c.in;
    }
}

// ---- lists -----------------------------------------------------------------------------------
TEST_F(LegacyClient, DriveLists) {
    driver_.Mounted(4, u"\\??\\/data/e.hvd");
    driver_.Mounted(5, u"\\Device\\Harddisk0\\Partition1");
    CLegacyDriverClient client;
    LegacyTextList letters, paths;
    LegacyCodeList codes;
    ASSERT_TRUE(client.ListMountedVolumes(letters, codes, paths));
    EXPECT_EQ(letters, (LegacyTextList{"E:", "F:"}));
    // The low word 1 marks a mounted drive; the free drives further down have 0 there.
    EXPECT_EQ(codes, (LegacyCodeList{('E' << 16) + 1, ('F' << 16) + 1}));
    EXPECT_EQ(paths, (LegacyTextList{"\\??\\/data/e.hvd", "\\Device\\Harddisk0\\Partition1"}));

    // 0x0D has bits 0, 2 and 3 set: A, C and D are in use. B is left out although its bit is
    // clear, so the list runs from E to Z, 22 letters. E and F appear although they are mounted,
    // because the mask passed in decides what is free. The earlier entries of the lists are
    // dropped.
    client.BuildDriveLists(letters, codes, paths, 0x0D, LEGACY_LIST_FREE, nullptr);
    ASSERT_EQ(letters.size(), 22u);
    EXPECT_EQ(letters.front(), "E:");
    EXPECT_EQ(letters.back(), "Z:");
    EXPECT_EQ(codes.front(), DWORD('E') << 16);
    EXPECT_EQ(codes.back(), DWORD('Z') << 16);
    EXPECT_TRUE(paths.empty());
}

// ---- dismounting -----------------------------------------------------------------------------
TEST_F(LegacyClient, DismountLocksReleasesAndRemovesTheLetter) {
    driver_.Mounted(4, u"/data/e.hvd");
    CLegacyDriverClient client;
    // Both start at a value other than 0, so the result of 0 below must have been written by the
    // call.
    DWORD error = 7;
    int result = 7;
    ASSERT_TRUE(client.DismountDrive(4, &error, &result));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(driver_.volumeOpens, std::vector<std::string>{"\\\\.\\E:"});
    // Only the last four calls are compared, since opening the driver puts calls of its own before
    // them. The volume is locked before its file system is dismounted, and the driver lets go of
    // it last.
    const std::vector<DWORD> order(driver_.calls.end() - 4, driver_.calls.end());
    EXPECT_EQ(order, (std::vector<DWORD>{FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME, IOCTL_RELEASE_VOLUME, IOCTL_DISMOUNT}));
    EXPECT_TRUE(driver_.links.empty());
    EXPECT_TRUE(driver_.pauses.empty());
}

// Two passes of 16 attempts make the 32 refusals, with a single pause of 1000 between them.
// Without a lock no dismount is sent and the volume stays mounted.
TEST_F(LegacyClient, ALockRefusedTwiceSixteenTimesGives14) {
    driver_.Mounted(4, u"/data/e.hvd");
    driver_.lockRefusals[4] = -1;
    CLegacyDriverClient client;
    DWORD error = 0;
    int result = 0;
    EXPECT_FALSE(client.DismountDrive(4, &error, &result));
    EXPECT_EQ(result, 14);
    EXPECT_EQ(driver_.refusals, 32);
    EXPECT_EQ(driver_.pauses, std::vector<DWORD>{1000});
    EXPECT_TRUE(driver_.dismounts.empty());
    EXPECT_EQ(driver_.volumes.size(), 1u);

    // Released during the second pass: dismounted after one pause.
    driver_.refusals = 0;
    driver_.pauses.clear();
    // 16 refusals use up the first pass and 4 fall into the second, whose fifth attempt gets the
    // lock.
    driver_.lockRefusals[4] = 20;
    EXPECT_TRUE(client.DismountDrive(4, &error, &result));
    EXPECT_EQ(driver_.refusals, 20);
    EXPECT_EQ(driver_.pauses.size(), 1u);
}

TEST_F(LegacyClient, ARefusedDismountIsAFailure) {
    driver_.Mounted(4, u"/data/e.hvd");
    driver_.Mounted(6, u"/data/g.hvd");
    driver_.dismountResult = 7;
    CLegacyDriverClient client;
    DWORD error = 0;
    int result = 0;
    EXPECT_FALSE(client.DismountDrive(4, &error, &result));
    EXPECT_EQ(result, 7);
    EXPECT_FALSE(client.DismountAll(nullptr, &error, &result));
    // The first 4 is from DismountDrive; the following 4 and 6 show that DismountAll goes on to
    // the next drive after a refusal and still returns failure.
    EXPECT_EQ(driver_.dismounts, (std::vector<int>{4, 4, 6}));
    driver_.dismountResult = 0;
    EXPECT_TRUE(client.DismountAll(nullptr, &error, &result));
    EXPECT_TRUE(driver_.volumes.empty());
    // A drive whose volume does not open fails with that Win32 error, shown at once; the
    // loop goes on to the next drive.
    driver_.Mounted(7, u"/data/h.hvd");
    driver_.Mounted(8, u"/data/i.hvd");
    driver_.unopenable = {7};
    g_shown.clear();
    EXPECT_FALSE(client.DismountAll(nullptr, &error, &result));
    ASSERT_EQ(g_shown.size(), 1u);
    EXPECT_EQ(g_shown[0].text, win32::ErrorText(ERROR_ACCESS_DENIED));
    EXPECT_EQ(driver_.volumes.count(8), 0u);
    EXPECT_EQ(driver_.volumes.count(7), 1u);
}

TEST_F(LegacyClient, OpenTestAndPartitionEnumeration) {
    driver_.openable = {u"\\Device\\Harddisk0\\Partition1", u"\\Device\\Harddisk0\\Partition2", u"/data/x.hvd"};
    driver_.busyPaths = {u"/data/busy.hvd"};
    CLegacyDriverClient client;
    EXPECT_TRUE(client.TestVolumeOpen("/data/x.hvd", nullptr));
    EXPECT_TRUE(client.TestVolumeOpen("/data/busy.hvd", nullptr)) << "in use, but there";
    EXPECT_FALSE(client.TestVolumeOpen("/data/none.hvd", nullptr));
    // The partition list holds the paths that pass the driver's open test, so the two scripted as
    // openable are found and "/data/x.hvd" is not among them.
    LegacyTextList items;
    EXPECT_EQ(client.FillPartitionList(items), 2);
    EXPECT_EQ(items, (LegacyTextList{"\\Device\\Harddisk0\\Partition1", "\\Device\\Harddisk0\\Partition2"}));
    items.clear();
    // No floppy path is scripted as openable: the defined DOS name B: alone brings the drive into
    // the list.
    driver_.links["B:"] = "\\Device\\Floppy1";
    EXPECT_EQ(client.FillFloppyList(items), 1);
    EXPECT_EQ(items, LegacyTextList{"Floppy (B:)"});
}

// The process id in the name keeps two programs running at once from redefining each other's link.
// Removal has to name the same target: partition 2 is refused and leaves the link for the correct
// call after it.
TEST_F(LegacyClient, RawDeviceNamesAreThisProcesssOwn) {
    CLegacyDriverClient client;
    std::string name, path;
    ASSERT_EQ(client.DefineRawDevice("\\Device\\Harddisk0\\Partition1", &name, &path), 0);
    EXPECT_EQ(name, "hvformat" + std::to_string(getpid()));
    EXPECT_EQ(path, "\\\\.\\" + name);
    EXPECT_NE(client.RemoveRawDevice("\\Device\\Harddisk0\\Partition2", name), 0) << "exact match only";
    EXPECT_EQ(client.RemoveRawDevice("\\Device\\Harddisk0\\Partition1", name), 0);
    EXPECT_TRUE(driver_.links.empty());
}

// ---- the service pipe ------------------------------------------------------------------------
TEST_F(LegacyClient, DismountThroughTheService) {
    driver_.Mounted(4, u"/data/e.hvd");
    CLegacyDriverClient client;
    // The scripted service only replies, so the volume is still mounted afterwards and the
    // fallback below has something to dismount.
    driver_.pipeReply = "unmounted 0 0";
    client.DismountThroughService(DriveCode(4, true));
    // The request carries the drive's number, 4, taken out of the drive code, and not its letter.
    EXPECT_EQ(driver_.pipeRequests, std::vector<std::string>{"\\\\.\\pipe\\halvorn10|unmount 4"});
    EXPECT_EQ(driver_.beeps, 1);
    EXPECT_TRUE(g_shown.empty());

    driver_.pipeReply = "-failed 7 0";
    // The first number of a failed reply is a result code, shown with the same text as a failure
    // of the client's own.
    client.DismountThroughService(DriveCode(4, true));
    ASSERT_EQ(g_shown.size(), 1u);
    EXPECT_EQ(g_shown[0].text, "The volume contains files or folders that are being used by applications or the system.");

    // Code 1: the client dismounts by itself.
    g_shown.clear();
    driver_.pipeReply = "-failed 1 5";
    client.DismountThroughService(DriveCode(4, true));
    EXPECT_TRUE(driver_.volumes.empty());
    EXPECT_EQ(driver_.dismounts, std::vector<int>{4});

    // A reply that does not parse is no success.
    for (const char* reply : {"ok", "unmounted x 0"}) {
        driver_.pipeReply = reply;
        g_shown.clear();
        // Beeps are counted over the whole test, so success is ruled out by comparing with the
        // count just before the call.
        const int beeps = driver_.beeps;
        client.DismountThroughService(DriveCode(4, true));
        EXPECT_EQ(driver_.beeps, beeps) << reply;
        ASSERT_EQ(g_shown.size(), 1u) << reply;
    }

    // Without a reply the pipe call itself fails, and its Win32 error is what the user sees.
    driver_.pipeReply.clear();
    g_shown.clear();
    client.DismountThroughService(DriveCode(4, true));
    ASSERT_EQ(g_shown.size(), 1u);
    EXPECT_EQ(g_shown[0].text, win32::ErrorText(ERROR_FILE_NOT_FOUND));
}

// The password belongs to the caller, yet its characters are overwritten in place whether the
// mount succeeds or not. Its length survives, so the caller can still free the string as usual.
TEST_F(LegacyClient, MountFromStrings) {
    CLegacyDriverClient client;
    BSTR path = SysAllocString(u"/data/c.hvd");
    BSTR password = SysAllocString(u"sesame");
    EXPECT_EQ(client.MountFromStrings(DriveCode(6, false), path, 0, password), S_OK);
    EXPECT_STREQ(driver_.mounts.back().password, "sesame");
    // The caller's string still holds its length; its characters are wiped.
    ASSERT_EQ(SysStringLen(password), 6u);
    // Six characters are taken by count; a string read up to its first zero would come out empty
    // and say nothing about the other five.
    EXPECT_EQ(std::u16string(password, 6), std::u16string(6, u'\0'));
    SysFreeString(password);
    // A new string is needed, since the first one was wiped and freed.
    password = SysAllocString(u"sesame");
    EXPECT_EQ(Value(driver_.mounts.back().cache), 0);
    EXPECT_TRUE(driver_.folders.empty());
    driver_.mountResult = 3;
    EXPECT_EQ(client.MountFromStrings(DriveCode(7, false), path, 0, password), E_FAIL);
    EXPECT_EQ(std::u16string(password, 6), std::u16string(6, u'\0')) << "wiped on failure too";
    SysFreeString(path);
    SysFreeString(password);
}

} // namespace

namespace {

// ---- the procedural front end --------------------------------------------------------------
TEST_F(LegacyClient, ProceduralOperationsRunOnTheCoresHandle) {
    LegacyCoreContext core;
    EXPECT_EQ(coreOpenDriver(core), 0);
    EXPECT_EQ(coreDeviceHandle(core), kControl) << "the core keeps the device it opened";
    EXPECT_EQ(coreOpenDriver(core), 0);
    EXPECT_EQ(driver_.opens, 1);
    driver_.Mounted(4, u"/data/e.vol");
    DWORD error = 0;
    int result = -1;
    // The drive's side alone: locked, its file system dismounted and released; the driver
    // keeps the volume.
    driver_.calls.clear();
    EXPECT_TRUE(coreLockAndDismount(core, 4, &error, &result));
    EXPECT_EQ(driver_.calls, (std::vector<DWORD>{FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME, IOCTL_RELEASE_VOLUME}));
    EXPECT_EQ(driver_.volumes.count(4), 1u);
    driver_.lockRefusals[5] = -1;
    driver_.Mounted(5, u"/data/f.vol");
    // A lock that is refused throughout gives RESULT_NOT_LOCKED. Drive 5 is then taken out of the
    // script by hand, so that the map can be empty after drive 4 is dismounted.
    EXPECT_FALSE(coreLockAndDismount(core, 5, &error, &result));
    EXPECT_EQ(result, RESULT_NOT_LOCKED);
    driver_.volumes.erase(5);
    // Unlike the call above, this one also has the driver drop the volume.
    EXPECT_TRUE(coreDismountDrive(core, 4, &error, &result));
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(driver_.volumes.empty());
    driver_.openable = {u"\\Device\\Harddisk0\\Partition1"};
    std::vector<std::string> items;
    EXPECT_EQ(coreFillPartitionList(core, items), 1);
    BOOL device = FALSE;
    // The procedural form appends ".vol", where a mount through the client appended ".HVD".
    EXPECT_EQ(coreNormalizeVolumePath("/data/disk", &device), "/data/disk.vol");
    g_shown.clear();
    coreShowResultMessage(core, nullptr, 8);
    ASSERT_EQ(g_shown.size(), 1u);
    EXPECT_EQ(g_shown[0].caption, "Halvorn 1.0");
    EXPECT_EQ(driver_.controlCloses, 0) << "the procedural operations leave the core's handle open";
    coreGlobalsClear(core);
}

using LegacyCoreDeathTest = LegacyClient;
// Each fatal error runs in a child process, whose g_shown the parent cannot read. The messages
// therefore go to stderr, where the pattern looks for the bell character before the message id and
// the exit code must be 1.
TEST_F(LegacyCoreDeathTest, FatalErrorsBeepShowTheTextAndEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SetVolumeMessageFunction(legacy_testing::MessageIdToStderr);
    for (unsigned id : {25008u, 25015u, 25017u, 25018u, 25047u})
        EXPECT_EXIT(coreFatalError(id), ::testing::ExitedWithCode(1), "\a.*message " + std::to_string(id)) << id;
#if !defined(__SANITIZE_ADDRESS__) // the sanitizer ends an impossible allocation itself
    // No allocation of SIZE_MAX bytes can succeed, so the failure branch is certain to run.
    EXPECT_EXIT(coreAllocate(SIZE_MAX), ::testing::ExitedWithCode(1), "\a.*message 25007");
#endif
}

} // namespace

namespace {

// What is checked depends on the user: without root the process must end with message 25015, as
// root the call must return.
TEST_F(LegacyClient, TheHelperServiceIsNeverStartedWithoutTheRightToDoSo) {
    if (geteuid() != 0) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        SetVolumeMessageFunction(legacy_testing::MessageIdToStderr);
        EXPECT_EXIT(coreStartHelperService(), ::testing::ExitedWithCode(1), "\a.*message 25015")
            << "missing and no right";
        return;
    }
    // Root may create it, but its program is not in the host install folder here, so it
    // does not start: the failure is shown and the answer is 0, the process goes on.
    g_shown.clear();
    EXPECT_EQ(coreStartHelperService(), 0);
    ASSERT_EQ(g_shown.size(), 1u);
}

// Family 4 takes 8 characters but not 7, and the repeat must match with its case. Family 2 also
// wants a blank inside the text: "abcd efghij" passes, while the same length without one, a blank
// only at the end, or the short "abc def" is refused.
TEST(LegacyPasswordFields, LengthsByFamily) {
    const struct {
        int family;
        const char* password;
        const char* repeated;
        bool ok;
    } cases[] = {
        {4, "12345678", "12345678", true},     {4, "1234567", "1234567", false},
        {4, "12345678", "12345679", false},    {4, "Password", "password", false},
        {1, "12345678", "12345678", true},     {2, "abcd efghij", "abcd efghij", true},
        {2, "abcdefghijk", "abcdefghijk", false}, {2, "abcdefghi ", "abcdefghi ", false},
        {2, "abc def", "abc def", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(corePasswordFieldsAcceptable(c.family, c.password, c.repeated), c.ok)
            << c.family << " " << c.password;
    // Both fields are equal and long enough, so only the upper limit can refuse them: 101 is one
    // more than the 100 characters a mount request carries.
    EXPECT_FALSE(corePasswordFieldsAcceptable(4, std::string(101, 'x'), std::string(101, 'x')));
}

} // namespace
