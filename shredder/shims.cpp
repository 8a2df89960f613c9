#include "shredder/shims.h"

#include "platform/win32/locked_pages.h"

#include <sys/mman.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>

namespace shred {

void ShredEvent::Set() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_set = true;
    }
    if (m_manual)
        m_cv.notify_all();
    else
        m_cv.notify_one();
}

void ShredEvent::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = false;
}

bool ShredEvent::Wait(DWORD milliseconds) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // A test of the state takes no timed wait: the pass loop asks for every chunk, and a
    // wait that has already timed out still enters the kernel, where a busy machine may keep
    // the thread off its core.
    if (milliseconds == 0) {
        if (!m_set) return false;
    } else if (milliseconds == INFINITE) {
        m_cv.wait(lock, [this] { return m_set; });
    } else if (!m_cv.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_set; })) {
        return false;
    }
    if (!m_manual) m_set = false;
    return true;
}

namespace {
std::shared_mutex g_clockLock;
ShredClock g_clock;

int64_t RealCounter() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
} // namespace

DWORD ShredTickCount() {
    std::shared_lock<std::shared_mutex> lock(g_clockLock);
    return g_clock.tickCount ? g_clock.tickCount() : GetTickCount();
}

int64_t ShredPerformanceCounter() {
    std::shared_lock<std::shared_mutex> lock(g_clockLock);
    return g_clock.performanceCounter ? g_clock.performanceCounter() : RealCounter();
}

void ShredSystemTime(SYSTEMTIME* st) {
    std::shared_lock<std::shared_mutex> lock(g_clockLock);
    if (g_clock.systemTime)
        g_clock.systemTime(st);
    else
        GetSystemTime(st);
}

void ShredSetClock(const ShredClock& clock) {
    std::unique_lock<std::shared_mutex> lock(g_clockLock);
    g_clock = clock;
}

void ShredSecureZero(void* p, size_t n) {
    if (p && n) explicit_bzero(p, n);
}

void* ShredAllocLockedPage(size_t size) {
    return hv::win32::AllocateLockedPages(size);
}

void ShredFreeLockedPage(void* p, size_t size) {
    hv::win32::FreeLockedPages(p, size);
}

void* ShredAllocWriteBuffer(size_t size) {
    const size_t rounded = (size + 4095) / 4096 * 4096;
    void* p = std::aligned_alloc(4096, rounded ? rounded : 4096);
    // A kernel without the call leaves the pages to be faulted in as they are written.
#ifdef MADV_POPULATE_WRITE
    if (p && rounded) madvise(p, rounded, MADV_POPULATE_WRITE);
#endif
    return p;
}

} // namespace shred
