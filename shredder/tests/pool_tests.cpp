// The shredder's random pool on fake sources and a fixed clock.
#include "shredder/tests/test_support.h"

#include "platform/registry/registry.h"
#include "shredder/reg_key.h"
#include "shredder/tiger.h"

#include <cstring>
#include <thread>

using shredtest::PoolTest;

namespace {

// The pool's mixing step written out plainly, as a reference to check the pool against.
void ReferenceMix(uint8_t* p) {
    uint64_t counter;
    memcpy(&counter, p, 8);
    ++counter;
    memcpy(p, &counter, 8);
    for (size_t i = 0; i < 480; i += 24) {
        uint8_t message[128];
        for (size_t k = 0; k < 128; ++k)
            message[k] = p[(i + 456 + k) % 480];
        shred::TigerCompress(message, p + i);
        shred::TigerCompress(message + 64, p + i);
    }
}

TEST_F(PoolTest, MixingChainsEachChunkOnTheOneBefore) {
    shred::RandomPoolStart();
    auto before = shred::RandomPoolInspect();
    shred::RandomAddData(nullptr, 0);
    auto after = shred::RandomPoolInspect();
    ReferenceMix(before.pool);
    EXPECT_EQ(0, memcmp(before.pool, after.pool, 480));
    EXPECT_EQ(after.mixCount, before.mixCount + 1);
    EXPECT_EQ(after.writePosition, before.writePosition);
}

TEST_F(PoolTest, AddingXorsAtTheWritePositionAndMixesWhenFull) {
    shred::RandomPoolStart();
    auto before = shred::RandomPoolInspect();
    ASSERT_EQ(before.writePosition, 0u);
    std::vector<uint8_t> data(481);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    shred::RandomAddData(data.data(), 480);
    auto full = shred::RandomPoolInspect();
    for (size_t i = 0; i < 480; ++i)
        ASSERT_EQ(full.pool[i], before.pool[i] ^ data[i]) << i;
    EXPECT_EQ(full.writePosition, 480u);
    EXPECT_EQ(full.mixCount, before.mixCount);
    shred::RandomAddData(data.data() + 480, 1);
    auto after = shred::RandomPoolInspect();
    ReferenceMix(full.pool);
    full.pool[0] ^= data[480];
    EXPECT_EQ(0, memcmp(full.pool, after.pool, 480));
    EXPECT_EQ(after.mixCount, before.mixCount + 1);
    EXPECT_EQ(after.writePosition, 1u);
}

TEST_F(PoolTest, FirstHighQualityRequestPollsUntilQualityAndTenMixes) {
    shred::RandomPoolStart();
    uint8_t out[16];
    ASSERT_TRUE(shred::RandomGetBytes(out, sizeof out));
    // Three fast polls reach 102; then poll-and-mix until ten mixes.
    EXPECT_EQ(counters.fast.load(), 3 + 10);
    EXPECT_EQ(counters.once.load(), 1);
    EXPECT_EQ(counters.slow.load(), 0);
    auto s = shred::RandomPoolInspect();
    EXPECT_EQ(s.quality, 102u);
    EXPECT_EQ(s.mixCount, 10u);
    ASSERT_TRUE(shred::RandomGetBytes(out, sizeof out));
    EXPECT_EQ(counters.fast.load(), 14); // exactly one poll once the pool is ready
    EXPECT_EQ(shred::RandomPoolInspect().quality, 102u);
}

TEST_F(PoolTest, OutputComesInPortionsOf240Bytes) {
    // The same start twice: 240 bytes, then 241 bytes; the first 240 agree and the 241st
    // comes from a second portion (one more mix of the pool).
    shred::RandomPoolStart();
    std::vector<uint8_t> a(240), b(241);
    ASSERT_TRUE(shred::RandomGetBytes(a.data(), a.size()));
    auto afterA = shred::RandomPoolInspect();
    StopAll();
    shred::RandomPoolResetForTests(false);
    shred::RandomPoolStart();
    ASSERT_TRUE(shred::RandomGetBytes(b.data(), b.size()));
    auto afterB = shred::RandomPoolInspect();
    EXPECT_EQ(0, memcmp(a.data(), b.data(), 240));
    EXPECT_NE(0, memcmp(afterA.pool, afterB.pool, 480));
    // Output is not the pool itself.
    EXPECT_EQ(nullptr, memmem(afterB.pool, 480, b.data(), 16));
}

TEST_F(PoolTest, ZeroLengthRequestsSucceed) {
    shred::RandomPoolStart();
    uint8_t byte = 0;
    EXPECT_TRUE(shred::RandomGetBytes(&byte, 0));
    EXPECT_TRUE(shred::RandomFill(&byte, 0));
    EXPECT_FALSE(shred::RandomGetBytes(nullptr, 4));
    EXPECT_FALSE(shred::RandomFill(nullptr, 4));
}

TEST_F(PoolTest, FillHandsOutGeneratorBlocksInOrder) {
    shred::RandomPoolStart();
    ASSERT_TRUE(shred::RandomReseed());
    EXPECT_EQ(shred::RandomPoolInspect().generatorPosition, 0u);
    std::vector<uint8_t> out(1500);
    ASSERT_TRUE(shred::RandomFill(out.data(), out.size()));
    EXPECT_EQ(shred::RandomPoolInspect().generatorPosition, 476u);
    std::vector<uint8_t> more(600);
    ASSERT_TRUE(shred::RandomFill(more.data(), more.size()));
    EXPECT_EQ(shred::RandomPoolInspect().generatorPosition, 52u);
    EXPECT_NE(0, memcmp(out.data(), out.data() + 1024, 64));
}

TEST_F(PoolTest, StoppedPoolGivesNothingAndAddsNothing) {
    uint8_t out[8];
    EXPECT_FALSE(shred::RandomGetBytes(out, sizeof out));
    EXPECT_FALSE(shred::RandomFill(out, sizeof out));
    EXPECT_FALSE(shred::RandomReseed());
    shred::RandomAddBytes(out, sizeof out);
    EXPECT_EQ(shred::RandomPoolInspect().writePosition, 0u);
    EXPECT_EQ(counters.fast.load(), 0);
}

TEST_F(PoolTest, FailedReseedLeavesNoUsableGenerator) {
    shred::RandomPoolStart();
    // With the stop event set the polls earn nothing: the pool cannot reach its quality.
    shred::RandomStopEvent().Set();
    EXPECT_FALSE(shred::RandomReseed());
    uint8_t out[32] = {};
    EXPECT_FALSE(shred::RandomFill(out, sizeof out));
    EXPECT_FALSE(shred::RandomPoolInspect().seeded);
    shred::RandomStopEvent().Reset();
    EXPECT_TRUE(shred::RandomFill(out, sizeof out));
    EXPECT_TRUE(shred::RandomPoolInspect().seeded);
}

// Seeding ahead runs the very polls and reseed of a first fill, once: the fill after it
// polls no more than a first fill seeding itself, and its output is the same generator's.
// A stop during it ends the seeding unseeded and joins the thread.
TEST_F(PoolTest, SeedingAheadSeedsOnceAndTheFirstFillWaitsForIt) {
    shred::RandomPoolStart();
    uint8_t plain[64];
    ASSERT_TRUE(shred::RandomFill(plain, sizeof plain));
    const int pollsOfAFirstFill = counters.fast.load();
    StopAll();
    shred::RandomPoolResetForTests(false);
    counters.fast = 0;

    shred::RandomPoolStart();
    shred::RandomSeedAhead();
    shred::RandomSeedAhead(); // one seeding at a time
    uint8_t ahead[64];
    ASSERT_TRUE(shred::RandomFill(ahead, sizeof ahead));
    EXPECT_TRUE(shred::RandomPoolInspect().seeded);
    EXPECT_EQ(counters.fast.load(), pollsOfAFirstFill);
    shred::RandomSeedAhead(); // seeded already: nothing to do
    EXPECT_EQ(counters.fast.load(), pollsOfAFirstFill);
    StopAll();

    shred::RandomPoolResetForTests(false);
    shred::RandomPoolStart();
    shred::RandomStopEvent().Set();
    shred::RandomSeedAhead();
    uint8_t none[16];
    EXPECT_FALSE(shred::RandomFill(none, sizeof none));
    EXPECT_FALSE(shred::RandomPoolInspect().seeded);
    StopAll();
    shred::RandomStopEvent().Reset();
    shred::RandomSeedAhead(); // a stopped pool is not seeded
    EXPECT_FALSE(shred::RandomPoolInspect().seeded);
}

// A task's reseed: the first task after a seeding ahead takes that seeding instead of polling
// and reseeding again right behind it; every later task, and a first task with no seeding
// ahead, reseeds. A stop forgets a seeding nobody took.
TEST_F(PoolTest, TheFirstTaskTakesTheSeedingAheadAndLaterTasksReseed) {
    shred::RandomPoolStart();
    shred::RandomSeedAhead();
    uint8_t first[16];
    ASSERT_TRUE(shred::RandomFill(first, sizeof first)); // waits for the seeding ahead
    const int seeding = counters.fast.load();
    EXPECT_GT(seeding, 0);
    ASSERT_TRUE(shred::RandomReseedForTask());
    EXPECT_EQ(counters.fast.load(), seeding) << "the first task polls nothing more";
    EXPECT_TRUE(shred::RandomPoolInspect().seeded);
    ASSERT_TRUE(shred::RandomReseedForTask());
    const int second = counters.fast.load();
    EXPECT_GT(second, seeding) << "a second task reseeds";
    StopAll();

    // Seeded ahead, stopped before any task, started again: the seeding is gone with the stop.
    shred::RandomPoolResetForTests(false);
    shred::RandomPoolStart();
    shred::RandomSeedAhead();
    uint8_t out[16];
    ASSERT_TRUE(shred::RandomFill(out, sizeof out));
    StopAll();
    shred::RandomPoolResetForTests(false);
    counters.fast = 0;
    shred::RandomPoolStart();
    ASSERT_TRUE(shred::RandomReseedForTask());
    EXPECT_GT(counters.fast.load(), 0) << "no seeding ahead: the task polls and reseeds";
    EXPECT_TRUE(shred::RandomPoolInspect().seeded);
}

TEST_F(PoolTest, StartsAndStopsAreCounted) {
    shred::RandomPoolStart();
    shred::RandomPoolStart();
    shred::RandomPoolStop();
    auto s = shred::RandomPoolInspect();
    EXPECT_TRUE(s.hasPage);
    EXPECT_EQ(s.referenceCount, 1);
    shred::RandomPoolStop();
    s = shred::RandomPoolInspect();
    EXPECT_FALSE(s.hasPage);
    EXPECT_EQ(s.referenceCount, 0);
    shred::RandomPoolStop(); // an extra stop does nothing
    EXPECT_EQ(shred::RandomPoolInspect().referenceCount, 0);
}

TEST_F(PoolTest, WipePatternIsTheTigerChainOfTheTime) {
    std::vector<uint8_t> b(50, 0xAA);
    shred::RandomWipeBuffer(b.data(), b.size());
    uint8_t seed[24];
    SYSTEMTIME st;
    shred::ShredSystemTime(&st);
    memcpy(seed, &st, 16);
    const int64_t counter = clock.counter.load();
    memcpy(seed + 16, &counter, 8);
    uint8_t h[24];
    std::vector<uint8_t> expected;
    for (int i = 0; i < 3; ++i) {
        shred::TigerHash(seed, 24, h);
        expected.insert(expected.end(), h, h + 24);
        memcpy(seed, h, 24);
    }
    expected.resize(50);
    EXPECT_EQ(b, expected);
}

TEST_F(PoolTest, SlowPollSettingComesFromTheRegistry) {
    shred::RandomPoolInit();
    EXPECT_FALSE(shred::RandomPoolInspect().slowPollEnabled);
    {
        CShredRegKey key;
        ASSERT_TRUE(key.Open(HKEY_CURRENT_USER, kShredderKeyPath, TRUE));
        ASSERT_TRUE(key.WriteDword(1, "ShredderSlowPollEnabled"));
    }
    shred::RandomPoolInit();
    EXPECT_TRUE(shred::RandomPoolInspect().slowPollEnabled);
    {
        CShredRegKey key;
        ASSERT_TRUE(key.Open(HKEY_CURRENT_USER, kShredderKeyPath, TRUE));
        ASSERT_TRUE(key.WriteString("1", "ShredderSlowPollEnabled")); // another type counts as absent
    }
    shred::RandomPoolInit();
    EXPECT_FALSE(shred::RandomPoolInspect().slowPollEnabled);
}

TEST_F(PoolTest, PollingThreadsRunOnlyWithSlowPollingAndAreJoinedOnStop) {
    shred::RandomPoolStart();
    EXPECT_EQ(shred::RandomPollThreadCount(), 0);
    StopAll();
    shred::RandomPoolResetForTests(true);
    shred::RandomPoolStart();
    uint8_t out[64];
    ASSERT_TRUE(shred::RandomGetBytes(out, sizeof out)); // waits for the slow poll
    EXPECT_EQ(counters.slow.load(), 1);
    EXPECT_GE(shred::RandomPoolInspect().quality, 100u);
    shred::RandomPoolStop();
    EXPECT_EQ(shred::RandomPollThreadCount(), 0);
    EXPECT_FALSE(shred::RandomPoolInspect().hasPage);
}

TEST_F(PoolTest, ConcurrentUseWhileStartingAndStopping) {
    shred::RandomPoolResetForTests(true);
    shred::RandomPoolStart();
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    std::atomic<int> fills{0};
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            std::vector<uint8_t> buf(3000);
            while (!done) {
                if (shred::RandomFill(buf.data(), buf.size())) ++fills;
                shred::RandomAddBytes(&t, sizeof t);
                uint8_t hq[40];
                shred::RandomGetBytes(hq, sizeof hq);
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        shred::RandomPoolStop();  // page released, threads joined
        shred::RandomPoolStart(); // a new page and new polling threads
    }
    // On a loaded machine the workers may not have run yet; the pool is started now.
    for (int i = 0; i < 5000 && fills.load() == 0; ++i)
        Sleep(1);
    done = true;
    for (auto& w : workers)
        w.join();
    EXPECT_GT(fills.load(), 0);
    shred::RandomPoolStop();
    EXPECT_EQ(shred::RandomPollThreadCount(), 0);
}

TEST_F(PoolTest, DefaultSourcesGatherAndCredit) {
    shred::RandomUseDefaultSources();
    shred::RandomPoolStart();
    EXPECT_TRUE(shred::RandomFastPoll());
    EXPECT_TRUE(shred::RandomSlowPoll());
    EXPECT_GE(shred::RandomPoolInspect().quality, 100u);
    uint8_t out[32];
    EXPECT_TRUE(shred::RandomGetBytes(out, sizeof out));
}

TEST(PoolSid, TextForms) {
    shred::SHRED_SID sid{};
    sid.Revision = 1;
    sid.IdentifierAuthority[5] = 5;
    sid.SubAuthorityCount = 3;
    sid.SubAuthority[0] = 21;
    sid.SubAuthority[1] = 1004336348;
    sid.SubAuthority[2] = 500;
    EXPECT_EQ(shred::SidToText(sid), "S-1-5-21-1004336348-500");
    sid.IdentifierAuthority[1] = 0x12;
    sid.SubAuthorityCount = 1;
    EXPECT_EQ(shred::SidToText(sid), "S-1-0x001200000005-21");
    std::string text;
    ASSERT_TRUE(shred::GetTokenSidText(&text));
    EXPECT_EQ(text.rfind("S-1-22-1-", 0), 0u);
}

} // namespace
