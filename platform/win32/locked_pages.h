// Pages of their own for secrets: a private mapping, locked against paging where the system
// allows, kept out of core dumps, and given back whole. A heap block would share its pages
// with other blocks, and unlocking it (munlock does not count) would unlock them too; in a
// process that locked all its memory, the freed pages would stay unlocked for the next heap
// block, secret or not.
#pragma once

#include <cstddef>

namespace hv::win32 {

// `size` rounded up to whole pages (at least one).
size_t LockedPagesSize(size_t size);

// Zeroed pages for `size` bytes, or nullptr. `locked` (if given) tells whether locking was
// granted: an ordinary user's limit may refuse it, and the pages are usable all the same.
void* AllocateLockedPages(size_t size, bool* locked = nullptr);

// Gives back pages from AllocateLockedPages with the same `size`. Wiping is the caller's:
// it knows how much of the block holds secrets.
void FreeLockedPages(void* pages, size_t size);

} // namespace hv::win32
