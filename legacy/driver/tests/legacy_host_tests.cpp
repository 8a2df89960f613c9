// A legacy volume as a drive of the one real kernel host, beside a volume of our own
// driver: mounted by the legacy client over the host's sockets, written with ordinary
// programs, dismounted, and its container then decrypted by the legacy core and checked by
// fsck.fat and mtools. A second, unprivileged user reaches none of it, and is not held up by
// a first user's container that stops answering.
#include "legacy/client/core_utils.h"
#include "legacy/client/legacy_com.h"
#include "legacy/client/legacy_driver_client.h"
#include "legacy/client/legacy_protocol.h"
#include "legacy/client/tests/legacy_decrypt.h"
#include "legacy/client/tests/legacy_test_support.h"
#include "legacy/header.h"
#include "legacy/random_pool.h"
#include "platform/files/drives.h"
#include "platform/files/files.h"
#include "platform/files/locations.h"
#include "platform/files/pipes.h"
#include "platform/kernel/install.h"
#include "platform/kernel/testing/host_process.h"
#include "platform/registry/registry.h"
#include "platform/services/com_servers.h"
#include "platform/services/services.h"
#include "platform/testing/pipe_server.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/stalling_file_system.h"
#include "platform/testing/stalling_mount.h"
#include "platform/win32/device_io.h"
#include "volume/client/creation.h"
#include "volume/client/driver_client.h"
#include "volume/client/driver_connection.h"
#include "volume/client/volume_utils.h"
#include "volume/protocol.h"
#include "volume/random_pool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

using namespace legacy_driver;

namespace {

class DeviceClientEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        hv::files::SetDeviceOpener(win32::OpenDevice);
        ASSERT_EQ(StartRandomPool(), 0);
    }
    void TearDown() override { StopRandomPool(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DeviceClientEnvironment);

// Letters that the machine's own file systems leave free (they take the first ones).
constexpr int kOurDrive = 'M' - 'A';
constexpr int kLegacyDrive = 'N' - 'A';

bool IsMountPoint(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.find(" " + path + " ") != std::string::npos &&
            line.find(" hv-drive-ended ") == std::string::npos)
            return true;
    return false;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<std::string> g_shown;
int RecordMessage(HWND, unsigned, const char* text, const char*, unsigned) {
    g_shown.push_back(text ? text : "");
    return 1;
}
// The text the client shows for a driver result, as its texts are looked up.
std::string ResultText(int code) {
    const int id = DriverClientMessageId(code, false);
    const char* own = CLegacyDriverClient::LoadText(static_cast<unsigned>(id));
    return *own ? own : (DriverClientMessageText(static_cast<unsigned>(id)) ?: "");
}

// Requests on the legacy control device, as any user sends them. The mount's result, or -1
// with the system's error in *error.
int LegacyMount(const std::string& path, const char* password, int drive, DWORD* error) {
    *error = 0;
    const HANDLE c = CreateFile(kControlDeviceName, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (c == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return -1;
    }
    MountRequest r{};
    const std::u16string wide(path.begin(), path.end());
    memcpy(r.path, wide.c_str(), (wide.size() + 1) * 2);
    strncpy(r.password, password, sizeof r.password - 1);
    r.drive = drive;
    DWORD n = 0;
    const BOOL ok = DeviceIoControl(c, IOCTL_MOUNT, &r, sizeof r, &r, sizeof r, &n, nullptr);
    if (!ok) *error = GetLastError();
    CloseHandle(c);
    return ok ? r.result : -1;
}
// The dismount's result, or -1.
int LegacyDismount(int drive) {
    const HANDLE c = CreateFile(kControlDeviceName, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (c == INVALID_HANDLE_VALUE) return -1;
    DismountRequest r{-1, drive};
    DWORD n = 0;
    const BOOL ok = DeviceIoControl(c, IOCTL_DISMOUNT, &r, sizeof r, &r, sizeof r, &n, nullptr);
    CloseHandle(c);
    return ok ? r.result : -1;
}
// The listed drives, or all bits set when the list failed.
uint32_t LegacyMask() {
    const HANDLE c = CreateFile(kControlDeviceName, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (c == INVALID_HANDLE_VALUE) return 0xFFFFFFFFu;
    auto list = std::make_unique<MountList>();
    DWORD n = 0;
    const BOOL ok = DeviceIoControl(c, IOCTL_LIST, list.get(), sizeof *list, list.get(), sizeof *list, &n, nullptr);
    CloseHandle(c);
    return ok ? list->mask : 0xFFFFFFFFu;
}
// Our own driver's listed drives, or all bits set when the list failed.
uint32_t OurMask() {
    const HANDLE c = CreateFile(MARROWIN_WIN32_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (c == INVALID_HANDLE_VALUE) return 0xFFFFFFFFu;
    auto list = std::make_unique<MountedVolumeList>();
    DWORD n = 0;
    const BOOL ok = DeviceIoControl(c, IOCTL_LIST_MOUNTED, list.get(), sizeof *list, list.get(), sizeof *list,
                                    &n, nullptr);
    CloseHandle(c);
    return ok ? list->ulMountedDrives : 0xFFFFFFFFu;
}

// A child of user `uid`; its exit code.
int AsUser(uint32_t uid, const std::function<int()>& body) {
    return hv::testing::RunAsUser(uid, uid, [&] {
        alarm(60); // a driver that stopped answering ends the child, never the test run
        return body();
    });
}

// The exit code of a child, waiting at most `seconds`; -1 (and the child killed) when it
// has not ended by then.
int ChildEndedWithin(pid_t pid, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        const int code = hv::testing::ChildEnded(pid, false);
        if (code != -1) return code;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    hv::testing::ChildEnded(pid, true);
    return -1;
}

// A new 2 MB FAT volume of our own driver at `path`, mounted on `drive`.
void MountOurFatVolume(const std::string& path, int drive) {
    VolumeCreationParams p;
    p.containerPath = path;
    p.size = 2 << 20;
    p.password = "our own";
    p.quickFormat = TRUE;
    p.fileSystem = FILESYS_FAT;
    ASSERT_EQ(CreateVolume(&p), 0);
    const HANDLE control = CreateFile(MARROWIN_WIN32_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(control, INVALID_HANDLE_VALUE);
    VolumeMountRequest r{};
    for (size_t i = 0; i < path.size(); ++i) r.wszVolume[i] = path[i];
    strcpy(r.szPassword, "our own");
    r.nPasswordLen = 7;
    r.nDosDriveNo = drive;
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(control, IOCTL_MOUNT_VOLUME, &r, sizeof r, &r, sizeof r, &bytes, nullptr))
        << GetLastError();
    CloseHandle(control);
    ASSERT_EQ(r.nReturnCode, 0);
}

// Dismounts our driver's volume at `drive` without force: its result code, -1 when the request
// failed.
int DismountOurVolume(int drive) {
    const HANDLE control = CreateFile(MARROWIN_WIN32_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (control == INVALID_HANDLE_VALUE) return -1;
    DriveDismountRequest r{drive, 0, 0};
    DWORD bytes = 0;
    const bool sent = DeviceIoControl(control, IOCTL_DISMOUNT_VOLUME, &r, sizeof r, &r, sizeof r, &bytes, nullptr);
    CloseHandle(control);
    return sent ? r.nReturnCode : -1;
}

class LegacyOnTheHost : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string unavailable = hv::testing::KernelHostUnavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs /dev/fuse: the host serves its disk files through FUSE";
        for (const char* tool : {"mtype", "fsck.fat", "cp"})
            if (!hv::testing::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
        setenv("MTOOLS_SKIP_CHECK", "1", 1);
        ASSERT_EQ(randomPoolOpen(), 0);
        dir_ = hv::testing::MakeTempDir("legacy-host");
        chmod(dir_.c_str(), 0755);
        host_.AddDriver("halvd10.sys", kDriverServiceName);
        std::string error;
        ASSERT_TRUE(host_.Start("marrowin.sys", "marrowin", &error)) << error;
        ASSERT_TRUE(hv::testing::WaitForSocket(hv::locations::RunDir() + "/services/kernel-host.control", 20000));
        if (!IsMountPoint(hv::locations::RunDir() + "/disks")) {
            host_.Stop();
            GTEST_SKIP() << "the host could not mount its disk files (FUSE refused): " << host_.Log();
        }
    }
    void TearDown() override {
        legacy_testing::RemoveHelperService();
        if (host_.pid()) {
            const int code = host_.Stop();
            EXPECT_EQ(code, 0) << "the host ends with nothing left behind: " << host_.Log();
            const std::string log = host_.Log();
            EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
            EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
        }
        randomPoolClose();
    }

    // A 1 MB family-4 Blowfish container of the legacy core.
    std::string NewContainer(const std::string& name, const char* password) {
        const std::string path = dir_ + "/" + name;
        LegacyFormatParams params{};
        EXPECT_EQ(coreCreateVolume(path, FALSE, 1 << 20, LEGACY_VOLUME_HV10, password, LEGACY_CIPHER_BLOWFISH,
                                   kLegacyPrfSha1, &params),
                  0);
        return path;
    }

    // A FAT volume of our own driver on M:.
    void MountOurVolume(const std::string& path) { MountOurFatVolume(path, kOurDrive); }

    // A list request of `uid` to each driver, the legacy one and ours, is answered within a
    // second.
    ::testing::AssertionResult ListsAnswerAtOnce(uint32_t uid) {
        const int code = AsUser(uid, [] {
            for (const bool ours : {false, true}) {
                const auto start = std::chrono::steady_clock::now();
                if ((ours ? OurMask() : LegacyMask()) == 0xFFFFFFFFu) return ours ? 3 : 2;
                if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(1)) return ours ? 5 : 4;
            }
            return 0;
        });
        if (code == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "uid " << uid << ": lists answered " << code << "\n"
                                             << host_.Log();
    }

    std::string dir_;
    hv::testing::KernelHostProcess host_;
};

TEST_F(LegacyOnTheHost, ALegacyVolumeIsADriveBesideOurOwn) {
    const std::string ours = dir_ + "/ours.hv";
    MountOurVolume(ours);
    const std::string d = hv::files::DriveMountDirectory('M');
    ASSERT_TRUE(IsMountPoint(d)) << host_.Log();
    WriteText(d + "/OURS.TXT", "a file of our own driver's drive\n");

    const std::string container = dir_ + "/legacy.vol";
    LegacyFormatParams params{};
    ASSERT_EQ(coreCreateVolume(container, FALSE, 4 << 20, LEGACY_VOLUME_HV10, "legacy pass", LEGACY_CIPHER_BLOWFISH,
                               kLegacyPrfSha1, &params),
              0);
    CLegacyDriverClient client;
    client.m_bInteractive = 0;
    ASSERT_EQ(client.OpenDriver(), 0);
    ASSERT_TRUE(client.MountVolume(DriveCode(kLegacyDrive, false), container, 0, "legacy pass", FALSE))
        << GetLastError() << " " << host_.Log();
    for (char c : client.LastMountRequest().password) EXPECT_EQ(c, 0);
    const std::string e = hv::files::DriveMountDirectory('N');
    ASSERT_TRUE(IsMountPoint(e)) << host_.Log();

    LegacyTextList letters, paths;
    LegacyCodeList codes;
    ASSERT_TRUE(client.ListMountedVolumes(letters, codes, paths));
    EXPECT_EQ(letters, LegacyTextList{"N:"});
    EXPECT_EQ(codes, LegacyCodeList{DriveCode(kLegacyDrive, true)});
    EXPECT_EQ(paths, LegacyTextList{container.substr(0, 63)});

    // Both drives at once, by ordinary programs.
    std::string text;
    for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + " copied onto the legacy drive\n";
    const std::string source = dir_ + "/source.txt";
    WriteText(source, text);
    std::string output;
    ASSERT_EQ(hv::testing::RunCommand({"cp", source, e + "/COPIED.TXT"}, &output), 0) << output;
    EXPECT_EQ(ReadText(e + "/COPIED.TXT"), text);
    EXPECT_EQ(ReadText(d + "/OURS.TXT"), "a file of our own driver's drive\n");

    // A second mount of the container, by either driver, is a sharing violation.
    MountRequest again{};
    const std::u16string wide(container.begin(), container.end());
    memcpy(again.path, wide.c_str(), (wide.size() + 1) * 2);
    strcpy(again.password, "legacy pass");
    again.drive = 'O' - 'A';
    const HANDLE control = CreateFile(kControlDeviceName, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(control, INVALID_HANDLE_VALUE);
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(control, IOCTL_MOUNT, &again, sizeof again, &again, sizeof again, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

    // No container on the host's own files: the disk file of a drive, a file on a drive.
    WriteText(d + "/INNER.VOL", ReadText(container));
    for (const std::string& target : {hv::locations::RunDir() + "/disks/HV10N", d + "/INNER.VOL", e + "/COPIED.TXT"}) {
        MountRequest own{};
        const std::u16string p(target.begin(), target.end());
        memcpy(own.path, p.c_str(), (p.size() + 1) * 2);
        strcpy(own.password, "legacy pass");
        own.drive = 'O' - 'A';
        EXPECT_FALSE(DeviceIoControl(control, IOCTL_MOUNT, &own, sizeof own, &own, sizeof own, &bytes, nullptr))
            << target;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << target;
    }
    // The drive holds no device nodes or set-uid programs that work.
    {
        std::ifstream in("/proc/self/mountinfo");
        bool found = false;
        for (std::string line; std::getline(in, line);) {
            if (line.find(" " + e + " ") == std::string::npos) continue;
            found = true;
            EXPECT_NE(line.find("nodev"), std::string::npos) << line;
            EXPECT_NE(line.find("nosuid"), std::string::npos) << line;
        }
        EXPECT_TRUE(found);
    }

    // Another user sees nothing of it and reaches none of it.
    const std::string secret = dir_ + "/private.vol";
    ASSERT_EQ(coreCreateVolume(secret, FALSE, 1 << 20, LEGACY_VOLUME_HV10, "private", LEGACY_CIPHER_BLOWFISH,
                               kLegacyPrfSha1, &params),
              0);
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    const int other = hv::testing::RunAsUser(65534, 65534, [&] {
        const HANDLE c = CreateFile(kControlDeviceName, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (c == INVALID_HANDLE_VALUE) return 10;
        MountList list{};
        DWORD n = 0;
        if (!DeviceIoControl(c, IOCTL_LIST, &list, sizeof list, &list, sizeof list, &n, nullptr)) return 11;
        if (list.mask != 0) return 12;
        DismountRequest dismount{-1, kLegacyDrive};
        if (!DeviceIoControl(c, IOCTL_DISMOUNT, &dismount, sizeof dismount, &dismount, sizeof dismount, &n, nullptr))
            return 13;
        if (dismount.result != 6) return 14;
        MountRequest r{};
        const std::u16string p(secret.begin(), secret.end());
        memcpy(r.path, p.c_str(), (p.size() + 1) * 2);
        strcpy(r.password, "private");
        r.drive = 'P' - 'A';
        if (DeviceIoControl(c, IOCTL_MOUNT, &r, sizeof r, &r, sizeof r, &n, nullptr)) return 15;
        if (GetLastError() != ERROR_ACCESS_DENIED) return 16;
        CloseHandle(c);
        const HANDLE volume = CreateFile("\\\\.\\N:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
        if (volume != INVALID_HANDLE_VALUE) return 17;
        if (access((e + "/COPIED.TXT").c_str(), R_OK) == 0) return 18;
        // Nor does he load or unload a driver: the host's control socket is root's.
        if (hv::testing::WaitForSocket(hv::locations::RunDir() + "/services/kernel-host.control", 100)) return 19;
        return 0;
    });
    EXPECT_EQ(other, 0);
    CloseHandle(control);

    // A wrong password: result 3 and its text.
    const std::string wrongBox = dir_ + "/wrong.vol";
    ASSERT_EQ(coreCreateVolume(wrongBox, FALSE, 1 << 20, LEGACY_VOLUME_HV10, "right", LEGACY_CIPHER_BLOWFISH,
                               kLegacyPrfSha1, &params),
              0);
    g_shown.clear();
    const VolumeMessageFunction previous = SetVolumeMessageFunction(RecordMessage);
    EXPECT_FALSE(client.MountVolume(DriveCode('O' - 'A', false), wrongBox, 0, "wrong", FALSE));
    SetVolumeMessageFunction(previous);
    EXPECT_EQ(client.LastMountRequest().result, RESULT_WRONG_PASSWORD);
    ASSERT_EQ(g_shown.size(), 1u);
    EXPECT_EQ(g_shown[0], ResultText(RESULT_WRONG_PASSWORD));

    // A file held open on the drive keeps it: 14 after the lock passes; closed, it goes.
    DWORD error = 0;
    int result = -1;
    {
        const int held = open((e + "/COPIED.TXT").c_str(), O_RDONLY);
        ASSERT_GE(held, 0);
        EXPECT_FALSE(client.DismountDrive(kLegacyDrive, &error, &result));
        EXPECT_EQ(result, RESULT_NOT_LOCKED);
        EXPECT_TRUE(IsMountPoint(e));
        close(held);
    }
    ASSERT_TRUE(client.DismountDrive(kLegacyDrive, &error, &result)) << error << " " << result << host_.Log();
    EXPECT_EQ(result, RESULT_OK);
    EXPECT_FALSE(IsMountPoint(e));
    EXPECT_TRUE(IsMountPoint(d)) << "our own drive is untouched";
    EXPECT_EQ(ReadText(d + "/OURS.TXT"), "a file of our own driver's drive\n");

    // The file is in the container: decrypted by the core, the image is a sound FAT volume.
    const std::string image = dir_ + "/plain.img";
    ASSERT_TRUE(legacy_testing::DecryptLegacyContainer(container, "legacy pass", image));
    EXPECT_EQ(hv::testing::RunCommand({"fsck.fat", "-n", image}, &output), 0) << output;
    ASSERT_EQ(hv::testing::RunCommand({"mtype", "-i", image, "::/COPIED.TXT"}, &output), 0) << output;
    EXPECT_EQ(output, text);
}

// The host's stop while a file on a legacy drive is written and not yet closed: the stop
// waits for it (its log says so), the write and close that follow succeed, and the drive is
// dismounted in order, the whole file in the container (decrypted: a sound FAT volume).
TEST_F(LegacyOnTheHost, TheStopGivesAFileOpenOnALegacyDriveTimeToClose) {
    const std::string container = NewContainer("held.vol", "held pass");
    CLegacyDriverClient client;
    client.m_bInteractive = 0;
    ASSERT_EQ(client.OpenDriver(), 0);
    ASSERT_TRUE(client.MountVolume(DriveCode(kLegacyDrive, false), container, 0, "held pass", FALSE))
        << GetLastError() << " " << host_.Log();
    const std::string e = hv::files::DriveMountDirectory('N');
    const std::string first = "written before the stop\n", second = "written and closed during the stop\n";
    const int held = open((e + "/HELD.TXT").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(held, 0) << strerror(errno);
    ASSERT_EQ(write(held, first.data(), first.size()), static_cast<ssize_t>(first.size()));

    std::future<int> stop = std::async(std::launch::async, [&] { return host_.Stop(); });
    for (;;) {
        if (host_.Log().find("drive N: in use; waiting") != std::string::npos) break;
        if (stop.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
    }
    EXPECT_EQ(write(held, second.data(), second.size()), static_cast<ssize_t>(second.size())) << strerror(errno);
    EXPECT_EQ(close(held), 0) << strerror(errno);
    EXPECT_EQ(stop.get(), 0) << host_.Log();
    const std::string log = host_.Log();
    EXPECT_NE(log.find("drive N: let go"), std::string::npos) << log;
    EXPECT_FALSE(IsMountPoint(e));

    const std::string image = dir_ + "/held.img";
    ASSERT_TRUE(legacy_testing::DecryptLegacyContainer(container, "held pass", image));
    std::string output;
    EXPECT_EQ(hv::testing::RunCommand({"fsck.fat", "-n", image}, &output), 0) << output;
    ASSERT_EQ(hv::testing::RunCommand({"mtype", "-i", image, "::/HELD.TXT"}, &output), 0) << output;
    EXPECT_EQ(output, first + second);
}

// A container whose disk stops answering holds up its own volume alone. This user's
// containers lie on FUSE file systems of the test's own whose data stops answering (as any
// user's own FUSE file system may): one mounted before, with reads of its disk file waiting
// on it, and one he mounts meanwhile. His mount fails once its wait is over; meanwhile
// another user lists, mounts his own legacy volume, writes and reads it and dismounts it;
// the host's stop, which dismounts the stalled volume by force, still ends in time and
// leaves no mount behind. The stalled volume holds a FAT file system, so its drive's file
// system stalls with it.
TEST_F(LegacyOnTheHost, AStalledContainerStallsOnlyItsOwnVolume) {
    hv::testing::StallingMount mountedDisk("mounted.vol"), neverDisk("never.vol");
    if (!mountedDisk.Unavailable().empty()) GTEST_SKIP() << mountedDisk.Unavailable();
    if (!neverDisk.Unavailable().empty()) GTEST_SKIP() << neverDisk.Unavailable();
    const std::string mounted = mountedDisk.MountPoint() + "/mounted.vol";
    const std::string never = neverDisk.MountPoint() + "/never.vol";
    WriteText(mounted, ReadText(NewContainer("made-mounted.vol", "pw-a")));
    WriteText(never, ReadText(NewContainer("made-never.vol", "pw-a")));
    const std::string others = NewContainer("others.vol", "pw-b");
    ASSERT_EQ(chown(others.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(others.c_str(), 0600), 0);
    const int neverDrive = kLegacyDrive + 1, othersDrive = kLegacyDrive + 2;

    DWORD error = 0;
    ASSERT_EQ(LegacyMount(mounted, "pw-a", kLegacyDrive, &error), RESULT_OK) << error << " " << host_.Log();
    mountedDisk.Stall();
    neverDisk.Stall();
    const std::string disk = hv::locations::RunDir() + "/disks/HV10" + static_cast<char>('A' + kLegacyDrive);
    std::vector<pid_t> readers;
    for (int i = 0; i < 4; ++i) {
        readers.push_back(hv::testing::StartAsUser(0, 0, [&, i] {
            const int fd = open(disk.c_str(), O_RDONLY | O_DIRECT);
            void* buffer = nullptr;
            if (fd < 0 || posix_memalign(&buffer, 4096, 65536) != 0) return 2;
            return pread(fd, buffer, 65536, i * 65536) == 65536 ? 0 : 3;
        }));
    }
    ASSERT_TRUE(mountedDisk.Held(30000)) << "no read reached the stalled container";

    const auto start = std::chrono::steady_clock::now();
    const pid_t mounter = hv::testing::StartAsUser(0, 0, [&] {
        DWORD e = 0;
        const int result = LegacyMount(never, "pw-a", neverDrive, &e);
        fprintf(stderr, "the mount of a container that never answers: result %d, error %lu\n", result,
                static_cast<unsigned long>(e));
        return result == -1 && e != 0 ? 0 : 1;
    });
    ASSERT_TRUE(neverDisk.Held(30000)) << "the mount never reached its container";
    const int other = hv::testing::RunAsUser(65534, 65534, [&] {
        alarm(60); // a driver that stopped answering ends the child, never the test run
        if (LegacyMask() != 0) return 2;
        DWORD e = 0;
        if (LegacyMount(others, "pw-b", othersDrive, &e) != RESULT_OK) return 3;
        if (LegacyMask() != 1u << othersDrive) return 4;
        const std::string own = hv::locations::RunDir() + "/disks/HV10" + static_cast<char>('A' + othersDrive);
        const int fd = open(own.c_str(), O_RDWR | O_DIRECT);
        void* buffer = nullptr;
        if (fd < 0 || posix_memalign(&buffer, 4096, 65536) != 0) return 5;
        for (int i = 0; i < 4; ++i) {
            memset(buffer, 'a' + i, 65536);
            if (pwrite(fd, buffer, 65536, 512 * 1024) != 65536) return 6;
            memset(buffer, 0, 65536);
            if (pread(fd, buffer, 65536, 512 * 1024) != 65536 || static_cast<char*>(buffer)[4095] != 'a' + i) return 7;
        }
        close(fd);
        return LegacyDismount(othersDrive) == RESULT_OK && LegacyMask() == 0 ? 0 : 8;
    });
    EXPECT_EQ(other, 0) << host_.Log();
    EXPECT_EQ(hv::testing::ChildEnded(mounter, false), -1) << "the other user was served while the mount waited";

    EXPECT_EQ(ChildEndedWithin(mounter, 60), 0) << "the mount of a container that never answers fails";
    printf("the mount of a container that never answers failed after %lld ms\n",
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count()));
    EXPECT_EQ(LegacyMask(), 1u << kLegacyDrive);

    // The stop dismounts the stalled volume by force and ends within the service's 60 s,
    // with none of its mounts left behind.
    const auto stopStart = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(host_.pid(), SIGTERM), 0);
    int status = 0;
    while (waitpid(host_.pid(), &status, WNOHANG) == 0 &&
           std::chrono::steady_clock::now() - stopStart < std::chrono::seconds(90))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto stopTook = std::chrono::steady_clock::now() - stopStart;
    EXPECT_LT(stopTook, std::chrono::seconds(60)) << host_.Log();
    printf("the stop with a stalled legacy container took %lld ms\n",
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stopTook).count()));
    EXPECT_FALSE(IsMountPoint(hv::locations::RunDir() + "/disks"));
    EXPECT_FALSE(IsMountPoint(hv::files::DriveMountDirectory(static_cast<char>('A' + kLegacyDrive))));
    mountedDisk.Answer();
    neverDisk.Answer();
    for (pid_t pid : readers) kill(pid, SIGKILL);
    for (pid_t pid : readers) hv::testing::ChildEnded(pid, true);
}

// The owner of a legacy FAT drive cannot stop its server; one that stops answering all the
// same (stopped here by root) is taken down within a few seconds at the owner's dismount,
// what he fsynced is kept, and another user's requests to both drivers answer meanwhile.
TEST_F(LegacyOnTheHost, AStoppedFatServerHoldsUpNobody) {
    constexpr uint32_t kOwner = 65533, kOther = 65534;
    const std::string owned = NewContainer("owned.vol", "pw-a");
    const std::string others = NewContainer("others.vol", "pw-b");
    ASSERT_EQ(chown(owned.c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(chmod(owned.c_str(), 0600), 0);
    ASSERT_EQ(chown(others.c_str(), kOther, kOther), 0);
    ASSERT_EQ(chmod(others.c_str(), 0600), 0);
    const int othersDrive = kLegacyDrive + 1;
    const std::string drive = hv::files::DriveMountDirectory(static_cast<char>('A' + kLegacyDrive));
    ASSERT_EQ(AsUser(kOwner, [&] {
                  DWORD e = 0;
                  if (LegacyMount(owned, "pw-a", kLegacyDrive, &e) != RESULT_OK) return 2;
                  const int fd = open((drive + "/KEPT.TXT").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                  if (fd < 0 || write(fd, "fsynced\n", 8) != 8 || fsync(fd) != 0) return 3;
                  close(fd);
                  return 0;
              }),
              0)
        << host_.Log();
    const auto servers = hv::testing::FatServersOf(host_.pid());
    if (servers.empty()) GTEST_SKIP() << "the kernel's own FAT driver serves FAT drives here";
    ASSERT_EQ(servers.size(), 1u);
    const pid_t server = servers[0].pid;
    EXPECT_NE(servers[0].uid, kOwner) << "the drive's server runs as its owner";
    EXPECT_EQ(AsUser(kOwner, [&] { return kill(server, SIGSTOP) == 0 ? 1 : errno == EPERM ? 0 : 2; }), 0)
        << "the owner could stop his drive's server";
    ASSERT_EQ(kill(server, SIGSTOP), 0);

    const auto start = std::chrono::steady_clock::now();
    const pid_t dismounter = hv::testing::StartAsUser(kOwner, kOwner, [&] {
        alarm(300);
        return LegacyDismount(kLegacyDrive) == RESULT_OK ? 0 : 1;
    });
    // Another user's questions to both drivers are answered while the owner's dismount
    // still waits on the stopped server: nothing of his waits behind it. (Judged by that
    // order, not by a time: a loaded machine makes every round slow.)
    const int asked = AsUser(kOther, [] { return OurMask() == 0 && LegacyMask() == 0 ? 0 : 1; });
    int code = hv::testing::ChildEnded(dismounter, false);
    EXPECT_EQ(asked, 0) << host_.Log();
    EXPECT_EQ(code, -1) << "another user's questions were answered only once the owner's dismount had ended";
    std::vector<long> millis;
    // The dismount's end, once a round has seen it (an ended child is collected once).
    for (int round = 0;
         round < 8 && code == -1 && (round < 3 || (code = hv::testing::ChildEnded(dismounter, false)) == -1);
         ++round) {
        const auto roundStart = std::chrono::steady_clock::now();
        const int other = AsUser(kOther, [&] {
            if (OurMask() != 0) return 3;
            if (LegacyMask() != 0) return 4;
            DWORD e = 0;
            if (LegacyMount(others, "pw-b", othersDrive, &e) != RESULT_OK) return 5;
            const std::string own = hv::locations::RunDir() + "/disks/HV10" + static_cast<char>('A' + othersDrive);
            const int fd = open(own.c_str(), O_RDWR);
            char block[4096];
            memset(block, 'a' + round, sizeof block);
            if (fd < 0 || pwrite(fd, block, sizeof block, 8192) != static_cast<ssize_t>(sizeof block) || fsync(fd) != 0)
                return 6;
            close(fd);
            return LegacyDismount(othersDrive) == RESULT_OK ? 0 : 7;
        });
        EXPECT_EQ(other, 0) << host_.Log();
        millis.push_back(hv::testing::MillisSince(roundStart));
    }
    if (code == -1) code = ChildEndedWithin(dismounter, 120);
    const long took = hv::testing::MillisSince(start);
    kill(server, SIGCONT); // whatever still waits on it goes on now
    std::sort(millis.begin(), millis.end());
    if (!millis.empty())
        printf("another user's requests while the owner dismounted: median %ld ms, max %ld ms (%zu rounds)\n",
               millis[millis.size() / 2], millis.back(), millis.size());
    printf("the owner's dismount with his FAT server stopped took %ld ms\n", took);
    // The dismount ended while the server was still stopped: it did not wait for it.
    EXPECT_EQ(code, 0) << host_.Log();
    EXPECT_EQ(AsUser(kOwner, [&] {
                  DWORD e = 0;
                  if (LegacyMount(owned, "pw-a", kLegacyDrive, &e) != RESULT_OK) return 2;
                  if (ReadText(drive + "/KEPT.TXT") != "fsynced\n") return 3;
                  return LegacyDismount(kLegacyDrive) == RESULT_OK ? 0 : 4;
              }),
              0)
        << host_.Log();
}

// A container whose data stops answering once its header is read. The mount reads the
// volume's first sector to find its file system: for a bounded time and without the control
// mutex, so the mount fails on its own, leaves nothing mounted and its letter free, and
// another user's lists on both drivers answer at once all the while.
TEST_F(LegacyOnTheHost, AVolumeThatStallsAfterItsHeaderFailsItsOwnMountOnly) {
    constexpr uint32_t kOwner = 65533, kOther = 65534;
    const std::string made = NewContainer("stalling.vol", "pw-a");
    const std::string stall = dir_ + "/stall";
    hv::testing::StallingFileSystem fs;
    // The header (the container's first sector) answers; the volume's sectors behind it do not.
    fs.StallReads(512, static_cast<off_t>(std::filesystem::file_size(made)));
    ASSERT_TRUE(hv::testing::ServeOnStallingFileSystem(fs, made, stall, kOwner))
        << "the test's own FUSE file system did not mount";
    const auto start = std::chrono::steady_clock::now();
    const pid_t mounter = hv::testing::StartAsUser(kOwner, kOwner, [&] {
        alarm(120);
        DWORD e = 0;
        const int result = LegacyMount(stall + "/container.hv", "pw-a", kLegacyDrive, &e);
        printf("the mount of a legacy volume that stalls after its header: result %d, error %lu\n", result,
               static_cast<unsigned long>(e));
        return result == -1 && e != 0 ? 0 : 1;
    });
    ASSERT_TRUE(fs.WaitForStalledReads(1)) << "no read of the volume's sectors reached the container";
    std::vector<long> millis;
    int code = hv::testing::ProbeWhileChildRuns(
        mounter, start + std::chrono::seconds(90), [&] { EXPECT_TRUE(ListsAnswerAtOnce(kOther)); }, &millis);
    const long took = hv::testing::MillisSince(start);
    fs.Release(); // whatever still waits on the container fails now
    if (code == -1) code = hv::testing::ChildEnded(mounter, true);
    EXPECT_EQ(code, 0) << host_.Log();
    printf("the mount failed after %ld ms\n", took);
    // The read's bound (20 s), then the worker's (20 s) that the failed mount waits for.
    EXPECT_LT(took, 75000);
    ASSERT_FALSE(millis.empty());
    std::sort(millis.begin(), millis.end());
    printf("another user's lists on both drivers meanwhile: median %ld ms, max %ld ms (%zu rounds)\n",
           millis[millis.size() / 2], millis.back(), millis.size());
    // Nothing stays: no volume, drive or disk file, and the letter takes the owner's next volume.
    const std::string drive = hv::files::DriveMountDirectory(static_cast<char>('A' + kLegacyDrive));
    EXPECT_FALSE(IsMountPoint(drive));
    EXPECT_NE(access((hv::locations::RunDir() + "/disks/HV10" + static_cast<char>('A' + kLegacyDrive)).c_str(), F_OK),
              0);
    const std::string next = NewContainer("next.vol", "pw-a");
    ASSERT_EQ(chown(next.c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(chmod(next.c_str(), 0600), 0);
    EXPECT_EQ(AsUser(kOwner, [&] {
                  if (LegacyMask() != 0 || OurMask() != 0) return 2;
                  DWORD e = 0;
                  if (LegacyMount(next, "pw-a", kLegacyDrive, &e) != RESULT_OK) return 3;
                  if (!IsMountPoint(drive)) return 4;
                  return LegacyDismount(kLegacyDrive) == RESULT_OK ? 0 : 5;
              }),
              0)
        << host_.Log();
    fs.Stop();
}

// The owner's dismount of a legacy volume whose mount is still bringing its drive up (here
// held by a container that stops answering once its header is read) ends that mount: the
// dismount waits for it and answers OK, the mount fails as ended, nothing stays and the
// letter takes the next volume. Another user's dismount finds no volume of his there and
// ends nothing.
TEST_F(LegacyOnTheHost, TheOwnersDismountEndsAMountUnderWay) {
    constexpr uint32_t kOwner = 65533, kOther = 65534;
    const std::string made = NewContainer("held.vol", "pw-a");
    const std::string stall = dir_ + "/stall";
    hv::testing::StallingFileSystem fs;
    fs.StallReads(512, static_cast<off_t>(std::filesystem::file_size(made)));
    ASSERT_TRUE(hv::testing::ServeOnStallingFileSystem(fs, made, stall, kOwner))
        << "the test's own FUSE file system did not mount";
    const pid_t mounter = hv::testing::StartAsUser(kOwner, kOwner, [&] {
        alarm(120);
        DWORD e = 0;
        const int result = LegacyMount(stall + "/container.hv", "pw-a", kLegacyDrive, &e);
        return result == -1 && e == ERROR_OPERATION_ABORTED ? 0 : 1;
    });
    ASSERT_TRUE(fs.WaitForStalledReads(1)) << "no read of the volume's sectors reached the container";
    EXPECT_EQ(AsUser(kOther, [] { return LegacyDismount(kLegacyDrive); }), RESULT_NOT_MOUNTED);
    EXPECT_EQ(hv::testing::ChildEnded(mounter, false), -1) << "another user's dismount ended the mount";

    const pid_t dismounter = hv::testing::StartAsUser(kOwner, kOwner, [] {
        alarm(120);
        return LegacyDismount(kLegacyDrive);
    });
    // Once the owner's dismount has reached the mount (the host says so), the container answers
    // again, and the mount ends as the dismount asked.
    const std::string reached = std::string("HV10") + static_cast<char>('A' + kLegacyDrive) + ": the mount of its drive ends";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (host_.Log().find(reached) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(host_.Log().find(reached), std::string::npos) << "the owner's dismount did not end the mount under way";
    EXPECT_EQ(AsUser(kOwner, [] { return LegacyDismount(kLegacyDrive); }), RESULT_IN_USE) << "a second dismount";
    fs.Release();
    EXPECT_EQ(hv::testing::ChildEnded(dismounter, true), RESULT_OK) << host_.Log();
    EXPECT_EQ(hv::testing::ChildEnded(mounter, true), 0) << "the mount did not fail as ended: " << host_.Log();
    const std::string drive = hv::files::DriveMountDirectory(static_cast<char>('A' + kLegacyDrive));
    EXPECT_FALSE(IsMountPoint(drive));
    hv::files::DriveEntry entry;
    EXPECT_FALSE(hv::files::FindDrive(static_cast<char>('A' + kLegacyDrive), &entry) && entry.registered);
    const std::string next = NewContainer("next.vol", "pw-a");
    ASSERT_EQ(chown(next.c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(chmod(next.c_str(), 0600), 0);
    EXPECT_EQ(AsUser(kOwner, [&] {
                  DWORD e = 0;
                  if (LegacyMount(next, "pw-a", kLegacyDrive, &e) != RESULT_OK) return 3;
                  return LegacyDismount(kLegacyDrive) == RESULT_OK ? 0 : 5;
              }),
              0)
        << host_.Log();
    fs.Stop();
}

// The service program, installed and started as the core starts its helper service (the own
// process service "halvorn10"), dismounts for its own user through the pipe, and for nobody
// else.
TEST_F(LegacyOnTheHost, TheServiceProgramDismountsForItsOwnUserOnly) {
    const std::string container = NewContainer("piped.vol", "piped");
    CLegacyDriverClient client;
    client.m_bInteractive = 0;
    ASSERT_TRUE(client.MountVolume(DriveCode(kLegacyDrive, false), container, 0, "piped", FALSE)) << GetLastError();
    const std::string e = hv::files::DriveMountDirectory('A' + kLegacyDrive);
    ASSERT_TRUE(IsMountPoint(e));

    ASSERT_EQ(hv::kernel::InstallFile(std::string(HV_BINARY_DIR) + "/bin/halvdnt.exe", hv::kernel::HostInstallDir(),
                                      "halvdnt.exe", true),
              0);
    ASSERT_EQ(coreStartHelperService(), 1) << GetLastError();
    SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = OpenService(manager, kServiceName, SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr) << GetLastError();
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(coreStartHelperService(), 1) << "a running helper service is used as it is";
    const std::string pipe = hv::files::PipeSocketPath(kServicePipeName);
    ASSERT_TRUE(hv::testing::WaitForSocket(pipe, 20000));

    // Another user's call is turned away: nothing is dismounted.
    const int other = hv::testing::RunAsUser(65534, 65534, [] {
        char out[80] = {};
        DWORD read = 0;
        char request[] = "unmount 13";
        const BOOL ok = CallNamedPipe(kServicePipeName, request, sizeof request - 1, out, sizeof out, &read, 5000);
        return ok && read > 0 ? 1 : 0;
    });
    EXPECT_EQ(other, 0);
    EXPECT_TRUE(IsMountPoint(e));

    char out[80] = {};
    DWORD read = 0;
    char bad[] = "unmount 26";
    ASSERT_TRUE(CallNamedPipe(kServicePipeName, bad, sizeof bad - 1, out, sizeof out, &read, 20000));
    EXPECT_EQ(std::string(out, read), "-refused 5 0");

    client.DismountThroughService(DriveCode(kLegacyDrive, true));
    EXPECT_FALSE(IsMountPoint(e));
    LegacyTextList letters, paths;
    LegacyCodeList codes;
    ASSERT_TRUE(client.ListMountedVolumes(letters, codes, paths));
    EXPECT_TRUE(letters.empty());
    // A drive with no volume: the service answers the driver's result.
    char again[] = "unmount 13";
    ASSERT_TRUE(CallNamedPipe(kServicePipeName, again, sizeof again - 1, out, sizeof out, &read, 20000));
    EXPECT_EQ(out[0], '-') << std::string(out, read);

    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_FALSE(hv::testing::WaitForSocket(pipe, 50));
    EXPECT_TRUE(DeleteService(service));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

// A service that answers code 1 (its own call failed, with its Win32 error) leaves the
// dismount to the client, which does it itself through the driver.
TEST_F(LegacyOnTheHost, AServiceAnsweringCodeOneLeavesTheDismountToTheClient) {
    const std::string container = NewContainer("self.vol", "by itself");
    CLegacyDriverClient client;
    client.m_bInteractive = 0;
    ASSERT_TRUE(client.MountVolume(DriveCode(kLegacyDrive, false), container, 0, "by itself", FALSE))
        << GetLastError();
    const std::string e = hv::files::DriveMountDirectory('A' + kLegacyDrive);
    ASSERT_TRUE(IsMountPoint(e));

    hv::testing::OneCallPipeServer server("halvorn10", "-failed 1 5");
    client.DismountThroughService(DriveCode(kLegacyDrive, true));
    EXPECT_EQ(server.Finish(), "unmount " + std::to_string(kLegacyDrive));
    EXPECT_FALSE(IsMountPoint(e)) << "the client dismounted the drive itself";
    LegacyTextList letters, paths;
    LegacyCodeList codes;
    ASSERT_TRUE(client.ListMountedVolumes(letters, codes, paths));
    EXPECT_TRUE(letters.empty()) << "the driver holds no volume any more";
}

// The mount and dismount servers made by CoCreateInstance from the library installed in the
// host install folder, and from nowhere else.
TEST_F(LegacyOnTheHost, TheComServersComeOnlyFromTheInstallFolder) {
    const std::string container = NewContainer("com.vol", "com pass");
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    const auto previous = win32::SetComServerLocator({});
    hv::services::UseInstalledComServers();
    const std::string built = std::string(HV_BINARY_DIR) + "/bin/" + kLegacyComLibrary;
    void* object = nullptr;
    // Registered from the build folder: refused.
    ASSERT_EQ(hv::services::RegisterComServer(CLSID_LegacyMountServer, "halvcom.so"), ERROR_SUCCESS);
    EXPECT_EQ(CoCreateInstance(CLSID_LegacyMountServer, nullptr, CLSCTX_SERVER, IID_ILegacyMountServer, &object),
              E_ACCESSDENIED)
        << "not installed yet";
    {
        HKEY key;
        ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE,
                               ("SOFTWARE\\Classes\\CLSID\\" + win32::GuidText(CLSID_LegacyMountServer) +
                                "\\InprocServer32")
                                   .c_str(),
                               0, KEY_ALL_ACCESS, &key),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueEx(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(built.c_str()),
                                static_cast<DWORD>(built.size() + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        EXPECT_EQ(CoCreateInstance(CLSID_LegacyMountServer, nullptr, CLSCTX_SERVER, IID_ILegacyMountServer, &object),
                  E_ACCESSDENIED)
            << "a library outside the install folder";
    }
    ASSERT_EQ(hv::kernel::InstallFile(built, hv::kernel::HostInstallDir(), kLegacyComLibrary, false), 0);
    ASSERT_EQ(hv::services::RegisterComServer(CLSID_LegacyMountServer, kLegacyComLibrary), ERROR_SUCCESS);
    ASSERT_EQ(hv::services::RegisterComServer(CLSID_LegacyDismountServer, kLegacyComLibrary), ERROR_SUCCESS);
    EXPECT_EQ(CoCreateInstance(CLSID_LegacyMountServer, nullptr, CLSCTX_SERVER, IID_ILegacyDismountServer, &object),
              E_NOINTERFACE);

    ASSERT_EQ(CoCreateInstance(CLSID_LegacyMountServer, nullptr, CLSCTX_SERVER, IID_ILegacyMountServer, &object),
              S_OK);
    auto* mount = static_cast<ILegacyMountServer*>(object);
    const std::u16string widePath(container.begin(), container.end());
    BSTR path = SysAllocString(widePath.c_str());
    BSTR wrong = SysAllocString(u"com wrong");
    BSTR right = SysAllocString(u"com pass");
    EXPECT_LT(mount->Mount(static_cast<int32_t>(DriveCode(kLegacyDrive, false)), path, 0, wrong), 0);
    const std::string e = hv::files::DriveMountDirectory('A' + kLegacyDrive);
    EXPECT_FALSE(IsMountPoint(e));
    EXPECT_EQ(mount->Mount(static_cast<int32_t>(DriveCode(kLegacyDrive, false)), path, 0, right), S_OK)
        << host_.Log();
    SysFreeString(path);
    SysFreeString(wrong);
    SysFreeString(right);
    mount->Release();
    ASSERT_TRUE(IsMountPoint(e));
    WriteText(e + "/BYCOM.TXT", "mounted by the server\n");

    ASSERT_EQ(CoCreateInstance(CLSID_LegacyDismountServer, nullptr, CLSCTX_SERVER, IID_ILegacyDismountServer,
                               &object),
              S_OK);
    auto* dismount = static_cast<ILegacyDismountServer*>(object);
    {
        const int held = open((e + "/BYCOM.TXT").c_str(), O_RDONLY);
        ASSERT_GE(held, 0);
        EXPECT_LT(dismount->Dismount(0, kLegacyDrive), 0) << "a file is open on the drive";
        EXPECT_TRUE(IsMountPoint(e));
        close(held);
    }
    EXPECT_EQ(dismount->Dismount(0, kLegacyDrive), S_OK);
    EXPECT_FALSE(IsMountPoint(e));
    dismount->Release();
    win32::SetComServerLocator(previous);
    CoUninitialize();
}

// "halvd10" started through the services while our driver's service runs: the module joins
// the running host; stopped with a volume mounted it stays, stop pending, until the volume
// is dismounted; our driver's service and its host go on.
class LegacyService : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string unavailable = hv::testing::KernelHostUnavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs /dev/fuse: the host serves its disk files through FUSE";
        ASSERT_EQ(randomPoolOpen(), 0);
        dir_ = hv::testing::MakeTempDir("legacy-service");
        std::string error;
        ASSERT_TRUE(hv::testing::InstallKernelFiles("marrowin.sys", &error)) << error;
        ASSERT_EQ(hv::kernel::InstallFile(std::string(HV_BINARY_DIR) + "/bin/halvd10.sys",
                                          hv::kernel::DriverInstallDir(), "halvd10.sys", false),
                  0);
        manager_ = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr);
    }
    void TearDown() override {
        if (manager_) {
            for (const char* name : {kDriverServiceName, "marrowin"}) {
                if (SC_HANDLE s = OpenService(manager_, name, SERVICE_ALL_ACCESS)) {
                    SERVICE_STATUS st;
                    ControlService(s, SERVICE_CONTROL_STOP, &st);
                    CloseServiceHandle(s);
                }
            }
            CloseServiceHandle(manager_);
        }
        hv::registry::CloseHives();
        randomPoolClose();
    }
    SC_HANDLE Create(const char* name, const char* module, DWORD start) {
        const std::string image = hv::kernel::DriverInstallDir() + "/" + module;
        return CreateService(manager_, name, name, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, start,
                             SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    static DWORD State(SC_HANDLE s) {
        SERVICE_STATUS st{};
        EXPECT_TRUE(QueryServiceStatus(s, &st));
        return st.dwCurrentState;
    }
    // Our driver's service, then the legacy one, created and started through the services.
    void StartBoth(SC_HANDLE* ours, SC_HANDLE* legacy) {
        *ours = Create("marrowin", "marrowin.sys", SERVICE_DEMAND_START);
        ASSERT_NE(*ours, nullptr) << GetLastError();
        ASSERT_TRUE(StartService(*ours, 0, nullptr)) << GetLastError();
        *legacy = Create(kDriverServiceName, "halvd10.sys", SERVICE_AUTO_START);
        ASSERT_NE(*legacy, nullptr) << GetLastError();
        ASSERT_TRUE(StartService(*legacy, 0, nullptr)) << GetLastError();
    }
    // A new 1 MB legacy container at `path`, mounted by `client` on the legacy drive.
    static void MountLegacyVolume(CLegacyDriverClient& client, const std::string& path) {
        LegacyFormatParams params{};
        ASSERT_EQ(coreCreateVolume(path, FALSE, 1 << 20, LEGACY_VOLUME_HV10, "svc", LEGACY_CIPHER_BLOWFISH,
                                   kLegacyPrfSha1, &params),
                  0);
        client.m_bInteractive = 0;
        ASSERT_TRUE(client.MountVolume(DriveCode(kLegacyDrive, false), path, 0, "svc", FALSE)) << GetLastError();
    }
    static bool Opens(const char* device) {
        const HANDLE h = CreateFile(device, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        CloseHandle(h);
        return true;
    }
    std::string dir_;
    SC_HANDLE manager_ = nullptr;
};

TEST_F(LegacyService, JoinsTheRunningHostAndLeavesItWhenItsVolumesAreGone) {
    SC_HANDLE ours = nullptr, legacy = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartBoth(&ours, &legacy));
    EXPECT_EQ(State(legacy), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(State(ours), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_TRUE(Opens(kControlDeviceName));
    EXPECT_TRUE(Opens(MARROWIN_WIN32_DEVICE_NAME)) << "one host serves both";

    CLegacyDriverClient client;
    MountLegacyVolume(client, dir_ + "/service.vol");
    const std::string drive = hv::files::DriveMountDirectory('A' + kLegacyDrive);
    WriteText(drive + "/KEPT.TXT", "still here\n");

    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(legacy, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_EQ(ReadText(drive + "/KEPT.TXT"), "still here\n") << "the drive works on while the stop waits";

    DWORD error = 0;
    int result = -1;
    ASSERT_TRUE(client.DismountDrive(kLegacyDrive, &error, &result)) << error << " " << result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (State(legacy) != SERVICE_STOPPED && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(State(legacy), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_FALSE(Opens(kControlDeviceName));
    EXPECT_EQ(State(ours), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_TRUE(Opens(MARROWIN_WIN32_DEVICE_NAME));

    // Started again, it joins the same host; our driver's stop then leaves it running.
    ASSERT_TRUE(StartService(legacy, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(ControlService(ours, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    EXPECT_EQ(State(ours), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_TRUE(Opens(kControlDeviceName));
    // The last driver's stop ends the host.
    ASSERT_TRUE(ControlService(legacy, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    EXPECT_EQ(State(legacy), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_FALSE(Opens(kControlDeviceName));
    DeleteService(legacy);
    DeleteService(ours);
    CloseServiceHandle(legacy);
    CloseServiceHandle(ours);
}

// Both services started and stopped by the service command, as the run script does. The
// legacy service started while our driver's host runs only loads its module into that host:
// the host's own program is not replaced, and FAT drives mounted before and after it (whose
// servers the host starts from its own program) both serve. While the host runs, an
// ordinary user's stop of either service is refused as root's alone.
TEST_F(LegacyService, StartingTheLegacyServiceLeavesEveryFatDriveServing) {
    const std::string tool = std::string(HV_BINARY_DIR) + "/bin/hv-driver-service";
    std::string output;
    ASSERT_EQ(hv::testing::RunCommand({tool, "start"}, &output), 0) << output;
    const std::string first = hv::files::DriveMountDirectory('M'), second = hv::files::DriveMountDirectory('O');
    MountOurFatVolume(dir_ + "/first.hv", 'M' - 'A');
    ASSERT_TRUE(IsMountPoint(first));
    WriteText(first + "/FIRST.TXT", "mounted before\n");

    ASSERT_EQ(hv::testing::RunCommand({tool, "start", kDriverServiceName}, &output), 0) << output;
    EXPECT_TRUE(Opens(kControlDeviceName));
    MountOurFatVolume(dir_ + "/second.hv", 'O' - 'A');
    ASSERT_TRUE(IsMountPoint(second)) << "the second FAT drive did not mount";
    WriteText(second + "/SECOND.TXT", "mounted after\n");
    WriteText(first + "/AGAIN.TXT", "written after\n");
    EXPECT_EQ(ReadText(second + "/SECOND.TXT"), "mounted after\n");
    EXPECT_EQ(ReadText(first + "/FIRST.TXT"), "mounted before\n");
    EXPECT_EQ(ReadText(first + "/AGAIN.TXT"), "written after\n");

    for (const char* service : {"marrowin", kDriverServiceName}) {
        const int code = hv::testing::RunAsUser(65534, 65534, [&] {
            std::string said;
            const int rc = hv::testing::RunCommand({tool, "stop", service}, &said);
            if (rc == 0) return 1;
            return said.find("needs root") != std::string::npos ? 0 : 2;
        });
        EXPECT_EQ(code, 0) << service << ": an ordinary user's stop did not say that it needs root";
        EXPECT_EQ(hv::testing::RunCommand({tool, "status", service}, &output), 0) << service << ": " << output;
    }

    for (int drive : {'M' - 'A', 'O' - 'A'}) EXPECT_EQ(DismountOurVolume(drive), 0);
    EXPECT_EQ(hv::testing::RunCommand({tool, "stop", kDriverServiceName}, &output), 0) << output;
    EXPECT_EQ(hv::testing::RunCommand({tool, "stop"}, &output), 0) << output;
    EXPECT_FALSE(Opens(MARROWIN_WIN32_DEVICE_NAME));
}

// The other order: the legacy service starts the host, a legacy FAT drive is mounted, and
// our driver's service joins that host; a FAT drive of ours and the legacy one both serve.
TEST_F(LegacyService, StartingOurServiceAfterTheLegacyOneLeavesEveryFatDriveServing) {
    const std::string tool = std::string(HV_BINARY_DIR) + "/bin/hv-driver-service";
    std::string output;
    ASSERT_EQ(hv::testing::RunCommand({tool, "start", kDriverServiceName}, &output), 0) << output;
    CLegacyDriverClient client;
    MountLegacyVolume(client, dir_ + "/first.vol");
    const std::string first = hv::files::DriveMountDirectory('A' + kLegacyDrive);
    ASSERT_TRUE(IsMountPoint(first));
    WriteText(first + "/FIRST.TXT", "mounted before\n");

    ASSERT_EQ(hv::testing::RunCommand({tool, "start"}, &output), 0) << output;
    const std::string second = hv::files::DriveMountDirectory('M');
    MountOurFatVolume(dir_ + "/second.hv", 'M' - 'A');
    ASSERT_TRUE(IsMountPoint(second)) << "the FAT drive of ours did not mount";
    WriteText(second + "/SECOND.TXT", "mounted after\n");
    EXPECT_EQ(ReadText(second + "/SECOND.TXT"), "mounted after\n");
    EXPECT_EQ(ReadText(first + "/FIRST.TXT"), "mounted before\n");

    DWORD error = 0;
    int result = -1;
    EXPECT_TRUE(client.DismountDrive(kLegacyDrive, &error, &result)) << error << " " << result;
    EXPECT_NE(DismountOurVolume('M' - 'A'), -1);
    EXPECT_EQ(hv::testing::RunCommand({tool, "stop"}, &output), 0) << output;
    EXPECT_EQ(hv::testing::RunCommand({tool, "stop", kDriverServiceName}, &output), 0) << output;
    EXPECT_FALSE(Opens(kControlDeviceName));
}

// Root's stop of either service while volumes of both drivers are mounted in their shared
// host (which any user may keep so for as long as he likes): the stop ends every volume of
// the host and the host, whose own stop dismounts them with their write-out, and both
// services are stopped; what was written on the drives is in their containers.
TEST_F(LegacyService, RootsStopOfEitherServiceEndsEveryVolumeOfTheSharedHost) {
    const std::string tool = std::string(HV_BINARY_DIR) + "/bin/hv-driver-service";
    const std::string ours = hv::files::DriveMountDirectory('M');
    const std::string legacyDrive = hv::files::DriveMountDirectory('A' + kLegacyDrive);
    for (const std::string service : {"marrowin", kDriverServiceName}) {
        SCOPED_TRACE("stop " + service);
        std::string output;
        ASSERT_EQ(hv::testing::RunCommand({tool, "start"}, &output), 0) << output;
        ASSERT_EQ(hv::testing::RunCommand({tool, "start", kDriverServiceName}, &output), 0) << output;
        const std::string container = dir_ + "/ours-" + service + ".hv";
        ASSERT_NO_FATAL_FAILURE(MountOurFatVolume(container, 'M' - 'A'));
        WriteText(ours + "/OURS.TXT", "written before the stop\n");
        CLegacyDriverClient client;
        ASSERT_NO_FATAL_FAILURE(MountLegacyVolume(client, dir_ + "/legacy-" + service + ".vol"));
        WriteText(legacyDrive + "/KEPT.TXT", "written before the stop\n");
        ASSERT_TRUE(IsMountPoint(ours));
        ASSERT_TRUE(IsMountPoint(legacyDrive));

        EXPECT_EQ(hv::testing::RunCommand({tool, "stop", service}, &output), 0) << output;
        EXPECT_NE(output.find("stopped"), std::string::npos) << output;
        EXPECT_FALSE(Opens(MARROWIN_WIN32_DEVICE_NAME));
        EXPECT_FALSE(Opens(kControlDeviceName));
        EXPECT_FALSE(IsMountPoint(ours));
        EXPECT_FALSE(IsMountPoint(legacyDrive));
        for (const char* which : {"marrowin", kDriverServiceName}) {
            EXPECT_EQ(hv::testing::RunCommand({tool, "status", which}, &output), 3)
                << which << ": " << output;
            EXPECT_NE(output.find("stopped"), std::string::npos) << which << ": " << output;
        }

        // Our volume again, in a new host: the file written before the stop is there.
        ASSERT_EQ(hv::testing::RunCommand({tool, "start"}, &output), 0) << output;
        const HANDLE control =
            CreateFile(MARROWIN_WIN32_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(control, INVALID_HANDLE_VALUE);
        VolumeMountRequest r{};
        for (size_t i = 0; i < container.size(); ++i)
            r.wszVolume[i] = container[i];
        strcpy(r.szPassword, "our own");
        r.nPasswordLen = 7;
        r.nDosDriveNo = 'M' - 'A';
        DWORD bytes = 0;
        EXPECT_TRUE(
            DeviceIoControl(control, IOCTL_MOUNT_VOLUME, &r, sizeof r, &r, sizeof r, &bytes, nullptr));
        CloseHandle(control);
        EXPECT_EQ(r.nReturnCode, 0);
        EXPECT_EQ(ReadText(ours + "/OURS.TXT"), "written before the stop\n");
        EXPECT_EQ(DismountOurVolume('M' - 'A'), 0);
        EXPECT_EQ(hv::testing::RunCommand({tool, "stop"}, &output), 0) << output;
    }
}

// Our driver's service stopped while the legacy one runs and a client still holds our
// control device open: the handle closes after the driver has gone without reaching it, the
// host serves the legacy driver on, and ends cleanly with it.
TEST_F(LegacyService, AHandleClosedAfterItsDriverStoppedReachesNoDriver) {
    SC_HANDLE ours = nullptr, legacy = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartBoth(&ours, &legacy));
    const HANDLE held = CreateFile(MARROWIN_WIN32_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    uint32_t version = 0;
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(held, IOCTL_GET_DRIVER_VERSION, &version, 4, &version, 4, &bytes, nullptr));

    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(ours, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    EXPECT_EQ(State(ours), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_FALSE(DeviceIoControl(held, IOCTL_GET_DRIVER_VERSION, &version, 4, &version, 4, &bytes, nullptr))
        << "a request to a driver that has gone";
    CloseHandle(held);
    EXPECT_TRUE(Opens(kControlDeviceName)) << "the host serves the legacy driver on";
    EXPECT_EQ(State(legacy), static_cast<DWORD>(SERVICE_RUNNING));

    ASSERT_TRUE(ControlService(legacy, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    EXPECT_EQ(State(legacy), static_cast<DWORD>(SERVICE_STOPPED));
    const std::string log = ReadText(hv::locations::RunDir() + "/services/marrowin.log");
    EXPECT_NE(log.find("kernel-host: marrowin stopped"), std::string::npos) << log;
    for (const char* bad : {"bug check", "AddressSanitizer", "runtime error:", "left behind"})
        EXPECT_EQ(log.find(bad), std::string::npos) << log;
    DeleteService(legacy);
    DeleteService(ours);
    CloseServiceHandle(legacy);
    CloseServiceHandle(ours);
}

// The suite's start of "halvd10" installs the COM servers' library with the module and
// registers both classes, so that the mount and dismount servers are there once it runs.
TEST_F(LegacyService, StartingTheServiceRegistersTheComServers) {
    ASSERT_EQ(StartKernelDriverService(std::string(HV_BINARY_DIR) + "/bin", kDriverServiceName, "halvd10.sys",
                                       SERVICE_AUTO_START, true, kLegacyComLibrary),
              0)
        << GetLastError();
    SC_HANDLE legacy = OpenService(manager_, kDriverServiceName, SERVICE_ALL_ACCESS);
    ASSERT_NE(legacy, nullptr);
    EXPECT_EQ(State(legacy), static_cast<DWORD>(SERVICE_RUNNING));

    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    const auto previous = win32::SetComServerLocator({});
    hv::services::UseInstalledComServers();
    struct Server {
        const CLSID* clsid;
        const IID* iid;
    };
    for (const Server& server : {Server{&CLSID_LegacyMountServer, &IID_ILegacyMountServer},
                                 Server{&CLSID_LegacyDismountServer, &IID_ILegacyDismountServer}}) {
        void* object = nullptr;
        EXPECT_EQ(CoCreateInstance(*server.clsid, nullptr, CLSCTX_SERVER, *server.iid, &object), S_OK)
            << win32::GuidText(*server.clsid);
        if (object) static_cast<IUnknown*>(object)->Release();
    }
    win32::SetComServerLocator(previous);
    CoUninitialize();

    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(legacy, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    DeleteService(legacy);
    CloseServiceHandle(legacy);
}

} // namespace
