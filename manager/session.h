// The end of the session: the session manager's request to end, logind's announcement of
// a shutdown, SIGTERM (as the system sends at shutdown) through a self-pipe into the event
// loop, and the loss of the X display.
#pragma once

#include <functional>

class QDBusConnection;

namespace hv::manager {
// Runs `handler` once on the GUI thread when the session ends. Call once, after the
// application object exists.
void InstallSessionEndHandlers(std::function<void()> handler);
// The desktop going away under the program (the X server ends with the session, or the
// connection breaks): the platform then ends the process at once, so `lost` runs in its
// place, on the GUI thread while every object still lives, and the process then ends with
// status 0. `lost` must not touch a window: the display is gone. Does nothing off X11.
// Call once, after the application object exists.
void WatchDisplayLoss(std::function<void()> lost);
// Runs `run` on the GUI thread each time logind (the owner of "org.freedesktop.login1" on
// `bus`) announces PrepareForShutdown(true).
void WatchShutdownAnnouncement(const QDBusConnection& bus, std::function<void()> run);
} // namespace hv::manager
