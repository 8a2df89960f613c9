// Satchmake and Vantrick started as programs in the test's sandbox: each loads the
// components library from its own folder and waits in the dialog of the export it runs.
// Vantrick also on an X server of the test's own, where its window is seen and pictured; both
// there end cleanly when their dialog is closed. Each of our shared libraries loaded, used
// and unloaded by a program leaves it to end cleanly.
#include "platform/testing/sandbox.h"
#include "platform/testing/xvfb.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string Maps(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class SiblingProgram : public ::testing::TestWithParam<const char*> {};

TEST_P(SiblingProgram, FindsTheLibraryBesideItAndWaitsInItsDialog) {
    const std::string name = GetParam();
    const std::string program = std::string(HV_BINARY_DIR) + "/bin/" + name;
    ASSERT_EQ(access(program.c_str(), X_OK), 0) << program;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Started from elsewhere: the library is found beside the program, not in the working folder.
    const std::string cwd = hv::testing::MakeTempDir(name);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // The dialog is modal and waits for the user: the program is still running, with the
    // components library and its resource library loaded.
    std::string maps;
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        maps = Maps(pid);
        if (maps.find("libQPNComponents.so") != std::string::npos &&
            maps.find("libHVRes.so") != std::string::npos)
            break;
    }
    EXPECT_FALSE(ended) << name << " ended with status " << status;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_NE(waitpid(pid, &status, WNOHANG), pid) << name << " did not wait in its dialog";
    EXPECT_NE(maps.find(std::string(HV_BINARY_DIR) + "/bin/libQPNComponents.so"), std::string::npos) << maps;
    EXPECT_NE(maps.find("libHVRes.so"), std::string::npos);
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
}

INSTANTIATE_TEST_SUITE_P(Siblings, SiblingProgram, ::testing::Values("Satchmake", "Vantrick"));

TEST(VantrickOnTheDesktop, ShowsTheProfileSheet) {
    hv::testing::XvfbServer server;
    const std::string unavailable = server.Start();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    const std::string program = std::string(HV_BINARY_DIR) + "/bin/Vantrick";
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("QT_QPA_PLATFORM=", 0) != 0 &&
            entry.rfind("WAYLAND_DISPLAY=", 0) != 0)
            environment.push_back(entry);
    }
    environment.push_back("DISPLAY=" + server.DisplayName());
    environment.push_back("QT_QPA_PLATFORM=xcb");
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);

    // Its sheet is mapped on the server, titled as the library titles it.
    std::vector<std::string> titles;
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 300 && titles.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        titles = server.ShownWindows();
    }
    ASSERT_FALSE(ended) << "Vantrick ended with status " << status;
    // Root installs and starts the driver service on the way; an ordinary user, with no
    // service running, is first told that he has no right to install it.
    EXPECT_EQ(titles, std::vector<std::string>{geteuid() == 0 ? "Halvorn Profile" : "Error"});
    // Drawn by now (the server has no window manager to wait for).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    server.SaveScreen("vantrick");
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
}

// The environment of this process for a program shown on `server`.
std::vector<std::string> DesktopEnvironment(const hv::testing::XvfbServer& server) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("QT_QPA_PLATFORM=", 0) != 0 &&
            entry.rfind("WAYLAND_DISPLAY=", 0) != 0)
            environment.push_back(entry);
    }
    environment.push_back("DISPLAY=" + server.DisplayName());
    environment.push_back("QT_QPA_PLATFORM=xcb");
    return environment;
}

pid_t Spawn(const std::vector<std::string>& arguments, std::vector<std::string> environment) {
    std::vector<char*> argv, envp;
    std::vector<std::string> args = arguments;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

// "exit N" or "signal N" (a crash), or "running" when it had not ended within the bound (then
// it is killed when `kill_after`).
std::string WaitForEnd(pid_t pid, int bound_ms = 60000, bool kill_after = true) {
    int status = 0;
    for (int waited = 0; waited < bound_ms; waited += 20) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                     : "signal " + std::to_string(WTERMSIG(status));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (kill_after) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return "running";
}

class SiblingOnTheDesktop : public ::testing::TestWithParam<const char*> {};

TEST_P(SiblingOnTheDesktop, EndsCleanlyWhenTheUserClosesItsDialog) {
    hv::testing::XvfbServer server;
    const std::string unavailable = server.Start();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    const std::string name = GetParam();
    std::string end = "running";
    std::vector<std::string> closed;
    // A program that found the server refusing its connection at start (Qt then aborts before
    // any window) is started again, five times at most and a little later each time: on a
    // loaded machine the server can be busy for seconds.
    for (int attempt = 0; attempt < 6 && closed.empty() && (attempt == 0 || end.rfind("signal", 0) == 0); ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500 * attempt));
        const pid_t pid = Spawn({std::string(HV_BINARY_DIR) + "/bin/" + name}, DesktopEnvironment(server));
        ASSERT_GT(pid, 0);
        // Every window it shows is closed as the user closes it, until the program has ended.
        end = "running";
        for (int i = 0; i < 600 && end == "running"; ++i) {
            for (const std::string& title : server.ShownWindows())
                if (server.CloseWindow(title)) closed.push_back(title);
            end = WaitForEnd(pid, 100, false);
        }
        if (end == "running") end = WaitForEnd(pid);
    }
    EXPECT_FALSE(closed.empty()) << name << " showed no window";
    // It ends with its own status (what the closed dialog answered), never with a crash on
    // the way out.
    EXPECT_TRUE(end == "exit 0" || end == "exit 1") << name << ": " << end;
}

INSTANTIATE_TEST_SUITE_P(Siblings, SiblingOnTheDesktop, ::testing::Values("Satchmake", "Vantrick"));

struct UnloadCase {
    const char* library;
    const char* exported;
};

class LibraryUnload : public ::testing::TestWithParam<UnloadCase> {};

TEST_P(LibraryUnload, AProgramThatUnloadsTheLibraryEndsCleanly) {
    std::filesystem::create_directories(std::string(getenv("HOME")) + "/Documents");
    const std::string probe = std::string(HV_BINARY_DIR) + "/bin/library_unload_probe";
    const std::string library = std::string(HV_BINARY_DIR) + "/bin/" + GetParam().library;
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("QT_QPA_PLATFORM=", 0) != 0) environment.push_back(*e);
    environment.push_back("QT_QPA_PLATFORM=offscreen");
    const pid_t pid = Spawn({probe, library, GetParam().exported}, environment);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitForEnd(pid), "exit 0") << GetParam().library;
}

INSTANTIATE_TEST_SUITE_P(Libraries, LibraryUnload,
                         ::testing::Values(UnloadCase{"libQPNComponents.so", "ShowConfiguration"},
                                           UnloadCase{"libHV_UIEXT.so", "DisplayAboutBox"}),
                         [](const auto& row) {
                             return std::string(row.param.library[3] == 'Q' ? "Components" : "UiExtension");
                         });

} // namespace
