/*
 * Keeps a 256-byte pool of gathered entropy and draws random bytes from it. Input hooks and a poll
 * thread push bytes into the current sink, this pool unless another was set, and here each byte
 * entering triggers a full SHA-1 stirring pass. A request polls into this pool, reads it,
 * complements it, polls again and reads on. One recursive lock guards the pool, its positions and
 * the hook history, while a separate lock guards the stop flag so that the thread can be asked to
 * end during a poll. The pool must be started before bytes can be drawn, and stopping wipes it.
 */
#include "volume/random_pool.h"

#include "platform/files/unique_fd.h"
#include "platform/win32/locked_pages.h"
#include "volume/crypto.h"
#include "volume/hashes.h"
#include "volume/endian.h"
#include "volume/secure_wipe.h"

#include <sys/auxv.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

using hv::LoadLe32;
using hv::SecureFill;
using hv::StoreLe32;

namespace {

std::atomic<PoolHookInstaller*> g_installer{nullptr};

// CRC-32 register run from 0 without the final complement: the digest the input hooks
// keep of each event. The register is linear in its start value and data, so it follows
// from two standard CRCs.
uint32_t EventDigest(const uint8_t* bytes, size_t length) {
    // Bounds length at 32, since the second CRC reads that many zero bytes; the callers here pass
    // 20 and 8. Both CRCs share the start value and final complement, so the XOR cancels them.
    static const uint8_t zeros[32] = {};
    return ComputeCrc32(bytes, length) ^ ComputeCrc32(zeros, length);
}

template <class T> void AddValue(EntropySink& into, const T& value) {
    into.AddBytesToPool(&value, sizeof value);
}

void AddClock(EntropySink& into, clockid_t clock) {
    struct timespec ts {};
    if (clock_gettime(clock, &ts) == 0) {
        const uint64_t v[2] = {static_cast<uint64_t>(ts.tv_sec), static_cast<uint64_t>(ts.tv_nsec)};
        into.AddBytesToPool(v, sizeof v);
    }
}

void AddRusage(EntropySink& into, int who) {
    struct rusage ru {};
    if (getrusage(who, &ru) != 0) return;
    const uint64_t v[8] = {
        static_cast<uint64_t>(ru.ru_utime.tv_sec), static_cast<uint64_t>(ru.ru_utime.tv_usec),
        static_cast<uint64_t>(ru.ru_stime.tv_sec), static_cast<uint64_t>(ru.ru_stime.tv_usec),
        static_cast<uint64_t>(ru.ru_minflt),       static_cast<uint64_t>(ru.ru_majflt),
        static_cast<uint64_t>(ru.ru_nvcsw),        static_cast<uint64_t>(ru.ru_nivcsw)};
    into.AddBytesToPool(v, sizeof v);
}

// Adds the whole content of a small system file (statistics under /proc); a file that
// cannot be read is a source that is absent this time.
void AddFileContent(EntropySink& into, const char* path) {
    const hv::files::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return;
    uint8_t buffer[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buffer, sizeof buffer);
        // A signal that interrupts the read is no end of file, so the read is repeated; any other
        // error ends the loop and keeps what was already added.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        into.AddBytesToPool(buffer, static_cast<size_t>(n));
    }
    SecureFill(buffer, 0, sizeof buffer);
}

// The kernel's random generator takes the place of a cryptographic provider.
bool KernelRandom(uint8_t* out, size_t length) {
    size_t done = 0;
    while (done < length) {
        // GRND_NONBLOCK makes the call fail instead of waiting while the kernel's generator is not
        // yet seeded. A short answer is continued from done; after a failure the buffer may be
        // partly filled, so callers use it only on true.
        ssize_t n = getrandom(out + done, length - done, GRND_NONBLOCK);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// The installer is not owned, and a running pool keeps the one it started with: a replacement
// takes effect at the next start. The old one must therefore live until the pools using it have
// stopped.
PoolHookInstaller* SetPoolHookInstaller(PoolHookInstaller* installer) {
    return g_installer.exchange(installer);
}

RandomPool::RandomPool() = default;

RandomPool::~RandomPool() {
    // A std::thread destroyed while still joinable ends the process, so the poll thread has to be
    // joined before the members go.
    StopRandomPool();
}

bool RandomPool::IsRunning() const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_started;
}

size_t RandomPool::WritePosition() const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_writePos;
}

size_t RandomPool::ReadPosition() const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_readPos;
}

bool RandomPool::PollThreadRunning() const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_pollThread.joinable();
}

void RandomPool::SetEntropyTarget(EntropySink* target) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Storing nullptr for this pool keeps a single representation of "own pool", which Target()
    // resolves.
    m_target = target == this ? nullptr : target;
}

int RandomPool::StartRandomPool() {
    std::unique_lock<std::recursive_mutex> guard(m_lock);
    if (m_started) return 0;
    // Set before anything is acquired; each failure path below goes through ReleaseResources,
    // which clears it again, so a failed start can be retried.
    m_started = true;

    // Pages of its own: locking a heap block would share its pages' lock with other blocks.
    m_pool = static_cast<uint8_t*>(hv::win32::AllocateLockedPages(kPoolAllocation, &m_poolLocked));
    if (!m_pool) {
        ReleaseResources();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 1;
    }
    // Locking may be refused (limits); the pool still works, it is only wiped earlier.

    PoolHookInstaller* installer = g_installer.load();
    if (installer) {
        // Remembered so that stopping removes the hooks through the installer that placed them,
        // even if the process-wide one has changed since.
        m_hooks = installer;
        // The installer, which has the user interface, has told the user of a failure: the
        // pool goes on without a keyboard hook, but not without a mouse hook.
        installer->InstallKeyboardHook(*this);
        if (!installer->InstallMouseHook(*this)) {
            // Saved first because the cleanup calls may overwrite the last error. The pool is
            // released before the lock is dropped, so a hook that still fires before RemoveHooks
            // finishes finds no pool and its bytes are dropped.
            const DWORD error = GetLastError();
            m_hooks = nullptr;
            ReleaseResources();
            // Hooks call into the pool under their own lock: remove them outside ours.
            guard.unlock();
            installer->RemoveHooks(*this);
            SetLastError(error);
            return 1;
        }
    }

    // Only tests whether the kernel generator answers; the bytes are discarded. The result holds
    // until the pool is released, and the polls skip kernel randomness when it is false.
    uint8_t probe[16];
    m_haveKernelRandom = KernelRandom(probe, sizeof probe);
    SecureFill(probe, 0, sizeof probe);

    {
        std::lock_guard<std::mutex> stopGuard(m_stopLock);
        m_stopRequested = false;
    }
    try {
        // The new thread may pass its stop check at once, but its first poll waits for the lock
        // held here until this method returns.
        m_pollThread = std::thread(&RandomPool::PoolPollThread, this);
    } catch (...) {
        PoolHookInstaller* hooks = m_hooks;
        m_hooks = nullptr;
        ReleaseResources();
        guard.unlock();
        if (hooks) hooks->RemoveHooks(*this);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 1;
    }
    return 0;
}

void RandomPool::StopRandomPool() {
    PoolHookInstaller* hooks = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (!m_started) return;
        hooks = m_hooks;
        // Taken out under the lock, so a later stop does not remove the same hooks twice. The pool
        // stays marked as started until ReleaseResources runs at the end.
        m_hooks = nullptr;
    }
    // Hooks call into the pool under their own lock: remove them outside ours.
    if (hooks) hooks->RemoveHooks(*this);
    // The thread takes the pool's lock for each poll: ask it to end outside the lock.
    {
        std::lock_guard<std::mutex> stopGuard(m_stopLock);
        m_stopRequested = true;
    }
    m_stopWake.notify_all();
    if (m_pollThread.joinable()) m_pollThread.join();
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    ReleaseResources();
}

// Everything Start acquired but the hooks, released in any state (also after a failed
// start). The read position and the slow-poll and start-up flags survive.
void RandomPool::ReleaseResources() {
    if (m_pool) {
        // Covers all 260 bytes, as the last stirring step also leaves state in the four bytes past
        // the pool proper.
        SecureFill(m_pool, 0xFF, kPoolAllocation);
        SecureFill(m_pool, 0, kPoolAllocation);
        hv::win32::FreeLockedPages(m_pool, kPoolAllocation);
    }
    m_pool = nullptr;
    m_poolLocked = false;
    m_haveKernelRandom = false;
    m_writePos = 0;
    {
        std::lock_guard<std::mutex> stopGuard(m_stopLock);
        m_stopRequested = false;
    }
    m_started = false;
}

void RandomPool::PoolPollThread() {
    for (;;) {
        {
            std::unique_lock<std::mutex> stopGuard(m_stopLock);
            if (m_stopRequested) return;
        }
        {
            // Needed even when the target is another sink, because the poll reads and sets this
            // pool's own flags. When the target is this pool, LockEntropy takes the same mutex a
            // second time, which is why it is recursive.
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            EntropySink& target = Target();
            target.LockEntropy();
            FastPollEntropy(target);
            target.UnlockEntropy();
        }
        std::unique_lock<std::mutex> stopGuard(m_stopLock);
        // The predicate keeps a spurious wake-up from starting an early poll and catches a stop
        // requested while the poll was running. A timeout without a request leads to the next
        // round.
        if (m_stopWake.wait_for(stopGuard, std::chrono::milliseconds(kPollIntervalMs),
                                [this] { return m_stopRequested; }))
            return;
    }
}

// Runs 13 steps, at offsets 0, 20 up to 240. Each takes 20 bytes as the SHA-1 state and the 64
// bytes from the same offset as the message block, then writes the new state back, so later steps
// work on already changed bytes. The window wraps: at offset 240 it holds bytes 240 to 255 and
// then 0 to 47. The state does not wrap and there covers bytes 240 to 259, hence the larger
// allocation.
void RandomPool::MixRandomPool() {
    if (!m_pool) return;
    uint8_t window[64];
    for (size_t offset = 0; offset < kPoolSize; offset += 20) {
        for (size_t k = 0; k < 64; ++k)
            window[k] = m_pool[(offset + k) % kPoolSize];
        uint32_t state[5];
        for (int i = 0; i < 5; ++i)
            state[i] = LoadLe32(m_pool + offset + 4 * i);
        sha1Transform(state, window);
        for (int i = 0; i < 5; ++i)
            StoreLe32(m_pool + offset + 4 * i, state[i]);
        SecureFill(state, 0, sizeof state);
        SecureFill(window, 0, sizeof window);
    }
}

// Bytes are added modulo 256 to what is there, not stored over it. The position wraps only when
// the next byte arrives, so it can rest at 256 between calls. Each byte costs 13 compressions, so
// a 256-byte block costs 3328.
void RandomPool::AddBytesToPool(const void* bytes, size_t length) {
    if (!m_pool) return;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < length; ++i) {
        if (m_writePos == kPoolSize) m_writePos = 0;
        m_pool[m_writePos] = static_cast<uint8_t>(m_pool[m_writePos] + p[i]);
        ++m_writePos;
        MixRandomPool();
    }
}

void RandomPool::AddWordToPool(uint32_t word) {
    uint8_t bytes[4];
    StoreLe32(bytes, word);
    AddBytesToPool(bytes, 4);
}

void RandomPool::FastPollEntropy(EntropySink& into) {
    // Identities and counters that change from call to call or from process to process.
    into.AddWordToPool(static_cast<uint32_t>(getpid()));
    into.AddWordToPool(static_cast<uint32_t>(syscall(SYS_gettid)));
    into.AddWordToPool(GetTickCount());
    into.AddWordToPool(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&into)));
    into.AddWordToPool(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this) >> 4));

    AddClock(into, CLOCK_REALTIME);
    AddClock(into, CLOCK_MONOTONIC);
    AddClock(into, CLOCK_BOOTTIME);
    AddClock(into, CLOCK_PROCESS_CPUTIME_ID);
    AddClock(into, CLOCK_THREAD_CPUTIME_ID);
    AddRusage(into, RUSAGE_SELF);
    AddRusage(into, RUSAGE_THREAD);

    struct sysinfo si {};
    if (sysinfo(&si) == 0) {
        const uint64_t v[8] = {static_cast<uint64_t>(si.uptime),
                               si.loads[0],
                               si.loads[1],
                               si.loads[2],
                               si.freeram,
                               si.bufferram,
                               si.freeswap,
                               si.procs};
        into.AddBytesToPool(v, sizeof v);
    }

    // Once per process: what the process was started with.
    if (!m_startupInfoAdded) {
        // ReleaseResources leaves this flag set, so a restarted pool does not add these values
        // again; they go to whichever sink is polled first.
        m_startupInfoAdded = true;
        const void* atRandom = reinterpret_cast<const void*>(getauxval(AT_RANDOM));
        // AT_RANDOM gives the address of 16 random bytes that the kernel places in each new
        // process, or 0 if the entry is absent.
        if (atRandom) into.AddBytesToPool(atRandom, 16);
        into.AddWordToPool(static_cast<uint32_t>(getppid()));
        into.AddWordToPool(static_cast<uint32_t>(getuid()));
    }

    AddClock(into, CLOCK_MONOTONIC_RAW);

    if (m_haveKernelRandom) {
        uint8_t buffer[256];
        if (KernelRandom(buffer, sizeof buffer)) into.AddBytesToPool(buffer, sizeof buffer);
        SecureFill(buffer, 0, sizeof buffer);
    }
}

void RandomPool::SlowPollEntropy(EntropySink& into) {
    AddFileContent(into, "/proc/net/dev");
    AddFileContent(into, "/proc/diskstats");
    AddFileContent(into, "/proc/self/status");
    AddFileContent(into, "/proc/stat");
    if (m_haveKernelRandom) {
        uint8_t buffer[256];
        // Up to 25600 bytes enter one by one, each with a full stirring pass, which makes this by
        // far the costliest poll.
        for (int i = 0; i < 100; ++i)
            if (KernelRandom(buffer, sizeof buffer)) into.AddBytesToPool(buffer, sizeof buffer);
        SecureFill(buffer, 0, sizeof buffer);
    }
}

bool RandomPool::GetRandomBytes(void* out, size_t length, bool forceSlowPoll) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_started || !m_pool) {
        fprintf(stderr, "random pool: random bytes asked for while the pool is not running\n");
        SetLastError(ERROR_NOT_READY);
        return false;
    }
    if (!m_slowPollDone || forceSlowPoll) {
        // Requests poll into this pool itself and not into Target(), so its content is renewed
        // even while hooks and thread feed another sink.
        SlowPollEntropy(*this);
        m_slowPollDone = true;
    }
    FastPollEntropy(*this);

    uint8_t* dst = static_cast<uint8_t*>(out);
    // Bytes of out past 256 are left untouched, so a caller that needs more asks repeatedly.
    if (length > kPoolSize) length = kPoolSize;
    for (size_t i = 0; i < length; ++i) {
        dst[i] = m_pool[m_readPos];
        // The read position carries on through both passes and into the next call. From position
        // 0, a request for 64 bytes reads 0 to 63 here and 64 to 127 below, and leaves the
        // position at 128.
        m_readPos = (m_readPos + 1) % kPoolSize;
    }
    // No output byte is a pool byte as such: the pool is complemented and polled again
    // and the output is mixed with its next bytes.
    for (size_t i = 0; i < kPoolSize; i += 4)
        StoreLe32(m_pool + i, ~LoadLe32(m_pool + i));
    FastPollEntropy(*this);
    for (size_t i = 0; i < length; ++i) {
        dst[i] ^= m_pool[m_readPos];
        m_readPos = (m_readPos + 1) % kPoolSize;
    }
    return true;
}

int RandomPool::PoolMouseHook(int code, const uint8_t record[kMouseRecordSize]) {
    if (code < 0) return 0;
    const DWORD tick = GetTickCount();
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Previous minus current, wrapping in unsigned arithmetic: ticks 1000 and then 1016 give
    // 0xFFFFFFF0.
    const uint32_t difference = m_mouseTick - tick;
    m_mouseTick = tick;
    const uint32_t digest = EventDigest(record, kMouseRecordSize);
    // A record equal to either of the last two adds nothing, so a resting pointer or one
    // alternating between two records is not counted. Its tick and digest are still remembered.
    if (digest != m_mouseDigests[0] && digest != m_mouseDigests[1]) {
        uint8_t timing[8];
        StoreLe32(timing, difference);
        StoreLe32(timing + 4, tick);
        const uint32_t timingDigest = EventDigest(timing, sizeof timing);
        EntropySink& target = Target();
        target.LockEntropy();
        target.AddWordToPool(timingDigest);
        target.AddWordToPool(digest);
        target.UnlockEntropy();
    }
    m_mouseDigests[1] = m_mouseDigests[0];
    m_mouseDigests[0] = digest;
    return 0;
}

int RandomPool::PoolKeyboardHook(int code, uint32_t keyFlags) {
    if (code < 0) return 0;
    // Only the release of a key pressed once, without ALT, counts.
    if (!(keyFlags & 0x80000000u) || (keyFlags & 0x20000000u) || LOWORD(keyFlags) != 1) return 0;
    // For example, 0xC01E0001 passes the test above (release bit set, ALT bit clear, count 1) and
    // gives scan code 30.
    const int scan = static_cast<int>((keyFlags >> 16) & 0xFF);
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // The third release in a row of the same key is ignored, as in 30, 30, 30, while 30, 48, 30
    // counts in full. The tick is not updated here, so the next counted release measures from the
    // last counted one. The initial -1 matches no scan code.
    if (scan == m_keyScans[0] && scan == m_keyScans[1]) return 0;
    const DWORD tick = GetTickCount();
    const uint32_t difference = m_keyTick - tick;
    m_keyTick = tick;
    m_keyScans[1] = m_keyScans[0];
    m_keyScans[0] = scan;
    uint8_t timing[8];
    StoreLe32(timing, difference);
    StoreLe32(timing + 4, tick);
    const uint32_t digest = EventDigest(timing, sizeof timing);
    EntropySink& target = Target();
    target.LockEntropy();
    target.AddWordToPool(keyFlags);
    target.AddWordToPool(digest);
    target.UnlockEntropy();
    return 0;
}

RandomPool& ProcessRandomPool() {
    // Constructed at the first call, which the language makes thread-safe; its destructor stops
    // the pool at process exit if it still runs.
    static RandomPool pool;
    return pool;
}

int StartRandomPool() {
    return ProcessRandomPool().StartRandomPool();
}

void StopRandomPool() {
    ProcessRandomPool().StopRandomPool();
}

BOOL GetRandomBytes(unsigned char* out, int length, BOOL forceSlowPoll) {
    // Without this a negative length would become a huge size_t, be capped to 256 and write that
    // many bytes to out.
    if (length < 0) length = 0;
    return ProcessRandomPool().GetRandomBytes(out, static_cast<size_t>(length), forceSlowPoll != FALSE)
               ? TRUE
               : FALSE;
}
