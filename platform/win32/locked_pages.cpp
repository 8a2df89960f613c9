/*
 * Hands out memory in whole pages straight from the system and gives it back by recomputing the
 * same rounded size, so allocation and release must agree on `size`.
 */
#include "platform/win32/locked_pages.h"

#include <sys/mman.h>
#include <unistd.h>

namespace hv::win32 {

size_t LockedPagesSize(size_t size) {
    static const size_t page = [] {
        // sysconf answers -1 on failure.
        const long n = sysconf(_SC_PAGESIZE);
        return n > 0 ? static_cast<size_t>(n) : size_t{4096};
    }();
    // With 4096-byte pages, 0 and 1 give 4096, and 4097 gives 8192.
    return ((size ? size : 1) + page - 1) / page * page;
}

void* AllocateLockedPages(size_t size, bool* locked) {
    const size_t mapped = LockedPagesSize(size);
    void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (locked) *locked = false;
    if (p == MAP_FAILED) return nullptr;
    const bool granted = mlock(p, mapped) == 0;
    if (locked) *locked = granted;
#ifdef MADV_DONTDUMP
    (void)madvise(p, mapped, MADV_DONTDUMP);
#endif
    return p;
}

void FreeLockedPages(void* pages, size_t size) {
    // The mapping goes back whole, with its lock: nothing else lives on its pages.
    if (pages) munmap(pages, LockedPagesSize(size));
}

} // namespace hv::win32
