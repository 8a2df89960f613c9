// Plinthar as a process under the sandbox: it finds its libraries beside it, stays up, and
// at the end of the session (SIGTERM) dismounts every volume of the real kernel host
// before it ends.
#include "components/records/mount_records.h"
#include "components/testing/components_testing.h"
#include "platform/files/drives.h"
#include "platform/kernel/testing/host_process.h"
#include "platform/registry/registry.h"
#include "platform/testing/sandbox.h"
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

pid_t StartPlinthar(const std::vector<std::string>& args) {
    std::vector<std::string> all{ProgramPath()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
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
    hv::testing::KernelHostProcess host_;
};

TEST_F(PlintharOnHost, SessionEndDismountsEveryVolume) {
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

    const pid_t pid = StartPlinthar({});
    ASSERT_GT(pid, 0);
    ASSERT_EQ(WaitUntilUp(pid), -1) << "Plinthar ended at start";
    kill(pid, SIGTERM);
    const int status = WaitForEnd(pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(MountedCount(), 0) << host_.Log();
}

} // namespace
