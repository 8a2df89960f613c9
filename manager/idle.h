// The time of the user's last input, from the desktop: the X11 screen-saver extension in
// an X11 session, else the desktop's idle monitor over D-Bus. Without either there is no
// idle time: it is never guessed from our own windows, since a wrong guess would force
// volumes in use off their drives.
#pragma once

#include "platform/ui/win_types.h"

#include <cstdint>
#include <memory>

class QDBusConnection;

namespace hv::manager {

class IInputClock {
public:
    virtual ~IInputClock() = default;
    // The 32-bit tick count now and at the last input event; false when unknown.
    virtual bool Read(uint32_t* now, uint32_t* last_input) = 0;
};

// The desktop's clock, or nullptr when the session offers none.
std::unique_ptr<IInputClock> MakeDesktopInputClock();
// The X11 screen-saver extension's idle time on that display (nullptr without the display
// or the extension).
std::unique_ptr<IInputClock> MakeX11InputClock(const char* display_name);
// The desktop's idle monitor on that bus: GNOME's, else the freedesktop screen saver's
// (nullptr when neither answers).
std::unique_ptr<IInputClock> MakeDBusInputClock(const QDBusConnection& bus);

// Idle time on the 32-bit tick clock, with wrap-around.
inline uint32_t IdleMilliseconds(uint32_t now, uint32_t last_input) {
    return now - last_input;
}
// The idle dismount is due: asked for (CloseOnIdle not 0) and idle more than 600000 ms.
bool IdleDismountDue(DWORD close_on_idle, uint32_t now, uint32_t last_input);

} // namespace hv::manager
