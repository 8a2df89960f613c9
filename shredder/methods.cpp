#include "shredder/methods.h"

#include "shredder/file_io.h"
#include "shredder/random_pool.h"
#include "shredder/shims.h"
#include "shredder/task.h"
#include "shredder/volume.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <endian.h>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

namespace {

constexpr SHRED_PASS P1(BYTE b) {
    return SHRED_PASS{1, b, 0, 0};
}
constexpr SHRED_PASS P3(BYTE a, BYTE b, BYTE c) {
    return SHRED_PASS{3, a, b, c};
}
constexpr SHRED_PASS PR() {
    return SHRED_PASS{1, kShredRandomPass, 0, 0};
}

// Gutmann's 35 passes in his published order.
const SHRED_PASS kGutmannPasses[35] = {
    PR(),
    PR(),
    PR(),
    PR(),
    P1(0x55),
    P1(0xAA),
    P3(0x92, 0x49, 0x24),
    P3(0x49, 0x24, 0x92),
    P3(0x24, 0x92, 0x49),
    P1(0x00),
    P1(0x11),
    P1(0x22),
    P1(0x33),
    P1(0x44),
    P1(0x55),
    P1(0x66),
    P1(0x77),
    P1(0x88),
    P1(0x99),
    P1(0xAA),
    P1(0xBB),
    P1(0xCC),
    P1(0xDD),
    P1(0xEE),
    P1(0xFF),
    P3(0x92, 0x49, 0x24),
    P3(0x49, 0x24, 0x92),
    P3(0x24, 0x92, 0x49),
    P3(0x6D, 0xB6, 0xDB),
    P3(0xB6, 0xDB, 0x6D),
    P3(0xDB, 0x6D, 0xB6),
    PR(),
    PR(),
    PR(),
    PR(),
};
// Resting values; the bytes are drawn for every run.
const SHRED_PASS kDodEcePasses[7] = {P1(0x55), P1(0xAA), PR(), P1(0x00), P1(0x55), P1(0xAA), PR()};
const SHRED_PASS kDodEPasses[3] = {P1(0x00), P1(0xFF), PR()};

const SHRED_BUILTIN_METHOD kBuiltins[kShredBuiltinCount] = {
    {kShredMethodGutmann, "Pentrel Intelligence", 35, ShredRunGutmann, 1, kGutmannPasses},
    {kShredMethodDodEce, "US DoD 5220.22-M (8-306. / E, C and E)", 7, ShredRunDodEce, 0, kDodEcePasses},
    {kShredMethodDodE, "US DoD 5220.22-M (8-306. / E)", 3, ShredRunPassTable, 0, kDodEPasses},
    {kShredMethodQuick, "Pentrel Quick Shred", 1, ShredRunRandom, 0, nullptr},
};

void FreeTable(SHRED_PASS*& table, WORD count) {
    if (!table) return;
    shred::ShredSecureZero(table, static_cast<size_t>(count) * sizeof(SHRED_PASS));
    free(table);
    table = nullptr;
}

SHRED_PASS* CopyTable(const SHRED_PASS* records, WORD count) {
    if (!records || count == 0) return nullptr;
    auto* table = static_cast<SHRED_PASS*>(malloc(static_cast<size_t>(count) * sizeof(SHRED_PASS)));
    if (!table) throw std::bad_alloc();
    memcpy(table, records, static_cast<size_t>(count) * sizeof(SHRED_PASS));
    return table;
}

} // namespace

// ---- CShredMethod -------------------------------------------------------------------------------

CShredMethod::~CShredMethod() {
    Clear();
}

void CShredMethod::Clear() {
    FreeTable(passes, passCount);
    id = 0;
    shred::ShredSecureZero(name, sizeof name);
    passCount = 0;
    run = nullptr;
    randomOrder = 0;
}

void CShredMethod::Copy(const CShredMethod& other) {
    if (this == &other) return;
    SHRED_PASS* table = CopyTable(other.passes, other.passCount);
    FreeTable(passes, passCount);
    id = other.id;
    memset(name, 0, sizeof name);
    memcpy(name, other.name, strnlen(other.name, kShredMethodNameSize - 1));
    passCount = other.passCount;
    run = other.run;
    passes = table;
    randomOrder = other.randomOrder;
}

void CShredMethod::SetPasses(const SHRED_PASS* records, WORD count) {
    SHRED_PASS* table = CopyTable(records, count);
    FreeTable(passes, passCount);
    passes = table;
    passCount = count;
}

const SHRED_BUILTIN_METHOD& ShredBuiltinMethod(int index) {
    return kBuiltins[index];
}

BOOL ShredCopyBuiltinMethod(BYTE id, CShredMethod* method) {
    if (!method) return FALSE;
    for (const auto& b : kBuiltins) {
        if (b.id != id) continue;
        CShredMethod m;
        m.id = b.id;
        memcpy(m.name, b.name, strnlen(b.name, kShredMethodNameSize - 1));
        m.run = b.run;
        m.randomOrder = b.randomOrder;
        m.SetPasses(b.passes, b.passes ? b.passCount : 0);
        m.passCount = b.passCount;
        *method = m;
        return TRUE;
    }
    return FALSE;
}

// ---- helpers ------------------------------------------------------------------------------------

void ShredFillPattern(BYTE* buffer, size_t length, const SHRED_PASS& pass) {
    if (pass.count == 1) {
        if (pass.value1 != kShredRandomPass) memset(buffer, static_cast<BYTE>(pass.value1), length);
        return;
    }
    ShredFill3BytePattern(buffer, length, pass.count, static_cast<BYTE>(pass.value1),
                          static_cast<BYTE>(pass.value2), static_cast<BYTE>(pass.value3));
}

void ShredShufflePassesWith(SHRED_PASS* table, WORD count, const uint32_t* numbers) {
    if (!table || !numbers || count < 2) return;
    SHRED_PASS temp{};
    for (uint32_t k = count; k >= 2; --k) {
        const uint32_t j = le32toh(numbers[k - 2]) % k;
        if (j < k - 1) {
            temp = table[j];
            table[j] = table[k - 1];
            table[k - 1] = temp;
        }
    }
    shred::ShredSecureZero(&temp, sizeof temp);
}

void ShredShufflePasses(SHRED_PASS* table, WORD count) {
    if (!table || count < 2) return;
    std::vector<uint32_t> r;
    try {
        r.resize(static_cast<size_t>(count) - 1);
        const size_t bytes = r.size() * sizeof(uint32_t);
        // Without random numbers the order stays as it is.
        if (shred::RandomGetBytes(r.data(), bytes) || shred::RandomFill(r.data(), bytes))
            ShredShufflePassesWith(table, count, r.data());
    } catch (...) {
        // without memory for the random order the passes keep the order they have
    }
    shred::ShredSecureZero(r.data(), r.size() * sizeof(uint32_t));
}

void ShredChunkSize(const CShredTask* task, DWORD* chunk) {
    *chunk = task->m_nLength < kShredChunkSize ? static_cast<DWORD>(task->m_nLength) : kShredChunkSize;
}

void ShredNotifyStart(CShredTask* task) {
    if ((task->m_wPhaseFlags & kShredPhaseQuiet) || task->m_nRunDone != 0) return;
    shred::ShredLockGuard lock(task->m_lock);
    ShredPostNotification(task, kShredNotifyStart);
}

void ShredUpdateTotalPercent(CShredTask* task) {
    shred::ShredLockGuard lock(task->m_lock);
    ULONGLONG total = 0;
    if (task->m_nMode == 1) {
        if (task->m_nItemsTotal)
            total = static_cast<ULONGLONG>(task->m_nItemsDone) * 100 / task->m_nItemsTotal +
                    task->m_nRunPercent / task->m_nItemsTotal;
    } else {
        const ULONGLONG share = static_cast<ULONGLONG>(task->m_nPhases) * task->m_nDrivesTotal;
        if (task->m_nDrivesTotal && share)
            total = (static_cast<ULONGLONG>(task->m_nDrivesDone) * 100 + task->m_nPhasesPercent) /
                        task->m_nDrivesTotal +
                    task->m_nRunPercent / share;
    }
    task->m_nTotalPercent = static_cast<BYTE>(total);
}

void ShredUpdateProgress(CShredTask* task, WORD passCount) {
    if (task->m_wPhaseFlags & kShredPhaseQuiet) return;
    shred::ShredLockGuard lock(task->m_lock);
    const ULONGLONG all = task->m_nRunTotal * passCount;
    task->m_nRunPercent = all ? static_cast<BYTE>(task->m_nRunDone * 100 / all) : 0;
    ShredUpdateTotalPercent(task);
    const DWORD now = shred::ShredTickCount();
    if (now > task->m_nStartTick) {
        const ULONGLONG rate = task->m_nRunDone / (now - task->m_nStartTick);
        const ULONGLONG left = all > task->m_nRunDone ? all - task->m_nRunDone : 0;
        task->m_nSecondsLeft = rate > 0 ? static_cast<DWORD>(left / (rate * 1000)) : 0;
    }
    ShredPostNotification(task, kShredNotifyProgress);
}

void ShredAddStatistics(CShredTask* task, ULONGLONG written, DWORD startTick) {
    task->m_nWritten += written;
    if (written >= task->m_nLength) {
        task->m_nErased += task->m_nLength;
        task->m_nClusterTipBytes += task->m_nTail;
    } else {
        task->m_nErased += written;
        const ULONGLONG dataEnd = task->m_nLength - task->m_nTail;
        if (task->m_nTail > 0 && task->m_nLength >= task->m_nTail && written > dataEnd)
            task->m_nClusterTipBytes += written - dataEnd;
    }
    const DWORD now = shred::ShredTickCount();
    if (now > startTick) task->m_dwWriteTime += now - startTick;
}

// ---- the pass loop ------------------------------------------------------------------------------

namespace {

enum class Fill { Pattern, AllRandom };

// Brings a written range to the medium. Every chunk's writeback starts as soon as it is
// written and is waited for a bounded number of chunks later, so the device has a deep queue
// while the next chunks are made, and a pass never lingers in the cache where the next pass
// would overwrite it unwritten. The pages stay cached (clean): the next pass writes into
// them again without new allocations. The end of the pass waits for the rest and syncs the
// file with the device's cache. Handles that are not files of this
// module, and file systems without ranged writeback, sync every chunk whole. A direct write
// is on the device when it returns: only the sync at the end is left for it.
class ChunkSync {
public:
    static constexpr size_t kInFlight = 32; // chunks: about 32 MiB under way
    explicit ChunkSync(HANDLE file) : m_file(file), m_fd(ShredFileDescriptor(file)) {}
    // The chunk at [offset, offset + n) was written (directly: `direct`).
    bool Written(ULONGLONG offset, DWORD n, bool direct = false) {
        if (direct) return true;
        if (m_fd < 0 || !m_ranged) return ShredFlushFileBuffers(m_file) != FALSE;
        if (sync_file_range(m_fd, static_cast<off_t>(offset), n, SYNC_FILE_RANGE_WRITE) != 0) {
            m_ranged = false;
            return ShredFlushFileBuffers(m_file) != FALSE;
        }
        m_pending.push_back({offset, n});
        return m_pending.size() <= kInFlight || WaitOldest();
    }
    bool Finish() {
        bool ok = true;
        while (!m_pending.empty())
            if (!WaitOldest()) ok = false;
        return ShredFlushFileBuffers(m_file) != FALSE && ok;
    }

private:
    struct Range {
        ULONGLONG offset;
        DWORD length;
    };
    bool WaitOldest() {
        const Range r = m_pending.front();
        m_pending.pop_front();
        const bool ok = sync_file_range(m_fd, static_cast<off_t>(r.offset), r.length,
                                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                            SYNC_FILE_RANGE_WAIT_AFTER) == 0;
        if (!ok) SetLastError(win32::ErrorFromErrno(errno));
        return ok;
    }
    HANDLE m_file;
    int m_fd;
    bool m_ranged = true;
    std::deque<Range> m_pending;
};

// Direct writes for a short pass: each chunk goes from the buffer to the device, without the
// copy into the page cache, its writeback and the eviction of those pages when the file is
// truncated, which cost a short pass more than the writes themselves. Only what the file
// system's alignment allows goes direct (an unaligned buffer, offset or tail is written
// through the cache and synced as before); a file system without direct transfers, or one
// that refuses a direct write, gets the cached writes for the rest of the pass. A long pass
// stays cached: with its chunks' writeback under way in the background, the device has a
// deeper queue than one direct write at a time gives it.
class DirectWrites {
public:
    static constexpr ULONGLONG kUpTo = 64ULL * kShredChunkSize; // as long as a short pass
    DirectWrites(HANDLE file, ULONGLONG length)
        : m_file(file), m_align(length <= kUpTo ? ShredDirectAlignment(file) : 0) {}
    ~DirectWrites() { Switch(false); }
    DirectWrites(const DirectWrites&) = delete;
    DirectWrites& operator=(const DirectWrites&) = delete;

    // How many of the n bytes from `data` at `position` go direct (a whole number of aligned
    // blocks, possibly none), with the file's mode set to match.
    DWORD Take(ULONGLONG position, const BYTE* data, DWORD n) {
        DWORD take = 0;
        if (m_align && position % m_align == 0 && reinterpret_cast<uintptr_t>(data) % m_align == 0)
            take = n - n % m_align;
        Switch(take > 0);
        return m_on ? take : 0;
    }
    // A direct write was refused: the rest of the pass is written through the cache.
    void Refused() {
        m_align = 0;
        Switch(false);
    }

private:
    void Switch(bool on) {
        if (on == m_on) return;
        if (ShredSetDirect(m_file, on))
            m_on = on;
        else if (on)
            m_align = 0;
    }
    HANDLE m_file;
    DWORD m_align;
    bool m_on = false;
};

// Random data for the chunks of a pass. A pass of one chunk draws it from the shredder's
// generator; each chunk of a long pass is the AES-256 counter-mode stream of a key and counter
// drawn fresh from the generator: as unpredictable as the generator, at the speed of the
// processor's AES instructions. A pass of up to 64 chunks makes them on the writing thread. A
// longer pass has them made on a thread of its own, a few chunks ahead in a ring of buffers:
// the writing thread then only hands each chunk to the file system and starts its writeback,
// and the disk is the bound, not the one core that would otherwise make and write every
// chunk. The writer only waits when the maker has fallen behind, which a cipher this fast
// does not (a thread woken for each chunk, with nothing made ahead, made every chunk wait for
// the scheduler).
class RandomChunks {
public:
    RandomChunks(BYTE* buffer, DWORD chunk, ULONGLONG length)
        : m_buffer(buffer), m_chunk(chunk), m_long(length > chunk) {
        if (length >= kAheadFrom * static_cast<ULONGLONG>(chunk)) StartMaker();
    }
    ~RandomChunks() {
        if (m_maker.joinable()) {
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_stop = true;
            }
            m_free.notify_one();
            m_maker.join();
        }
        for (size_t i = 1; i < m_ring.size(); ++i) {
            shred::ShredSecureZero(m_ring[i], m_chunk);
            std::free(m_ring[i]);
        }
    }
    RandomChunks(const RandomChunks&) = delete;
    RandomChunks& operator=(const RandomChunks&) = delete;

    // The next chunk's data; null when none could be drawn. With the maker, the chunk handed
    // out before goes back to it.
    BYTE* Next() {
        if (!m_maker.joinable()) {
            if (!m_long) return shred::RandomFill(m_buffer, m_chunk) ? m_buffer : nullptr;
            return Fill(m_buffer, m_chunk) ? m_buffer : nullptr;
        }
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_holding) {
            m_state[m_taken] = kFree;
            m_holding = false;
            m_free.notify_one();
        }
        m_ready.wait(lock, [this] { return m_state[m_next] != kFree; });
        if (m_state[m_next] == kFailed) return nullptr;
        m_taken = m_next;
        m_next = (m_next + 1) % m_ring.size();
        m_holding = true;
        return m_ring[m_taken];
    }

private:
    // Chunks in a pass from which the maker runs. A short pass makes its chunks on the writing
    // thread: at the speed of AES a chunk takes a fraction of a millisecond, while a hand-over
    // to another thread can wait that long for a core on a busy machine (a 10 MiB file shredded
    // with the maker waited up to 100 ms for its first chunk).
    static constexpr ULONGLONG kAheadFrom = 64;
    static constexpr size_t kRing = 4;
    enum State : unsigned char { kFree, kReady, kFailed };

    static bool Fill(BYTE* buffer, DWORD n) {
        BYTE seed[48];
        if (!shred::RandomFill(seed, sizeof seed)) return false;
        bool ok = true;
        try {
            // The key stream itself (what encrypting zeros would give), without a pass to
            // clear the buffer first.
            CryptoPP::CTR_Mode<CryptoPP::AES>::Encryption stream(seed, 32, seed + 32);
            stream.GenerateBlock(buffer, n);
        } catch (...) {
            ok = false;
        }
        shred::ShredSecureZero(seed, sizeof seed);
        return ok;
    }

    // Without the buffers or the thread, the chunks are made on the writing thread.
    void StartMaker() {
        try {
            m_ring.reserve(kRing);
            m_ring.push_back(m_buffer);
            while (m_ring.size() < kRing) {
                void* extra = shred::ShredAllocWriteBuffer(m_chunk);
                if (!extra) break;
                m_ring.push_back(static_cast<BYTE*>(extra));
            }
            m_state.assign(m_ring.size(), kFree);
            if (m_ring.size() >= 2) m_maker = std::thread([this] { Make(); });
        } catch (...) {
            // No room or no thread: the extra buffers (if any) go with the destructor.
        }
    }

    // The maker: fills the free buffers in ring order until the pass ends or a fill fails.
    void Make() {
        size_t at = 0;
        std::unique_lock<std::mutex> lock(m_lock);
        while (!m_stop) {
            if (m_state[at] != kFree) {
                m_free.wait(lock);
                continue;
            }
            lock.unlock();
            const bool ok = Fill(m_ring[at], m_chunk);
            lock.lock();
            m_state[at] = ok ? kReady : kFailed;
            m_ready.notify_one();
            if (!ok) return;
            at = (at + 1) % m_ring.size();
        }
    }

    BYTE* m_buffer;
    DWORD m_chunk;
    bool m_long;
    std::vector<BYTE*> m_ring; // the task's buffer first
    std::vector<State> m_state;
    size_t m_next = 0;  // the buffer the writer takes next
    size_t m_taken = 0; // the one it holds
    bool m_holding = false;
    bool m_stop = false;
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::condition_variable m_free;
    std::thread m_maker;
};

// Writes one chunk at `position` (the file's position) and brings it to the medium: what the
// alignment allows directly, the rest through the cache.
bool WriteChunk(HANDLE file, const BYTE* data, ULONGLONG position, DWORD n, DirectWrites& direct,
                ChunkSync& sync) {
    DWORD at = 0;
    while (at < n) {
        const DWORD take = direct.Take(position + at, data + at, n - at);
        const DWORD length = take ? take : n - at;
        DWORD done = 0;
        const BOOL written = ShredWriteFile(file, data + at, length, &done);
        if (!written && take && GetLastError() == ERROR_INVALID_PARAMETER) {
            // The file system would not take this direct write after all; what it took stands.
            direct.Refused();
            at += done;
            continue;
        }
        if (!written || done != length || !sync.Written(position + at, length, take != 0)) return false;
        at += length;
    }
    return true;
}

// Writes one pass over the range. FALSE when a write, sync, positioning or random fill
// failed, or an abort came.
BOOL WriteOnePass(CShredTask* task, const SHRED_PASS* pass, Fill fill, DWORD chunk, WORD passCount,
                  ULONGLONG& written) {
    if (!ShredSetFilePointer(task->m_hFile, task->m_nOffset)) return FALSE;
    ULONGLONG remaining = task->m_nLength;
    ULONGLONG position = task->m_nOffset;
    DWORD n = chunk;
    const bool random = fill == Fill::AllRandom || pass->value1 == kShredRandomPass;
    BYTE* pattern = task->m_pBuffer;
    if (!random) ShredFillPattern(pattern, n, *pass);
    std::optional<RandomChunks> chunks;
    if (random) chunks.emplace(task->m_pBuffer, chunk, remaining);
    ChunkSync sync(task->m_hFile);
    DirectWrites direct(task->m_hFile, remaining);
    BOOL ok = TRUE;
    while (remaining > 0) {
        if (n > remaining) n = static_cast<DWORD>(remaining);
        // A random pass gets fresh data for every chunk; a pass whose data cannot be drawn
        // fails rather than write what the buffer held before.
        const BYTE* data = random ? chunks->Next() : pattern;
        if (!data || task->m_evAbort.IsSet()) {
            ok = FALSE;
        } else {
            // Data that did not reach the medium was not overwritten.
            ok = WriteChunk(task->m_hFile, data, position, n, direct, sync);
        }
        if (!ok) break;
        task->m_nRunDone += n;
        written += n;
        remaining -= n;
        position += n;
        ShredUpdateProgress(task, passCount);
    }
    if (!sync.Finish()) ok = FALSE;
    return ok;
}

void PauseAfterPass(CShredTask* task) {
    if (!task->m_bStepMode || task->m_evAbort.IsSet()) return;
    task->m_evContinue.Reset();
    {
        shred::ShredLockGuard lock(task->m_lock);
        ShredPostNotification(task, kShredNotifyPaused);
    }
    // A pause is no silence of the drive.
    task->m_nLastSign = 0;
    task->m_evContinue.Wait(INFINITE);
    task->m_nLastSign = ShredSteadyMs();
}

BOOL RunPasses(CShredTask* task, const SHRED_PASS* table, WORD passCount, Fill fill, DWORD chunk,
               ULONGLONG& written) {
    BOOL ok = TRUE;
    for (WORD i = 0; i < passCount; ++i) {
        {
            shred::ShredLockGuard lock(task->m_lock);
            task->m_nCurrentPass = static_cast<WORD>(i + 1);
        }
        ok = WriteOnePass(task, table ? &table[i] : nullptr, fill, chunk, passCount, written);
        PauseAfterPass(task);
        if (!ok) break;
    }
    return ok;
}

struct RunStart {
    DWORD start;
    ULONGLONG written = 0;
    DWORD chunk = 0;
};

RunStart BeginRun(CShredTask* task) {
    RunStart r{shred::ShredTickCount()};
    ShredNotifyStart(task);
    ShredChunkSize(task, &r.chunk);
    return r;
}

} // namespace

BOOL ShredRunPassTable(CShredTask* task) {
    if (!task || !task->m_pBuffer) return FALSE;
    CShredMethod* m = task->m_pMethod;
    if (!m || !m->passes || m->passCount == 0) return FALSE;
    RunStart r = BeginRun(task);
    if (m->randomOrder) ShredShufflePasses(m->passes, m->passCount);
    const BOOL ok = RunPasses(task, m->passes, m->passCount, Fill::Pattern, r.chunk, r.written);
    ShredAddStatistics(task, r.written, r.start);
    if (m->randomOrder) ShredShufflePasses(m->passes, m->passCount);
    return ok;
}

BOOL ShredRunGutmann(CShredTask* task) {
    if (!task || !task->m_pBuffer) return FALSE;
    CShredMethod* m = task->m_pMethod;
    if (!m || !m->passes || m->passCount < 35) return FALSE;
    RunStart r = BeginRun(task);
    // Passes 5 to 31 change places; the random passes at both ends stay.
    ShredShufflePasses(m->passes + 4, 27);
    const BOOL ok = RunPasses(task, m->passes, 35, Fill::Pattern, r.chunk, r.written);
    ShredAddStatistics(task, r.written, r.start);
    ShredShufflePasses(m->passes + 4, 27);
    return ok;
}

BOOL ShredRunDodEce(CShredTask* task) {
    if (!task || !task->m_pBuffer) return FALSE;
    CShredMethod* m = task->m_pMethod;
    if (!m || !m->passes || m->passCount < 7) return FALSE;
    RunStart r = BeginRun(task);
    BYTE c[3] = {};
    BOOL ok = shred::RandomFill(c, sizeof c) ? TRUE : FALSE;
    if (ok) {
        SHRED_PASS* p = m->passes;
        p[0] = SHRED_PASS{1, c[0], 0, 0};
        p[1] = SHRED_PASS{1, static_cast<BYTE>(~c[0]), 0, 0};
        p[3] = SHRED_PASS{1, c[1], 0, 0};
        p[4] = SHRED_PASS{1, c[2], 0, 0};
        p[5] = SHRED_PASS{1, static_cast<BYTE>(~c[2]), 0, 0};
        shred::ShredSecureZero(c, sizeof c);
        ok = RunPasses(task, m->passes, 7, Fill::Pattern, r.chunk, r.written);
    }
    ShredAddStatistics(task, r.written, r.start);
    for (int i : {0, 1, 3, 4, 5})
        m->passes[i] = SHRED_PASS{1, 0x00, 0, 0};
    return ok;
}

BOOL ShredRunRandom(CShredTask* task) {
    if (!task || !task->m_pBuffer) return FALSE;
    CShredMethod* m = task->m_pMethod;
    if (!m) return FALSE;
    RunStart r = BeginRun(task);
    const BOOL ok = RunPasses(task, nullptr, m->passCount, Fill::AllRandom, r.chunk, r.written);
    ShredAddStatistics(task, r.written, r.start);
    return ok;
}
