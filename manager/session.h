// The end of the session: the session manager's request to end, logind's announcement of
// a shutdown, and SIGTERM (as the system sends at shutdown) through a self-pipe into the
// event loop.
#pragma once

#include <functional>

class QDBusConnection;

namespace hv::manager {
// Runs `handler` once on the GUI thread when the session ends. Call once, after the
// application object exists.
void InstallSessionEndHandlers(std::function<void()> handler);
// Runs `run` on the GUI thread each time logind (the owner of "org.freedesktop.login1" on
// `bus`) announces PrepareForShutdown(true).
void WatchShutdownAnnouncement(const QDBusConnection& bus, std::function<void()> run);
} // namespace hv::manager
