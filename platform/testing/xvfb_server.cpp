// Starting and stopping a test's own X server, and the desktop that a test program
// registered with DESKTOP runs on: its own Xvfb with a window manager (openbox) and no
// compositor, as many real desktops are. Without Xlib, so that every Qt test main has it.
#include "platform/testing/xvfb.h"

#include "platform/testing/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace hv::testing {

XvfbServer::~XvfbServer() {
    Stop();
}

std::string XvfbServer::Start() {
    const std::string program = FindProgram("Xvfb");
    if (program.empty()) return "Xvfb is not installed (package xvfb)";
    int ready[2];
    if (pipe(ready) != 0) return "no pipe for Xvfb";
    const std::string log = MakeTempDir("xvfb") + "/Xvfb.log";
    const std::string fd = std::to_string(ready[1]);
    pid_ = fork();
    if (pid_ == 0) {
        close(ready[0]);
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        // The server writes the display it found free to `fd` once it accepts clients.
        execl(program.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
              "800x600x24", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ready[1]);
    if (pid_ < 0) {
        close(ready[0]);
        return "Xvfb could not be started";
    }
    std::string number;
    pollfd p{ready[0], POLLIN, 0};
    while (poll(&p, 1, 20000) > 0) {
        char c = 0;
        if (read(ready[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    close(ready[0]);
    if (number.empty()) {
        Stop();
        return "Xvfb did not start (see " + log + ")";
    }
    display_ = ":" + number;
    return {};
}

void XvfbServer::Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

namespace {
struct TestDesktop {
    XvfbServer server;
    pid_t window_manager = -1;
    std::string missing = "this test program does not run on a desktop of its own";
    std::string folder;
    ~TestDesktop() {
        if (window_manager > 0) {
            kill(window_manager, SIGTERM);
            waitpid(window_manager, nullptr, 0);
        }
        server.Stop();
        std::error_code ec;
        if (!folder.empty()) std::filesystem::remove_all(folder, ec);
    }
};
TestDesktop& Desktop() {
    static TestDesktop desktop;
    return desktop;
}
} // namespace

pid_t StartWindowManager(const std::string& display, const std::string& folder, std::string* why) {
    const std::string wm = FindProgram("openbox");
    if (wm.empty()) {
        *why = "openbox is not installed (package openbox)";
        return -1;
    }
    // openbox runs its start-up command once it manages the screen.
    const std::string ready = folder + "/wm-ready";
    const std::string startup = "touch " + ready;
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        setenv("DISPLAY", display.c_str(), 1);
        // Its settings and caches stay in the given folder, never the user's home.
        for (const char* variable : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"})
            setenv(variable, folder.c_str(), 1);
        execl(wm.c_str(), "openbox", "--sm-disable", "--startup", startup.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) {
        *why = "openbox could not be started";
        return -1;
    }
    struct stat st {};
    for (int waited = 0; waited < 2000 && stat(ready.c_str(), &st) != 0; ++waited) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            *why = "openbox ended at start";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (stat(ready.c_str(), &st) != 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        *why = "openbox did not take the screen";
        return -1;
    }
    return pid;
}

std::string StartTestDesktop() {
    TestDesktop& desktop = Desktop();
    char folder[] = "/tmp/hv-desktop-XXXXXX";
    if (!mkdtemp(folder)) return desktop.missing = "no folder for the test desktop";
    desktop.folder = folder;
    // The server's log lands in the desktop's folder (no test's sandbox exists yet).
    setenv("HV_ROOT", folder, 1);
    std::string why = desktop.server.Start();
    unsetenv("HV_ROOT");
    if (!why.empty()) return desktop.missing = why;
    setenv("DISPLAY", desktop.server.DisplayName().c_str(), 1);
    desktop.window_manager = StartWindowManager(desktop.server.DisplayName(), desktop.folder, &why);
    if (desktop.window_manager < 0) return desktop.missing = why;
    desktop.missing.clear();
    return {};
}

std::string TestDesktopMissing() {
    return Desktop().missing;
}

const XvfbServer* TestDesktopServer() {
    return Desktop().missing.empty() ? &Desktop().server : nullptr;
}

} // namespace hv::testing
