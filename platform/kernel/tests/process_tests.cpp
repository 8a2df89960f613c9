// The kernel host as a process: a driver served over sockets to this (separate) process,
// with the Win32 client calls, the handle count, and SIGTERM's shutdown and unload.
#include "platform/files/files.h"
#include "platform/files/locations.h"
#include "platform/kernel/testing/host_process.h"
#include "platform/testing/sandbox.h"
#include "platform/win32/device_io.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <sstream>

namespace {

// CreateFile belongs to the file layer; its device names go to the device client.
class DeviceClientEnvironment : public ::testing::Environment {
public:
    void SetUp() override { hv::files::SetDeviceOpener(win32::OpenDevice); }
};
// Registration happens during static initialisation, before any test runs, and gtest takes
// ownership of the object, which is why nothing here deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DeviceClientEnvironment);

// Follows the Windows control code layout: device type from bit 16, function number from bit 2,
// with the access and method bits left zero, which means any access and buffered transfer.
// Code(0x800) gives 0x220000 + 0x2000 = 0x222000.
constexpr DWORD Code(DWORD f) { return (0x22u << 16) | (f << 2); }
constexpr DWORD kEcho = Code(0x800), kQueue = Code(0x801), kHandles = Code(0x80A), kWhoAmI = Code(0x808);

// Packs the eight input bytes of a kEcho request: the status to complete with, then the byte count
// to report, both in native byte order.
std::vector<uint8_t> Echo(uint32_t status, uint32_t information) {
    std::vector<uint8_t> in(8);
    memcpy(in.data(), &status, 4);
    memcpy(in.data() + 4, &information, 4);
    return in;
}

// Joins the lines with ";" so that one string comparison checks both the entries and their order.
// A log that cannot be opened reads as empty.
std::string DriverLog() {
    std::ifstream in(hv::locations::RunDir() + "/hv_test_driver.log");
    std::string all, line;
    while (std::getline(in, line)) all += line + ";";
    return all;
}

// Each test gets a host of its own. A skip or a failed start in SetUp keeps the test body from
// running.
class HostProcess : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string unavailable = hv::testing::KernelHostUnavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        std::string error;
        ASSERT_TRUE(host_.Start("hv_test_driver.sys", "hvtest", &error)) << error;
    }
    hv::testing::KernelHostProcess host_;
};

} // namespace

// A plain TEST, not the fixture, because no host may be running here. Clearing the last error
// first keeps a stale value from passing the check.
TEST(HostProcessStart, NoHostMeansNoDevice) {
    SetLastError(0);
    EXPECT_EQ(CreateFile("\\\\.\\HvTest", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(HostProcessStart, RefusesModulesOutsideTheInstallFolder) {
    std::string error;
    ASSERT_TRUE(hv::testing::InstallKernelFiles("hv_test_driver.sys", &error)) << error;
    const std::string program = hv::locations::MachineDir() + "/bin/kernel-host";
    // The same module is installed just above, yet the host is given the copy in the build folder,
    // so the refusal concerns where the file lies and not a lacking installation.
    const std::string module = std::string(HV_BINARY_DIR) + "/bin/hv_test_driver.sys";
    std::string output;
    EXPECT_EQ(hv::testing::RunCommand({program, "--driver", module, "--service", "hvtest"}, &output), 2);
    EXPECT_NE(output.find("refusing the driver module"), std::string::npos) << output;
}

TEST_F(HostProcess, BufferedRulesOverTheSocket) {
    HANDLE h = CreateFile("\\\\.\\HvTest", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    struct Case {
        uint32_t status;
        uint32_t information;
        BOOL result;
        DWORD bytes;
        DWORD error;
    } cases[] = {
        {0, 16, TRUE, 16, 0},
        {0x80000005, 8, FALSE, 8, ERROR_MORE_DATA},        // warning: bytes copied, call fails
        {0xC000000D, 16, FALSE, 0, ERROR_INVALID_PARAMETER}, // error: no bytes
        {0xC0000043, 16, FALSE, 0, ERROR_SHARING_VIOLATION},
        {0xC00000D9, 0, FALSE, 0, ERROR_NO_DATA},
    };
    // The top two bits of a status give its severity: 0x80000005 is a warning, so its 8 bytes
    // arrive although the call fails, while the 0xC... errors deliver none. Each output is 32
    // bytes, larger than any count asked for.
    for (const Case& c : cases) {
        std::vector<uint8_t> in = Echo(c.status, c.information);
        uint8_t out[32];
        memset(out, 0x11, sizeof out);
        // A value no case expects, so a call that leaves the count unwritten fails the comparison.
        DWORD returned = 99;
        SetLastError(0);
        BOOL ok = DeviceIoControl(h, kEcho, in.data(), 8, out, sizeof out, &returned, nullptr);
        EXPECT_EQ(ok, c.result) << std::hex << c.status;
        EXPECT_EQ(returned, c.bytes) << std::hex << c.status;
        if (!ok) {
            EXPECT_EQ(GetLastError(), c.error) << std::hex << c.status;
        }
        // Checks the whole buffer, not just the reply: for the warning case bytes 0 to 7 must be
        // 0xA5 and bytes 8 to 31 must still hold the 0x11 fill.
        for (DWORD i = 0; i < sizeof out; ++i) EXPECT_EQ(out[i], i < c.bytes ? 0xA5 : 0x11);
    }
    DWORD returned;
    uint8_t buf[512];
    NTSTATUS status = 0;
    EXPECT_FALSE(win32::SendDeviceRequest(h, 0x03 /* read */, nullptr, 0, buf, sizeof buf, 0, &returned, &status));
    EXPECT_EQ(static_cast<uint32_t>(status), 0xC0000183u);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(HostProcess, HandleCountEqualsConnectionsAndPeersAreIdentified) {
    std::vector<HANDLE> handles;
    // Asks through the first handle, which must therefore stay open, and opens no connection that
    // would change the number it reads.
    auto count = [&] {
        uint32_t n = 0;
        DWORD returned;
        EXPECT_TRUE(DeviceIoControl(handles[0], kHandles, &n, 4, &n, 4, &returned, nullptr));
        return n;
    };
    for (int i = 0; i < 4; ++i) handles.push_back(CreateFile("\\\\.\\HvTest", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    for (HANDLE h : handles) ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(count(), 4u);
    CloseHandle(handles.back());
    handles.pop_back();
    // The host closes the handle when it sees the connection end; give it a moment.
    for (int i = 0; i < 100 && count() != 3u; ++i) usleep(10000);
    // The loop above gives up after about a second (100 waits of 10 ms), so this check decides the
    // result.
    EXPECT_EQ(count(), 3u);

    uint32_t who[3] = {};
    DWORD returned;
    ASSERT_TRUE(DeviceIoControl(handles[0], kWhoAmI, nullptr, 0, who, sizeof who, &returned, nullptr));
    EXPECT_EQ(who[0], geteuid());
    EXPECT_EQ(who[2], static_cast<uint32_t>(getpid()));
    if (hv::testing::CanSwitchUser()) {
        // The child opens its own connection, so the driver reports the switched user. The exit
        // codes 10, 11 and 12 tell which step failed: opening, asking or the identity.
        const int rc = hv::testing::RunAsUnprivileged([] {
            HANDLE h = CreateFile("\\\\.\\HvTest", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE) return 10;
            uint32_t w[3] = {};
            DWORD n;
            if (!DeviceIoControl(h, kWhoAmI, nullptr, 0, w, sizeof w, &n, nullptr)) return 11;
            CloseHandle(h);
            return w[0] == 65534 && w[1] == 65534 ? 0 : 12;
        });
        EXPECT_EQ(rc, 0);
    }
    for (HANDLE h : handles) CloseHandle(h);
}

TEST_F(HostProcess, QueuedRequestsFromManyConnections) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    // Worker threads only count successes, and the one assertion follows the joins, when no thread
    // can still change the counter.
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            HANDLE h = CreateFile("\\\\.\\HvTest", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            char out[16] = {};
            DWORD returned;
            if (h != INVALID_HANDLE_VALUE && DeviceIoControl(h, kQueue, nullptr, 0, out, sizeof out, &returned, nullptr) &&
                strncmp(out, "done", 4) == 0)
                ok++;
            CloseHandle(h);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 6);
}

TEST_F(HostProcess, SigtermSendsShutdownThenUnloadsAndNothingLeaks) {
    HANDLE h = CreateFile("\\\\.\\HvTest", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::string socket = hv::locations::RunDir() + "/HvTest";
    // Proves that the path is right while the host runs; otherwise the check at the end, that no
    // socket answers, would pass for a misspelt name too.
    EXPECT_TRUE(hv::testing::WaitForSocket(socket, 60000));
    EXPECT_EQ(host_.Stop(), 0) << host_.Log();
    // Read only after Stop has returned, since unloading is part of the way down. Exact equality
    // also rules out a repeated or extra entry.
    EXPECT_EQ(DriverLog(), "shutdown;unload;");
    // The handle outlived its device: requests fail, and the socket is gone.
    uint32_t n;
    DWORD returned;
    EXPECT_FALSE(DeviceIoControl(h, kHandles, &n, 4, &n, 4, &returned, nullptr));
    CloseHandle(h);
    EXPECT_FALSE(hv::testing::WaitForSocket(socket, 50));
}

namespace {

// Whether the calling process sees a FUSE mount on `folder`.
bool SeesFuseMountOn(const std::string& folder) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream fields(line.substr(0, dash)), rest(line.substr(dash + 3));
        std::string skip, mount_point, type;
        fields >> skip >> skip >> skip >> skip >> mount_point;
        rest >> type;
        if (mount_point == folder && type.rfind("fuse", 0) == 0) return true;
    }
    return false;
}

} // namespace

// A mount namespace made while the host served its disk files keeps a copy of that mount,
// which the host's own detaching leaves alive: the host still ends on SIGTERM, on its own.
TEST_F(HostProcess, StopsWhileAnotherMountNamespaceHoldsItsDiskFiles) {
    const std::string disks = hv::locations::RunDir() + "/disks";
    for (int i = 0; i < 100 && !SeesFuseMountOn(disks); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!SeesFuseMountOn(disks))
        GTEST_SKIP() << "the host serves no disk files here (no FUSE): " << host_.Log();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    // The child leaves through _exit or a signal, so it does not go on to run the remaining tests
    // or destroy its copy of host_.
    if (holder == 0) {
        close(ready[0]);
        // The order matters: the namespace is made first, then mountinfo is read inside it, so 'y'
        // means the copy of the mount is really there.
        const char held = hv::testing::EnterPrivateMountNamespace() && SeesFuseMountOn(disks) ? 'y' : 'n';
        if (write(ready[1], &held, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    // With the parent's write end closed, a child that dies early makes the read below return 0
    // instead of blocking for good.
    close(ready[1]);
    char held = 0;
    EXPECT_EQ(read(ready[0], &held, 1), 1);
    close(ready[0]);
    if (held == 'y') {
        EXPECT_EQ(host_.Stop(), 0) << host_.Log(); // 137 when it had to be killed
    }
    // The holder sleeps until it is killed, and must outlive Stop, since its namespace ends with
    // it. Reaping comes before the skip, which returns from the test.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    if (held != 'y') GTEST_SKIP() << "no mount namespace can be made here";
}
