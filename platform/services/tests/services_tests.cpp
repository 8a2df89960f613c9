// Services over the machine hive, with a real kernel host started as a driver service.
#include "platform/files/locations.h"
#include "platform/files/pipes.h"
#include "platform/kernel/install.h"
#include "platform/kernel/testing/host_process.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "platform/testing/sandbox.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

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

// The pid the host answers on its service socket (0: no answer).
int HostPid(const std::string& name) {
    const std::string path = hv::locations::RunDir() + "/services/" + name;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int pid = 0;
    char buf[64] = {};
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        recv(fd, buf, sizeof buf - 1, 0) > 0)
        sscanf(buf, "running %d", &pid);
    if (fd >= 0) close(fd);
    return pid;
}

// Waits (up to two minutes, a bound no loaded machine reaches) until the test driver has
// logged the line: the event a case depends on, not a time.
bool DriverLogged(const std::string& line) {
    const std::string path = hv::locations::RunDir() + "/hv_test_driver.log";
    for (int i = 0; i < 12000; ++i) {
        std::ifstream in(path);
        const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (log.find(line) != std::string::npos) return true;
        usleep(10000);
    }
    return false;
}

bool Ended(int pid) {
    // Every thread of it: a process whose main thread has ended while another has not still
    // runs.
    const auto state = [](const std::string& file) {
        char s = 0;
        if (FILE* f = fopen(file.c_str(), "r")) {
            if (fscanf(f, "%*d (%*[^)]) %c", &s) != 1) s = 0;
            fclose(f);
        }
        return s;
    };
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (int i = 0; i < 3000; ++i) {
        bool ended = true;
        if (DIR* d = opendir(tasks.c_str())) {
            while (dirent* t = readdir(d)) {
                if (t->d_name[0] == '.') continue;
                const char s = state(tasks + "/" + t->d_name + "/stat");
                ended = ended && (s == 0 || s == 'Z' || s == 'X');
            }
            closedir(d);
        }
        if (ended) return true;
        usleep(10000);
    }
    return false;
}

} // namespace

TEST_F(Services, RecordsLiveInTheMachineHive) {
    SC_HANDLE s = Create(InstalledModule());
    ASSERT_NE(s, nullptr) << GetLastError();
    HKEY key;
    ASSERT_EQ(
        RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\hvtest", 0, KEY_READ, &key),
        ERROR_SUCCESS);
    DWORD type = 0, value = 0, size = 4;
    EXPECT_EQ(RegQueryValueEx(key, "Start", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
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
    EXPECT_TRUE(hv::testing::WaitForSocket(hv::locations::RunDir() + "/HvTest", 60000));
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

// A host that has not ended is running, whether a signal stopped it (it no longer answers on
// its socket) or its driver does not unload (its socket is gone): a stop that times out leaves
// it and its record, no second host starts, and deleting only marks the record.
TEST_F(Services, AHostThatHasNotEndedStillRuns) {
    const std::string gate = hv::locations::RunDir() + "/hv_test_driver.hold-unload";
    struct Case {
        const char* what;
        bool hold_unload;
    } cases[] = {{"stopped by SIGSTOP", false}, {"its driver does not unload", true}};
    const auto previous_wait = hv::services::SetStopWait(std::chrono::milliseconds(300));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SC_HANDLE s = Create(InstalledModule());
        ASSERT_NE(s, nullptr) << GetLastError();
        ASSERT_TRUE(StartService(s, 0, nullptr)) << GetLastError();
        const int pid = HostPid("hvtest");
        ASSERT_GT(pid, 0);
        if (c.hold_unload) {
            ASSERT_TRUE(std::ofstream(gate).good()) << gate;
        } else {
            ASSERT_EQ(kill(pid, SIGSTOP), 0);
        }

        SERVICE_STATUS st{};
        EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT));
        // The stop's short wait may run out before a loaded host has even reached its driver's
        // unload; what this case is about is a host held there, so the checks wait for it.
        if (c.hold_unload) {
            EXPECT_TRUE(DriverLogged("unload held"));
        }
        EXPECT_EQ(kill(pid, 0), 0) << "the host ended";
        EXPECT_EQ(State(s), static_cast<DWORD>(SERVICE_RUNNING));
        EXPECT_FALSE(StartService(s, 0, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
        EXPECT_TRUE(DeleteService(s)); // marked: it goes when the host has ended
        CloseServiceHandle(s);
        EXPECT_EQ(Create(InstalledModule()), nullptr) << "the name is not free while the marked service runs";
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
        s = OpenService(manager_, "hvtest", SERVICE_QUERY_STATUS);
        EXPECT_NE(s, nullptr);
        if (s) CloseServiceHandle(s);

        // Let it go: the stop it was sent ends it, and the marked record goes with it.
        if (c.hold_unload)
            unlink(gate.c_str());
        else
            kill(pid, SIGCONT);
        ASSERT_TRUE(Ended(pid));
        if (c.hold_unload) {
            // Stopped, the marked record no longer holds the name: a new service takes it.
            SC_HANDLE again = Create(InstalledModule());
            ASSERT_NE(again, nullptr) << GetLastError();
            EXPECT_EQ(State(again), static_cast<DWORD>(SERVICE_STOPPED));
            EXPECT_TRUE(DeleteService(again));
            CloseServiceHandle(again);
        }
        EXPECT_EQ(OpenService(manager_, "hvtest", SERVICE_QUERY_STATUS), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    }
    hv::services::SetStopWait(previous_wait);
}

// A program of the host install folder as a service of its own process: started detached,
// running while its pipe answers from that process, stopped by a request.
class OwnProcessServices : public Services {
protected:
    void TearDown() override {
        if (manager_) {
            if (SC_HANDLE s = OpenService(manager_, "hvprog", SERVICE_ALL_ACCESS)) {
                SERVICE_STATUS st;
                ControlService(s, SERVICE_CONTROL_STOP, &st);
                DeleteService(s);
                CloseServiceHandle(s);
            }
        }
        Services::TearDown();
    }
    SC_HANDLE CreateProgram(const std::string& image) {
        return CreateService(manager_, "hvprog", "A program", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr,
                             nullptr, nullptr);
    }
    static std::string Ask() {
        char out[80] = {};
        DWORD read = 0;
        if (!CallNamedPipe("\\\\.\\pipe\\hvprog", nullptr, 0, out, sizeof out, &read, 5000)) return {};
        return std::string(out, read);
    }
};

TEST_F(OwnProcessServices, AnInstalledProgramRunsWhileItsPipeAnswers) {
    ASSERT_EQ(hv::kernel::InstallFile(std::string(HV_BINARY_DIR) + "/bin/hv_test_pipe_service",
                                      hv::kernel::HostInstallDir(), "hv_test_pipe_service", true),
              0);
    // A bare name is a program of the host install folder.
    SC_HANDLE s = CreateProgram("hv_test_pipe_service");
    ASSERT_NE(s, nullptr) << GetLastError();
    EXPECT_EQ(State(s), static_cast<DWORD>(SERVICE_STOPPED));
    ASSERT_TRUE(StartService(s, 0, nullptr)) << GetLastError();
    EXPECT_EQ(State(s), static_cast<DWORD>(SERVICE_RUNNING));
    const std::string reply = Ask();
    int pid = 0;
    ASSERT_EQ(sscanf(reply.c_str(), "pong %d", &pid), 1) << reply;
    EXPECT_NE(getsid(pid), getsid(0)) << "detached from its starter";
    EXPECT_FALSE(StartService(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));

    // A process stopped by a signal has not ended: its service is not stopped.
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    EXPECT_NE(State(s), static_cast<DWORD>(SERVICE_STOPPED));
    ASSERT_EQ(kill(pid, SIGCONT), 0);

    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_TRUE(Ended(pid));
    EXPECT_EQ(Ask(), "");
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));

    // Another user may ask how it is, but not start it.
    const int rc = hv::testing::RunAsUnprivileged([] {
        SC_HANDLE m = OpenSCManager(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (!m) return 1;
        if (OpenService(m, "hvprog", SERVICE_START) || GetLastError() != ERROR_ACCESS_DENIED) return 2;
        CloseServiceHandle(m);
        return 0;
    });
    EXPECT_EQ(rc, 0);
    CloseServiceHandle(s);
}

TEST_F(OwnProcessServices, OnlyTheHostInstallFolderMayStartAProgram) {
    const struct {
        const char* what;
        std::string image;
    } cases[] = {
        {"the build folder", std::string(HV_BINARY_DIR) + "/bin/hv_test_pipe_service"},
        {"a name the install folder does not hold", "no_such_program"},
        {"a way out of the install folder", "../../bin/hv_test_pipe_service"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SC_HANDLE s = CreateProgram(c.image);
        ASSERT_NE(s, nullptr) << GetLastError();
        EXPECT_FALSE(StartService(s, 0, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(State(s), static_cast<DWORD>(SERVICE_STOPPED));
        EXPECT_TRUE(DeleteService(s));
        CloseServiceHandle(s);
    }
}
