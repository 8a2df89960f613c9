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

} // namespace hv::testing
