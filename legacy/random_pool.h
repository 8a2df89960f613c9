// The legacy random pool: 256 bytes (and four bytes of overflow for the last mixing step),
// one per process, from which every salt and every key material of a new legacy header is
// drawn. It is fed by the input hooks and the 250 ms poll thread of a volume-core pool that
// carries them for it, by a fast poll before every read and by one slow poll per process.
// All its state sits behind one lock.
#pragma once

#include <cstddef>
#include <cstdint>

// 0 when the pool runs (also when it already did), 1 when it could not start (nothing is
// left open then).
int randomPoolOpen();
// Stops the hooks and the poll thread, wipes and frees the pool. Returns at once when the
// pool is not open.
void randomPoolClose();
// Fills min(length, 256) bytes: 0. A pool that is not open, or a negative length, fills
// nothing: 1 (last error ERROR_NOT_READY for the first).
int randomPoolRead(void* destination, int length);
// Copies the first min(length, 256) pool bytes without mixing (nothing calls it).
void randomPoolCopy(void* destination, int length);

// With the pool lock held (the hooks, the poll thread and the reads take it).
void randomPoolAddBytes(const void* data, size_t length);
void randomPoolAddInt(uint32_t value);
void randomPoolMix();
void randomPoolFastPoll();
void randomPoolSlowPollNt();
// The survey of processes and threads under /proc; nothing calls it.
void randomPoolSlowPoll9x();

// The operating-system class the last read found: always 12 (the NT family) here.
int randomPoolOsClass();

// Tests only: the slow poll a first read runs (nullptr: randomPoolSlowPollNt). Returns the
// previous one.
using LegacySlowPoll = void (*)();
LegacySlowPoll randomPoolSetSlowPoll(LegacySlowPoll poll);
