/*
 * Turns the desktop's idle duration into a pair of 32-bit ticks and decides from such a pair
 * whether the idle dismount is due. Both clocks ask for a duration in milliseconds and subtract it
 * from GetTickCount, so subtracting the pair again gives the duration back. The factories hand out
 * a clock only after a check: the X11 display must offer the extension, and a D-Bus candidate must
 * answer a trial read.
 */
#include "manager/idle.h"

#include "manager/manager_ids.h"
#include "platform/win32/win32.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QGuiApplication>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <cstdlib>

namespace hv::manager {

// The limit is exclusive: 600000 ms is not yet due, 600001 is. Unsigned subtraction carries over
// the wrap: now 0x10 and last input 0xFFFFFFF0 give 0x20, 32 ms.
bool IdleDismountDue(DWORD close_on_idle, uint32_t now, uint32_t last_input) {
    return close_on_idle != 0 && IdleMilliseconds(now, last_input) > kIdleLimitMs;
}

namespace {

// Owns the display connection from construction on and closes it when destroyed. A failed
// allocation leaves info_ null, and Read then reports the idle time as unknown.
class X11InputClock : public IInputClock {
public:
    explicit X11InputClock(Display* display) : display_(display), info_(XScreenSaverAllocInfo()) {}
    ~X11InputClock() override {
        if (info_) XFree(info_);
        XCloseDisplay(display_);
    }
    bool Read(uint32_t* now, uint32_t* last_input) override {
        if (!info_ || !XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), info_)) return false;
        *now = GetTickCount();
        *last_input = *now - static_cast<uint32_t>(info_->idle);
        return true;
    }

private:
    Display* display_;
    XScreenSaverInfo* info_;
};

// GNOME's idle monitor (milliseconds) or the freedesktop screen saver of KDE (milliseconds).
class DBusInputClock : public IInputClock {
public:
    DBusInputClock(QDBusConnection bus, QString service, QString path, QString interface, QString method)
        : bus_(std::move(bus)), service_(std::move(service)), path_(std::move(path)),
          interface_(std::move(interface)), method_(std::move(method)) {}
    bool Read(uint32_t* now, uint32_t* last_input) override {
        // The proxy is built anew for each read, so a service that has gone since the last one
        // gives false here. The outputs stay untouched on failure.
        QDBusInterface monitor(service_, path_, interface_, bus_);
        if (!monitor.isValid()) return false;
        QDBusMessage reply = monitor.call(method_);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
        bool ok = false;
        const qulonglong idle = reply.arguments().first().toULongLong(&ok);
        if (!ok) return false;
        *now = GetTickCount();
        *last_input = *now - static_cast<uint32_t>(idle);
        return true;
    }

private:
    QDBusConnection bus_;
    QString service_, path_, interface_, method_;
};

} // namespace

std::unique_ptr<IInputClock> MakeX11InputClock(const char* display_name) {
    Display* display = XOpenDisplay(display_name);
    if (!display) return nullptr;
    int event_base = 0, error_base = 0;
    if (XScreenSaverQueryExtension(display, &event_base, &error_base))
        return std::make_unique<X11InputClock>(display);
    XCloseDisplay(display);
    return nullptr;
}

std::unique_ptr<IInputClock> MakeDBusInputClock(const QDBusConnection& bus) {
    if (!bus.isConnected()) return nullptr;
    std::unique_ptr<IInputClock> candidates[] = {
        std::make_unique<DBusInputClock>(bus, "org.gnome.Mutter.IdleMonitor",
                                         "/org/gnome/Mutter/IdleMonitor/Core", "org.gnome.Mutter.IdleMonitor",
                                         "GetIdletime"),
        std::make_unique<DBusInputClock>(bus, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                         "org.freedesktop.ScreenSaver", "GetSessionIdleTime"),
    };
    // The array order is the preference: the first candidate that answers wins, and the others are
    // destroyed on return.
    for (auto& clock : candidates) {
        uint32_t now = 0, last = 0;
        if (clock->Read(&now, &last)) return std::move(clock);
    }
    return nullptr;
}

std::unique_ptr<IInputClock> MakeDesktopInputClock() {
    // An X11 session without the extension still falls through to D-Bus.
    if (QGuiApplication::platformName() == "xcb")
        if (auto clock = MakeX11InputClock(nullptr)) return clock;
    return MakeDBusInputClock(QDBusConnection::sessionBus());
}

} // namespace hv::manager
