// The shredder's process-wide random pool: a 480-byte entropy pool mixed with Tiger,
// high-quality output drawn from the pool itself and bulk output from an ISAAC generator
// seeded from it, all in one page locked in memory. Kept in its own namespace so it can
// never be confused with the volume core's pool, which is linked into the same library.
#pragma once

#include "platform/win32/win32.h"
#include "shredder/shims.h"

#include <cstddef>
#include <cstdint>

namespace shred {

// The pool page, 4096 bytes; regions in this order.
struct RandomPage {
    uint8_t touch[52];      // decremented one byte per fast-poll tick
    uint32_t isaacMem[256]; // generator state
    uint32_t isaacA, isaacB, isaacC;
    uint32_t isaacOut[256];  // generator output, consumed as bytes in memory order
    uint8_t pool[480];       // the pool proper: 20 chunks of 24 bytes
    uint8_t outputCopy[480]; // working copy for high-quality output
    uint8_t scratch[128];    // two Tiger message blocks while mixing
    uint8_t rest[896];
};
static_assert(sizeof(RandomPage) == 4096);
static_assert(offsetof(RandomPage, isaacMem) == 52 && offsetof(RandomPage, isaacOut) == 1088);
static_assert(offsetof(RandomPage, pool) == 2112 && offsetof(RandomPage, outputCopy) == 2592);
static_assert(offsetof(RandomPage, scratch) == 3072 && offsetof(RandomPage, rest) == 3200);

constexpr size_t kRandomPoolSize = 480;
constexpr uint32_t kRandomFastPollCredit = 34;

// Lifecycle. Init is the static construction (reads "ShredderSlowPollEnabled"), Shutdown
// the static destruction (one stop). Start and Stop are reference counted: the first start
// allocates the page and, with slow polling enabled, starts the polling threads; the last
// stop joins them, wipes and releases the page.
void RandomPoolInit();
void RandomPoolShutdown();
void RandomPoolStart();
void RandomPoolStop();

// Entropy in. AddBytes ignores a null range of non-zero length; AddData with null data
// only mixes the pool.
void RandomAddBytes(const void* data, size_t length);
void RandomAddData(const void* data, size_t length);
void RandomAddQuality(uint32_t credit);

// High-quality output, in portions of 240 bytes. false for a null buffer, a stopped pool,
// or when the pool cannot reach its quality.
bool RandomGetBytes(void* buffer, size_t length);
// Reseeds the generator with 240 bytes of high-quality output. FALSE when that output could
// not be had; the generator is then wiped and unusable until a reseed succeeds.
BOOL RandomReseed();
// Bulk output from the generator. false for a null buffer, a stopped pool or a generator
// that cannot be seeded: never stale or unseeded bytes.
bool RandomFill(void* buffer, size_t length);
// Seeds the generator on a thread of its own, the same polls and the same reseed the first
// fill would run, so that a caller can open and collect meanwhile; the first fill waits for
// it instead of seeding again. Nothing when the pool is stopped, already seeded or being
// seeded; the last stop joins the thread.
void RandomSeedAhead();
// The reseed of a new task. The first task after a seeding run ahead takes that seeding (a
// full reseed from the same pool, made while the caller read its settings) instead of a second
// one right behind it; every later task reseeds here. FALSE as for RandomReseed.
BOOL RandomReseedForTask();
// Overwrites a buffer with a time-derived Tiger hash chain.
void RandomWipeBuffer(void* buffer, size_t length);

// Mixes a 480-byte buffer; with no buffer, the pool itself (counted in the mix count).
// Callers hold the pool lock.
void RandomMixPool(uint8_t* buffer = nullptr);

// State shared with the entropy sources.
ShredEvent& RandomStopEvent();
inline bool RandomStopRequested() {
    return RandomStopEvent().IsSet();
}
ShredLock& RandomPoolLock();
int64_t& RandomLastCounter();

// ISAAC (32-bit words, 256-word state) as published. Seeding reads the state words
// themselves as the seed.
struct IsaacState {
    uint32_t* mem; // 256 words
    uint32_t* a;
    uint32_t* b;
    uint32_t* c;
};
void IsaacSeed(const IsaacState& s);
void IsaacGenerate(const IsaacState& s, uint32_t out[256]);

// Inspection and set-up for tests.
struct RandomPoolSnapshot {
    uint32_t quality;
    uint32_t mixCount;
    uint32_t writePosition;
    uint32_t generatorPosition;
    int32_t referenceCount;
    bool slowPollEnabled;
    bool hasPage;
    bool seeded;
    uint8_t pool[kRandomPoolSize];
};
RandomPoolSnapshot RandomPoolInspect();
// Sets the counters that live for the whole process back to their load values (only while
// the pool is stopped) and chooses slow polling without the registry.
void RandomPoolResetForTests(bool slowPollEnabled);
// Number of polling threads currently running (0 while stopped).
int RandomPollThreadCount();

} // namespace shred
