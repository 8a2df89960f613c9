// Shared set-up of the shredder tests: a pool running on fake sources and a fixed clock.
#pragma once

#include "shredder/random_pool.h"
#include "shredder/random_sources.h"
#include "shredder/shims.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace shredtest {

// Counts the polls the pool runs.
struct PollCounters {
    std::atomic<int> fast{0};
    std::atomic<int> once{0};
    std::atomic<int> slow{0};
};

// Fast, once-only and slow sources that add fixed bytes and count their calls; the slow
// source earns `slowCredit`.
std::vector<shred::RandomSource> FakeSources(PollCounters* counters, uint32_t slowCredit = 100);

// A fixed clock: tick count, counter and system time never move unless the test moves them.
struct FixedClock {
    std::atomic<uint32_t> tick{1000};
    std::atomic<int64_t> counter{5000};
    void Install();
    static void Remove();
};

// Fixture: pool counters reset, fake sources, fixed clock, registry hives closed at the end.
class PoolTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Stops the pool fully (every start undone).
    static void StopAll();
    PollCounters counters;
    FixedClock clock;
};

std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& data);

} // namespace shredtest
