// The procedural driver client against the real driver in a kernel host process.
#include "platform/files/locations.h"
#include "platform/kernel/testing/host_process.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "platform/testing/sandbox.h"
#include "platform/win32/device_io.h"
#include "volume/client/creation.h"
#include "volume/client/driver_connection.h"
#include "volume/client/volume_utils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <string>
#include <vector>

namespace {

std::vector<unsigned> g_messages;
std::vector<std::string> g_texts; // what the user reads of each
int RecordMessage(HWND, unsigned id, const char* text, const char*, unsigned style) {
    g_messages.push_back(id);
    g_texts.push_back(text ? text : "");
    return (style & VOLUME_MB_YESNO) ? VOLUME_IDNO : VOLUME_IDOK;
}

class WithMessages : public ::testing::Test {
protected:
    void SetUp() override {
        g_messages.clear();
        g_texts.clear();
        previous_ = SetVolumeMessageFunction(RecordMessage);
    }
    void TearDown() override {
        // Every message reaches the user in words, never as a bare number.
        for (size_t i = 0; i < g_messages.size(); ++i)
            EXPECT_FALSE(g_texts[i].empty()) << "message " << g_messages[i] << " has no text";
        DisconnectDriver();
        SetVolumeMessageFunction(previous_);
        SetDriverFileFolder("");
        hv::registry::CloseHives();
    }
    VolumeMessageFunction previous_ = nullptr;
};

class Driver : public WithMessages {
protected:
    void SetUp() override {
        WithMessages::SetUp();
        const std::string unavailable = hv::testing::KernelHostUnavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        std::string error;
        ASSERT_TRUE(host_.Start("marrowin.sys", "marrowin", &error)) << error;
    }
    void TearDown() override {
        WithMessages::TearDown();
        if (IsSkipped()) return;
        EXPECT_EQ(host_.Stop(), 0) << host_.Log(); // shutdown, unload, and no pool left behind
    }
    hv::testing::KernelHostProcess host_;
};

uint32_t HandleCount() {
    uint32_t n = 0;
    DWORD returned;
    EXPECT_TRUE(DeviceIoControl(GetDriverHandle(), IOCTL_GET_OPEN_HANDLE_COUNT, &n, 4, &n, 4, &returned, nullptr));
    return n;
}

} // namespace

TEST_F(Driver, ConnectsAndAnswersTheControlRequests) {
    ASSERT_EQ(ConnectDriver(), 0);
    EXPECT_EQ(HandleCount(), 1u);
    HANDLE more[2];
    for (HANDLE& h : more) {
        h = CreateFile(MARROWIN_WIN32_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
    }
    EXPECT_EQ(HandleCount(), 3u);
    for (HANDLE h : more) CloseHandle(h);

    EXPECT_EQ(IsPasswordCacheEmpty(), 1);
    DWORD returned;
    EXPECT_TRUE(DeviceIoControl(GetDriverHandle(), IOCTL_WIPE_PASSWORD_CACHE, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(IsPasswordCacheEmpty(), 1);

    EXPECT_EQ(DismountDrive(nullptr, 5, 0), 6);
    EXPECT_EQ(DismountDriveRetrying(nullptr, 5, 0), 0);
    EXPECT_EQ(g_messages, std::vector<unsigned>{25074});

    char target[300];
    EXPECT_TRUE(QueryLinkTarget("\\DosDevices\\marrowin", target, sizeof target));
    EXPECT_STREQ(target, "\\Device\\Marrowin");
    EXPECT_FALSE(QueryLinkTarget("\\DosDevices\\Q:", target, sizeof target));
    EXPECT_STREQ(target, "");
    EXPECT_EQ(ResolveDosDevicePath("\\Device\\MarrowinVolumeQ"), -1);
    EXPECT_EQ(IsVolumeMounted("/no/such/container"), 0);

    // A drive number outside A..Z is a result code, shown from the procedural table.
    g_messages.clear();
    g_texts.clear();
    VolumeMountOptions options{0, 0};
    EXPECT_EQ(MountVolumeRequest(nullptr, 26, "/no/such/container", "password", 0, 0, &options, 0), 0);
    EXPECT_EQ(g_messages, std::vector<unsigned>{25026});
    // A password the record cannot hold is refused before anything is sent.
    g_messages.clear();
    g_texts.clear();
    EXPECT_EQ(MountVolumeRequest(nullptr, 3, "/c", std::string(65, 'p').c_str(), 0, 0, &options, 1), -1);
    EXPECT_TRUE(g_messages.empty());
    // An empty password with an empty cache mounts nothing and says nothing.
    EXPECT_EQ(MountVolumeRequest(nullptr, 3, "/c", "", 0, 0, &options, 0), 0);
    EXPECT_TRUE(g_messages.empty());
}

TEST_F(Driver, OpenTestsAreTheCallersOwn) {
    ASSERT_EQ(ConnectDriver(), 0);
    const std::string dir = hv::testing::MakeTempDir();
    const std::string readable = dir + "/container", secret = dir + "/secret";
    std::ofstream(readable) << "x";
    std::ofstream(secret) << "x";
    chmod(secret.c_str(), 0600);
    char work[536];
    EXPECT_EQ(TestOpenVolumeFile(("\\??\\" + readable).c_str(), work), 1);
    EXPECT_EQ(TestOpenVolumeFile(("\\??\\" + dir + "/missing").c_str(), work), 0);
    EXPECT_EQ(TestOpenVolumeFile(("\\??\\" + secret).c_str(), work), 1); // root reads it
    if (!hv::testing::CanSwitchUser()) GTEST_SKIP() << "needs root: to act as a second user";
    // Another user, through the same host, cannot open what it could not open itself.
    const int rc = hv::testing::RunAsUnprivileged([&] {
        if (ConnectDriver() != 0) return 10;
        char w[536];
        if (TestOpenVolumeFile(("\\??\\" + readable).c_str(), w) != 1) return 11;
        if (TestOpenVolumeFile(("\\??\\" + secret).c_str(), w) != 0) return 12;
        if (GetLastError() != ERROR_ACCESS_DENIED) return 13;
        // Nor does it see or wipe anyone's cache but its own, and it has none.
        if (IsPasswordCacheEmpty() != 1) return 14;
        DisconnectDriver();
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// Start-up runs once per process, whichever threads call it and however often: every caller
// returns with the same instance mutex and the NTFS step bound.
TEST_F(WithMessages, StartUpRunsOncePerProcess) {
    std::vector<HANDLE> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] {
            InitVolumeApplication(reinterpret_cast<HINSTANCE>(i + 1));
            seen[i] = GetInstanceMutex();
        });
    for (auto& t : threads)
        t.join();
    ASSERT_NE(seen[0], nullptr);
    for (HANDLE h : seen)
        EXPECT_EQ(h, seen[0]);
    InitVolumeApplication(nullptr);
    EXPECT_EQ(GetInstanceMutex(), seen[0]);
    const NtfsFinishFunction bound = SetNtfsFinishFunction(nullptr);
    EXPECT_EQ(bound, &FinishNtfsVolume);
    SetNtfsFinishFunction(bound);
}

TEST_F(WithMessages, AnotherDriverVersionIsRefused) {
    const std::string unavailable = hv::testing::KernelHostUnavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    hv::testing::KernelHostProcess host;
    std::string error;
    ASSERT_TRUE(host.Start("marrowin_wrong_version.sys", "marrowin", &error)) << error;
    EXPECT_EQ(ConnectDriver(), 16);
    DisconnectDriver();
    EXPECT_EQ(host.Stop(), 0);
}

TEST_F(WithMessages, NoHostAndNoDriverFile) {
    SetDriverFileFolder(hv::testing::MakeTempDir("empty"));
    EXPECT_EQ(ConnectDriver(), 100);
    EXPECT_EQ(g_messages, std::vector<unsigned>{25081});
    EXPECT_EQ(IsPasswordCacheEmpty(), 1); // the driver cannot be reached
}

TEST_F(WithMessages, ConnectInstallsAndStartsTheService) {
    if (!hv::testing::CanSwitchUser()) GTEST_SKIP() << "needs root: installing the driver service is root's";
    SetDriverFileFolder(std::string(HV_BINARY_DIR) + "/bin");
    ASSERT_EQ(ConnectDriver(), 0) << GetLastError();
    EXPECT_TRUE(g_messages.empty());
    // The service runs the host from the install folder, and is marked for deletion.
    SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = OpenService(manager, "marrowin", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    SERVICE_STATUS status{};
    EXPECT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    DisconnectDriver();
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    CloseServiceHandle(service);
    EXPECT_EQ(OpenService(manager, "marrowin", SERVICE_QUERY_STATUS), nullptr); // gone with the stop
    CloseServiceHandle(manager);

    // Without the right to install, the user is told and nothing is installed.
    const int rc = hv::testing::RunAsUnprivileged([] {
        g_messages.clear();
        g_texts.clear();
        const int r = ConnectDriver();
        if (g_messages != std::vector<unsigned>{25082}) return 20 + r;
        return r == 100 && g_texts[0].find("no right to install") != std::string::npos ? 0 : 10;
    });
    EXPECT_EQ(rc, 0);
}
