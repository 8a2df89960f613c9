/*
 * Passes change notices to one process-wide listener, which the mutex guards while it is copied or
 * swapped.
 */
#include "platform/shell/notify.h"

#include <mutex>

namespace {
std::mutex g_lock;
hv::shell::ChangeListener g_listener;
} // namespace

void SHChangeNotify(LONG event, UINT flags, const void* item1, const void*) {
    if ((flags & 0xFF) != SHCNF_PATHA || !item1) return;
    // The listener runs from a copy after the lock is released, so it may call SetChangeListener
    // itself without deadlock.
    hv::shell::ChangeListener listener;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        listener = g_listener;
    }
    if (listener) listener(event, static_cast<const char*>(item1));
}

namespace hv::shell {
ChangeListener SetChangeListener(ChangeListener listener) {
    std::lock_guard<std::mutex> hold(g_lock);
    std::swap(g_listener, listener);
    return listener;
}
} // namespace hv::shell
