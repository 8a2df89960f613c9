/*
 * Looks at the test's X server from outside, as an ordinary X client. Each method opens its own
 * connection to display_, which Start fills in, and closes it before returning, so no connection
 * is kept between calls. SaveScreen copies the root window's pixels, while ShownWindows and
 * CloseWindow both walk the windows through ForEachShownWindow.
 */
#include "platform/testing/xvfb.h"

#include "platform/testing/sandbox.h"
#include "platform/testing/screenshots.h"

#include <QImage>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace hv::testing {

std::string XvfbServer::SaveScreen(const std::string& name) const {
    const char* dir = getenv("HV_SCREENSHOTS");
    if (!dir || !*dir || display_.empty()) return {};
    Display* display = XOpenDisplay(display_.c_str());
    if (!display) return {};
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, root, &attributes);
    std::string path;
    if (XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap)) {
        // Format_RGB32 needs four bytes a pixel, so an 800 pixel row takes at least 3200 bytes.
        // With another layout nothing is saved and the path stays empty.
        if (image->bits_per_pixel == 32) {
            const QImage picture(reinterpret_cast<const uchar*>(image->data), image->width, image->height,
                                 image->bytes_per_line, QImage::Format_RGB32);
            // The QImage only points into the X image's memory; copy() gives it pixels of its own
            // before XDestroyImage frees them.
            path = SaveScreenshotImage(picture.copy(), name);
        }
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return path;
}

namespace {
// Calls `each` with every viewable top-level window of the display and its title.
template <class Each> void ForEachShownWindow(Display* display, Each each) {
    // Only direct children of the root window are visited, from the bottom of the stack to the
    // top, and those without a title are skipped.
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        XTextProperty text{};
        if (XGetWMName(display, children[i], &text) && text.value) {
            // The title is copied into a string by its length, so the callback may keep it after
            // XFree.
            each(children[i], std::string(reinterpret_cast<const char*>(text.value), text.nitems));
            XFree(text.value);
        }
    }
    if (children) XFree(children);
}
} // namespace

std::vector<std::string> XvfbServer::ShownWindows() const {
    std::vector<std::string> titles;
    Display* display = XOpenDisplay(display_.c_str());
    if (!display) return titles;
    ForEachShownWindow(display, [&](Window, const std::string& title) { titles.push_back(title); });
    XCloseDisplay(display);
    return titles;
}

bool XvfbServer::CloseWindow(const std::string& title) const {
    Display* display = XOpenDisplay(display_.c_str());
    if (!display) return false;
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom remove = XInternAtom(display, "WM_DELETE_WINDOW", False);
    bool sent = false;
    // Every shown window with exactly this title gets the message. One successful send is enough
    // for true, even when a later one fails.
    ForEachShownWindow(display, [&](Window window, const std::string& shown) {
        if (shown != title) return;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(remove);
        event.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the event goes to the client that created the window. That
        // program decides what to do, so true means asked, not closed.
        sent = XSendEvent(display, window, False, NoEventMask, &event) != 0 || sent;
    });
    // XSendEvent only queues the event in this connection; the flush passes it to the server.
    XFlush(display);
    XCloseDisplay(display);
    return sent;
}

} // namespace hv::testing
