// Strings, pool memory, dispatcher objects, spin locks and system threads.
#include "platform/kernel/internal.h"
#include "platform/win32/utf8.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

using namespace hv::kernel;
using namespace hv::kernel::detail;

namespace hv::kernel::detail {

void BugCheck(const char* what, ULONG code) {
    fprintf(stderr, "kernel-host: bug check 0x%X: %s\n", code, what);
    fflush(stderr);
    abort();
}

namespace {
std::mutex g_dispatcher;
// A wait for one object sleeps on the condition of the object's bucket, so that a signal
// wakes the few threads waiting on objects of that bucket instead of every waiting thread
// of the host (each wake-up costs a task switch, and the volumes' workers, their helpers
// and every request waiter would all run for each event). A wait for several objects sleeps
// on the common condition, which signals wake only while such a wait is under way.
constexpr size_t kWaitBuckets = 64;
// Never destroyed: a system thread ends detached and may still be waking waiters while the
// host's exit runs the static destructors.
std::condition_variable* const g_bucket_cv = new std::condition_variable[kWaitBuckets];
// Threads asleep on each bucket's condition, under g_dispatcher. When all of them wait for
// the object being signalled, a signal that only one waiter can take (a semaphore's unit, a
// synchronisation event, a mutex) wakes one of them, not all: the others would only run to
// find it taken, each a task switch.
int g_bucket_sleepers[kWaitBuckets];
std::condition_variable& g_dispatch_cv = *new std::condition_variable;
std::atomic<int> g_multi_waiters{0}; // changed under g_dispatcher

size_t Bucket(const void* object) {
    const auto key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object) >> 4) * 0x9E3779B97F4A7C15ULL;
    return static_cast<size_t>(key >> 58);
}
} // namespace

std::mutex& DispatcherLock() {
    return g_dispatcher;
}
void NotifyDispatcher(DISPATCHER_HEADER* object, LONG count) {
    // The caller holds the lock, so every thread asleep on the bucket is counted: a woken
    // thread stays counted until it holds the lock again, so it is never taken for one
    // still asleep, and an unequal count (a waiter of another object) wakes them all.
    const size_t bucket = Bucket(object);
    if (count > 0 && g_bucket_sleepers[bucket] == object->Sleepers) {
        for (LONG i = 0; i < count && i < object->Sleepers; ++i)
            g_bucket_cv[bucket].notify_one();
    } else {
        g_bucket_cv[bucket].notify_all();
    }
    if (g_multi_waiters.load() > 0) g_dispatch_cv.notify_all();
}

} // namespace hv::kernel::detail

// ---- strings --------------------------------------------------------------------------------
namespace hv::kernel {

std::u16string Widen(const std::string& s) {
    return win32::Utf8ToUtf16(s);
}

std::string Narrow(const std::u16string& s) {
    return win32::Utf16ToUtf8(s);
}

namespace {
std::u16string_view View(const UNICODE_STRING* s) {
    if (!s || !s->Buffer) return {};
    return std::u16string_view(s->Buffer, s->Length / sizeof(WCHAR));
}
} // namespace

std::string Narrow(const UNICODE_STRING* s) {
    return win32::Utf16ToUtf8(View(s));
}

bool NarrowName(const UNICODE_STRING* s, std::string* out) {
    std::optional<std::string> name = win32::Utf16ToUtf8Strict(View(s));
    if (!name) return false;
    *out = std::move(*name);
    return true;
}

std::string UpperAscii(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

} // namespace hv::kernel

extern "C" void RtlInitUnicodeString(PUNICODE_STRING d, PCWSTR s) {
    size_t n = 0;
    if (s)
        while (s[n])
            ++n;
    if (n > 0x7FFE) n = 0x7FFE;
    d->Buffer = const_cast<PWSTR>(s);
    d->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    d->MaximumLength = s ? static_cast<USHORT>(d->Length + sizeof(WCHAR)) : 0;
}

extern "C" void RtlCopyUnicodeString(PUNICODE_STRING d, PCUNICODE_STRING s) {
    if (!s || !s->Buffer) {
        d->Length = 0;
        return;
    }
    USHORT n = s->Length < d->MaximumLength ? s->Length : d->MaximumLength;
    memcpy(d->Buffer, s->Buffer, n);
    d->Length = n;
    if (n + sizeof(WCHAR) <= d->MaximumLength) d->Buffer[n / sizeof(WCHAR)] = 0;
}

static WCHAR UpcaseChar(WCHAR c) {
    return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - u'a' + u'A') : c;
}

extern "C" LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN ci) {
    size_t na = a->Length / 2, nb = b->Length / 2;
    for (size_t i = 0; i < na && i < nb; ++i) {
        WCHAR x = ci ? UpcaseChar(a->Buffer[i]) : a->Buffer[i];
        WCHAR y = ci ? UpcaseChar(b->Buffer[i]) : b->Buffer[i];
        if (x != y) return static_cast<LONG>(x) - static_cast<LONG>(y);
    }
    return static_cast<LONG>(na) - static_cast<LONG>(nb);
}

extern "C" BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN ci) {
    return a->Length == b->Length && RtlCompareUnicodeString(a, b, ci) == 0;
}

extern "C" SIZE_T hv_kernel_compare_memory(const void* a, const void* b, SIZE_T n) {
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    SIZE_T i = 0;
    while (i < n && x[i] == y[i])
        ++i;
    return i;
}

// ---- pool ------------------------------------------------------------------------------------
namespace {
constexpr uint64_t kPoolMagic = 0x4C4F4F50564855ull; // "UHVPOOL"
struct alignas(16) PoolHeader {
    uint64_t magic;
    ULONG tag;
    POOL_TYPE type;
    size_t size;
    void* base;          // what was allocated: the header sits just before the block
    size_t chunk_pages;  // pages taken in a huge-page chunk (the header's page with them); 0: heap
};
static_assert(sizeof(PoolHeader) % 16 == 0);

// Transfer-sized blocks are carved out of chunks that lie on huge pages where the system has
// them. A disk takes a transfer in as many pieces as the buffer has physically separate pages
// (a virtual disk here takes at most 254 in one request): a megabyte in small pages went down
// as two requests and 256 scatter entries, and on huge pages goes down as one request of one
// or two. Measured on a virtual disk, a 1 MiB write-through write ran 25-35% faster.
// Under AddressSanitizer every block stays in the heap, where the sanitizer watches its bounds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kChunksServe = false;
#else
constexpr bool kChunksServe = true;
#endif
constexpr size_t kLargeBlock = 256 << 10;
constexpr size_t kHugePage = 2 << 20;
constexpr size_t kChunk = 8 << 20;
struct PoolChunk {
    std::vector<bool> used; // per page
    size_t used_pages = 0;
};

struct PoolState {
    std::mutex lock;
    std::map<ULONG, PoolTagUsage> usage;
    std::map<uintptr_t, long> locked_pages; // page -> non-paged blocks on it
    std::map<uintptr_t, PoolChunk> chunks;  // by start address
};
PoolState& Pool() {
    static PoolState* state = new PoolState; // outlives every static destructor that frees pool
    return *state;
}

const uintptr_t kPage = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));

// Set once the whole process is locked (the host program): every page is resident already.
std::atomic<bool> g_all_locked{false};

// Calls `act` once for each run of pages whose count went from 0 (locking) or to 0
// (unlocking), so that a large block costs one system call and not one per page.
template <class Step> void ForEachPageRun(void* p, size_t n, Step step, int (*act)(const void*, size_t)) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~(kPage - 1);
    const uintptr_t last = (reinterpret_cast<uintptr_t>(p) + n - 1) & ~(kPage - 1);
    uintptr_t run = 0;
    size_t run_pages = 0;
    for (uintptr_t page = first; page <= last; page += kPage) {
        if (step(page)) {
            if (run_pages == 0) run = page;
            ++run_pages;
            continue;
        }
        if (run_pages) act(reinterpret_cast<void*>(run), run_pages * kPage); // best effort
        run_pages = 0;
    }
    if (run_pages) act(reinterpret_cast<void*>(run), run_pages * kPage);
}

// A chunk of kChunk bytes on a kHugePage boundary, advised for huge pages before its pages
// exist: in the host every new mapping is locked and faulted in at once, so it is made
// inaccessible, advised, and only then opened (which faults it in, on huge pages where the
// system has free ones). Null where the system refuses the memory.
char* MapChunk() {
    char* m = static_cast<char*>(
        mmap(nullptr, kChunk + kHugePage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    if (m == MAP_FAILED) return nullptr;
    char* start = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(m) + kHugePage - 1) & ~(kHugePage - 1));
    if (start > m) munmap(m, static_cast<size_t>(start - m));
    munmap(start + kChunk, static_cast<size_t>(m + kChunk + kHugePage - (start + kChunk)));
    madvise(start, kChunk, MADV_HUGEPAGE); // no huge pages here: the chunk serves with small ones
    if (mprotect(start, kChunk, PROT_READ | PROT_WRITE) != 0) {
        munmap(start, kChunk);
        return nullptr;
    }
    return start;
}

// The first run of `pages` free pages in a chunk (a new chunk when none has one), marked used;
// null when no chunk can be had.
char* TakeChunkPages(PoolState& pool, size_t pages) {
    const size_t per_chunk = kChunk / kPage;
    for (int attempt = 0; attempt < 2; ++attempt) {
        for (auto& [start, chunk] : pool.chunks) {
            if (per_chunk - chunk.used_pages < pages) continue;
            size_t run = 0;
            for (size_t i = 0; i < per_chunk; ++i) {
                run = chunk.used[i] ? 0 : run + 1;
                if (run < pages) continue;
                const size_t first = i + 1 - pages;
                for (size_t j = first; j <= i; ++j) chunk.used[j] = true;
                chunk.used_pages += pages;
                return reinterpret_cast<char*>(start + first * kPage);
            }
        }
        if (attempt == 1) break;
        char* made = MapChunk();
        if (!made) return nullptr;
        PoolChunk& chunk = pool.chunks[reinterpret_cast<uintptr_t>(made)];
        chunk.used.assign(per_chunk, false);
    }
    return nullptr;
}

// Gives the pages back; a chunk left empty is unmapped unless it is the only empty one, so
// that a volume's buffers coming and going do not map and fault in a chunk every time.
void ReturnChunkPages(PoolState& pool, void* base, size_t pages) {
    auto it = pool.chunks.upper_bound(reinterpret_cast<uintptr_t>(base));
    if (it == pool.chunks.begin()) BugCheck("a pool block outside its chunk", 0xC2);
    --it;
    PoolChunk& chunk = it->second;
    const size_t first = (reinterpret_cast<uintptr_t>(base) - it->first) / kPage;
    for (size_t i = first; i < first + pages; ++i) chunk.used[i] = false;
    chunk.used_pages -= pages;
    if (chunk.used_pages != 0) return;
    for (const auto& [start, other] : pool.chunks) {
        if (start == it->first || other.used_pages != 0) continue;
        munmap(reinterpret_cast<void*>(it->first), kChunk);
        pool.chunks.erase(it);
        return;
    }
}

void LockRange(PoolState& pool, void* p, size_t n) {
    if (g_all_locked.load(std::memory_order_relaxed)) return;
    ForEachPageRun(
        p, n, [&](uintptr_t page) { return pool.locked_pages[page]++ == 0; }, mlock);
}

void UnlockRange(PoolState& pool, void* p, size_t n) {
    if (g_all_locked.load(std::memory_order_relaxed)) return;
    ForEachPageRun(
        p, n,
        [&](uintptr_t page) {
            auto it = pool.locked_pages.find(page);
            if (it == pool.locked_pages.end() || --it->second != 0) return false;
            pool.locked_pages.erase(it);
            return true;
        },
        munlock);
}

std::string TagName(ULONG tag) {
    std::string s;
    for (int i = 3; i >= 0; --i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        s.push_back(c >= 32 && c < 127 ? c : '?');
    }
    return s;
}
} // namespace

namespace hv::kernel::detail {
bool LockAllMemory() {
    // With every future mapping locked, each fresh mapping is faulted in whole at once: keep
    // transfer-sized blocks (pool buffers, the FUSE library's reply buffers of up to the
    // disk files' 1 MiB transfer) in the heap, where freed memory is reused, instead of a
    // mapping made and unmade per request.
    // Anything larger gets a mapping of its own once the heap has no room for it: above all
    // the FUSE library's receive buffer of each serving thread (1 MiB and a header page),
    // which lives as long as its thread. A burst of opens starts extra serving threads; had
    // their buffers grown the heap, the heap would keep those pages when the threads end,
    // since the kernel drops no locked page that the allocator frees or trims inside a heap
    // (only unmapping gives locked memory back, which is what ending a mapping of its own does).
    mallopt(M_MMAP_THRESHOLD, (1 << 20) + 2048);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    // Each malloc arena reserves 64 MiB, which counts as locked from then on; without a
    // bound every new thread could add one.
    mallopt(M_ARENA_MAX, 4);
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) return false;
    g_all_locked = true;
    return true;
}
} // namespace hv::kernel::detail

extern "C" PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
    if (bytes == 0) bytes = 1;
    // Blocks of a page or more start on a page, as the system's pool gives them; drivers
    // hand them to transfers that go around the page cache.
    const bool whole_pages = bytes >= kPage;
    const size_t lead = whole_pages ? kPage : sizeof(PoolHeader); // the header ends where the block starts
    PoolState& pool = Pool();
    void* raw = nullptr;
    size_t chunk_pages = 0;
    if (kChunksServe && bytes >= kLargeBlock && lead + bytes <= kChunk) {
        std::lock_guard<std::mutex> lock(pool.lock);
        chunk_pages = (lead + bytes + kPage - 1) / kPage;
        raw = TakeChunkPages(pool, chunk_pages);
        if (!raw) chunk_pages = 0; // the heap serves it
    }
    if (!raw && posix_memalign(&raw, whole_pages ? kPage : alignof(PoolHeader), lead + bytes) != 0) return nullptr;
    auto* h = reinterpret_cast<PoolHeader*>(static_cast<char*>(raw) + lead) - 1;
    h->base = raw;
    h->magic = kPoolMagic;
    h->tag = tag;
    h->type = type;
    h->size = bytes;
    h->chunk_pages = chunk_pages;
    std::lock_guard<std::mutex> lock(pool.lock);
    PoolTagUsage& u = pool.usage[tag];
    u.tag = tag;
    u.allocations++;
    u.outstanding_blocks++;
    u.outstanding_bytes += static_cast<int64_t>(bytes);
    if (type != PagedPool) LockRange(pool, raw, lead + bytes);
    return h + 1;
}

extern "C" PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes) {
    return ExAllocatePoolWithTag(type, bytes, 0x656E6F4E /* "None" */);
}

extern "C" void ExFreePoolWithTag(PVOID p, ULONG tag) {
    if (!p) BugCheck("freeing a null pool block", 0xC2);
    auto* h = static_cast<PoolHeader*>(p) - 1;
    if (h->magic != kPoolMagic) BugCheck("freeing memory that is not a pool block", 0xC2);
    if (tag != 0 && tag != h->tag) BugCheck("pool block freed with another tag", 0xC2);
    PoolState& pool = Pool();
    {
        std::lock_guard<std::mutex> lock(pool.lock);
        PoolTagUsage& u = pool.usage[h->tag];
        u.frees++;
        u.outstanding_blocks--;
        u.outstanding_bytes -= static_cast<int64_t>(h->size);
        // Freed blocks never keep what they held (keys and passwords pass through the pool).
        explicit_bzero(h + 1, h->size);
        if (h->type != PagedPool)
            UnlockRange(pool, h->base,
                        static_cast<size_t>(reinterpret_cast<char*>(h + 1) - static_cast<char*>(h->base)) +
                            h->size);
        h->magic = 0;
        if (h->chunk_pages) {
            ReturnChunkPages(pool, h->base, h->chunk_pages);
            return;
        }
    }
    free(h->base);
}

extern "C" void ExFreePool(PVOID p) {
    ExFreePoolWithTag(p, 0);
}

namespace hv::kernel {
std::vector<PoolTagUsage> PoolUsage() {
    PoolState& pool = Pool();
    std::lock_guard<std::mutex> lock(pool.lock);
    std::vector<PoolTagUsage> out;
    for (auto& [tag, u] : pool.usage) {
        PoolTagUsage copy = u;
        copy.name = TagName(tag);
        std::reverse(copy.name.begin(), copy.name.end());
        out.push_back(copy);
    }
    return out;
}

ULONG PoolTag(const char text[4]) {
    return static_cast<ULONG>(static_cast<unsigned char>(text[0])) |
           (static_cast<ULONG>(static_cast<unsigned char>(text[1])) << 8) |
           (static_cast<ULONG>(static_cast<unsigned char>(text[2])) << 16) |
           (static_cast<ULONG>(static_cast<unsigned char>(text[3])) << 24);
}

int64_t OutstandingPoolBlocks(const std::string& tag) {
    if (tag.size() != 4) return 0;
    const ULONG value = PoolTag(tag.c_str());
    PoolState& pool = Pool();
    std::lock_guard<std::mutex> lock(pool.lock);
    auto it = pool.usage.find(value);
    return it == pool.usage.end() ? 0 : it->second.outstanding_blocks;
}

int64_t OutstandingPoolBlocksTotal() {
    PoolState& pool = Pool();
    std::lock_guard<std::mutex> lock(pool.lock);
    int64_t n = 0;
    for (auto& [tag, u] : pool.usage)
        n += u.outstanding_blocks;
    return n;
}
} // namespace hv::kernel

// ---- threads ------------------------------------------------------------------------------------
struct _KTHREAD {
    DISPATCHER_HEADER Header; // signalled when the thread has ended
    KPRIORITY Priority;
    bool system;
    HV_REQUESTOR identity; // whom the thread acts for
    PKSTART_ROUTINE routine;
    PVOID context;
};

namespace {
thread_local PKTHREAD t_thread = nullptr;
thread_local KIRQL t_irql = PASSIVE_LEVEL;

PKTHREAD NewThreadObject(bool system) {
    auto* t = static_cast<PKTHREAD>(AllocateObject(ObjectKind::Thread, sizeof(_KTHREAD), nullptr));
    t->Header.Type = 6;
    t->Priority = 8;
    t->system = system;
    if (system) CountObject(ObjectKind::Thread, +1);
    return t;
}

// Threads that the kernel did not create (the host's request threads, test threads) get a
// thread object on first use, released when the thread ends.
struct ForeignThread {
    PKTHREAD thread = nullptr;
    ~ForeignThread() {
        if (thread) DereferenceObject(thread);
    }
};
thread_local ForeignThread t_foreign;

struct ThreadEnd {
    PKTHREAD thread;
    ~ThreadEnd() {
        CountObject(ObjectKind::Thread, -1); // counted while it runs
        {
            std::lock_guard<std::mutex> lock(DispatcherLock());
            thread->Header.SignalState = 1;
            NotifyDispatcher(&thread->Header, 0);
        }
        t_thread = nullptr;
        DereferenceObject(thread);
    }
};

// A driver's system thread gets a small stack, as a kernel's does: the host locks all its
// memory, so a stack of the library's default size (8 MiB) would be locked whole for each
// volume worker and transfer helper. The deepest of them (a worker opening a container and
// decrypting its header) was measured at under 16 KiB.
size_t SystemThreadStack() {
    size_t stack = 256u << 10;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    stack *= 4; // instrumented frames are larger
#endif
    return stack < static_cast<size_t>(PTHREAD_STACK_MIN) ? static_cast<size_t>(PTHREAD_STACK_MIN) : stack;
}

void* SystemThreadMain(void* arg) {
    auto* t = static_cast<PKTHREAD>(arg);
    t_thread = t;
    ThreadEnd end{t}; // runs on return and on PsTerminateSystemThread's unwinding
    t->routine(t->context);
    return nullptr;
}
} // namespace

extern "C" PKTHREAD KeGetCurrentThread() {
    if (t_thread) return t_thread;
    if (!t_foreign.thread) t_foreign.thread = NewThreadObject(false);
    return t_foreign.thread;
}

namespace hv::kernel::detail {
HV_REQUESTOR ThreadIdentity() {
    return KeGetCurrentThread()->identity;
}
} // namespace hv::kernel::detail

extern "C" void HvImpersonateRequestor(const HV_REQUESTOR* requestor) {
    PKTHREAD t = KeGetCurrentThread();
    if (requestor && requestor->Valid)
        t->identity = *requestor;
    else
        memset(&t->identity, 0, sizeof t->identity);
}
extern "C" void HvRevertToSelf() {
    HvImpersonateRequestor(nullptr);
}
extern "C" void HvQueryImpersonation(PHV_REQUESTOR requestor) {
    *requestor = KeGetCurrentThread()->identity;
}

namespace {
// The registers that memcpy and its kind use for copies (xmm, ymm, zmm), cleared.
void ClearVectorRegisters() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f"))
        __asm__ __volatile__("vpxord %%zmm16, %%zmm16, %%zmm16\n vpxord %%zmm17, %%zmm17, %%zmm17\n"
                             "vpxord %%zmm18, %%zmm18, %%zmm18\n vpxord %%zmm19, %%zmm19, %%zmm19\n"
                             "vpxord %%zmm20, %%zmm20, %%zmm20\n vpxord %%zmm21, %%zmm21, %%zmm21\n"
                             "vpxord %%zmm22, %%zmm22, %%zmm22\n vpxord %%zmm23, %%zmm23, %%zmm23\n"
                             "vpxord %%zmm24, %%zmm24, %%zmm24\n vpxord %%zmm25, %%zmm25, %%zmm25\n"
                             "vpxord %%zmm26, %%zmm26, %%zmm26\n vpxord %%zmm27, %%zmm27, %%zmm27\n"
                             "vpxord %%zmm28, %%zmm28, %%zmm28\n vpxord %%zmm29, %%zmm29, %%zmm29\n"
                             "vpxord %%zmm30, %%zmm30, %%zmm30\n vpxord %%zmm31, %%zmm31, %%zmm31\n" ::
                                 : "memory");
    if (__builtin_cpu_supports("avx"))
        __asm__ __volatile__("vzeroall" ::
                                 : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
                                   "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "memory");
    else
        __asm__ __volatile__(
            "pxor %%xmm0, %%xmm0\n pxor %%xmm1, %%xmm1\n pxor %%xmm2, %%xmm2\n pxor %%xmm3, %%xmm3\n"
            "pxor %%xmm4, %%xmm4\n pxor %%xmm5, %%xmm5\n pxor %%xmm6, %%xmm6\n pxor %%xmm7, %%xmm7\n"
            "pxor %%xmm8, %%xmm8\n pxor %%xmm9, %%xmm9\n pxor %%xmm10, %%xmm10\n pxor %%xmm11, %%xmm11\n"
            "pxor %%xmm12, %%xmm12\n pxor %%xmm13, %%xmm13\n pxor %%xmm14, %%xmm14\n"
            "pxor %%xmm15, %%xmm15\n" ::
                : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
                  "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "memory");
#endif
}

} // namespace

// A secret's bytes pass through the vector registers wherever they are copied, and from
// there onto the stack when something saves every register (the dynamic linker does, when
// it binds a symbol on first use); the calls that handled it leave more below the caller.
extern "C" [[gnu::noinline]] void HvWipeThreadTraces() {
    unsigned char below[32 << 10];
    explicit_bzero(below, sizeof below);
    __asm__ __volatile__("" : : "r"(below) : "memory");
    ClearVectorRegisters();
}

extern "C" NTSTATUS PsCreateSystemThread(PHANDLE handle, ULONG, POBJECT_ATTRIBUTES, HANDLE,
                                         PCLIENT_ID client_id, PKSTART_ROUTINE routine, PVOID context) {
    PKTHREAD t = NewThreadObject(true);
    t->routine = routine;
    t->context = context;
    ReferenceObject(t); // the running thread's own reference
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, SystemThreadStack());
    pthread_t id;
    const int rc = pthread_create(&id, &attr, SystemThreadMain, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        CountObject(ObjectKind::Thread, -1);
        DereferenceObject(t);
        DereferenceObject(t);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *handle = CreateHandle(t);
    DereferenceObject(t); // the handle holds it now
    if (client_id) {
        client_id->UniqueProcess = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(getpid()));
        client_id->UniqueThread = reinterpret_cast<HANDLE>(id);
    }
    return STATUS_SUCCESS;
}

extern "C" void PsTerminateSystemThread(NTSTATUS) {
    if (!t_thread || !t_thread->system) BugCheck("PsTerminateSystemThread outside a system thread");
    pthread_exit(nullptr);
}

extern "C" KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
    KPRIORITY old = thread->Priority;
    thread->Priority = priority;
    // Real-time priorities need privileges the host may lack; the value is kept and the
    // scheduler is asked, best effort, to favour the thread.
    if (priority >= LOW_REALTIME_PRIORITY && thread == t_thread) {
        sched_param p{};
        p.sched_priority = 0;
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &p);
    }
    return old;
}

// ---- dispatcher objects ---------------------------------------------------------------------------
namespace {
enum : LONG { kEventNotification = 0, kEventSynchronization = 1, kMutex = 2, kSemaphore = 5, kThread = 6 };

bool Signalled(DISPATCHER_HEADER* h, PKTHREAD self) {
    switch (h->Type) {
    case kMutex:
        return h->SignalState > 0 || h->OwnerThread == self;
    default:
        return h->SignalState > 0;
    }
}

void Satisfy(DISPATCHER_HEADER* h, PKTHREAD self) {
    switch (h->Type) {
    case kEventSynchronization:
        h->SignalState = 0;
        break;
    case kSemaphore:
        h->SignalState--;
        break;
    case kMutex:
        h->SignalState--;
        h->OwnerThread = self;
        break;
    default:
        break;
    }
}

using Clock = std::chrono::steady_clock;

bool Deadline(PLARGE_INTEGER timeout, Clock::time_point* deadline) {
    if (!timeout) return false;
    int64_t t = timeout->QuadPart;
    if (t < 0) {
        *deadline = Clock::now() + std::chrono::microseconds((-t) / 10);
    } else {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        int64_t diff = t - static_cast<int64_t>(win32::ToU64(now));
        *deadline = Clock::now() + std::chrono::microseconds(diff > 0 ? diff / 10 : 0);
    }
    return true;
}
} // namespace

extern "C" void KeInitializeEvent(PRKEVENT e, EVENT_TYPE type, BOOLEAN state) {
    std::lock_guard<std::mutex> lock(DispatcherLock());
    memset(e, 0, sizeof *e);
    e->Header.Type = type == SynchronizationEvent ? kEventSynchronization : kEventNotification;
    e->Header.SignalState = state ? 1 : 0;
}

extern "C" LONG KeSetEvent(PRKEVENT e, KPRIORITY, BOOLEAN) {
    std::lock_guard<std::mutex> lock(DispatcherLock());
    const LONG old = e->Header.SignalState;
    e->Header.SignalState = 1;
    // A synchronisation event lets one waiter through; a notification event all of them.
    NotifyDispatcher(&e->Header, e->Header.Type == kEventSynchronization ? 1 : 0);
    return old;
}

extern "C" void KeClearEvent(PRKEVENT e) {
    std::lock_guard<std::mutex> lock(DispatcherLock());
    e->Header.SignalState = 0;
}

extern "C" LONG KeResetEvent(PRKEVENT e) {
    std::lock_guard<std::mutex> lock(DispatcherLock());
    LONG old = e->Header.SignalState;
    e->Header.SignalState = 0;
    return old;
}

extern "C" LONG KeReadStateEvent(PRKEVENT e) {
    std::lock_guard<std::mutex> lock(DispatcherLock());
    return e->Header.SignalState;
}

extern "C" void KeInitializeSemaphore(PRKSEMAPHORE s, LONG count, LONG limit) {
    std::lock_guard<std::mutex> lock(DispatcherLock());
    memset(s, 0, sizeof *s);
    s->Header.Type = kSemaphore;
    s->Header.SignalState = count;
    s->Header.Limit = limit;
}

extern "C" LONG KeReleaseSemaphore(PRKSEMAPHORE s, KPRIORITY, LONG adjustment, BOOLEAN) {
    std::lock_guard<std::mutex> lock(DispatcherLock());
    const LONG old = s->Header.SignalState;
    if (adjustment <= 0 || static_cast<int64_t>(old) + adjustment > s->Header.Limit)
        BugCheck("semaphore limit exceeded", 0x1E);
    s->Header.SignalState = old + adjustment;
    NotifyDispatcher(&s->Header, adjustment);
    return old;
}

extern "C" LONG KeReadStateSemaphore(PRKSEMAPHORE s) {
    std::lock_guard<std::mutex> lock(DispatcherLock());
    return s->Header.SignalState;
}

extern "C" void KeInitializeMutex(PRKMUTEX m, ULONG level) {
    std::lock_guard<std::mutex> lock(DispatcherLock());
    memset(m, 0, sizeof *m);
    m->Header.Type = kMutex;
    m->Header.SignalState = 1;
    m->Level = level;
}

extern "C" LONG KeReleaseMutex(PRKMUTEX m, BOOLEAN) {
    LONG old;
    {
        std::lock_guard<std::mutex> lock(DispatcherLock());
        old = m->Header.SignalState;
        if (m->Header.OwnerThread != KeGetCurrentThread() || old > 0)
            BugCheck("mutex released by a thread that does not own it", 0x4D);
        m->Header.SignalState = old + 1;
        if (m->Header.SignalState == 1) m->Header.OwnerThread = nullptr;
        NotifyDispatcher(&m->Header, 1);
    }
    return old;
}

extern "C" LONG KeReadStateMutex(PRKMUTEX m) {
    std::lock_guard<std::mutex> lock(DispatcherLock());
    return m->Header.SignalState;
}

extern "C" NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE type, KWAIT_REASON,
                                             KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout, PVOID) {
    PKTHREAD self = KeGetCurrentThread();
    Clock::time_point deadline;
    const bool timed = Deadline(timeout, &deadline);
    std::unique_lock<std::mutex> lock(DispatcherLock());
    const size_t bucket = count == 1 ? Bucket(objects[0]) : 0;
    std::condition_variable& condition = count == 1 ? g_bucket_cv[bucket] : g_dispatch_cv;
    auto* alone = count == 1 ? static_cast<DISPATCHER_HEADER*>(objects[0]) : nullptr;
    struct Multi {
        bool on;
        explicit Multi(bool several) : on(several) {
            if (on) ++g_multi_waiters;
        }
        ~Multi() {
            if (on) --g_multi_waiters;
        }
    } multi(count > 1);
    for (;;) {
        if (type == WaitAny) {
            for (ULONG i = 0; i < count; ++i) {
                auto* h = static_cast<DISPATCHER_HEADER*>(objects[i]);
                if (Signalled(h, self)) {
                    Satisfy(h, self);
                    return static_cast<NTSTATUS>(STATUS_WAIT_0 + i);
                }
            }
        } else {
            bool all = true;
            for (ULONG i = 0; i < count && all; ++i)
                all = Signalled(static_cast<DISPATCHER_HEADER*>(objects[i]), self);
            if (all) {
                for (ULONG i = 0; i < count; ++i)
                    Satisfy(static_cast<DISPATCHER_HEADER*>(objects[i]), self);
                return STATUS_WAIT_0;
            }
        }
        if (timed && Clock::now() >= deadline) return STATUS_TIMEOUT;
        if (alone) {
            ++g_bucket_sleepers[bucket];
            ++alone->Sleepers;
        }
        if (timed)
            condition.wait_until(lock, deadline);
        else
            condition.wait(lock);
        if (alone) {
            --g_bucket_sleepers[bucket];
            --alone->Sleepers;
        }
    }
}

extern "C" NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                                          BOOLEAN alertable, PLARGE_INTEGER timeout) {
    if (!object) BugCheck("wait on a null object");
    PVOID objects[1] = {object};
    return KeWaitForMultipleObjects(1, objects, WaitAny, reason, mode, alertable, timeout, nullptr);
}

extern "C" NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
    Clock::time_point deadline;
    if (!Deadline(interval, &deadline)) return STATUS_SUCCESS;
    std::this_thread::sleep_until(deadline);
    return STATUS_SUCCESS;
}

extern "C" void KeQuerySystemTime(PLARGE_INTEGER time) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    time->QuadPart = static_cast<LONGLONG>(win32::ToU64(now));
}

extern "C" LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
    constexpr LONGLONG kTicksPerSecond = 10'000'000;
    if (frequency) frequency->QuadPart = kTicksPerSecond;
    LARGE_INTEGER counter;
    counter.QuadPart =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count() / 100;
    return counter;
}

extern "C" void KeBugCheckEx(ULONG code, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR) {
    BugCheck("driver bug check", code);
}

// ---- spin locks and interlocked lists --------------------------------------------------------------
extern "C" void KeInitializeSpinLock(PKSPIN_LOCK lock) {
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

// The lock itself: the analysis knows it only by its marks.
extern "C" void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old_irql) NO_THREAD_SAFETY_ANALYSIS {
    if (old_irql) *old_irql = t_irql;
    for (unsigned spins = 0; __atomic_exchange_n(lock, 1, __ATOMIC_ACQUIRE) != 0; ++spins) {
        if (spins > 64) sched_yield(); // a preempted holder must get the processor back
    }
    t_irql = DISPATCH_LEVEL;
}

extern "C" void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL new_irql) NO_THREAD_SAFETY_ANALYSIS {
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
    t_irql = new_irql;
}

extern "C" KIRQL KeGetCurrentIrql() {
    return t_irql;
}

extern "C" PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    PLIST_ENTRY old = IsListEmpty(head) ? nullptr : head->Blink;
    InsertTailList(head, entry);
    KeReleaseSpinLock(lock, irql);
    return old;
}

extern "C" PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    PLIST_ENTRY old = IsListEmpty(head) ? nullptr : head->Flink;
    InsertHeadList(head, entry);
    KeReleaseSpinLock(lock, irql);
    return old;
}

extern "C" PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock) {
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    PLIST_ENTRY entry = IsListEmpty(head) ? nullptr : RemoveHeadList(head);
    KeReleaseSpinLock(lock, irql);
    return entry;
}

extern "C" LONG InterlockedIncrement(LONG volatile* v) {
    return __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST);
}
extern "C" LONG InterlockedDecrement(LONG volatile* v) {
    return __atomic_sub_fetch(v, 1, __ATOMIC_SEQ_CST);
}
extern "C" LONG InterlockedExchange(LONG volatile* t, LONG v) {
    return __atomic_exchange_n(t, v, __ATOMIC_SEQ_CST);
}
