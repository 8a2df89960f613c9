/*
 * Collects entropy in a process-wide byte pool, stirs it with SHA-1's compression function and
 * hands out copies of its bytes. randomPoolOpen allocates the pool and starts a carrier
 * RandomPool, whose contributions come back through g_sink into randomPoolAddBytes. randomPoolRead
 * needs a successful open first; it polls, mixes, copies the bytes out, then inverts and mixes the
 * pool again. The pool lock is recursive because the read and the polls hold it while calling
 * functions that take it themselves.
 */
#include "legacy/random_pool.h"

#include "legacy/secret_memory.h"
#include "platform/registry/registry.h"
#include "volume/endian.h"
#include "volume/hashes.h"
#include "volume/random_pool.h"
#include "volume/secure_wipe.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace {

constexpr size_t kPoolBytes = 256;
constexpr size_t kPoolAllocation = 260; // the last mixing step writes up to byte 259
constexpr int kOsClassNt = 12;

// Module state. Lock order: g_openLock (open, close, read), then the carrier pool's lock
// (its hooks and poll thread hold it when they feed us), then g_poolLock.
std::mutex g_openLock;
std::recursive_mutex g_poolLock;
bool g_initialised = false;
uint8_t* g_pool = nullptr;
size_t g_writeIndex = 0;
// Shutdown leaves this set, so closing and reopening the pool does not repeat the slow poll.
bool g_slowPollDone = false;
int g_osClass = kOsClassNt;
bool g_productTypeRead = false;
// Also the answer when the product type cannot be read from the registry.
bool g_workstation = true;
// Owned here: randomPoolOpen creates it and Shutdown deletes it.
RandomPool* g_carrier = nullptr;
// Atomic because randomPoolSetSlowPoll exchanges it without taking a lock.
std::atomic<LegacySlowPoll> g_slowPoll{nullptr};

// Where the carrier's hooks and poll thread put what they gather: this pool, under its lock.
class LegacySink : public EntropySink {
public:
    // The same recursive mutex that randomPoolAddBytes takes, so a caller can hold it across
    // several additions.
    void LockEntropy() override { g_poolLock.lock(); }
    void UnlockEntropy() override { g_poolLock.unlock(); }
    void AddBytesToPool(const void* bytes, size_t length) override { randomPoolAddBytes(bytes, length); }
    void AddWordToPool(uint32_t word) override { randomPoolAddInt(word); }
};
LegacySink g_sink;

// A file that cannot be opened adds nothing, and a read error ends the file early; neither is
// reported.
void AddFile(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    uint8_t buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        randomPoolAddBytes(buffer, static_cast<size_t>(n));
    }
    close(fd);
    hv::SecureFill(buffer, 0, sizeof buffer);
}

// Tells process and thread directories from other entries: "1234" passes, while "self", "." and an
// empty name do not.
bool IsNumber(const char* name) {
    if (!*name) return false;
    for (; *name; ++name)
        if (*name < '0' || *name > '9') return false;
    return true;
}

// Releases what an open acquired; the caller holds g_openLock and no other pool lock.
void Shutdown() {
    // The pointer is taken out under the lock, so that from then on other functions see no
    // carrier, and is used after the lock is released.
    RandomPool* carrier;
    {
        std::lock_guard<std::recursive_mutex> guard(g_poolLock);
        carrier = g_carrier;
        g_carrier = nullptr;
    }
    if (carrier) {
        // Removes the hooks and wakes and joins the poll thread, which may be waiting for
        // our lock: not held here.
        carrier->StopRandomPool();
        delete carrier;
    }
    std::lock_guard<std::recursive_mutex> guard(g_poolLock);
    // A null pool, left by a failed allocation, is accepted here.
    legacySecretFree(g_pool, kPoolAllocation);
    g_pool = nullptr;
    g_writeIndex = 0;
    g_initialised = false;
}

} // namespace

int randomPoolOpen() {
    std::lock_guard<std::mutex> opening(g_openLock);
    {
        std::lock_guard<std::recursive_mutex> guard(g_poolLock);
        // Opens are not counted: a second one changes nothing, and a single close ends the pool
        // for all callers.
        if (g_initialised) return 0;
        g_initialised = true;
        g_pool = static_cast<uint8_t*>(legacySecretAlloc(kPoolAllocation));
        g_writeIndex = 0;
    }
    // The carrier's lock comes before ours: it is set up and started outside ours.
    RandomPool* carrier = g_pool ? new (std::nothrow) RandomPool : nullptr;
    // Set before the start, so that the carrier has its target when the poll thread begins.
    if (carrier) carrier->SetEntropyTarget(&g_sink);
    {
        std::lock_guard<std::recursive_mutex> guard(g_poolLock);
        // Stored before the start because Shutdown finds the carrier through this variable, also
        // when starting fails.
        g_carrier = carrier;
    }
    // A null carrier also stands for a pool that could not be allocated, as none is created
    // without one.
    if (!carrier || carrier->StartRandomPool() != 0) {
        // Taken before Shutdown, whose own calls might change the last error.
        const DWORD error = carrier ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
        Shutdown();
        SetLastError(error);
        return 1;
    }
    return 0;
}

void randomPoolClose() {
    std::lock_guard<std::mutex> opening(g_openLock);
    {
        std::lock_guard<std::recursive_mutex> guard(g_poolLock);
        if (!g_initialised) return;
    }
    // The pool lock has been released by now, as Shutdown requires; g_openLock stays held.
    Shutdown();
}

int randomPoolRead(void* destination, int length) {
    std::lock_guard<std::mutex> opening(g_openLock);
    if (!g_initialised || !g_carrier) {
        SetLastError(ERROR_NOT_READY);
        return 1;
    }
    if (length < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 1;
    }
    // Taken before g_poolLock to keep the lock order, since the polls below enter the carrier
    // while g_poolLock is held.
    g_carrier->LockEntropy();
    {
        std::lock_guard<std::recursive_mutex> guard(g_poolLock);
        g_osClass = kOsClassNt;
        randomPoolFastPoll();
        if (!g_slowPollDone) {
            g_slowPollDone = true;
            const LegacySlowPoll poll = g_slowPoll.load();
            if (poll)
                poll();
            else
                randomPoolSlowPollNt();
        }
        // Stirs in what the polls added before anything is copied out.
        randomPoolMix();
        // A request above 256 bytes is cut to 256 and still returns 0, so the caller must not
        // count on the rest being filled.
        const size_t n = static_cast<size_t>(length) < kPoolBytes ? static_cast<size_t>(length) : kPoolBytes;
        std::memcpy(destination, g_pool, n);
        // Changes the pool after the copy, so the next read starts from contents other than those
        // just handed out.
        for (size_t i = 0; i < kPoolBytes; ++i)
            g_pool[i] = static_cast<uint8_t>(~g_pool[i]);
        randomPoolMix();
    }
    g_carrier->UnlockEntropy();
    return 0;
}

void randomPoolCopy(void* destination, int length) {
    std::lock_guard<std::recursive_mutex> guard(g_poolLock);
    if (!g_pool || length <= 0) return;
    std::memcpy(destination, g_pool, static_cast<size_t>(length) < kPoolBytes ? static_cast<size_t>(length) : kPoolBytes);
}

void randomPoolAddBytes(const void* data, size_t length) {
    std::lock_guard<std::recursive_mutex> guard(g_poolLock);
    if (!g_pool) return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) {
        // The mix is put off until another byte arrives, and it resets the index: 300 bytes
        // written from index 0 cause one mix after 256, and the last 44 land at 0 to 43.
        if (g_writeIndex >= kPoolBytes) randomPoolMix();
        // Added modulo 256, so new input combines with what is there instead of replacing it.
        g_pool[g_writeIndex] = static_cast<uint8_t>(g_pool[g_writeIndex] + p[i]);
        ++g_writeIndex;
    }
}

void randomPoolAddInt(uint32_t value) {
    uint8_t bytes[4];
    hv::StoreLe32(bytes, value);
    randomPoolAddBytes(bytes, sizeof bytes);
}

void randomPoolMix() {
    std::lock_guard<std::recursive_mutex> guard(g_poolLock);
    if (!g_pool) return;
    uint8_t window[64];
    uint32_t chain[5];
    // Thirteen steps, at offsets 0 to 240. 256 is not a multiple of 20, so the last one covers
    // bytes 240 to 259 and needs the four extra bytes of the allocation.
    for (size_t offset = 0; offset < kPoolBytes; offset += 20) {
        // The window wraps within the 256 bytes: at offset 240 its 17th byte is pool byte 0, which
        // the first step has already changed.
        for (size_t k = 0; k < 64; ++k)
            window[k] = g_pool[(offset + k) % kPoolBytes];
        for (int i = 0; i < 5; ++i)
            chain[i] = hv::LoadLe32(g_pool + offset + 4 * i);
        sha1Transform(chain, window);
        // Written back before the next window is read, so each step's result feeds the following
        // ones.
        for (int i = 0; i < 5; ++i)
            hv::StoreLe32(g_pool + offset + 4 * i, chain[i]);
    }
    hv::SecureWipeObject(window);
    hv::SecureWipeObject(chain);
    g_writeIndex = 0;
}

void randomPoolFastPoll() {
    std::lock_guard<std::recursive_mutex> guard(g_poolLock);
    if (g_carrier) g_carrier->FastPollEntropy(g_sink);
}

void randomPoolSlowPollNt() {
    std::lock_guard<std::recursive_mutex> guard(g_poolLock);
    if (!g_productTypeRead) {
        // Set before the attempt, so a failed lookup is not tried again.
        g_productTypeRead = true;
        HKEY key = nullptr;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ProductOptions", 0,
                         KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
            char value[64] = {};
            // One byte less than the zeroed array, which keeps the value terminated even if it
            // fills the space offered.
            DWORD type = 0, size = sizeof value - 1;
            if (RegQueryValueEx(key, "ProductType", nullptr, &type, reinterpret_cast<LPBYTE>(value), &size) ==
                    ERROR_SUCCESS &&
                type == REG_SZ)
                g_workstation = strcasecmp(value, "WinNT") == 0;
            RegCloseKey(key);
        }
    }
    randomPoolAddInt(g_workstation ? 1 : 2);
    if (g_carrier) g_carrier->SlowPollEntropy(g_sink);
}

// Holds the pool lock for the whole survey. Processes and threads may vanish while it runs; their
// files then fail to open and are passed over.
void randomPoolSlowPoll9x() {
    std::lock_guard<std::recursive_mutex> guard(g_poolLock);
    DIR* processes = opendir("/proc");
    if (!processes) return;
    while (const dirent* process = readdir(processes)) {
        if (!IsNumber(process->d_name)) continue;
        const std::string base = std::string("/proc/") + process->d_name;
        AddFile((base + "/stat").c_str());
        AddFile((base + "/statm").c_str());
        DIR* threads = opendir((base + "/task").c_str());
        if (!threads) continue;
        while (const dirent* thread = readdir(threads))
            if (IsNumber(thread->d_name)) AddFile((base + "/task/" + thread->d_name + "/stat").c_str());
        closedir(threads);
    }
    closedir(processes);
    AddFile("/proc/self/maps");
}

int randomPoolOsClass() {
    std::lock_guard<std::recursive_mutex> guard(g_poolLock);
    return g_osClass;
}

LegacySlowPoll randomPoolSetSlowPoll(LegacySlowPoll poll) {
    return g_slowPoll.exchange(poll);
}
