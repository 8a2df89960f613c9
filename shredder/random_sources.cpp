/*
 * Feeds the random pool from clocks, process and system state, kernel files and the kernel's
 * generator, and builds the account name and SID text that one of its sources uses. Each source is
 * a function that hands bytes to a sink, and the two polls walk one shared list of sources with a
 * sink that leads to RandomAddData. A fast poll earns one fixed credit for a complete run, while a
 * slow poll adds the credit each slow source returns. Both test the stop event between sources, so
 * that the last stop can join the polling threads soon.
 */
#include "shredder/random_sources.h"

#include "platform/files/files.h"
#include "shredder/random_pool.h"
#include "shredder/shims.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/times.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace shred {
namespace {

// Guards the pointer only. The list behind it is const, so a poll copies the pointer under the
// lock and then walks the list without it.
std::mutex g_sourcesLock;
std::shared_ptr<const std::vector<RandomSource>> g_sources;
// Set by the first complete fast poll and cleared only by RandomResetSourceState, so it outlives a
// stop and restart of the pool.
std::atomic<bool> g_onceDone{false};

constexpr uint32_t kKernelGeneratorCredit = 34;
// Equal to the pool's quality target: one slow source that earns this lifts the quality from 0 to
// 100 by itself.
constexpr uint32_t kSlowCredit = 100;
constexpr int kSystemFilesWanted = 15;

// Hands out shared ownership, so replacing the list during a poll cannot destroy the one being
// walked. The defaults are built on first use and again after RandomUseDefaultSources.
std::shared_ptr<const std::vector<RandomSource>> Sources() {
    std::lock_guard<std::mutex> lock(g_sourcesLock);
    if (!g_sources) g_sources = std::make_shared<const std::vector<RandomSource>>(RandomDefaultSources());
    return g_sources;
}

// Adds the object's own bytes, so it suits plain values and structs only; a std::string passed
// here would give its internals, not its text.
template <class T> void AddValue(const RandomSink& add, const T& v) {
    add(&v, sizeof v);
}

// Reads a whole small file into the pool; false when it cannot be read.
bool AddFile(const RandomSink& add, const char* path, size_t limit = 1 << 20) {
    const hv::files::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char buf[4096];
    size_t total = 0;
    ssize_t n;
    // The limit is tested before each read, so a file that comes in short reads can run past it by
    // up to 4095 bytes. A read error ends the loop just as the end of the file does.
    while (total < limit && (n = read(fd.get(), buf, sizeof buf)) > 0) {
        add(buf, static_cast<size_t>(n));
        total += static_cast<size_t>(n);
    }
    ShredSecureZero(buf, sizeof buf);
    // An empty file counts as not read, which matters to callers that grant credit on this result.
    return total > 0;
}

uint32_t GatherFreeSpace(const RandomSink& add) {
    // The free space of the system drive; 0 when it cannot be had.
    struct statvfs sv {};
    uint64_t free = 0;
    if (statvfs("/", &sv) == 0) free = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
    AddValue(add, free);
    // The fast poll ignores what a source returns and credits the run as a whole, so the fast
    // sources simply return 0.
    return 0;
}

uint32_t GatherProcess(const RandomSink& add) {
    AddValue(add, static_cast<uint32_t>(getpid()));
    AddValue(add, static_cast<uint32_t>(getppid()));
    AddValue(add, static_cast<uint32_t>(syscall(SYS_gettid)));
    AddValue(add, static_cast<uint64_t>(pthread_self()));
    AddValue(add, static_cast<uint32_t>(getpgrp()));
    AddValue(add, static_cast<uint32_t>(getsid(0)));
    return 0;
}

uint32_t GatherResources(const RandomSink& add) {
    struct sysinfo si {};
    if (sysinfo(&si) == 0) AddValue(add, si);
    struct rusage ru {};
    if (getrusage(RUSAGE_THREAD, &ru) == 0) AddValue(add, ru);
    if (getrusage(RUSAGE_SELF, &ru) == 0) AddValue(add, ru);
    struct timespec ts {};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) == 0) AddValue(add, ts);
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) == 0) AddValue(add, ts);
    struct tms t {};
    AddValue(add, static_cast<int64_t>(times(&t)));
    AddValue(add, t);
    AddFile(add, "/proc/self/statm");
    ShredSecureZero(&si, sizeof si);
    ShredSecureZero(&ru, sizeof ru);
    return 0;
}

uint32_t GatherAccount(const RandomSink& add) {
    std::string name, domain, sid;
    GetTokenAccountName(&name, &domain);
    // When the lookup fails both texts stay empty, and the pool's sink drops zero-length data.
    add(name.data(), name.size());
    add(domain.data(), domain.size());
    if (GetTokenSidText(&sid)) add(sid.data(), sid.size());
    AddValue(add, static_cast<uint32_t>(getuid()));
    AddValue(add, static_cast<uint32_t>(getgid()));
    return 0;
}

uint32_t GatherSystem(const RandomSink& add) {
    struct utsname u {};
    if (uname(&u) == 0) AddValue(add, u);
    const int names[] = {_SC_PAGESIZE,   _SC_NPROCESSORS_CONF, _SC_NPROCESSORS_ONLN,
                         _SC_PHYS_PAGES, _SC_CLK_TCK,          _SC_OPEN_MAX};
    for (int n : names)
        AddValue(add, static_cast<int64_t>(sysconf(n)));
    // Sets the timezone and daylight globals that the next two lines read.
    tzset();
    AddValue(add, static_cast<int64_t>(timezone));
    AddValue(add, daylight);
    AddFile(add, "/proc/sys/kernel/random/boot_id");
    AddFile(add, "/proc/self/stat");
    ShredSecureZero(&u, sizeof u);
    return 0;
}

uint32_t GatherClocks(const RandomSink& add) {
    const int64_t counter = ShredPerformanceCounter();
    AddValue(add, counter);
    // Measured from the reading the last call stored, or from the one RandomPoolInit took if there
    // was none since.
    const int64_t difference = counter - RandomLastCounter();
    AddValue(add, difference);
    RandomLastCounter() = counter;
    AddValue(add, ShredTickCount());
    SYSTEMTIME st;
    ShredSystemTime(&st);
    AddValue(add, st);
    struct timespec ts {};
    if (clock_gettime(CLOCK_REALTIME, &ts) == 0) AddValue(add, ts);
    return 0;
}

uint32_t GatherKernelBytes(const RandomSink& add, size_t n, uint32_t credit) {
    uint8_t buf[64];
    if (n > sizeof buf) n = sizeof buf;
    // GRND_NONBLOCK makes the call fail rather than wait while the kernel's generator is not
    // ready. Anything short of the full count adds nothing and earns nothing.
    const ssize_t got = getrandom(buf, n, GRND_NONBLOCK);
    uint32_t earned = 0;
    if (got == static_cast<ssize_t>(n)) {
        add(buf, n);
        earned = credit;
    }
    ShredSecureZero(buf, sizeof buf);
    return earned;
}

uint32_t GatherDisks(const RandomSink& add) {
    // Disk and network statistics, as the platform's disk performance counters and network
    // statistics would give them.
    const char* files[] = {"/proc/diskstats", "/proc/net/dev", "/proc/partitions"};
    for (const char* f : files) {
        if (RandomStopRequested()) break;
        AddFile(add, f);
    }
    return 0;
}

uint32_t GatherSystemInformation(const RandomSink& add) {
    const char* files[] = {"/proc/stat",
                           "/proc/meminfo",
                           "/proc/vmstat",
                           "/proc/interrupts",
                           "/proc/softirqs",
                           "/proc/loadavg",
                           "/proc/uptime",
                           "/proc/zoneinfo",
                           "/proc/buddyinfo",
                           "/proc/schedstat",
                           "/proc/net/snmp",
                           "/proc/net/netstat",
                           "/proc/net/sockstat",
                           "/proc/self/status",
                           "/proc/self/io",
                           "/proc/self/sched",
                           "/proc/sys/fs/file-nr",
                           "/proc/sys/fs/inode-nr",
                           "/proc/pressure/cpu",
                           "/proc/pressure/io",
                           "/proc/pressure/memory",
                           "/proc/sys/kernel/random/entropy_avail"};
    int read = 0;
    // A file this kernel does not offer just fails to count. At least 15 of the 22 must be read
    // for the credit, and a stop seen after a successful read gives it up.
    for (const char* f : files) {
        if (AddFile(add, f)) {
            ++read;
            if (RandomStopRequested()) return 0;
        }
    }
    if (read >= kSystemFilesWanted) return kSlowCredit;
    // Too few: fall back on the whole-system counters.
    bool any = false;
    // Up to ten tries, and both files must be read in the same try to earn the credit.
    for (int i = 0; i < 10 && !any; ++i)
        any = AddFile(add, "/proc/stat") && AddFile(add, "/proc/self/stat");
    return any ? kSlowCredit : 0;
}

uint32_t GatherProcessSnapshot(const RandomSink& add) {
    // The process's threads and mapped modules, as a process snapshot lists them.
    if (DIR* dir = opendir("/proc/self/task")) {
        while (struct dirent* e = readdir(dir)) {
            if (RandomStopRequested()) {
                closedir(dir);
                return 0;
            }
            if (e->d_name[0] == '.') continue;
            char path[64];
            // The name is cut to 20 characters, so the longest path is 16 + 20 + 5 = 41 characters
            // and fits the buffer with its terminator.
            snprintf(path, sizeof path, "/proc/self/task/%.20s/stat", e->d_name);
            AddFile(add, path);
        }
        closedir(dir);
    }
    if (RandomStopRequested()) return 0;
    // The credit hangs on the module map alone; the thread files above add data whether or not
    // they can all be read.
    return AddFile(add, "/proc/self/maps") ? kSlowCredit : 0;
}

} // namespace

std::vector<RandomSource> RandomDefaultSources() {
    return {
        {"free space", RandomPollKind::Fast, GatherFreeSpace},
        {"process", RandomPollKind::Fast, GatherProcess},
        {"resources", RandomPollKind::Fast, GatherResources},
        {"account", RandomPollKind::FastOnce, GatherAccount},
        {"system", RandomPollKind::FastOnce, GatherSystem},
        {"clocks", RandomPollKind::Fast, GatherClocks},
        {"kernel generator", RandomPollKind::Fast,
         [](const RandomSink& add) {
             // Passes a credit of 0 because RandomFastPoll grants its own for the whole run.
             GatherKernelBytes(add, 20, 0);
             return 0u;
         }},
        {"disks", RandomPollKind::Slow, GatherDisks},
        {"system information", RandomPollKind::Slow, GatherSystemInformation},
        {"process snapshot", RandomPollKind::Slow, GatherProcessSnapshot},
        {"kernel generator", RandomPollKind::Slow,
         [](const RandomSink& add) { return GatherKernelBytes(add, 64, kKernelGeneratorCredit); }},
    };
}

// Takes effect for polls that begin afterwards. An empty list is kept as given and does not bring
// the defaults back.
void RandomSetSources(std::vector<RandomSource> sources) {
    std::lock_guard<std::mutex> lock(g_sourcesLock);
    g_sources = std::make_shared<const std::vector<RandomSource>>(std::move(sources));
}

void RandomUseDefaultSources() {
    std::lock_guard<std::mutex> lock(g_sourcesLock);
    g_sources.reset();
}

void RandomLoadSources() {}
void RandomUnloadSources() {}
void RandomResetSourceState() {
    g_onceDone = false;
}

namespace {
const RandomSink& PoolSink() {
    static const RandomSink sink = [](const void* data, size_t length) {
        // A null pointer would make RandomAddData mix the pool, so empty data is dropped here.
        // RandomAddData takes the pool lock, which ProduceLocked already holds when it runs a fast
        // poll, so this relies on a lock its owner can take again.
        if (data && length) RandomAddData(data, length);
    };
    return sink;
}
} // namespace

BOOL RandomFastPoll() {
    const auto sources = Sources();
    // Read once before the loop, so either all FastOnce sources are due in this poll or none is.
    const bool once = g_onceDone.load();
    try {
        for (const RandomSource& s : *sources) {
            if (s.kind == RandomPollKind::Slow) continue;
            if (s.kind == RandomPollKind::FastOnce && once) continue;
            // FALSE without credit tells WaitForQuality to give up instead of polling on. Bytes
            // already added stay in the pool.
            if (RandomStopRequested()) return FALSE;
            if (s.gather) s.gather(PoolSink());
        }
    } catch (...) {
        return FALSE;
    }
    // Reached only after a complete run, so a poll that was stopped or threw leaves the FastOnce
    // sources due again.
    g_onceDone = true;
    // With 34 a run, a pool at 0 needs three complete fast polls to reach its target of 100: 34,
    // 68, 102.
    RandomAddQuality(kRandomFastPollCredit);
    return TRUE;
}

BOOL RandomSlowPoll() {
    const auto sources = Sources();
    try {
        for (const RandomSource& s : *sources) {
            if (s.kind != RandomPollKind::Slow) continue;
            // Unlike the fast poll, a stop only ends the loop: the mix below still runs and the
            // result is TRUE.
            if (RandomStopRequested()) break;
            if (!s.gather) continue;
            const uint32_t credit = s.gather(PoolSink());
            // Credited as soon as the source ends, so it stands even if a later source throws.
            if (credit) RandomAddQuality(credit);
        }
    } catch (...) {
        return FALSE;
    }
    // Null data adds nothing and mixes the pool once, which also counts towards the mix count.
    RandomAddData(nullptr, 0);
    return TRUE;
}

// ---- account helpers ------------------------------------------------------------------------

std::string SidToText(const SHRED_SID& sid) {
    std::string text;
    char buf[64];
    snprintf(buf, sizeof buf, "S-%lu-", static_cast<unsigned long>(sid.Revision));
    text += buf;
    const BYTE* ia = sid.IdentifierAuthority;
    // The authority is a 48-bit big-endian number. If its top two bytes are zero the low four are
    // printed in decimal, so 0,0,0,0,0,22 gives "22"; otherwise all six bytes are printed in hex.
    if (ia[0] || ia[1]) {
        snprintf(buf, sizeof buf, "0x%02hx%02hx%02hx%02hx%02hx%02hx", static_cast<unsigned short>(ia[0]),
                 static_cast<unsigned short>(ia[1]), static_cast<unsigned short>(ia[2]),
                 static_cast<unsigned short>(ia[3]), static_cast<unsigned short>(ia[4]),
                 static_cast<unsigned short>(ia[5]));
    } else {
        const unsigned long v = (static_cast<unsigned long>(ia[2]) << 24) |
                                (static_cast<unsigned long>(ia[3]) << 16) |
                                (static_cast<unsigned long>(ia[4]) << 8) | static_cast<unsigned long>(ia[5]);
        snprintf(buf, sizeof buf, "%lu", v);
    }
    text += buf;
    const int count = sid.SubAuthorityCount > 15 ? 15 : sid.SubAuthorityCount;
    for (int i = 0; i < count; ++i) {
        snprintf(buf, sizeof buf, "-%lu", static_cast<unsigned long>(sid.SubAuthority[i]));
        text += buf;
    }
    return text;
}

bool GetTokenUserSid(SHRED_SID* sid) {
    if (!sid) return false;
    *sid = SHRED_SID{};
    sid->Revision = 1;
    sid->IdentifierAuthority[5] = 22; // Unix users: S-1-22-1-<uid>
    sid->SubAuthorityCount = 2;
    sid->SubAuthority[0] = 1;
    // The effective user, as in GetTokenAccountName, so name and SID agree. For uid 1000 SidToText
    // gives "S-1-22-1-1000".
    sid->SubAuthority[1] = static_cast<DWORD>(geteuid());
    return true;
}

bool GetTokenAccountName(std::string* name, std::string* domain) {
    struct passwd pw {};
    struct passwd* result = nullptr;
    char buf[4096];
    // A user without an entry gives a return of 0 with a null result, so both are tested. The
    // strings in pw point into buf and must be copied before returning.
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &result) != 0 || !result) return false;
    // Zero-filled and passed one byte short, so the name is terminated even if the call cuts it.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return false;
    // The platform's lookup fails for a domain that does not fit its 15 characters and
    // leaves the texts as they were.
    if (strlen(host) > 15 || strlen(pw.pw_name) > 255) return false;
    if (name) *name = pw.pw_name;
    if (domain) *domain = host;
    return true;
}

bool GetTokenSidText(std::string* text) {
    SHRED_SID sid;
    if (!text || !GetTokenUserSid(&sid)) return false;
    *text = SidToText(sid);
    return true;
}

} // namespace shred
