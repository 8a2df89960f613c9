// Small services the shredder engine needs from its platform: events, a re-entrant lock,
// clocks that tests can fix, a page locked in memory and zeroing that the compiler keeps.
// They stay private to the engine so its behaviour does not depend on other layers.
#pragma once

#include "platform/win32/win32.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace shred {

// A Win32-style event: manual-reset events stay set until cleared; auto-reset events
// release one waiter and clear themselves.
class ShredEvent {
public:
    explicit ShredEvent(bool manualReset = true, bool initiallySet = false)
        : m_manual(manualReset), m_set(initiallySet) {}
    ShredEvent(const ShredEvent&) = delete;
    ShredEvent& operator=(const ShredEvent&) = delete;

    void Set();
    void Reset();
    // TRUE when the event was (or became) set within the time; INFINITE waits for ever.
    // A zero time only tests the state. An auto-reset event is cleared by a successful wait.
    bool Wait(DWORD milliseconds = INFINITE);
    bool IsSet() { return Wait(0); }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    const bool m_manual;
    bool m_set;
};

// A critical section: re-entrant for its owner.
class ShredLock {
public:
    void Enter() { m_mutex.lock(); }
    void Leave() { m_mutex.unlock(); }
    bool TryEnter() { return m_mutex.try_lock(); }
    // BasicLockable, so std::lock_guard and std::unique_lock work with it.
    void lock() { Enter(); }
    void unlock() { Leave(); }
    bool try_lock() { return TryEnter(); }

private:
    std::recursive_mutex m_mutex;
};

using ShredLockGuard = std::lock_guard<ShredLock>;

// Clocks. Tests replace them to make time-dependent arithmetic exact; an empty function
// restores the real clock.
struct ShredClock {
    std::function<DWORD()> tickCount;            // milliseconds, wraps like GetTickCount
    std::function<int64_t()> performanceCounter; // monotonic counter
    std::function<void(SYSTEMTIME*)> systemTime; // UTC
};
DWORD ShredTickCount();
int64_t ShredPerformanceCounter();
void ShredSystemTime(SYSTEMTIME* st);
void ShredSetClock(const ShredClock& clock);

// Zeroing that the optimiser cannot drop.
void ShredSecureZero(void* p, size_t n);

// One page-aligned block locked in memory where the system allows it (the result of the
// lock is not needed: an unlocked page still works). nullptr when no memory is left.
void* ShredAllocLockedPage(size_t size);
// Unlocks and releases a block from ShredAllocLockedPage. The caller wipes it first.
void ShredFreeLockedPage(void* p, size_t size);

// A write buffer of `size` bytes, page-aligned (for direct transfers) and released with
// free(), its pages made present in one call where the system offers it: a fault per page
// on first touch costs a short pass more than the writes themselves on some machines
// (under a hypervisor, over a tenth of a millisecond each). nullptr when no memory is left.
void* ShredAllocWriteBuffer(size_t size);

} // namespace shred
