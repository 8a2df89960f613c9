// The legacy core's start-up as a program of the suite meets it on the real kernel host with
// "halvd10" loaded: the classes, the instance mutex, the help file beside the program, the
// core's device and the helper service "halvorn10" started from the host install folder;
// then the clean-up, which gives everything back.
#include "legacy/client/core_dialogs.h"
#include "legacy/client/core_utils.h"
#include "legacy/client/legacy_protocol.h"
#include "legacy/client/tests/legacy_test_support.h"
#include "platform/files/locations.h"
#include "platform/files/pipes.h"
#include "platform/kernel/install.h"
#include "platform/kernel/testing/host_process.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "platform/win32/mutex.h"
#include "volume/client/volume_utils.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace legacy_driver;

// Global because the message function is a plain function pointer without a context argument;
// SetUp empties it for each test.
std::vector<unsigned> g_messages;
// Answers OK at once, so a message during the start-up neither opens a box nor waits for a user.
int RecordMessage(HWND, unsigned id, const char*, const char*, unsigned) {
    g_messages.push_back(id);
    return VOLUME_IDOK;
}

// Holds one kernel host with the driver loaded and the helper's program installed, which the
// start-up needs in place before it runs. The message function is replaced for the length of a
// test, and recording_ remembers whether that happened.
class CoreStartupOnTheHost : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string unavailable = hv::testing::KernelHostUnavailable();
        // A skip leaves SetUp here, but TearDown still runs; recording_ and the host's pid tell it
        // what there is to undo.
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the start-up creates the helper service";
        if (access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "needs /dev/fuse: the host serves its disk files through FUSE";
        previous_ = SetVolumeMessageFunction(RecordMessage);
        recording_ = true;
        g_messages.clear();
        std::string error;
        ASSERT_TRUE(host_.Start("halvd10.sys", kDriverServiceName, &error)) << error;
        ASSERT_EQ(hv::kernel::InstallFile(std::string(HV_BINARY_DIR) + "/bin/halvdnt.exe",
                                          hv::kernel::HostInstallDir(), "halvdnt.exe", true),
                  0);
    }
    void TearDown() override {
        if (recording_) SetVolumeMessageFunction(previous_);
        // The helper service outlives coreCleanup, so it has to be removed here, and before the
        // host is stopped and its exit code checked for leftovers.
        legacy_testing::RemoveHelperService();
        if (host_.pid()) {
            EXPECT_EQ(host_.Stop(), 0) << "the host ends with nothing left behind: " << host_.Log();
        }
        hv::registry::CloseHives();
    }
    // Gives 0 when the manager, the service or the query fails. No service state has the value 0,
    // so a failure cannot pass for a state.
    static DWORD HelperState() {
        DWORD state = 0;
        if (SC_HANDLE manager = OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT)) {
            if (SC_HANDLE s = OpenService(manager, kServiceName, SERVICE_QUERY_STATUS)) {
                SERVICE_STATUS st{};
                if (QueryServiceStatus(s, &st)) state = st.dwCurrentState;
                CloseServiceHandle(s);
            }
            CloseServiceHandle(manager);
        }
        return state;
    }
    hv::testing::KernelHostProcess host_;
    VolumeMessageFunction previous_ = nullptr;
    bool recording_ = false;
};

TEST_F(CoreStartupOnTheHost, StartsEverythingAndTheCleanUpGivesItBack) {
    LegacyCoreContext core;
    coreStartup(core); // any failure here would end the process
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(g_messages.empty()) << g_messages.front();
    EXPECT_TRUE(coreClassRegistered(kCoreDialogClass));
    EXPECT_TRUE(coreClassRegistered(kCoreSplashClass));
    EXPECT_EQ(coreHelpFile(core), win32::ProgramFolder() + "/MANUAL.hlp");
    EXPECT_NE(coreDeviceHandle(core), INVALID_HANDLE_VALUE) << "the core's device on the host";
    EXPECT_EQ(HelperState(), static_cast<DWORD>(SERVICE_RUNNING));
    // A service that reports running may not have its pipe up yet, so the test waits for the
    // socket.
    EXPECT_TRUE(hv::testing::WaitForSocket(hv::files::PipeSocketPath(kServicePipeName), 20000))
        << "the helper service answers on its pipe";
    {
        // Creating a mutex whose name exists still returns a handle, and only the last error tells
        // the difference. It must be read before another call can change it. The handle is closed
        // because it would otherwise keep the name alive and spoil the same check after the
        // clean-up.
        HANDLE second = CreateMutex(nullptr, TRUE, "Halvorn 1.0");
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << "one instance at a time";
        CloseHandle(second);
    }

    coreCleanup(core);
    EXPECT_FALSE(coreClassRegistered(kCoreDialogClass));
    EXPECT_FALSE(coreClassRegistered(kCoreSplashClass));
    EXPECT_EQ(coreHelpFile(core), "");
    EXPECT_EQ(coreDeviceHandle(core), INVALID_HANDLE_VALUE);
    // The name is free only when every handle to the mutex is closed, so a plain creation here
    // shows that the core closed its own.
    HANDLE again = CreateMutex(nullptr, TRUE, "Halvorn 1.0");
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << "the instance mutex is given back";
    CloseHandle(again);
    EXPECT_EQ(HelperState(), static_cast<DWORD>(SERVICE_RUNNING)) << "the helper service serves other programs on";
}

} // namespace
