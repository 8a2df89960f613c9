#include "shredder/random_pool.h"

#include "shredder/random_sources.h"
#include "shredder/reg_key.h"
#include "shredder/tiger.h"

#include <atomic>
#include <endian.h>
#include <cstring>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace shred {
namespace {

constexpr size_t kPortion = 240;
constexpr uint32_t kMixTarget = 10;
constexpr uint32_t kQualityTarget = 100;
constexpr DWORD kFastPollInterval = 2000;
constexpr DWORD kPageMoveInterval = 300000;
constexpr DWORD kSlowPollWait = 30000;

// Locks and events live as long as the process, so a late caller never meets a destroyed
// object; Init and Shutdown only set them to their starting states.
ShredLock g_startLock;
ShredLock g_poolLock;
ShredEvent g_stop(true, false);
ShredEvent g_fastFinished(true, true);
ShredEvent g_slowFinished(true, true);

std::atomic<uint32_t> g_quality{0};
uint32_t g_mixCount = 0;
uint32_t g_writePos = 0;
uint32_t g_genPos = 0;
int32_t g_refCount = 0;
std::atomic<bool> g_slowPollEnabled{false};
uint32_t g_touchIndex = 0;
int64_t g_lastCounter = 0;
bool g_seeded = false;

RandomPage* g_page = nullptr;
std::thread g_fastThread;
std::thread g_slowThread;
ShredEvent g_seedFinished(true, true);
// Set when a seeding run ahead reseeded the generator and no task has taken that reseed yet.
std::atomic<bool> g_aheadUnclaimed{false};
// The seeding thread, joined at the latest when the process ends: a caller that never stops
// the pool (a program that just exits) must not leave it running, which would end the
// process abnormally. Declared after everything it touches, so it goes first.
struct SeedThread {
    std::thread thread;
    ~SeedThread() {
        if (!thread.joinable()) return;
        g_stop.Set();
        thread.join();
    }
};
SeedThread g_seed;
std::atomic<int> g_threadCount{0};

void LowerThreadPriority(int niceValue) {
    // Linux keeps a nice value per thread; raising it needs no privilege.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), niceValue);
}

RandomPage* NewPage() {
    auto* page = static_cast<RandomPage*>(ShredAllocLockedPage(sizeof(RandomPage)));
    if (page) RandomWipeBuffer(page, sizeof(RandomPage));
    return page;
}

void ReleasePage(RandomPage* page) {
    if (!page) return;
    RandomWipeBuffer(page, sizeof(RandomPage));
    ShredFreeLockedPage(page, sizeof(RandomPage));
}

IsaacState PageIsaac(RandomPage* page) {
    return IsaacState{page->isaacMem, &page->isaacA, &page->isaacB, &page->isaacC};
}

void GeneratorStep() {
    IsaacGenerate(PageIsaac(g_page), g_page->isaacOut);
    g_genPos = 0;
}

void MovePage() {
    RandomPage* fresh = NewPage();
    if (!fresh) return;
    ShredLockGuard lock(g_poolLock);
    if (!g_page) {
        ReleasePage(fresh);
        return;
    }
    memcpy(reinterpret_cast<uint8_t*>(fresh) + 52, reinterpret_cast<uint8_t*>(g_page) + 52,
           sizeof(RandomPage) - 52);
    ReleasePage(g_page);
    g_page = fresh;
}

void AddLowByte(int64_t value) {
    const uint8_t b = static_cast<uint8_t>(value);
    RandomAddData(&b, 1);
}

void FastPollThread() {
    LowerThreadPriority(19);
    uint32_t elapsed = 0;
    int64_t previous = 0;
    for (;;) {
        if (g_stop.IsSet()) break;
        {
            ShredLockGuard lock(g_poolLock);
            if (g_page) {
                if (g_touchIndex >= sizeof g_page->touch) g_touchIndex = 0;
                --g_page->touch[g_touchIndex++];
            }
        }
        if (elapsed >= kPageMoveInterval) {
            MovePage();
            elapsed -= kPageMoveInterval;
            AddLowByte(elapsed);
            elapsed = 0;
        }
        const int64_t t0 = ShredPerformanceCounter();
        if (g_stop.Wait(kFastPollInterval)) break;
        const int64_t d = ShredPerformanceCounter() - t0;
        if (previous != 0) AddLowByte(d > previous ? d - previous : previous - d);
        previous = d;
        elapsed += kFastPollInterval;
    }
    g_fastFinished.Set();
    --g_threadCount;
}

void SlowPollThread() {
    RandomFastPoll();
    RandomSlowPoll();
    g_slowFinished.Set();
    --g_threadCount;
}

} // namespace

ShredEvent& RandomStopEvent() {
    return g_stop;
}
ShredLock& RandomPoolLock() {
    return g_poolLock;
}
int64_t& RandomLastCounter() {
    return g_lastCounter;
}

void RandomWipeBuffer(void* buffer, size_t length) {
    if (!buffer || length == 0) return;
    auto* b = static_cast<uint8_t*>(buffer);
    memset(b, 0, length);
    uint8_t seed[24];
    SYSTEMTIME st;
    ShredSystemTime(&st);
    memcpy(seed, &st, 16);
    const int64_t counter = ShredPerformanceCounter();
    memcpy(seed + 16, &counter, 8);
    uint8_t h[24];
    for (size_t p = 0; p < length; p += 24) {
        TigerHash(seed, sizeof seed, h);
        memcpy(b + p, h, length - p < 24 ? length - p : 24);
        memcpy(seed, h, 24);
    }
    ShredSecureZero(seed, sizeof seed);
    ShredSecureZero(h, sizeof h);
}

void RandomMixPool(uint8_t* buffer) {
    if (!g_page) return;
    uint8_t* p = buffer ? buffer : g_page->pool;
    if (!buffer && g_mixCount < kMixTarget) ++g_mixCount;
    uint64_t counter;
    memcpy(&counter, p, 8);
    counter = le64toh(counter) + 1;
    counter = htole64(counter);
    memcpy(p, &counter, 8);
    uint8_t* scratch = g_page->scratch;
    for (size_t i = 0; i < kRandomPoolSize; i += 24) {
        // The message starts one chunk before chunk i and wraps round the end of the
        // buffer; it is copied before chunk i changes.
        const size_t start = (i + kRandomPoolSize - 24) % kRandomPoolSize;
        for (size_t k = 0; k < 128; ++k)
            scratch[k] = p[(start + k) % kRandomPoolSize];
        TigerCompress(scratch, p + i);
        TigerCompress(scratch + 64, p + i);
    }
    RandomWipeBuffer(scratch, 128);
}

void RandomAddData(const void* data, size_t length) {
    ShredLockGuard lock(g_poolLock);
    if (!g_page) return;
    if (!data) {
        RandomMixPool();
        return;
    }
    const auto* d = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) {
        if (g_writePos > kRandomPoolSize - 1) {
            RandomMixPool();
            g_writePos = 0;
        }
        g_page->pool[g_writePos++] ^= d[i];
    }
}

void RandomAddBytes(const void* data, size_t length) {
    // A null range of some length is not memory we may read.
    if (!data && length) return;
    RandomAddData(data, length);
}

void RandomAddQuality(uint32_t credit) {
    uint32_t q = g_quality.load();
    while (q < kQualityTarget && !g_quality.compare_exchange_weak(q, q + credit)) {
    }
}

namespace {
// Brings the quality up to its target: waits for the slow-poll thread (or runs a slow poll
// when it is late), then fast polls. A stopped pool gains no credit, so this gives up
// rather than wait for ever. The slow poll is never awaited while the pool lock is held:
// the polling thread needs that lock to add what the wait is for.
bool WaitForQuality(bool mayAwaitSlowPoll) {
    if (g_quality.load() >= kQualityTarget) return true;
    if (mayAwaitSlowPoll && g_slowPollEnabled.load() && !g_slowFinished.Wait(kSlowPollWait)) RandomSlowPoll();
    while (g_quality.load() < kQualityTarget) {
        {
            ShredLockGuard lock(g_poolLock);
            if (!g_page) return false;
        }
        if (g_stop.IsSet() || !RandomFastPoll()) return false;
    }
    return true;
}

// High-quality output; the caller holds the pool lock and the pool has its quality.
bool ProduceLocked(uint8_t* out, size_t length) {
    if (!g_page) return false;
    do {
        RandomFastPoll();
        RandomMixPool();
    } while (g_mixCount < kMixTarget);
    for (size_t done = 0; done < length; done += kPortion) {
        const size_t n = length - done < kPortion ? length - done : kPortion;
        uint8_t* copy = g_page->outputCopy;
        memcpy(copy, g_page->pool, kRandomPoolSize);
        auto* words = reinterpret_cast<uint32_t*>(g_page->pool);
        for (size_t w = 0; w < kRandomPoolSize / 4; ++w)
            words[w] = ~words[w];
        RandomMixPool(copy);
        RandomMixPool();
        for (size_t j = 0; j < n; ++j)
            out[done + j] = copy[j] ^ copy[j + kPortion];
    }
    RandomWipeBuffer(g_page->outputCopy, kRandomPoolSize);
    return true;
}
} // namespace

bool RandomGetBytes(void* buffer, size_t length) {
    if (!buffer) return false;
    if (!WaitForQuality(true)) return false;
    ShredLockGuard lock(g_poolLock);
    return ProduceLocked(static_cast<uint8_t*>(buffer), length);
}

BOOL RandomReseed() {
    WaitForQuality(true);
    ShredLockGuard lock(g_poolLock);
    if (!g_page) return FALSE;
    uint8_t* seed = reinterpret_cast<uint8_t*>(g_page->isaacMem);
    if (!WaitForQuality(false) || !ProduceLocked(seed, kPortion)) {
        // Never run the generator on a state nobody seeded.
        RandomWipeBuffer(g_page->isaacMem, sizeof g_page->isaacMem);
        RandomWipeBuffer(g_page->isaacOut, sizeof g_page->isaacOut);
        g_genPos = sizeof g_page->isaacOut;
        g_seeded = false;
        return FALSE;
    }
    IsaacSeed(PageIsaac(g_page));
    GeneratorStep();
    g_seeded = true;
    return TRUE;
}

namespace {
bool IsSeeded() {
    ShredLockGuard lock(g_poolLock);
    return g_seeded;
}
} // namespace

bool RandomFill(void* buffer, size_t length) {
    if (!buffer) return false;
    // A seeding ahead under way is waited for rather than run twice.
    g_seedFinished.Wait(INFINITE);
    // Seed outside the lock, so that a reseed may wait for the polls.
    if (!IsSeeded() && !RandomReseed()) return false;
    ShredLockGuard lock(g_poolLock);
    if (!g_page || !g_seeded) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    const auto* gen = reinterpret_cast<const uint8_t*>(g_page->isaacOut);
    const size_t block = sizeof g_page->isaacOut;
    size_t done = 0;
    while (done < length) {
        if (g_genPos >= block) GeneratorStep();
        size_t n = block - g_genPos;
        if (n > length - done) n = length - done;
        memcpy(out + done, gen + g_genPos, n);
        g_genPos += static_cast<uint32_t>(n);
        done += n;
    }
    RandomWipeBuffer(g_page->isaacOut, g_genPos);
    return true;
}

// ---- ISAAC ---------------------------------------------------------------------------------

namespace {
inline void IsaacMix(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t& f,
                     uint32_t& g, uint32_t& h) {
    a ^= b << 11;
    d += a;
    b += c;
    b ^= c >> 2;
    e += b;
    c += d;
    c ^= d << 8;
    f += c;
    d += e;
    d ^= e >> 16;
    g += d;
    e += f;
    e ^= f << 10;
    h += e;
    f += g;
    f ^= g >> 4;
    a += f;
    g += h;
    g ^= h << 8;
    b += g;
    h += a;
    h ^= a >> 9;
    c += h;
    a += b;
}
} // namespace

void IsaacSeed(const IsaacState& s) {
    *s.a = *s.b = *s.c = 0;
    uint32_t a, b, c, d, e, f, g, h;
    a = b = c = d = e = f = g = h = 0x9e3779b9u;
    for (int i = 0; i < 4; ++i)
        IsaacMix(a, b, c, d, e, f, g, h);
    uint32_t* m = s.mem;
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 256; i += 8) {
            a += m[i];
            b += m[i + 1];
            c += m[i + 2];
            d += m[i + 3];
            e += m[i + 4];
            f += m[i + 5];
            g += m[i + 6];
            h += m[i + 7];
            IsaacMix(a, b, c, d, e, f, g, h);
            m[i] = a;
            m[i + 1] = b;
            m[i + 2] = c;
            m[i + 3] = d;
            m[i + 4] = e;
            m[i + 5] = f;
            m[i + 6] = g;
            m[i + 7] = h;
        }
    }
    a = b = c = d = e = f = g = h = 0;
}

void IsaacGenerate(const IsaacState& s, uint32_t out[256]) {
    uint32_t* m = s.mem;
    uint32_t a = *s.a;
    uint32_t b = *s.b + (++*s.c);
    for (int i = 0; i < 256; ++i) {
        const uint32_t x = m[i];
        switch (i & 3) {
        case 0:
            a ^= a << 13;
            break;
        case 1:
            a ^= a >> 6;
            break;
        case 2:
            a ^= a << 2;
            break;
        case 3:
            a ^= a >> 16;
            break;
        }
        a = m[(i + 128) & 255] + a;
        const uint32_t y = m[(x >> 2) & 255] + a + b;
        m[i] = y;
        b = m[(y >> 10) & 255] + x;
        out[i] = b;
    }
    *s.a = a;
    *s.b = b;
}

// ---- lifecycle --------------------------------------------------------------------------------

void RandomPoolInit() {
    g_lastCounter = ShredPerformanceCounter();
    g_stop.Reset();
    g_fastFinished.Set();
    g_slowFinished.Set();
    g_slowPollEnabled = false;
    CShredRegKey key;
    if (key.Open(HKEY_CURRENT_USER, kShredderKeyPath, TRUE)) {
        DWORD value = 0;
        key.ReadDword(&value, "ShredderSlowPollEnabled", 0);
        g_slowPollEnabled = value != 0;
        key.Close();
    }
}

void RandomPoolShutdown() {
    RandomPoolStop();
    g_stop.Set();
}

void RandomPoolStart() {
    ShredLockGuard start(g_startLock);
    if (g_refCount == 0) {
        RandomLoadSources();
        {
            ShredLockGuard lock(g_poolLock);
            if (!g_page) g_page = NewPage();
            g_seeded = false;
        }
        g_stop.Reset();
        g_fastFinished.Set();
        g_slowFinished.Set();
        if (g_slowPollEnabled.load()) {
            g_fastFinished.Reset();
            g_slowFinished.Reset();
            g_threadCount += 2;
            try {
                g_fastThread = std::thread(FastPollThread);
            } catch (...) {
                g_fastFinished.Set();
                --g_threadCount;
            }
            try {
                g_slowThread = std::thread(SlowPollThread);
            } catch (...) {
                g_slowFinished.Set();
                --g_threadCount;
            }
        }
    }
    ++g_refCount;
}

void RandomSeedAhead() {
    ShredLockGuard start(g_startLock);
    if (g_refCount <= 0 || g_seed.thread.joinable() || IsSeeded()) return;
    g_seedFinished.Reset();
    try {
        g_aheadUnclaimed = false;
        g_seed.thread = std::thread([] {
            if (RandomReseed()) g_aheadUnclaimed = true;
            g_seedFinished.Set();
        });
    } catch (...) {
        g_seedFinished.Set();
    }
}

BOOL RandomReseedForTask() {
    g_seedFinished.Wait(INFINITE);
    if (g_aheadUnclaimed.exchange(false) && IsSeeded()) return TRUE;
    return RandomReseed();
}

void RandomPoolStop() {
    ShredLockGuard start(g_startLock);
    if (g_refCount <= 0) return;
    if (--g_refCount > 0) return;
    g_stop.Set();
    g_aheadUnclaimed = false;
    // A stopped pool earns no quality, so the seeding ends at once (unseeded).
    if (g_seed.thread.joinable()) g_seed.thread.join();
    // Both threads are joined, the slow poll included: neither may touch the page or a source
    // after it is released. The polls test the stop event between sources and end quickly.
    if (g_fastThread.joinable()) g_fastThread.join();
    if (g_slowThread.joinable()) g_slowThread.join();
    {
        ShredLockGuard lock(g_poolLock);
        ReleasePage(g_page);
        g_page = nullptr;
        g_seeded = false;
    }
    RandomUnloadSources();
}

RandomPoolSnapshot RandomPoolInspect() {
    ShredLockGuard start(g_startLock);
    ShredLockGuard lock(g_poolLock);
    RandomPoolSnapshot s{};
    s.quality = g_quality.load();
    s.mixCount = g_mixCount;
    s.writePosition = g_writePos;
    s.generatorPosition = g_genPos;
    s.referenceCount = g_refCount;
    s.slowPollEnabled = g_slowPollEnabled.load();
    s.hasPage = g_page != nullptr;
    s.seeded = g_seeded;
    if (g_page) memcpy(s.pool, g_page->pool, kRandomPoolSize);
    return s;
}

void RandomPoolResetForTests(bool slowPollEnabled) {
    ShredLockGuard start(g_startLock);
    if (g_refCount != 0) return;
    g_quality = 0;
    g_mixCount = 0;
    g_writePos = 0;
    g_genPos = 0;
    g_touchIndex = 0;
    g_slowPollEnabled = slowPollEnabled;
    RandomResetSourceState();
}

int RandomPollThreadCount() {
    return g_threadCount.load();
}

} // namespace shred
