// The legacy random pool: what a read fills, that reads differ, the one slow poll, opening
// and closing (also after a failed open), the wiping of the pool, and reads, input hooks and
// the poll thread at the same time (run under ThreadSanitizer in CI).
#include "legacy/random_pool.h"
#include "legacy/tests/legacy_secret_watch.h"
#include "platform/win32/win32.h"
#include "volume/random_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_slowPolls{0};
void CountingSlowPoll() {
    ++g_slowPolls;
    randomPoolSlowPollNt();
}
// Installed before any test reads: every slow poll of the process is counted.
const LegacySlowPoll g_previousPoll = randomPoolSetSlowPoll(CountingSlowPoll);

// Stands in for the user interface's hooks: keeps the pool whose hooks it installs (the
// carrier of the legacy pool), can refuse the mouse hook, and takes a snapshot of the legacy
// pool when installing, before the poll thread has run.
class TestHooks : public PoolHookInstaller {
public:
    bool InstallKeyboardHook(RandomPool& pool) override {
        carrier = &pool;
        randomPoolCopy(atOpen, 256);
        return true;
    }
    bool InstallMouseHook(RandomPool&) override {
        if (refuseMouse) SetLastError(ERROR_ACCESS_DENIED);
        return !refuseMouse;
    }
    void RemoveHooks(RandomPool&) override { carrier = nullptr; }

    std::atomic<RandomPool*> carrier{nullptr};
    bool refuseMouse = false;
    uint8_t atOpen[256] = {};
};

class LegacyPool : public ::testing::Test {
protected:
    void SetUp() override { previous = SetPoolHookInstaller(&hooks); }
    void TearDown() override {
        randomPoolClose();
        SetPoolHookInstaller(previous);
    }
    TestHooks hooks;
    PoolHookInstaller* previous = nullptr;
};

} // namespace

TEST_F(LegacyPool, ReadsFillAtMost256BytesAndDiffer) {
    ASSERT_EQ(randomPoolOpen(), 0);
    EXPECT_EQ(randomPoolOpen(), 0) << "a second open keeps the pool";
    std::vector<uint8_t> big(300, 0xAA);
    ASSERT_EQ(randomPoolRead(big.data(), 300), 0);
    EXPECT_EQ(std::vector<uint8_t>(big.begin() + 256, big.end()), std::vector<uint8_t>(44, 0xAA));
    EXPECT_NE(std::vector<uint8_t>(big.begin(), big.begin() + 256), std::vector<uint8_t>(256, 0xAA));
    std::vector<uint8_t> small(30, 0xAA), again(30, 0xAA);
    ASSERT_EQ(randomPoolRead(small.data(), 20), 0);
    ASSERT_EQ(randomPoolRead(again.data(), 20), 0);
    EXPECT_EQ(std::vector<uint8_t>(small.begin() + 20, small.end()), std::vector<uint8_t>(10, 0xAA));
    EXPECT_NE(small, again);
    EXPECT_NE(std::vector<uint8_t>(small.begin(), small.begin() + 20), std::vector<uint8_t>(big.begin(), big.begin() + 20));
    EXPECT_EQ(randomPoolRead(small.data(), -1), 1);
    EXPECT_EQ(randomPoolOsClass(), 12);
}

TEST_F(LegacyPool, TheSlowPollRunsAtTheFirstReadOnly) {
    ASSERT_EQ(randomPoolOpen(), 0);
    uint8_t bytes[20];
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(randomPoolRead(bytes, 20), 0);
    randomPoolClose();
    ASSERT_EQ(randomPoolOpen(), 0);
    ASSERT_EQ(randomPoolRead(bytes, 20), 0);
    EXPECT_EQ(g_slowPolls.load(), 1);
}

TEST_F(LegacyPool, TheProcessSurveyFeedsThePool) {
    ASSERT_EQ(randomPoolOpen(), 0);
    uint8_t before[256], after[256];
    randomPoolCopy(before, 256);
    randomPoolSlowPoll9x();
    randomPoolCopy(after, 256);
    EXPECT_NE(std::memcmp(before, after, 256), 0);
}

TEST_F(LegacyPool, AReadWithoutAnOpenFailsAndFillsNothing) {
    uint8_t bytes[20];
    std::memset(bytes, 0x77, sizeof bytes);
    EXPECT_EQ(randomPoolRead(bytes, 20), 1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    for (uint8_t b : bytes)
        EXPECT_EQ(b, 0x77);
    randomPoolClose(); // nothing open: returns at once
}

TEST_F(LegacyPool, AFailedOpenLeavesNothingAndItsCloseReturns) {
    hooks.refuseMouse = true;
    legacy_test::SecretWatch watch;
    EXPECT_EQ(randomPoolOpen(), 1);
    EXPECT_EQ(hooks.carrier.load(), nullptr) << "the hooks were removed";
    randomPoolClose();
    uint8_t bytes[4];
    EXPECT_EQ(randomPoolRead(bytes, 4), 1);
    int notWiped = 0;
    EXPECT_EQ(watch.ReleasedWiped(260, &notWiped), 1);
    EXPECT_EQ(notWiped, 0);
    hooks.refuseMouse = false;
    EXPECT_EQ(randomPoolOpen(), 0);
    randomPoolClose(); // the pool goes back to the allocator that made it, the watch's
}

TEST_F(LegacyPool, CloseWipesThePoolAndANewOpenStartsFromZeros) {
    legacy_test::SecretWatch watch;
    ASSERT_EQ(randomPoolOpen(), 0);
    uint8_t bytes[64];
    ASSERT_EQ(randomPoolRead(bytes, 64), 0);
    randomPoolClose();
    int notWiped = 0;
    EXPECT_EQ(watch.ReleasedWiped(260, &notWiped), 1);
    EXPECT_EQ(notWiped, 0);
    EXPECT_EQ(watch.Live(), 0u);
    ASSERT_EQ(randomPoolOpen(), 0);
    for (uint8_t b : hooks.atOpen)
        ASSERT_EQ(b, 0);
    randomPoolClose();
}

TEST_F(LegacyPool, ReadsHooksAndThePollThreadTogether) {
    ASSERT_EQ(randomPoolOpen(), 0);
    RandomPool* carrier = hooks.carrier.load();
    ASSERT_NE(carrier, nullptr);
    std::atomic<bool> stop{false};
    std::thread input([&] {
        uint8_t record[RandomPool::kMouseRecordSize] = {};
        for (uint32_t i = 0; !stop; ++i) {
            std::memcpy(record, &i, sizeof i);
            carrier->PoolMouseHook(0, record);
            carrier->PoolKeyboardHook(0, 0xC0000001u | ((i & 0xFF) << 16));
        }
    });
    std::vector<std::thread> readers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            uint8_t bytes[128];
            for (int i = 0; i < 50; ++i) {
                if (randomPoolRead(bytes, sizeof bytes) != 0) ++failures;
                if (i % 10 == 0) randomPoolCopy(bytes, 16);
            }
        });
    for (auto& r : readers)
        r.join();
    stop = true;
    input.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(carrier->PollThreadRunning());
    randomPoolClose();
}
