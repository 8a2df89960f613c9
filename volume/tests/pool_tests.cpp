#include "volume/random_pool.h"
#include "volume/locked_buffer.h"
#include "platform/testing/memory_maps.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// A sink that records what the hooks and the poll thread feed it.
class RecordingSink : public EntropySink {
public:
    void LockEntropy() override { m_lock.lock(); }
    void UnlockEntropy() override { m_lock.unlock(); }
    void AddBytesToPool(const void* bytes, size_t length) override {
        const uint8_t* p = static_cast<const uint8_t*>(bytes);
        // Appends, so the size is the total fed so far; the poll thread test reads it under the
        // sink's lock while that thread is running.
        bytesAdded.insert(bytesAdded.end(), p, p + length);
    }
    void AddWordToPool(uint32_t word) override { words.push_back(word); }

    std::vector<uint32_t> words;
    std::vector<uint8_t> bytesAdded;

private:
    std::recursive_mutex m_lock;
};

// Stands in for the user interface's hook installation.
class FakeInstaller : public PoolHookInstaller {
public:
    // The result steers StartRandomPool: false here is tolerated, while false from the mouse hook
    // makes the start fail.
    bool InstallKeyboardHook(RandomPool&) override {
        ++keyboardInstalls;
        return keyboardWorks;
    }
    bool InstallMouseHook(RandomPool&) override {
        ++mouseInstalls;
        if (!mouseWorks) SetLastError(ERROR_ACCESS_DENIED);
        return mouseWorks;
    }
    void RemoveHooks(RandomPool&) override { ++removals; }

    bool keyboardWorks = true;
    bool mouseWorks = true;
    int keyboardInstalls = 0;
    int mouseInstalls = 0;
    int removals = 0;
};

// Swaps in an installer for one test and puts the former one back. Declare it after the installer
// and before the pool: destruction runs in reverse, so the pool goes first, then the registration,
// and the installer is still alive for both.
struct InstallerScope {
    explicit InstallerScope(PoolHookInstaller* installer) : previous(SetPoolHookInstaller(installer)) {}
    ~InstallerScope() { SetPoolHookInstaller(previous); }
    PoolHookInstaller* previous;
};

// The two top bits, 0xC0000000 together, which the hook tests use for a key release.
constexpr uint32_t kRelease = 0x80000000u | 0x40000000u;

// Packs a key event as the hook receives it: KeyFlags(0x1E) is 0xC01E0001, with the scan code from
// bit 16 and the repeat count in the low bits.
uint32_t KeyFlags(int scan, uint32_t extra = kRelease, int repeat = 1) {
    return extra | (static_cast<uint32_t>(scan) << 16) | static_cast<uint32_t>(repeat);
}

} // namespace

TEST(PoolTest, ReadsAreCappedAt256AndNeverRepeat) {
    RandomPool pool;
    ASSERT_EQ(pool.StartRandomPool(), 0);
    // 44 bytes more than one read delivers. The call still succeeds, and the 0xA5 fill shows that
    // the tail was left alone.
    uint8_t first[300];
    memset(first, 0xA5, sizeof first);
    ASSERT_TRUE(pool.GetRandomBytes(first, sizeof first, false));
    for (size_t i = 256; i < sizeof first; ++i)
        EXPECT_EQ(first[i], 0xA5) << "byte " << i << " was written";

    uint8_t second[256];
    ASSERT_TRUE(pool.GetRandomBytes(second, sizeof second, false));
    EXPECT_NE(memcmp(first, second, 256), 0);
    // Short reads one after another differ too (the read position advances).
    uint8_t a[16], b[16];
    ASSERT_TRUE(pool.GetRandomBytes(a, sizeof a, false));
    ASSERT_TRUE(pool.GetRandomBytes(b, sizeof b, false));
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    pool.StopRandomPool();
}

TEST(PoolTest, AStoppedPoolGivesNoBytes) {
    RandomPool pool;
    uint8_t out[32];
    memset(out, 0x11, sizeof out);
    // Cleared first, so the code checked below must come from the refused read.
    SetLastError(0);
    EXPECT_FALSE(pool.GetRandomBytes(out, sizeof out, false));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
    for (uint8_t v : out)
        EXPECT_EQ(v, 0x11);

    ASSERT_EQ(pool.StartRandomPool(), 0);
    pool.StopRandomPool();
    EXPECT_FALSE(pool.GetRandomBytes(out, sizeof out, false));
}

TEST(PoolTest, StartTwiceRunsOneThreadAndStopTwiceIsHarmless) {
    FakeInstaller installer;
    InstallerScope scope(&installer);
    RandomPool pool;
    EXPECT_EQ(pool.StartRandomPool(), 0);
    EXPECT_EQ(pool.StartRandomPool(), 0);
    EXPECT_TRUE(pool.PollThreadRunning());
    // The second start reports success but installs nothing again.
    EXPECT_EQ(installer.mouseInstalls, 1);
    EXPECT_EQ(installer.keyboardInstalls, 1);
    pool.StopRandomPool();
    EXPECT_FALSE(pool.IsRunning());
    EXPECT_FALSE(pool.PollThreadRunning());
    EXPECT_EQ(installer.removals, 1);
    pool.StopRandomPool();
    // The count stays at 1 because stopping a stopped pool does not reach the installer.
    EXPECT_EQ(installer.removals, 1);
    // A pool can start again after a stop.
    EXPECT_EQ(pool.StartRandomPool(), 0);
    uint8_t out[8];
    EXPECT_TRUE(pool.GetRandomBytes(out, sizeof out, false));
}

TEST(PoolTest, MissingMouseHookFailsTheStartAndLeavesNothingRunning) {
    FakeInstaller installer;
    installer.mouseWorks = false;
    InstallerScope scope(&installer);
    RandomPool pool;
    // The steady clock is immune to changes of the system time, so the one-second bound on the
    // failing start holds.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(pool.StartRandomPool(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    EXPECT_FALSE(pool.IsRunning());
    EXPECT_FALSE(pool.PollThreadRunning());
    // RemoveHooks is called even though the mouse hook never went in, so an installer must cope
    // with removing a partial installation.
    EXPECT_EQ(installer.removals, 1);
    uint8_t out[8];
    EXPECT_FALSE(pool.GetRandomBytes(out, sizeof out, false));
}

TEST(PoolTest, MissingKeyboardHookIsOnlyAWarning) {
    FakeInstaller installer;
    installer.keyboardWorks = false;
    InstallerScope scope(&installer);
    RandomPool pool;
    EXPECT_EQ(pool.StartRandomPool(), 0);
    EXPECT_TRUE(pool.IsRunning());
}

TEST(PoolTest, WritePositionWrapsBefore257thByte) {
    RandomPool pool;
    ASSERT_EQ(pool.StartRandomPool(), 0);
    pool.LockEntropy(); // keeps the poll thread out while we count
    const size_t start = pool.WritePosition();
    // Fills exactly up to the end, wherever the start left the position: from 100 it adds 156
    // bytes.
    std::vector<uint8_t> bytes(256 - start, 7);
    pool.AddBytesToPool(bytes.data(), bytes.size());
    // The position rests at 256 rather than going to 0. The wrap happens when the next byte is
    // added: that byte lands at index 0 and leaves the position at 1, and the four bytes of the
    // word then move it to 5.
    EXPECT_EQ(pool.WritePosition(), 256u);
    const uint8_t one = 1;
    pool.AddBytesToPool(&one, 1);
    EXPECT_EQ(pool.WritePosition(), 1u);
    pool.AddWordToPool(0x01020304);
    EXPECT_EQ(pool.WritePosition(), 5u);
    pool.UnlockEntropy();
}

TEST(PoolTest, KeyboardHookCountsSingleReleasesOnly) {
    RandomPool pool;
    RecordingSink sink;
    pool.SetEntropyTarget(&sink);

    // Presses, held keys (repeat count above 1) and ALT combinations add nothing.
    EXPECT_EQ(pool.PoolKeyboardHook(0, KeyFlags(0x1E, 0)), 0);
    EXPECT_EQ(pool.PoolKeyboardHook(0, KeyFlags(0x1E, kRelease, 3)), 0);
    EXPECT_EQ(pool.PoolKeyboardHook(0, KeyFlags(0x1E, kRelease | 0x20000000u)), 0);
    // A negative code makes the hook ignore an event that would otherwise count.
    EXPECT_EQ(pool.PoolKeyboardHook(-1, KeyFlags(0x1E)), 0);
    EXPECT_TRUE(sink.words.empty());

    // The same key released three times in a row adds on the first two releases only:
    // the flags word, then the timing digest.
    pool.PoolKeyboardHook(0, KeyFlags(0x1E));
    pool.PoolKeyboardHook(0, KeyFlags(0x1E));
    pool.PoolKeyboardHook(0, KeyFlags(0x1E));
    // Two words for each accepted release, so the flags are at indexes 0 and 2 and the third
    // release adds nothing.
    ASSERT_EQ(sink.words.size(), 4u);
    EXPECT_EQ(sink.words[0], KeyFlags(0x1E));
    EXPECT_EQ(sink.words[2], KeyFlags(0x1E));
    // Another key breaks the run.
    pool.PoolKeyboardHook(0, KeyFlags(0x30));
    pool.PoolKeyboardHook(0, KeyFlags(0x1E));
    // Both releases count, 4 + 2 + 2, since 0x30 in between resets the run of 0x1E.
    EXPECT_EQ(sink.words.size(), 8u);
}

TEST(PoolTest, MouseHookSkipsEventsEqualToTheLastTwo) {
    RandomPool pool;
    RecordingSink sink;
    pool.SetEntropyTarget(&sink);
    // Event records that differ in their first byte only; the rest is zero.
    uint8_t a[20] = {1}, b[20] = {2}, c[20] = {3};
    pool.PoolMouseHook(0, a);
    pool.PoolMouseHook(0, b);
    EXPECT_EQ(sink.words.size(), 4u);
    pool.PoolMouseHook(0, a); // equal to the one before the last
    pool.PoolMouseHook(0, b); // equal to the one before the last again
    EXPECT_EQ(sink.words.size(), 4u);
    pool.PoolMouseHook(0, c);
    EXPECT_EQ(sink.words.size(), 6u);
    // The last two events are now b and c, so only the negative code keeps this one out.
    pool.PoolMouseHook(-1, a);
    EXPECT_EQ(sink.words.size(), 6u);
}

TEST(PoolTest, PollThreadCanFeedAnotherPool) {
    RandomPool pool;
    RecordingSink sink;
    pool.SetEntropyTarget(&sink);
    ASSERT_EQ(pool.StartRandomPool(), 0);
    // Waits up to 40 times 50 ms, about two seconds, and leaves as soon as bytes arrive. The lock
    // is held just for the look, so the poll thread can get in between.
    for (int i = 0; i < 40; ++i) {
        sink.LockEntropy();
        const bool fed = !sink.bytesAdded.empty();
        sink.UnlockEntropy();
        if (fed) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Once the thread has ended, the sink can be read without its lock.
    pool.StopRandomPool();
    EXPECT_FALSE(sink.bytesAdded.empty());
    EXPECT_GE(sink.bytesAdded.size(), 256u) << "the kernel's random bytes are part of every fast poll";
}

TEST(PoolTest, ProcessPoolFunctions) {
    ASSERT_EQ(StartRandomPool(), 0);
    unsigned char out[64];
    EXPECT_TRUE(GetRandomBytes(out, sizeof out, TRUE));
    StopRandomPool();
    EXPECT_FALSE(GetRandomBytes(out, sizeof out, FALSE));
}

namespace {

// 1 when the mapping holding `p` is locked, 0 when not, -1 when no mapping holds it.
int LockedFlag(const void* p) {
    const hv::testing::MappingFacts facts = hv::testing::MappingOf(p);
    return facts.mapped ? (facts.locked ? 1 : 0) : -1;
}

} // namespace

// A locked buffer's pages are its own: freeing it leaves another block's locked page locked.
TEST(LockedBufferTest, FreeingOneUnlocksNothingElse) {
    // An ordinary heap block, whose page may hold other allocations too. mlock works on whole
    // pages and does not nest, so a buffer that shared this page would unlock it when freed.
    void* neighbour = std::malloc(64);
    ASSERT_NE(neighbour, nullptr);
    if (mlock(neighbour, 64) != 0) {
        std::free(neighbour);
        GTEST_SKIP() << "needs mlock (the locked-memory limit refuses it)";
    }
    // Makes sure the flag is visible at all before the final check relies on it. Unlock and free
    // come first because GTEST_SKIP returns from the test.
    if (LockedFlag(neighbour) != 1) {
        munlock(neighbour, 64);
        std::free(neighbour);
        GTEST_SKIP() << "this allocator's locked heap pages do not show as locked in /proc/self/smaps "
                        "(a sanitizer's allocator)";
    }
    const long page = sysconf(_SC_PAGESIZE);
    // The last size needs a second page: 4097 bytes where pages have 4096.
    for (size_t size : {size_t{1}, size_t{64}, static_cast<size_t>(page) + 1}) {
        SCOPED_TRACE(size);
        LockedBuffer buffer(size);
        ASSERT_TRUE(buffer);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % static_cast<uintptr_t>(page), 0u);
        for (size_t i = 0; i < size; ++i) ASSERT_EQ(buffer.data()[i], 0) << i;
        // Locking may fail at the memory limit, so the flag is checked only when the buffer
        // reports success.
        if (buffer.locked()) {
            EXPECT_EQ(LockedFlag(buffer.data()), 1);
        }
        // Writes the whole buffer; it is then freed at the end of each pass, so three releases
        // precede the check on the neighbour.
        std::memset(buffer.data(), 0xA5, size);
    }
    EXPECT_EQ(LockedFlag(neighbour), 1) << "the other block's page stays locked";
    munlock(neighbour, 64);
    std::free(neighbour);
}
