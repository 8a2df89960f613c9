// Satchmake and Vantrick started as programs in the test's sandbox: each loads the
// components library from its own folder and waits in the dialog of the export it runs.
// Vantrick also on an X server of the test's own, where its window is seen and pictured.
#include "platform/testing/sandbox.h"
#include "platform/testing/xvfb.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
    EXPECT_EQ(titles, std::vector<std::string>{"Halvorn Profile"});
    // Drawn by now (the server has no window manager to wait for).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    server.SaveScreen("vantrick");
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
}

} // namespace
