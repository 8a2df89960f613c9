// An X server of the test's own (Xvfb) for code that asks an X11 desktop: it picks a free
// display itself, and stops with the object. Its screen can be saved as a screenshot.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace hv::testing {

class XvfbServer {
public:
    XvfbServer() = default;
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;
    ~XvfbServer();
    // Starts the server; "" when it runs, else why not (no Xvfb installed, or it failed).
    std::string Start();
    void Stop();
    // ":N" once started.
    const std::string& DisplayName() const { return display_; }
    // Saves the whole screen as a screenshot of the running test (see SaveScreenshot); "" when
    // HV_SCREENSHOTS is unset or the screen cannot be read.
    std::string SaveScreen(const std::string& name) const;
    // The titles of the top-level windows shown on the screen.
    std::vector<std::string> ShownWindows() const;
    // Asks the shown top-level window with this title to close, as a window manager's close
    // button does (WM_DELETE_WINDOW); false when no such window is shown.
    bool CloseWindow(const std::string& title) const;

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Starts a window manager (openbox) on `display`, its settings and caches in `folder`, and
// waits until it manages the screen; its process id, or -1 with *why said. The caller ends
// it (SIGTERM and waitpid); it also ends by itself when the server goes.
pid_t StartWindowManager(const std::string& display, const std::string& folder, std::string* why);

// A test program registered with DESKTOP (hv_add_gtest) runs on its own X server with a
// window manager and no compositor; its main starts them (StartTestDesktop) before Qt.
// TestDesktopMissing() is "" there, else why the desktop is missing (the tests skip with
// it); TestDesktopServer() is its server, or nullptr.
std::string StartTestDesktop();
std::string TestDesktopMissing();
const XvfbServer* TestDesktopServer();

} // namespace hv::testing
