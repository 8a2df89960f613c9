/*
 * Gives the shredder tests surroundings that repeat exactly: random sources that add constant
 * words, a clock read from two atomics, and binary file reading and writing. PoolTest::SetUp first
 * stops a pool left running, then installs clock and sources and resets the pool, so a test starts
 * from zeroed state. TearDown stops the pool before the default sources and clock come back. The
 * sources and clock callbacks hold raw pointers into the fixture, so both must be replaced before
 * it is destroyed.
 */
#include "shredder/tests/test_support.h"

#include "platform/registry/registry.h"

#include <fstream>
#include <iterator>

namespace shredtest {

// The sources keep the pointer c, so the counters must outlive them; slowCredit is copied into its
// lambda.
std::vector<shred::RandomSource> FakeSources(PollCounters* c, uint32_t slowCredit) {
    using shred::RandomPollKind;
    using shred::RandomSink;
    return {
        {"fast", RandomPollKind::Fast,
         [c](const RandomSink& add) {
             ++c->fast;
             const uint32_t v = 0x11111111;
             add(&v, sizeof v);
             return 0u;
         }},
        {"once", RandomPollKind::FastOnce,
         [c](const RandomSink& add) {
             ++c->once;
             const uint32_t v = 0x22222222;
             add(&v, sizeof v);
             return 0u;
         }},
        {"slow", RandomPollKind::Slow,
         [c, slowCredit](const RandomSink& add) {
             ++c->slow;
             const uint32_t v = 0x33333333;
             add(&v, sizeof v);
             return slowCredit;
         }},
    };
}

void FixedClock::Install() {
    shred::ShredClock c;
    // Both counters are read at each call, so a test can move time without installing the clock
    // again.
    c.tickCount = [this] { return static_cast<DWORD>(tick.load()); };
    c.performanceCounter = [this] { return counter.load(); };
    c.systemTime = [](SYSTEMTIME* st) { *st = SYSTEMTIME{2024, 5, 3, 17, 12, 30, 15, 250}; };
    shred::ShredSetClock(c);
}

void FixedClock::Remove() {
    shred::ShredSetClock(shred::ShredClock{});
}

void PoolTest::StopAll() {
    // Starts are counted, so one stop undoes one start and the loop runs until the count is zero.
    while (shred::RandomPoolInspect().referenceCount > 0)
        shred::RandomPoolStop();
}

void PoolTest::SetUp() {
    StopAll();
    clock.Install();
    shred::RandomSetSources(FakeSources(&counters));
    shred::RandomPoolResetForTests(false);
    shred::RandomStopEvent().Reset();
}

void PoolTest::TearDown() {
    StopAll();
    shred::RandomStopEvent().Reset();
    shred::RandomUseDefaultSources();
    FixedClock::Remove();
    hv::registry::CloseHives();
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

} // namespace shredtest
