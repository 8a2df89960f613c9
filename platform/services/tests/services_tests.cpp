// Services over the machine hive, with a real kernel host started as a driver service.
#include "platform/files/locations.h"
#include "platform/kernel/install.h"
#include "platform/kernel/testing/host_process.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

class Services : public ::testing::Test {
protected:
    void SetUp() override {
        if (!hv::testing::CanSwitchUser()) GTEST_SKIP() << "needs root: services are root's to manage";
        std::string error;
        ASSERT_TRUE(hv::testing::InstallKernelFiles("hv_test_driver.sys", &error)) << error;
        manager_ = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr);
    }
    void TearDown() override {
        if (manager_) {
            // Leave no host running behind a failed test.
            if (SC_HANDLE s = OpenService(manager_, "hvtest", SERVICE_ALL_ACCESS)) {
                SERVICE_STATUS st;
                ControlService(s, SERVICE_CONTROL_STOP, &st);
                CloseServiceHandle(s);
            }
            CloseServiceHandle(manager_);
        }
        hv::registry::CloseHives();
    }
    SC_HANDLE Create(const std::string& image) {
        return CreateService(manager_, "hvtest", "hvtest", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr,
                             nullptr, nullptr);
    }
    std::string InstalledModule() const { return hv::kernel::DriverInstallDir() + "/hv_test_driver.sys"; }
    SC_HANDLE manager_ = nullptr;
};

DWORD State(SC_HANDLE s) {
    SERVICE_STATUS st{};
    EXPECT_TRUE(QueryServiceStatus(s, &st));
    return st.dwCurrentState;
}

} // namespace

TEST_F(Services, RecordsLiveInTheMachineHive) {
    SC_HANDLE s = Create(InstalledModule());
    ASSERT_NE(s, nullptr) << GetLastError();
    HKEY key;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\hvtest", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD type = 0, value = 0, size = 4;
    EXPECT_EQ(RegQueryValueEx(key, "Start", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
    EXPECT_EQ(value, static_cast<DWORD>(SERVICE_DEMAND_START));
    RegCloseKey(key);
    EXPECT_EQ(Create(InstalledModule()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));
    EXPECT_EQ(State(s), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_TRUE(DeleteService(s));
    CloseServiceHandle(s);
    EXPECT_EQ(OpenService(manager_, "hvtest", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST_F(Services, StartRunsTheHostAndStopEndsIt) {
    SC_HANDLE s = Create(InstalledModule());
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(StartService(s, 0, nullptr)) << GetLastError();
    EXPECT_EQ(State(s), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_TRUE(hv::testing::WaitForSocket(hv::locations::RunDir() + "/HvTest", 1000));
    EXPECT_FALSE(StartService(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));

    // Marked for deletion while running: the record goes when it stops.
    EXPECT_TRUE(DeleteService(s));
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_FALSE(hv::testing::WaitForSocket(hv::locations::RunDir() + "/HvTest", 50));
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    CloseServiceHandle(s);
    EXPECT_EQ(OpenService(manager_, "hvtest", SERVICE_QUERY_STATUS), nullptr);
}

TEST_F(Services, OnlyTheInstallFolderMayStartAHostOrModule) {
    // A module anywhere else (here: the build folder) is refused.
    SC_HANDLE s = Create(std::string(HV_BINARY_DIR) + "/bin/hv_test_driver.sys");
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(StartService(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    DeleteService(s);
    CloseServiceHandle(s);

    // So is an installed module that others may write.
    s = Create(InstalledModule());
    ASSERT_NE(s, nullptr);
    chmod(InstalledModule().c_str(), 0666);
    EXPECT_FALSE(StartService(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    chmod(InstalledModule().c_str(), 0644);
    chmod(hv::kernel::DriverInstallDir().c_str(), 0777);
    EXPECT_FALSE(StartService(s, 0, nullptr));
    chmod(hv::kernel::DriverInstallDir().c_str(), 0755);
    DeleteService(s);
    CloseServiceHandle(s);
}

TEST_F(Services, OtherUsersMayQueryButNotManage) {
    SC_HANDLE s = Create(InstalledModule());
    ASSERT_NE(s, nullptr);
    CloseServiceHandle(s);
    const int rc = hv::testing::RunAsUnprivileged([] {
        if (OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS) || GetLastError() != ERROR_ACCESS_DENIED) return 1;
        SC_HANDLE m = OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (!m) return 2;
        if (OpenService(m, "hvtest", SERVICE_START) || GetLastError() != ERROR_ACCESS_DENIED) return 3;
        SC_HANDLE q = OpenService(m, "hvtest", SERVICE_QUERY_STATUS);
        if (!q) return 4;
        SERVICE_STATUS st;
        if (!QueryServiceStatus(q, &st) || st.dwCurrentState != SERVICE_STOPPED) return 5;
        CloseServiceHandle(q);
        CloseServiceHandle(m);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}
