// The end of the session: the session manager's request to end, logind's announcement of
// a shutdown, and SIGTERM (as the system sends at shutdown) through a self-pipe into the
// event loop.
#pragma once

#include <functional>

namespace hv::manager {
// Runs `handler` once on the GUI thread when the session ends. Call once, after the
// application object exists.
void InstallSessionEndHandlers(std::function<void()> handler);
} // namespace hv::manager
