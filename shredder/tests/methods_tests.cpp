// Pass loops over a temporary file, read back after every pass; shuffling, chunking and
// the progress and statistics arithmetic.
#include "shredder/tests/test_support.h"

#include "platform/files/tests/mount_namespace.h"
#include "platform/testing/sandbox.h"
#include "shredder/file_io.h"
#include "shredder/methods.h"
#include "shredder/shims.h"
#include "shredder/task.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

using shredtest::PoolTest;

namespace {

HWND kWindow = reinterpret_cast<HWND>(0x1234);

class PassLoopTest : public PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        shred::RandomPoolStart();
        buffer.reset(new BYTE[kShredChunkSize]);
        task.m_pBuffer = buffer.get();
        task.m_hNotifyWnd = kWindow;
        task.m_nNotifyMsg = 0x40A;
        path = hv::testing::MakeTempDir() + "/victim.bin";
        ShredSetMessagePoster([this](HWND w, UINT msg, WPARAM code, LPARAM) {
            EXPECT_EQ(w, kWindow);
            EXPECT_EQ(msg, 0x40Au);
            ++posted[code];
            if (code == kShredNotifyProgress && abortAfterProgress && posted[code] == abortAfterProgress)
                task.m_evAbort.Set();
            if (code == kShredNotifyPaused) {
                passes.push_back(shredtest::ReadFile(path));
                task.m_evContinue.Set();
            }
            return TRUE;
        });
    }
    void TearDown() override {
        ShredSetMessagePoster(nullptr);
        if (task.m_hFile != INVALID_HANDLE_VALUE) CloseHandle(task.m_hFile);
        task.m_hFile = INVALID_HANDLE_VALUE;
        PoolTest::TearDown();
    }

    // A file of `size` bytes of 0x5A, opened for the loop over [offset, offset + length).
    void Prepare(size_t size, ULONGLONG offset, ULONGLONG length, DWORD tail = 0) {
        shredtest::WriteFile(path, std::vector<uint8_t>(size, 0x5A));
        task.m_hFile = ShredOpenFile(path, kShredOpenRead | kShredOpenWrite);
        ASSERT_NE(task.m_hFile, INVALID_HANDLE_VALUE);
        task.m_nOffset = offset;
        task.m_nLength = length;
        task.m_nTail = tail;
        task.m_nRunTotal = length;
        task.m_nRunDone = 0;
        task.m_nStartTick = shred::ShredTickCount();
        task.m_bStepMode = 1;
    }

    void UseBuiltin(BYTE id) {
        ASSERT_TRUE(ShredCopyBuiltinMethod(id, &task.m_method));
        task.m_pMethod = &task.m_method;
    }

    // The bytes of one pass's range; the rest of the file must be untouched.
    std::vector<uint8_t> Range(const std::vector<uint8_t>& file) {
        for (size_t i = 0; i < file.size(); ++i) {
            if (i < task.m_nOffset || i >= task.m_nOffset + task.m_nLength) {
                EXPECT_EQ(file[i], 0x5A) << i;
            }
        }
        return std::vector<uint8_t>(file.begin() + static_cast<long>(task.m_nOffset),
                                    file.begin() + static_cast<long>(task.m_nOffset + task.m_nLength));
    }

    static bool AllBytes(const std::vector<uint8_t>& r, uint8_t b) {
        return std::all_of(r.begin(), r.end(), [b](uint8_t x) { return x == b; });
    }
    static bool Repeats(const std::vector<uint8_t>& r, const uint8_t* pattern, size_t n) {
        for (size_t i = 0; i < r.size(); ++i)
            if (r[i] != pattern[i % n]) return false;
        return true;
    }
    static bool LooksRandom(const std::vector<uint8_t>& r) {
        std::map<uint8_t, int> seen;
        for (uint8_t b : r)
            ++seen[b];
        return seen.size() > 200;
    }

    std::unique_ptr<BYTE[]> buffer;
    CShredTask task;
    std::string path;
    std::map<WPARAM, int> posted;
    int abortAfterProgress = 0;
    std::vector<std::vector<uint8_t>> passes;
};

TEST_F(PassLoopTest, DodEPatternsThenRandomWithinTheRangeOnly) {
    Prepare(10000, 100, 5000, 0);
    UseBuiltin(kShredMethodDodE);
    ASSERT_TRUE(ShredRunPassTable(&task));
    ASSERT_EQ(passes.size(), 3u);
    EXPECT_TRUE(AllBytes(Range(passes[0]), 0x00));
    EXPECT_TRUE(AllBytes(Range(passes[1]), 0xFF));
    EXPECT_TRUE(LooksRandom(Range(passes[2])));
    EXPECT_EQ(posted[kShredNotifyStart], 1);
    EXPECT_EQ(posted[kShredNotifyProgress], 3);
    EXPECT_EQ(posted[kShredNotifyPaused], 3);
    EXPECT_EQ(task.m_nCurrentPass, 3);
    EXPECT_EQ(task.m_nWritten, 15000u);
    EXPECT_EQ(task.m_nErased, 5000u);
    EXPECT_EQ(task.m_nRunPercent, 100);
    ULONGLONG size = 0;
    ASSERT_TRUE(ShredGetFileSize(task.m_hFile, &size));
    EXPECT_EQ(size, 10000u);
}

TEST_F(PassLoopTest, GutmannKeepsItsRandomEndsAndShufflesTheMiddle) {
    Prepare(4096, 0, 4096, 0);
    UseBuiltin(kShredMethodGutmann);
    ASSERT_TRUE(ShredRunGutmann(&task));
    ASSERT_EQ(passes.size(), 35u);
    for (int i : {0, 1, 2, 3, 31, 32, 33, 34})
        EXPECT_TRUE(LooksRandom(Range(passes[i]))) << i;
    // The middle passes write exactly Gutmann's 27 patterns, in some order.
    std::multiset<std::vector<uint8_t>> written, expected;
    for (int i = 4; i < 31; ++i)
        written.insert(std::vector<uint8_t>(passes[i].begin(), passes[i].begin() + 3));
    const SHRED_BUILTIN_METHOD& g = ShredBuiltinMethod(0);
    for (int i = 4; i < 31; ++i) {
        const SHRED_PASS& p = g.passes[i];
        std::vector<uint8_t> three(3);
        for (int k = 0; k < 3; ++k)
            three[k] = static_cast<uint8_t>(p.count == 3 ? (k == 0   ? p.value1
                                                            : k == 1 ? p.value2
                                                                     : p.value3)
                                                         : p.value1);
        expected.insert(three);
    }
    EXPECT_EQ(written, expected);
    for (int i = 4; i < 31; ++i) {
        const auto r = Range(passes[i]);
        EXPECT_TRUE(Repeats(r, r.data(), 3)) << i;
    }
    // After the run the table still has its random passes at both ends.
    for (int i : {0, 1, 2, 3, 31, 32, 33, 34})
        EXPECT_EQ(+task.m_method.passes[i].value1, kShredRandomPass);
}

TEST_F(PassLoopTest, DodEceWritesCharacterComplementRandomTwice) {
    Prepare(3000, 1000, 1000, 0);
    UseBuiltin(kShredMethodDodEce);
    ASSERT_TRUE(ShredRunDodEce(&task));
    ASSERT_EQ(passes.size(), 7u);
    const auto p1 = Range(passes[0]), p2 = Range(passes[1]), p4 = Range(passes[3]), p5 = Range(passes[4]),
               p6 = Range(passes[5]);
    EXPECT_TRUE(AllBytes(p1, p1[0]));
    EXPECT_TRUE(AllBytes(p2, static_cast<uint8_t>(~p1[0])));
    EXPECT_TRUE(LooksRandom(Range(passes[2])));
    EXPECT_TRUE(AllBytes(p4, p4[0]));
    EXPECT_TRUE(AllBytes(p5, p5[0]));
    EXPECT_TRUE(AllBytes(p6, static_cast<uint8_t>(~p5[0])));
    EXPECT_TRUE(LooksRandom(Range(passes[6])));
    for (int i : {0, 1, 3, 4, 5}) {
        EXPECT_EQ(task.m_method.passes[i].count, 1);
        EXPECT_EQ(+task.m_method.passes[i].value1, 0x00);
    }
    EXPECT_EQ(+task.m_method.passes[2].value1, kShredRandomPass);
}

TEST_F(PassLoopTest, QuickMethodRunsTheLibraryPassCount) {
    Prepare(2048, 0, 2048, 0);
    UseBuiltin(kShredMethodQuick);
    task.m_method.passCount = 2;
    ASSERT_TRUE(ShredRunRandom(&task));
    ASSERT_EQ(passes.size(), 2u);
    EXPECT_TRUE(LooksRandom(Range(passes[0])));
    EXPECT_NE(Range(passes[0]), Range(passes[1]));
    // No passes: nothing written, success.
    passes.clear();
    task.m_method.passCount = 0;
    const auto before = shredtest::ReadFile(path);
    EXPECT_TRUE(ShredRunRandom(&task));
    EXPECT_EQ(shredtest::ReadFile(path), before);
}

TEST_F(PassLoopTest, CustomMethodWithoutPassesIsRefused) {
    Prepare(1000, 0, 1000, 0);
    CShredMethod m;
    m.id = 3;
    task.m_pMethod = &m;
    EXPECT_FALSE(ShredRunPassTable(&task));
    EXPECT_TRUE(AllBytes(shredtest::ReadFile(path), 0x5A));
    EXPECT_EQ(posted[kShredNotifyStart], 0);
}

TEST_F(PassLoopTest, ThreeBytePatternsContinueAcrossTheChunkBoundary) {
    const ULONGLONG length = kShredChunkSize + 1;
    Prepare(static_cast<size_t>(length) + 10, 5, length, 0);
    CShredMethod m;
    m.id = 1;
    const SHRED_PASS table[2] = {{3, 0x92, 0x49, 0x24}, {2, 0xAB, 0xCD, 0}};
    m.SetPasses(table, 2);
    m.run = ShredRunPassTable;
    task.m_pMethod = &m;
    ASSERT_TRUE(ShredRunPassTable(&task));
    ASSERT_EQ(passes.size(), 2u);
    const uint8_t p1[3] = {0x92, 0x49, 0x24}, p2[2] = {0xAB, 0xCD};
    EXPECT_TRUE(Repeats(Range(passes[0]), p1, 3));
    EXPECT_TRUE(Repeats(Range(passes[1]), p2, 2));
    // Two chunks per pass (1056768 bytes and 1 byte), each reported.
    EXPECT_EQ(posted[kShredNotifyProgress], 4);
    EXPECT_EQ(task.m_nWritten, 2 * length);
}

TEST_F(PassLoopTest, ZeroLengthWritesNothingAndSucceeds) {
    Prepare(100, 10, 0, 0);
    task.m_bStepMode = 0;
    UseBuiltin(kShredMethodDodE);
    clock.tick = 1000;
    task.m_dwWriteTime = 0;
    EXPECT_TRUE(ShredRunPassTable(&task));
    EXPECT_TRUE(AllBytes(shredtest::ReadFile(path), 0x5A));
    EXPECT_EQ(task.m_nWritten, 0u);
    EXPECT_EQ(posted[kShredNotifyProgress], 0);
}

TEST_F(PassLoopTest, AbortAfterTheFirstChunkCountsOnlyCompleteChunks) {
    struct Case {
        ULONGLONG length;
        DWORD tail;
        ULONGLONG erased;
        ULONGLONG tips;
    } cases[] = {
        {kShredChunkSize + 2048, 3000, kShredChunkSize, 952},
        {2ULL * kShredChunkSize, 100, kShredChunkSize, 0},
    };
    for (const auto& c : cases) {
        if (task.m_hFile != INVALID_HANDLE_VALUE) CloseHandle(task.m_hFile);
        task.m_nErased = task.m_nClusterTipBytes = task.m_nWritten = 0;
        task.m_evAbort.Reset();
        posted.clear();
        passes.clear();
        Prepare(static_cast<size_t>(c.length), 0, c.length, c.tail);
        UseBuiltin(kShredMethodDodE);
        abortAfterProgress = 1;
        EXPECT_FALSE(ShredRunPassTable(&task));
        EXPECT_EQ(task.m_nErased, c.erased);
        EXPECT_EQ(task.m_nClusterTipBytes, c.tips);
        EXPECT_EQ(task.m_nWritten, static_cast<ULONGLONG>(kShredChunkSize));
        EXPECT_EQ(posted[kShredNotifyPaused], 0); // no pause after an abort
        EXPECT_EQ(task.m_nCurrentPass, 1);
    }
}

TEST_F(PassLoopTest, QuietPhasePostsNothing) {
    Prepare(1000, 0, 1000, 0);
    task.m_bStepMode = 0;
    task.m_wPhaseFlags = 0x100;
    UseBuiltin(kShredMethodDodE);
    EXPECT_TRUE(ShredRunPassTable(&task));
    EXPECT_TRUE(posted.empty());
}

TEST_F(PassLoopTest, RandomPassWithoutRandomDataFails) {
    Prepare(1000, 0, 1000, 0);
    UseBuiltin(kShredMethodDodE);
    shred::RandomPoolStop(); // no pool: no random data
    EXPECT_FALSE(ShredRunPassTable(&task));
    ASSERT_EQ(passes.size(), 3u);
    // The third pass wrote nothing: the range still holds the second pass's bytes.
    EXPECT_TRUE(AllBytes(Range(passes[2]), 0xFF));
    EXPECT_EQ(task.m_nWritten, 2000u);
}

// A long random pass has its chunks made ahead on a thread of its own: every chunk is fresh
// data, an abort ends the pass without waiting for the rest, and data that cannot be drawn
// fails the pass before anything is written.
TEST_F(PassLoopTest, LongRandomPassMakesEveryChunkFreshAhead) {
    constexpr ULONGLONG kChunks = 9;
    const ULONGLONG length = kChunks * kShredChunkSize;
    Prepare(static_cast<size_t>(length), 0, length);
    UseBuiltin(kShredMethodQuick);
    ASSERT_TRUE(ShredRunRandom(&task));
    ASSERT_EQ(passes.size(), 1u);
    const std::vector<uint8_t> range = Range(passes[0]);
    std::vector<std::vector<uint8_t>> chunks;
    for (ULONGLONG i = 0; i < kChunks; ++i) {
        const auto from = range.begin() + static_cast<long>(i * kShredChunkSize);
        chunks.emplace_back(from, from + kShredChunkSize);
        EXPECT_TRUE(LooksRandom(chunks.back())) << i;
        for (ULONGLONG j = 0; j < i; ++j)
            EXPECT_NE(0, std::memcmp(chunks[i].data(), chunks[j].data(), 4096)) << j << " " << i;
    }
    EXPECT_EQ(task.m_nWritten, length);

    struct Case {
        const char* what;
        int abortAfter; // progress notifications; 0: the pool is stopped instead
        ULONGLONG written;
    } cases[] = {{"abort", 2, 2ULL * kShredChunkSize}, {"no random data", 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CloseHandle(task.m_hFile);
        Prepare(static_cast<size_t>(length), 0, length);
        task.m_nWritten = 0;
        task.m_evAbort.Reset();
        posted.clear();
        passes.clear();
        abortAfterProgress = c.abortAfter;
        if (!c.abortAfter) shred::RandomPoolStop();
        EXPECT_FALSE(ShredRunRandom(&task));
        EXPECT_EQ(task.m_nWritten, c.written);
        if (!c.abortAfter) {
            EXPECT_TRUE(AllBytes(shredtest::ReadFile(path), 0x5A));
        }
    }
}

// The file's bytes as its medium holds them: read with O_DIRECT, past the page cache (where
// the file system has no direct reads, after the file's clean pages were dropped).
std::vector<uint8_t> ReadFromMedium(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0) {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return {};
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    }
    struct stat st {};
    fstat(fd, &st);
    const size_t size = static_cast<size_t>(st.st_size);
    const size_t room = (size + 4095) / 4096 * 4096;
    std::unique_ptr<uint8_t, decltype(&std::free)> buffer(
        static_cast<uint8_t*>(std::aligned_alloc(4096, room ? room : 4096)), &std::free);
    size_t done = 0;
    while (done < size) {
        const ssize_t r = pread(fd, buffer.get() + done, room - done, static_cast<off_t>(done));
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    close(fd);
    if (done < size) return {};
    return std::vector<uint8_t>(buffer.get(), buffer.get() + size);
}

// Whether the file's first page is in the page cache.
bool FirstPageCached(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    void* map = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return false;
    unsigned char resident = 0;
    const bool cached = mincore(map, 4096, &resident) == 0 && (resident & 1);
    munmap(map, 4096);
    return cached;
}

// The cases of a short pass over a whole file of 0x5A: a zero pass, then a two-byte pattern
// whose phase shows any byte written out of place. Returns what went wrong, one bit per
// case and check (0: all well); usable in a child process, where no expectation reaches the
// test. `direct` gets whether the pass bypassed the page cache on this file system.
int ShortPassesReachTheMedium(const std::string& dir, bool* direct) {
    struct Case {
        size_t size;
        size_t misalign; // bytes the buffer is moved off its page
    } cases[] = {
        {3 * kShredChunkSize + 1808, 0},  // direct chunks and an unaligned tail
        {3 * kShredChunkSize + 1808, 16}, // an unaligned buffer: all through the cache
        {4096, 0},                        // one aligned block
        {1000, 0},                        // less than a block
    };
    const SHRED_PASS table[2] = {{1, 0x00, 0, 0}, {2, 0xAB, 0xCD, 0}};
    std::unique_ptr<BYTE, decltype(&std::free)> memory(
        static_cast<BYTE*>(std::aligned_alloc(4096, kShredChunkSize + 4096)), &std::free);
    int failures = 0;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        const std::string path = dir + "/short" + std::to_string(i) + ".bin";
        shredtest::WriteFile(path, std::vector<uint8_t>(c.size, 0x5A));
        CShredTask task;
        task.m_pBuffer = memory.get() + c.misalign;
        task.m_hFile = ShredOpenFile(path, kShredOpenRead | kShredOpenWrite | kShredOpenRegularOnly);
        CShredMethod m;
        m.id = 1;
        m.SetPasses(table, 2);
        m.run = ShredRunPassTable;
        task.m_pMethod = &m;
        task.m_nLength = task.m_nRunTotal = c.size;
        const bool ran = task.m_hFile != INVALID_HANDLE_VALUE && ShredRunPassTable(&task);
        if (i == 0 && direct) *direct = !FirstPageCached(path);
        if (task.m_hFile != INVALID_HANDLE_VALUE) CloseHandle(task.m_hFile);
        task.m_hFile = INVALID_HANDLE_VALUE;
        const std::vector<uint8_t> medium = ReadFromMedium(path);
        bool right = ran && medium.size() == c.size && task.m_nWritten == 2 * c.size;
        for (size_t b = 0; right && b < medium.size(); ++b)
            right = medium[b] == (b % 2 ? 0xCD : 0xAB);
        if (!right) failures |= 1 << i;
    }
    return failures;
}

// A short pass writes the aligned part of each chunk straight to the device and the rest (an
// unaligned buffer or tail, a file shorter than a block) through the cache: the medium then
// holds the last pass exactly, on the sandbox's file system and on a tmpfs.
TEST(ShortPass, ReachesTheMediumWithItsTailOnDiskAndOnTmpfs) {
    const std::string dir = hv::testing::MakeTempDir("short-pass");
    bool direct = false;
    EXPECT_EQ(ShortPassesReachTheMedium(dir, &direct), 0);
    // Where the file system has direct transfers, the aligned chunks bypassed the cache.
    const HANDLE probe = ShredOpenFile(dir + "/short0.bin", kShredOpenRead | kShredOpenWrite);
    ASSERT_NE(probe, INVALID_HANDLE_VALUE);
    const bool offered = ShredDirectAlignment(probe) != 0 && ShredSetDirect(probe, true);
    CloseHandle(probe);
    if (offered) {
        EXPECT_TRUE(direct);
    }

    const std::string top = hv::testing::MakeTempDir("short-pass-tmpfs");
    const int onTmpfs =
        hv::files::testing::WithTmpfsAt(top, [&] { return ShortPassesReachTheMedium(top, nullptr); });
    if (onTmpfs == hv::files::testing::kNoNamespace)
        GTEST_SKIP() << "needs a mount namespace of its own to mount a tmpfs";
    EXPECT_EQ(onTmpfs, 0);
}

TEST_F(PassLoopTest, WriteFailureEndsTheRun) {
    Prepare(1000, 0, 1000, 0);
    CloseHandle(task.m_hFile);
    task.m_hFile = ShredOpenFile(path, kShredOpenRead); // cannot write
    UseBuiltin(kShredMethodDodE);
    EXPECT_FALSE(ShredRunPassTable(&task));
    EXPECT_TRUE(AllBytes(shredtest::ReadFile(path), 0x5A));
    EXPECT_EQ(task.m_nWritten, 0u);
}

// The task's write buffer: page-aligned for direct transfers, writable, and in memory before
// its first write wherever the kernel can bring a range in at once (no fault for each page
// as the first chunk is made).
TEST(WriteBuffer, IsAlignedAndPresentBeforeItsFirstWrite) {
    const size_t pages = (kShredChunkSize + 4095) / 4096;
    std::unique_ptr<BYTE, decltype(&std::free)> buffer(
        static_cast<BYTE*>(shred::ShredAllocWriteBuffer(kShredChunkSize)), &std::free);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.get()) % 4096, 0u);
    void* probe = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    const bool populates = madvise(probe, 4096, MADV_POPULATE_WRITE) == 0;
    munmap(probe, 4096);
    if (populates && sysconf(_SC_PAGESIZE) == 4096) {
        std::vector<unsigned char> resident(pages);
        ASSERT_EQ(mincore(buffer.get(), pages * 4096, resident.data()), 0);
        EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }),
                  static_cast<long>(pages));
    }
    std::memset(buffer.get(), 0xA5, kShredChunkSize);
    EXPECT_EQ(buffer.get()[kShredChunkSize - 1], 0xA5);
}

TEST(Shuffle, TwoPassesSwapOnEvenNumbers) {
    const SHRED_PASS a{1, 0x11, 0, 0}, b{1, 0x22, 0, 0};
    for (uint32_t r : {0u, 1u, 2u, 7u, 0xFFFFFFFEu}) {
        SHRED_PASS t[2] = {a, b};
        ShredShufflePassesWith(t, 2, &r);
        EXPECT_EQ(+t[0].value1, r % 2 == 0 ? 0x22 : 0x11) << r;
    }
    // k = 3 first (j = R[1] mod 3), then k = 2 (j = R[0] mod 2).
    SHRED_PASS t[3] = {{1, 1, 0, 0}, {1, 2, 0, 0}, {1, 3, 0, 0}};
    const uint32_t r[2] = {1, 3}; // 3 mod 3 = 0: swap 0 and 2; 1 mod 2 = 1: keep
    ShredShufflePassesWith(t, 3, r);
    EXPECT_EQ(+t[0].value1, 3);
    EXPECT_EQ(+t[1].value1, 2);
    EXPECT_EQ(+t[2].value1, 1);
}

TEST_F(PoolTest, ShuffleIsAPermutation) {
    shred::RandomPoolStart();
    std::vector<SHRED_PASS> t(50);
    for (int i = 0; i < 50; ++i)
        t[i] = SHRED_PASS{1, static_cast<WORD>(i), 0, 0};
    ShredShufflePasses(t.data(), 50);
    std::vector<int> seen;
    for (auto& p : t)
        seen.push_back(p.value1);
    std::vector<int> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(sorted[i], i);
    EXPECT_FALSE(std::is_sorted(seen.begin(), seen.end()));
}

TEST(Progress, PercentTimeLeftAndStatistics) {
    shredtest::FixedClock clock;
    clock.Install();
    CShredTask t;
    t.m_nMode = 1;
    t.m_nItemsTotal = 4;
    t.m_nItemsDone = 1;
    t.m_nRunTotal = 1000;
    t.m_nRunDone = 1500;
    t.m_nStartTick = 1000;
    clock.tick = 1500; // 1500 bytes in 500 ms: 3 bytes per ms
    ShredUpdateProgress(&t, 3);
    EXPECT_EQ(t.m_nRunPercent, 50);
    EXPECT_EQ(t.m_nTotalPercent, 25 + 12);
    EXPECT_EQ(t.m_nSecondsLeft, 0u); // 1500 left / 3000 per second
    t.m_nRunTotal = 1000000;
    t.m_nRunDone = 300000;
    ShredUpdateProgress(&t, 1);
    EXPECT_EQ(t.m_nSecondsLeft, 700000u / 600000u);
    // Not above the start tick: time left unchanged.
    t.m_nSecondsLeft = 77;
    clock.tick = 1000;
    ShredUpdateProgress(&t, 1);
    EXPECT_EQ(t.m_nSecondsLeft, 77u);

    t.m_nMode = 0;
    t.m_nDrivesTotal = 2;
    t.m_nDrivesDone = 1;
    t.m_nPhases = 3;
    t.m_nPhasesPercent = 66;
    t.m_nRunPercent = 60;
    ShredUpdateTotalPercent(&t);
    EXPECT_EQ(t.m_nTotalPercent, (100 + 66) / 2 + 60 / 6);
    t.m_nDrivesTotal = 0; // no division by zero
    ShredUpdateTotalPercent(&t);
    EXPECT_EQ(t.m_nTotalPercent, 0);

    t.m_nLength = 5000;
    t.m_nTail = 600;
    clock.tick = 2000;
    ShredAddStatistics(&t, 15000, 1500);
    EXPECT_EQ(t.m_nErased, 5000u);
    EXPECT_EQ(t.m_nClusterTipBytes, 600u);
    EXPECT_EQ(t.m_nWritten, 15000u);
    EXPECT_EQ(t.m_dwWriteTime, 500u);
    shredtest::FixedClock::Remove();
}

TEST(MethodRecord, CopyIsDeepAndClearWipes) {
    CShredMethod a;
    a.id = 5;
    strcpy(a.name, "Mine");
    const SHRED_PASS table[2] = {{1, 0x10, 0, 0}, {1, kShredRandomPass, 0, 0}};
    a.SetPasses(table, 2);
    a.randomOrder = 1;
    CShredMethod b;
    b = a;
    EXPECT_NE(a.passes, b.passes);
    EXPECT_EQ(0, memcmp(a.passes, b.passes, 14));
    EXPECT_STREQ(b.name, "Mine");
    EXPECT_EQ(b.randomOrder, 1);
    b = b; // self-assignment keeps the record
    EXPECT_EQ(b.passCount, 2);
    b.Clear();
    EXPECT_EQ(b.passes, nullptr);
    EXPECT_EQ(b.passCount, 0);
    EXPECT_EQ(b.name[0], 0);
    CShredMethod quick;
    ASSERT_TRUE(ShredCopyBuiltinMethod(kShredMethodQuick, &quick));
    EXPECT_EQ(quick.passes, nullptr);
    EXPECT_EQ(quick.passCount, 1);
    EXPECT_EQ(quick.run, &ShredRunRandom);
    EXPECT_FALSE(ShredCopyBuiltinMethod(0x90, &quick));
}

TEST(FileFence, WritesOutsideTheSandboxAreRefused) {
    HANDLE h = ShredOpenFile("/etc/hostname", kShredOpenRead | kShredOpenWrite);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    h = ShredOpenFile("/etc/hostname", kShredOpenRead);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

} // namespace
