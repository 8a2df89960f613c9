// Plinthar as a process under the sandbox: it finds its libraries beside it, stays up, and
// at the end of the session (SIGTERM, or its X server going away under it) dismounts every
// volume of the real kernel host before it ends.
#include "components/records/mount_records.h"
#include "components/testing/components_testing.h"
#include "platform/files/drives.h"
#include "platform/kernel/testing/host_process.h"
#include "platform/registry/registry.h"
#include "platform/testing/sandbox.h"
#include "platform/testing/xvfb.h"
#include "volume/client/driver_client.h"
#include "volume/client/creation.h"
#include "volume/client/driver_connection.h"
#include "volume/random_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <csignal>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using hv::components::testing::ComponentsTest;

std::string ProgramPath() {
    return std::string(HV_BINARY_DIR) + "/bin/Plinthar";
}

// Starts the program with the test's environment, `settings` ("NAME=value") in place of
// the variables of the same names.
pid_t StartPlinthar(const std::vector<std::string>& args, const std::vector<std::string>& settings = {}) {
    std::vector<std::string> all{ProgramPath()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = settings;
    for (char** e = environ; *e; ++e) {
        const std::string variable = *e;
        const std::string name = variable.substr(0, variable.find('=') + 1);
        bool replaced = false;
        for (const std::string& s : settings)
            replaced = replaced || s.rfind(name, 0) == 0;
        if (!replaced) variables.push_back(variable);
    }
    std::vector<char*> envp;
    for (auto& v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

// Whether the process catches SIGTERM yet (its handler is installed once it is up).
bool CatchesTerm(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigCgt:", 0) == 0) {
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return mask & (1ull << (SIGTERM - 1));
        }
    return false;
}

// Waits for the process to end or to catch SIGTERM; -1 while it runs, else its status.
int WaitUntilUp(pid_t pid) {
    for (int i = 0; i < 3000; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        if (CatchesTerm(pid)) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

int WaitForEnd(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Waits for the process to end, within a generous bound; -1 (and the process killed) when
// it did not.
int WaitForEndWithin(pid_t pid, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

TEST(PlintharProcess, StartsBesideItsLibrariesAndEndsOnTerm) {
    // The libraries make their disk folder in the user's documents folder at load.
    std::filesystem::create_directories(std::string(std::getenv("HOME")) + "/Documents");
    const pid_t pid = StartPlinthar({"-s"});
    ASSERT_GT(pid, 0);
    ASSERT_EQ(WaitUntilUp(pid), -1) << "Plinthar ended at start";
    kill(pid, SIGTERM);
    const int status = WaitForEnd(pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

class PlintharOnHost : public ComponentsTest {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(StartRandomPool(), 0); }
    static void TearDownTestSuite() { StopRandomPool(); }
    void SetUp() override {
        const std::string unavailable = hv::testing::KernelHostUnavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        ComponentsTest::SetUp();
        win32::SetProcessLauncher(nullptr);
        std::string error;
        ASSERT_TRUE(host_.Start("marrowin.sys", "marrowin", &error)) << error;
    }
    void TearDown() override {
        if (IsSkipped() && !host_.pid()) return;
        DisconnectDriver();
        hv::registry::CloseHives();
        EXPECT_EQ(host_.Stop(), 0) << host_.Log();
        ComponentsTest::TearDown();
    }
    int MountedCount() {
        CDriverClient client;
        DriveTextList letters, paths;
        DriveValueList values;
        EXPECT_TRUE(client.GetMountedDrives(letters, values, paths));
        return static_cast<int>(letters.size());
    }
    // Makes a FAT disk and mounts it at the first free letter.
    void MountADisk() {
        VolumeCreationParams p;
        p.containerPath = hv::testing::MakeTempDir("disks") + "/a.hvd";
        p.size = 4 << 20;
        p.password = "password";
        p.algorithmId = 1;
        p.fileSystem = FILESYS_FAT;
        ASSERT_EQ(CreateVolume(&p), 0);
        {
            CDriverClient client;
            const int letter = FirstFreeDriveLetter();
            ASSERT_EQ(client.MountAndOpen(MakeDriveItemValue(static_cast<char>('A' + letter), false),
                                          p.containerPath, 0, "password", FALSE, nullptr, 0, 0),
                      1);
        }
        ASSERT_EQ(MountedCount(), 1);
        DisconnectDriver();
    }
    hv::testing::KernelHostProcess host_;
};

TEST_F(PlintharOnHost, SessionEndDismountsEveryVolume) {
    ASSERT_NO_FATAL_FAILURE(MountADisk());
    const pid_t pid = StartPlinthar({});
    ASSERT_GT(pid, 0);
    ASSERT_EQ(WaitUntilUp(pid), -1) << "Plinthar ended at start";
    kill(pid, SIGTERM);
    const int status = WaitForEnd(pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(MountedCount(), 0) << host_.Log();
}

// The desktop session ends by its X server going away (the display manager ends it at
// logout, or it dies): the program dismounts as at the session's end and ends with 0, on a
// desktop with a window manager as a user's is; also where the user turned Qt's messages
// off, so that the platform's own exit is the first that is seen of the loss.
TEST_F(PlintharOnHost, LosingTheDisplayDismountsEveryVolume) {
    struct Case {
        const char* name;
        const char* logging_rules;
    };
    for (const Case& c : {Case{"Qt's messages on", ""}, Case{"Qt's messages off", "*=false"}}) {
        SCOPED_TRACE(c.name);
        hv::testing::XvfbServer server;
        const std::string no_server = server.Start();
        if (!no_server.empty()) GTEST_SKIP() << no_server;
        std::string no_window_manager;
        const pid_t window_manager = hv::testing::StartWindowManager(
            server.DisplayName(), hv::testing::MakeTempDir("desktop"), &no_window_manager);
        if (window_manager < 0) GTEST_SKIP() << no_window_manager;
        ASSERT_NO_FATAL_FAILURE(MountADisk());

        const pid_t pid = StartPlinthar({"-s"}, {"DISPLAY=" + server.DisplayName(), "QT_QPA_PLATFORM=xcb",
                                                 std::string("QT_LOGGING_RULES=") + c.logging_rules});
        ASSERT_GT(pid, 0);
        ASSERT_EQ(WaitUntilUp(pid), -1) << "Plinthar ended at start";
        server.Stop();
        const int status = WaitForEndWithin(pid, std::chrono::seconds(120));
        kill(window_manager, SIGTERM);
        waitpid(window_manager, nullptr, 0);
        ASSERT_NE(status, -1) << "Plinthar stayed after its display went";
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(MountedCount(), 0) << host_.Log();
        DisconnectDriver();
    }
}

} // namespace
