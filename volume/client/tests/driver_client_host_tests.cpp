// The driver client against the real driver in a kernel host process: a container made by
// the volume core is mounted on the first free letter from D:, listed with its size and
// algorithm, asked for its properties, dismounted while busy (retries, then force) and
// with everything else; the mount list's drive letters follow. Messages go through the
// message-box service, and the test answers them.
#include "volume/client/driver_client.h"
#include "platform/shell/opener.h"

#include "components/records/mount_records.h"
#include "platform/files/files.h"
#include "platform/files/locations.h"
#include "platform/kernel/testing/host_process.h"
#include "platform/registry/registry.h"
#include "platform/testing/sandbox.h"
#include "platform/ui/testing/ui_testing.h"
#include "platform/win32/device_io.h"
#include "volume/client/creation.h"
#include "volume/random_pool.h"
#include "volume/client/ui/volume_ui.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>

namespace {

constexpr long kNotImplemented = static_cast<long>(0xC0000002);

// The real connection, counting the requests the client sends.
class CountingPort : public DriverClientPort {
public:
    int Connect() override { return ConnectDriver(); }
    HANDLE SharedHandle() override { return GetDriverHandle(); }
    void Disconnect() override { DisconnectDriver(); }
    HANDLE Open() override { return CreateFile(MARROWIN_WIN32_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr); }
    void Close(HANDLE h) override { CloseHandle(h); }
    BOOL Control(HANDLE h, DWORD code, void* buffer, DWORD size, DWORD* returned) override {
        sent.push_back(code);
        return DeviceIoControl(h, code, buffer, size, buffer, size, returned, nullptr);
    }
    int Count(DWORD code) const { return static_cast<int>(std::count(sent.begin(), sent.end(), code)); }
    std::vector<DWORD> sent;
};

class ClientOnHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(StartRandomPool(), 0); }
    static void TearDownTestSuite() { StopRandomPool(); }
    void SetUp() override {
        const std::string unavailable = hv::testing::KernelHostUnavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        std::string error;
        ASSERT_TRUE(host_.Start("marrowin.sys", "marrowin", &error)) << error;
        SetDriverClientPort(&port_);
        BindVolumeUserInterface();
        dir_ = hv::testing::MakeTempDir();
    }
    void TearDown() override {
        if (IsSkipped()) return;
        UnbindVolumeUserInterface();
        DisconnectDriver();
        SetDriverClientPort(nullptr);
        hv::registry::CloseHives();
        EXPECT_EQ(host_.Stop(), 0) << host_.Log();
    }
    std::string NewContainer(const std::string& name, int algorithm) {
        VolumeCreationParams p;
        p.containerPath = dir_ + "/" + name;
        p.size = 4 << 20;
        p.password = "password";
        p.algorithmId = algorithm;
        p.fileSystem = FILESYS_FAT;
        EXPECT_EQ(CreateVolume(&p), 0);
        return p.containerPath;
    }
    void Register(const std::vector<std::string>& files) {
        MountListSettings s;
        COptionRecord::InitKey(s, HKEY_CURRENT_USER, MOUNT_LIST_KEY);
        for (const std::string& f : files) {
            CMountEntry e;
            e.FileName = f;
            s.m_List.Add(e);
        }
        ASSERT_EQ(s.Save(), 0);
    }
    std::vector<std::string> RecordedDrives() {
        MountListSettings s;
        COptionRecord::InitKey(s, HKEY_CURRENT_USER, MOUNT_LIST_KEY);
        s.Load();
        std::vector<std::string> out;
        for (int i = 0; i < s.m_List.GetCount(); ++i) out.push_back(s.m_List.GetAt(i).Drive);
        return out;
    }
    // Mounting exists in the driver: a bad drive number gets its result code.
    bool MountingImplemented() {
        if (ConnectDriver() != 0) return false;
        VolumeMountRequest r{};
        r.nDosDriveNo = 26;
        DWORD n = 0;
        if (DeviceIoControl(GetDriverHandle(), IOCTL_MOUNT_VOLUME, &r, sizeof r, &r, sizeof r, &n, nullptr))
            return true;
        return GetLastError() != win32::ErrorFromNtStatus(kNotImplemented);
    }
    // The drive table learns of the driver's letters only through the drive service, so the
    // next letter is taken past the ones this test mounted.
    static int FreeLetterAfter(int drive) {
        for (int d = drive + 1; d < 26; ++d)
            if (IsDriveLetterFree(d)) return d;
        return -1;
    }
    // A handle on the volume device of a drive: the volume is in use while it is open.
    // Holds the volume busy the way a user does: a file open on its drive.
    static HANDLE OpenVolumeDevice(int drive) {
        const std::string file = hv::locations::DrivesDir() + "/" + static_cast<char>('A' + drive) + "/busy.txt";
        return CreateFile(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    }
    static std::string Root(int drive) { return std::string(1, static_cast<char>('A' + drive)) + ":\\"; }

    hv::testing::KernelHostProcess host_;
    CountingPort port_;
    std::string dir_;
};

} // namespace

TEST_F(ClientOnHost, MountListPropertiesDismount) {
    if (!MountingImplemented()) GTEST_SKIP() << "the kernel host does not mount volumes yet (STATUS_NOT_IMPLEMENTED)";
    const std::string a = NewContainer("a.hvd", 9), b = NewContainer("b.hvd", 1);
    Register({a, b});
    hv::ui::testing::FakeMessageBoxes boxes;
    CDriverClient client;
    hv::shell::SetDocumentOpener([](const std::string&) { return true; });

    const int drive = FirstFreeDriveLetter();
    ASSERT_GE(drive, 3);
    const DWORD item = MakeDriveItemValue(static_cast<char>('A' + drive), false);
    ASSERT_EQ(client.MountAndOpen(item, a, 0, "password", TRUE, nullptr, 0, 0), 1)
        << (boxes.requests.empty() ? "" : boxes.requests.back().text);
    EXPECT_TRUE(boxes.requests.empty());
    EXPECT_EQ(RecordedDrives(), (std::vector<std::string>{Root(drive), ""}));

    // Listed with its size (the container less its header) and algorithm.
    DriveTextList letters, paths, unused, sizes, algorithms;
    DriveValueList values;
    client.GetMountedVolumeDetails(letters, values, paths, &unused, sizes, algorithms);
    const auto it = std::find(values.begin(), values.end(), item | 1);
    ASSERT_NE(it, values.end());
    const size_t row = it - values.begin();
    EXPECT_EQ(letters[row], std::string(1, static_cast<char>('A' + drive)) + ":");
    EXPECT_EQ(paths[row], a);
    EXPECT_EQ(sizes[row], FormatVolumeSizeText((4 << 20) - 512));
    EXPECT_EQ(algorithms[row], "AES-Twofish");
    std::string where;
    EXPECT_EQ(client.IsVolumeMounted(a, &where), 1);
    EXPECT_EQ(where, letters[row]);

    // Properties, from the driver itself.
    VolumePropertiesRecord properties{};
    properties.driveNo = drive;
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(GetDriverHandle(), IOCTL_GET_VOLUME_PROPERTIES, &properties, sizeof properties,
                                &properties, sizeof properties, &n, nullptr));
    EXPECT_EQ(properties.ea, 9);
    EXPECT_EQ(properties.pkcs5, 1);
    EXPECT_EQ(properties.pkcs5Iterations, 2000);
    EXPECT_EQ(properties.diskLength, (4 << 20) - 512);
    EXPECT_EQ(properties.readOnly, 0);

    // Mounted already: said once, through the message-box service.
    const int other = FreeLetterAfter(drive);
    EXPECT_EQ(client.Mount(other, a, "password", 0, 0, nullptr, 0), -1);
    ASSERT_EQ(boxes.requests.size(), 1u);
    EXPECT_EQ(boxes.requests[0].text, "Volume is already mounted.");
    // A wrong password: its message.
    EXPECT_EQ(client.Mount(other, b, "wrong", 0, 0, nullptr, 0), 0);
    ASSERT_EQ(boxes.requests.size(), 2u);
    EXPECT_EQ(boxes.requests[1].text.rfind("Incorrect password", 0), 0u) << boxes.requests[1].text;

    // Busy: five requests, then one with force, without asking.
    HANDLE open = OpenVolumeDevice(drive);
    port_.sent.clear();
    EXPECT_EQ(client.Dismount(drive, 0), 1);
    if (open != INVALID_HANDLE_VALUE) {
        EXPECT_EQ(port_.Count(IOCTL_DISMOUNT_VOLUME), 6);
        CloseHandle(open);
    } else {
        EXPECT_EQ(port_.Count(IOCTL_DISMOUNT_VOLUME), 1);
        std::cerr << "note: the host serves no volume device to other processes; the busy retries are "
                     "checked in-process only\n";
    }
    EXPECT_EQ(boxes.requests.size(), 2u);
    EXPECT_EQ(RecordedDrives(), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(client.IsVolumeMounted(a, &where), 0);
}

// A volume whose file system does not come up on its drive (here an image the FAT file
// system refuses: a boot sector that says FAT, with no layout) is no mount: the client
// says why in a window, and nothing stays mounted.
TEST_F(ClientOnHost, AFileSystemThatDoesNotMountIsSaidInAWindow) {
    if (!MountingImplemented()) GTEST_SKIP() << "the kernel host does not mount volumes yet (STATUS_NOT_IMPLEMENTED)";
    VolumeCreationParams p;
    p.containerPath = dir_ + "/refused.hvd";
    p.size = 2 << 20;
    p.password = "password";
    p.quickFormat = TRUE;
    p.fileSystem = FILESYS_NONE;
    ASSERT_EQ(CreateVolume(&p), 0);
    hv::ui::testing::FakeMessageBoxes boxes;
    CDriverClient client;
    const int drive = FirstFreeDriveLetter();
    ASSERT_GE(drive, 3);
    ASSERT_GT(client.Mount(drive, p.containerPath, "password", 0, 0, nullptr, 0), 0);
    const std::string disk = hv::locations::RunDir() + "/disks/MarrowinVolume" + static_cast<char>('A' + drive);
    const int fd = open(disk.c_str(), O_WRONLY);
    if (fd < 0) {
        client.Dismount(drive, 1);
        GTEST_SKIP() << "the host serves no disk files here (no FUSE)";
    }
    char sector[512] = {};
    memcpy(sector + 54, "FAT16   ", 8);
    sector[510] = 0x55;
    sector[511] = static_cast<char>(0xAA);
    EXPECT_EQ(pwrite(fd, sector, sizeof sector, 0), 512);
    EXPECT_EQ(fsync(fd), 0);
    close(fd);
    ASSERT_EQ(client.Dismount(drive, 0), 1);
    ASSERT_TRUE(boxes.requests.empty());

    EXPECT_EQ(client.Mount(drive, p.containerPath, "password", 0, 0, nullptr, 0), -1);
    ASSERT_EQ(boxes.requests.size(), 1u);
    EXPECT_NE(boxes.requests[0].text.find("does not contain a recognized file system"), std::string::npos)
        << boxes.requests[0].text;
    std::string where;
    EXPECT_EQ(client.IsVolumeMounted(p.containerPath, &where), 0);
}

TEST_F(ClientOnHost, DismountAllAsksWhileAVolumeIsBusy) {
    if (!MountingImplemented()) GTEST_SKIP() << "the kernel host does not mount volumes yet (STATUS_NOT_IMPLEMENTED)";
    const std::string a = NewContainer("a.hvd", 1), b = NewContainer("b.hvd", 6);
    Register({a, b});
    hv::ui::testing::FakeMessageBoxes boxes;
    CDriverClient client;
    const int first = FirstFreeDriveLetter();
    ASSERT_EQ(client.MountAndOpen(MakeDriveItemValue(static_cast<char>('A' + first), false), a, 0, "password", FALSE,
                                  nullptr, 0, 0),
              1);
    const int second = FreeLetterAfter(first);
    ASSERT_EQ(client.MountAndOpen(MakeDriveItemValue(static_cast<char>('A' + second), false), b, 0, "password", FALSE,
                                  nullptr, 0, 0),
              1);
    EXPECT_EQ(RecordedDrives(), (std::vector<std::string>{Root(first), Root(second)}));

    HANDLE open = OpenVolumeDevice(first);
    if (open == INVALID_HANDLE_VALUE) {
        // Nothing can hold a volume busy from here yet: a plain dismount of everything.
        client.DismountAll(nullptr, 0);
        EXPECT_TRUE(boxes.requests.empty());
        EXPECT_EQ(RecordedDrives(), (std::vector<std::string>{"", ""}));
        DriveTextList letters, paths;
        DriveValueList values;
        ASSERT_TRUE(client.GetMountedDrives(letters, values, paths));
        EXPECT_TRUE(letters.empty());
        GTEST_SKIP() << "the host serves no volume device to other processes: the busy question is not reached";
    }
    // "No": the busy volume stays, with its drive recorded; the other is gone.
    boxes.Answer(IDNO);
    client.DismountAll(nullptr, 0);
    ASSERT_EQ(boxes.requests.size(), 1u);
    EXPECT_NE(boxes.requests[0].text.find("Force dismount?"), std::string::npos);
    EXPECT_EQ(RecordedDrives(), (std::vector<std::string>{Root(first), ""}));
    DriveTextList letters, paths;
    DriveValueList values;
    ASSERT_TRUE(client.GetMountedDrives(letters, values, paths));
    EXPECT_EQ(paths, DriveTextList{a});
    // "Yes": forced.
    boxes.Answer(IDYES);
    client.DismountAll(nullptr, 0);
    EXPECT_EQ(boxes.requests.size(), 2u);
    ASSERT_TRUE(client.GetMountedDrives(letters, values, paths));
    EXPECT_TRUE(letters.empty());
    EXPECT_EQ(RecordedDrives(), (std::vector<std::string>{"", ""}));
    CloseHandle(open);
    // Nothing left: no dismount request.
    port_.sent.clear();
    client.DismountAll(nullptr, 0);
    EXPECT_EQ(port_.Count(IOCTL_DISMOUNT_ALL), 0);
}
