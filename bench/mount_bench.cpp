// Throughput of a mounted volume's device file beside the same work on a plain file of the
// container's size and beside the volume core's sector encryption alone, in one run:
//   - sequential reads and writes in 1 MiB blocks and random 4 KiB reads and writes on the
//     device file that the real kernel host serves over FUSE for a mounted AES volume;
//   - the same reads and writes on a plain file of the same size in the same folder (not
//     the container itself: writing there under the mounted volume would corrupt it),
//     opened as the host opens a container (write-through, no intermediate buffering:
//     O_DSYNC, and O_DIRECT where the file system has it), and again through the page
//     cache for comparison;
//   - EncryptVolumeSectors / DecryptVolumeSectors (AES) over 1 MiB and 4 KiB in memory.
// The ratios device/plain and device/encryption are printed after the table.
//
// Everything lives under a fresh HV_ROOT folder in /tmp that is removed at the end. Needs
// root and /dev/fuse (the host mounts its disk files); without them it says so and exits 0.
//
// Reads drop the page cache of the file underneath before each block (the container for
// the device, the plain file itself otherwise), so each read really reaches the disk and
// both sides pay the same. The host writes the container through to the disk, so the
// device's writes compare with the plain file opened the same way.
#include "platform/files/files.h"
#include "platform/files/locations.h"
#include "platform/files/mounts.h"
#include "platform/kernel/testing/host_process.h"
#include "platform/win32/device_io.h"
#include "volume/crypto.h"
#include "volume/creation.h"
#include "volume/protocol.h"
#include "volume/random_pool.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int kDrive = 'M' - 'A';
constexpr int64_t kContainerSize = 256LL << 20;
constexpr size_t kSeqBlock = 1 << 20;
constexpr size_t kRandomBlock = 4096;
constexpr int32_t kAes = 1;
constexpr const char* kPassword = "mount-bench";

struct AlignedFree {
    void operator()(uint8_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, AlignedFree>;

Buffer AlignedBuffer(size_t size, uint64_t seed) {
    // O_DIRECT wants the buffer aligned to the logical block; 4096 covers every disk here.
    Buffer b(static_cast<uint8_t*>(std::aligned_alloc(4096, size)));
    std::mt19937_64 rng(seed);
    for (size_t i = 0; i < size; ++i)
        b.get()[i] = static_cast<uint8_t>(rng());
    return b;
}

// One file under test: the descriptor read and written, and the descriptor whose page
// cache is dropped before a read (the file that finally holds the bytes).
struct Target {
    int fd = -1;
    int cacheFd = -1;
    off_t cacheOffset = 0; // where offset 0 of the target lies in the cache file
    int64_t size = 0;      // whole 1 MiB blocks only
    bool direct = false;   // opened with O_DIRECT
    const char* readLabel = "";
    const char* writeLabel = "";
};

struct Setup {
    std::string root;
    std::string container;
    std::string plainPath;
    hv::testing::KernelHostProcess host;
    HANDLE control = INVALID_HANDLE_VALUE;
    bool mounted = false;
    Target device;
    Target plain;       // opened as the host opens the container
    Target plainCached; // through the page cache
    KeyData* key = nullptr;
};
Setup* g = nullptr;

int MountContainer(const std::string& path) {
    VolumeMountRequest r{};
    for (size_t i = 0; i < path.size() && i + 1 < MARROWIN_MAX_PATH; ++i) r.wszVolume[i] = path[i];
    strncpy(r.szPassword, kPassword, sizeof r.szPassword - 1);
    r.nPasswordLen = static_cast<int32_t>(strlen(kPassword));
    r.nDosDriveNo = kDrive;
    DWORD bytes = 0;
    if (!DeviceIoControl(g->control, IOCTL_MOUNT_VOLUME, &r, sizeof r, &r, sizeof r, &bytes, nullptr)) return -1;
    return r.nReturnCode;
}

int DismountContainer() {
    DriveDismountRequest r{kDrive, 1, 0};
    DWORD bytes = 0;
    if (!DeviceIoControl(g->control, IOCTL_DISMOUNT_VOLUME, &r, sizeof r, &r, sizeof r, &bytes, nullptr)) return -1;
    return r.nReturnCode;
}

// O_DIRECT where the file system takes it; the host serves the file with direct I/O anyway,
// so no page cache of the device file sits between the benchmark and the volume.
int OpenTarget(const std::string& path, bool* direct) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_DIRECT);
    *direct = fd >= 0;
    if (fd < 0) fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    return fd;
}

bool WriteAll(int fd, const uint8_t* data, size_t size, off_t offset) {
    return pwrite(fd, data, size, offset) == static_cast<ssize_t>(size);
}

bool ReadAll(int fd, uint8_t* data, size_t size, off_t offset) {
    return pread(fd, data, size, offset) == static_cast<ssize_t>(size);
}

// Fills the whole target once, so reads meet written data and not holes of a sparse file.
bool Fill(const Target& t) {
    Buffer b = AlignedBuffer(kSeqBlock, 7);
    for (int64_t off = 0; off < t.size; off += kSeqBlock)
        if (!WriteAll(t.fd, b.get(), kSeqBlock, off)) return false;
    return true;
}

void DropCache(const Target& t, off_t offset, size_t size) {
    // Dirty pages stay (DONTNEED skips them); the writes of the fill were synced.
    posix_fadvise(t.cacheFd, t.cacheOffset + offset, static_cast<off_t>(size) + SECTOR_SIZE, POSIX_FADV_DONTNEED);
}

std::vector<off_t> RandomOffsets(int64_t size, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<off_t> v(1 << 16);
    const uint64_t blocks = static_cast<uint64_t>(size) / kRandomBlock;
    for (auto& o : v)
        o = static_cast<off_t>((rng() % blocks) * kRandomBlock);
    return v;
}

void SequentialRead(benchmark::State& state, Target* t) {
    Buffer b = AlignedBuffer(kSeqBlock, 1);
    off_t off = 0;
    for (auto _ : state) {
        state.PauseTiming();
        DropCache(*t, off, kSeqBlock);
        state.ResumeTiming();
        if (!ReadAll(t->fd, b.get(), kSeqBlock, off)) {
            state.SkipWithError(strerror(errno));
            break;
        }
        off = (off + static_cast<off_t>(kSeqBlock)) % t->size;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSeqBlock));
    state.SetLabel(t->readLabel);
}

void SequentialWrite(benchmark::State& state, Target* t) {
    Buffer b = AlignedBuffer(kSeqBlock, 2);
    off_t off = 0;
    for (auto _ : state) {
        if (!WriteAll(t->fd, b.get(), kSeqBlock, off)) {
            state.SkipWithError(strerror(errno));
            break;
        }
        off = (off + static_cast<off_t>(kSeqBlock)) % t->size;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSeqBlock));
    state.SetLabel(t->writeLabel);
}

void RandomRead(benchmark::State& state, Target* t) {
    Buffer b = AlignedBuffer(kRandomBlock, 3);
    const auto offsets = RandomOffsets(t->size, 4);
    size_t i = 0;
    for (auto _ : state) {
        const off_t off = offsets[i++ % offsets.size()];
        state.PauseTiming();
        DropCache(*t, off, kRandomBlock);
        state.ResumeTiming();
        if (!ReadAll(t->fd, b.get(), kRandomBlock, off)) {
            state.SkipWithError(strerror(errno));
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRandomBlock));
    state.SetLabel(t->readLabel);
}

void RandomWrite(benchmark::State& state, Target* t) {
    Buffer b = AlignedBuffer(kRandomBlock, 5);
    const auto offsets = RandomOffsets(t->size, 6);
    size_t i = 0;
    for (auto _ : state) {
        if (!WriteAll(t->fd, b.get(), kRandomBlock, offsets[i++ % offsets.size()])) {
            state.SkipWithError(strerror(errno));
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRandomBlock));
    state.SetLabel(t->writeLabel);
}

// The driver's share of the work: the sector pass alone over a buffer in memory.
void EncryptOnly(benchmark::State& state, size_t size) {
    Buffer b = AlignedBuffer(size, 8);
    for (auto _ : state) {
        if (!EncryptVolumeSectors(b.get(), 1000, size / SECTOR_SIZE, g->key->keySchedule, g->key->ivSeed, kAes)) {
            state.SkipWithError("EncryptVolumeSectors failed");
            break;
        }
        benchmark::DoNotOptimize(b.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    state.SetLabel("AES");
}

void DecryptOnly(benchmark::State& state, size_t size) {
    Buffer b = AlignedBuffer(size, 9);
    for (auto _ : state) {
        if (!DecryptVolumeSectors(b.get(), 1000, size / SECTOR_SIZE, g->key->keySchedule, g->key->ivSeed, kAes)) {
            state.SkipWithError("DecryptVolumeSectors failed");
            break;
        }
        benchmark::DoNotOptimize(b.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    state.SetLabel("AES");
}

// Keeps each run's bytes per second so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            // The median of the repetitions where there are some, else the one run.
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (!median && r.run_type != Run::RT_Iteration) continue;
            const auto it = r.counters.find("bytes_per_second");
            std::string name = r.run_name.str();
            if (const auto cut = name.rfind("/real_time"); cut != std::string::npos) name.erase(cut);
            if (it == r.counters.end()) continue;
            if (median) medians.insert(name);
            if (median || !medians.count(name)) rates[name] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
    std::set<std::string> medians;
};

bool Prepare(std::string* why) {
    char templ[] = "/tmp/hv-mount-bench-XXXXXX";
    if (!mkdtemp(templ)) {
        *why = std::string("mkdtemp: ") + strerror(errno);
        return false;
    }
    g->root = templ;
    // Every location of the suite follows HV_ROOT; HOME and XDG_* too, for anything that
    // looks at them directly.
    setenv("HV_ROOT", g->root.c_str(), 1);
    setenv("HOME", (g->root + "/home").c_str(), 1);
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
        setenv(var, (g->root + "/xdg").c_str(), 1);
    std::filesystem::create_directories(g->root + "/home");
    std::filesystem::create_directories(g->root + "/xdg");
    std::filesystem::create_directories(g->root + "/work");

    hv::files::SetDeviceOpener(win32::OpenDevice);
    if (StartRandomPool() != 0) {
        *why = "the random pool did not start";
        return false;
    }
    g->key = AllocKeyData();
    {
        Buffer k = AlignedBuffer(256, 10);
        g->key->algorithmId = kAes;
        std::memcpy(g->key->ivSeed, k.get() + 128, IV_SEED_SIZE);
        ScheduleAlgorithmKeys(kAes, k.get(), g->key->keySchedule);
    }

    g->container = g->root + "/work/volume.hv";
    VolumeCreationParams p;
    p.containerPath = g->container;
    p.size = kContainerSize;
    p.password = kPassword;
    p.algorithmId = kAes;
    p.quickFormat = TRUE;
    p.fileSystem = FILESYS_NONE; // only the device file is wanted, no drive file system
    if (const int rc = CreateSparseVolume(&p); rc != 0) {
        *why = "CreateSparseVolume answered " + std::to_string(rc);
        return false;
    }

    std::string error;
    if (!g->host.Start("marrowin.sys", "marrowin", &error)) {
        *why = error;
        return false;
    }
    const std::string disks = hv::locations::RunDir() + "/disks";
    if (!hv::files::IsMountPoint(disks)) {
        *why = "the host could not mount its disk files (FUSE refused): " + g->host.Log();
        return false;
    }
    g->control = CreateFile(MARROWIN_WIN32_DEVICE_NAME, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (g->control == INVALID_HANDLE_VALUE) {
        *why = "cannot open the driver: " + std::to_string(GetLastError());
        return false;
    }
    if (const int rc = MountContainer(g->container); rc != 0) {
        *why = "mount answered " + std::to_string(rc);
        return false;
    }
    g->mounted = true;

    const std::string devicePath = disks + "/MarrowinVolume" + static_cast<char>('A' + kDrive);
    g->device.fd = OpenTarget(devicePath, &g->device.direct);
    g->device.cacheFd = open(g->container.c_str(), O_RDONLY | O_CLOEXEC);
    g->device.cacheOffset = SECTOR_SIZE; // the volume's data follows the header sector
    g->device.readLabel = g->device.direct ? "O_DIRECT, container cache dropped" : "container cache dropped";
    g->device.writeLabel = g->device.direct ? "O_DIRECT, host writes buffered" : "host writes buffered";
    struct stat st{};
    if (g->device.fd < 0 || g->device.cacheFd < 0 || fstat(g->device.fd, &st) != 0) {
        *why = "cannot open the device file " + devicePath + ": " + strerror(errno);
        return false;
    }
    g->device.size = st.st_size / static_cast<off_t>(kSeqBlock) * static_cast<off_t>(kSeqBlock);

    g->plainPath = g->root + "/work/plain.bin";
    const int create = open(g->plainPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (create < 0 || ftruncate(create, kContainerSize) != 0) {
        *why = "cannot create the plain file: " + std::string(strerror(errno));
        return false;
    }
    close(create);
    // Opened as the host opens a container, so the two sides differ only by the device path.
    g->plain.fd = open(g->plainPath.c_str(), O_RDWR | O_CLOEXEC | O_DIRECT | O_DSYNC);
    g->plain.direct = g->plain.fd >= 0;
    if (g->plain.fd < 0) g->plain.fd = open(g->plainPath.c_str(), O_RDWR | O_CLOEXEC | O_DSYNC);
    g->plain.readLabel = g->plain.direct ? "O_DIRECT, as the host reads" : "cache dropped per block";
    g->plain.writeLabel = g->plain.direct ? "O_DIRECT|O_DSYNC, as the host writes" : "O_DSYNC, as the host writes";
    g->plain.cacheFd = open(g->plainPath.c_str(), O_RDONLY | O_CLOEXEC);
    g->plain.size = g->device.size;
    g->plainCached.fd = open(g->plainPath.c_str(), O_RDWR | O_CLOEXEC);
    g->plainCached.cacheFd = open(g->plainPath.c_str(), O_RDONLY | O_CLOEXEC);
    g->plainCached.readLabel = "page cache, dropped per block";
    g->plainCached.writeLabel = "page cache";
    g->plainCached.size = g->device.size;
    if (g->plain.fd < 0 || g->plain.cacheFd < 0 || g->plainCached.fd < 0 || g->plainCached.cacheFd < 0) {
        *why = "cannot open the plain file: " + std::string(strerror(errno));
        return false;
    }

    if (!Fill(g->device) || !Fill(g->plain)) {
        *why = "cannot fill the targets: " + std::string(strerror(errno));
        return false;
    }
    fdatasync(g->device.fd);
    fdatasync(g->device.cacheFd);
    fdatasync(g->plain.cacheFd);
    return true;
}

void CleanUp() {
    if (g->device.fd >= 0) close(g->device.fd);
    if (g->device.cacheFd >= 0) close(g->device.cacheFd);
    if (g->plain.fd >= 0) close(g->plain.fd);
    if (g->plain.cacheFd >= 0) close(g->plain.cacheFd);
    if (g->plainCached.fd >= 0) close(g->plainCached.fd);
    if (g->plainCached.cacheFd >= 0) close(g->plainCached.cacheFd);
    if (g->mounted && DismountContainer() != 0) fprintf(stderr, "dismount failed\n");
    if (g->control != INVALID_HANDLE_VALUE) CloseHandle(g->control);
    if (g->host.pid()) {
        const int code = g->host.Stop();
        if (code != 0) fprintf(stderr, "kernel-host ended with %d:\n%s\n", code, g->host.Log().c_str());
    }
    if (g->key) FreeKeyData(g->key);
    StopRandomPool();
    if (g->root.empty()) return;
    // Never descend into a FUSE mount the host left behind: detach it first.
    const std::string disks = g->root + "/run/disks";
    if (hv::files::IsMountPoint(disks)) umount2(disks.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(g->root, ec);
    if (ec) fprintf(stderr, "could not remove %s: %s\n", g->root.c_str(), ec.message().c_str());
}

void PrintRatio(const std::map<std::string, double>& rates, const char* label, const std::string& a,
                const std::string& b) {
    const auto x = rates.find(a);
    const auto y = rates.find(b);
    if (x == rates.end() || y == rates.end() || y->second <= 0) return;
    printf("%-34s %6.2fx  (%.0f / %.0f MB/s)\n", label, x->second / y->second, x->second / 1e6, y->second / 1e6);
}

void PrintGoal(const std::map<std::string, double>& rates, const char* label, const std::string& device,
               const std::string& plain, const std::string& pass) {
    const auto d = rates.find(device), p = rates.find(plain), c = rates.find(pass);
    if (d == rates.end() || p == rates.end() || c == rates.end()) return;
    const double bar = std::min(0.5 * p->second, 0.8 * c->second);
    printf("%s  %.0f MB/s against %.0f MB/s: %s\n", label, d->second / 1e6, bar / 1e6,
           d->second >= bar ? "met" : "missed");
}

} // namespace

int main(int argc, char** argv) {
    // The disk underneath varies from one second to the next on a shared machine: unless
    // asked otherwise, each case runs five times and the ratios are taken from the medians.
    std::vector<char*> args(argv, argv + argc);
    bool repetitions = false;
    for (char* a : args)
        repetitions = repetitions || strncmp(a, "--benchmark_repetitions", 23) == 0;
    char defaultRepetitions[] = "--benchmark_repetitions=5";
    char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
    if (!repetitions) {
        args.push_back(defaultRepetitions);
        args.push_back(aggregatesOnly);
    }
    args.push_back(nullptr);
    argc = static_cast<int>(args.size()) - 1;
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
        printf("mount_bench needs root and /dev/fuse (the kernel host serves the device file over FUSE); "
               "nothing measured\n");
        return 0;
    }
    Setup setup;
    g = &setup;
    std::string why;
    if (!Prepare(&why)) {
        fprintf(stderr, "mount_bench: %s\n", why.c_str());
        CleanUp();
        return 1;
    }

    benchmark::RegisterBenchmark("SeqRead/Device", SequentialRead, &g->device)->UseRealTime();
    benchmark::RegisterBenchmark("SeqRead/PlainFile", SequentialRead, &g->plain)->UseRealTime();
    benchmark::RegisterBenchmark("SeqRead/PlainFileCached", SequentialRead, &g->plainCached)->UseRealTime();
    benchmark::RegisterBenchmark("SeqRead/DecryptOnly", DecryptOnly, kSeqBlock)->UseRealTime();
    benchmark::RegisterBenchmark("SeqWrite/Device", SequentialWrite, &g->device)->UseRealTime();
    benchmark::RegisterBenchmark("SeqWrite/PlainFile", SequentialWrite, &g->plain)->UseRealTime();
    benchmark::RegisterBenchmark("SeqWrite/PlainFileCached", SequentialWrite, &g->plainCached)->UseRealTime();
    benchmark::RegisterBenchmark("SeqWrite/EncryptOnly", EncryptOnly, kSeqBlock)->UseRealTime();
    benchmark::RegisterBenchmark("RandRead4K/Device", RandomRead, &g->device)->UseRealTime();
    benchmark::RegisterBenchmark("RandRead4K/PlainFile", RandomRead, &g->plain)->UseRealTime();
    benchmark::RegisterBenchmark("RandRead4K/PlainFileCached", RandomRead, &g->plainCached)->UseRealTime();
    benchmark::RegisterBenchmark("RandRead4K/DecryptOnly", DecryptOnly, kRandomBlock)->UseRealTime();
    benchmark::RegisterBenchmark("RandWrite4K/Device", RandomWrite, &g->device)->UseRealTime();
    benchmark::RegisterBenchmark("RandWrite4K/PlainFile", RandomWrite, &g->plain)->UseRealTime();
    benchmark::RegisterBenchmark("RandWrite4K/PlainFileCached", RandomWrite, &g->plainCached)->UseRealTime();
    benchmark::RegisterBenchmark("RandWrite4K/EncryptOnly", EncryptOnly, kRandomBlock)->UseRealTime();

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // Wall-clock rates: the device's time is spent mostly in the host process, which the
    // benchmark's CPU time would not see.
    const auto& r = reporter.rates;
    printf("\nMB/s (10^6 bytes per second of wall-clock time; medians where repeated):\n");
    for (const auto& [name, rate] : r)
        printf("  %-26s %10.1f\n", name.c_str(), rate / 1e6);
    printf("\nRatios:\n");
    PrintRatio(r, "seq read   device / plain file", "SeqRead/Device", "SeqRead/PlainFile");
    PrintRatio(r, "seq read   device / decrypt alone", "SeqRead/Device", "SeqRead/DecryptOnly");
    PrintRatio(r, "seq write  device / plain file", "SeqWrite/Device", "SeqWrite/PlainFile");
    PrintRatio(r, "seq write  device / encrypt alone", "SeqWrite/Device", "SeqWrite/EncryptOnly");
    PrintRatio(r, "rand read  device / plain file", "RandRead4K/Device", "RandRead4K/PlainFile");
    PrintRatio(r, "rand write device / plain file", "RandWrite4K/Device", "RandWrite4K/PlainFile");
    PrintRatio(r, "seq read   device / cached plain", "SeqRead/Device", "SeqRead/PlainFileCached");
    PrintRatio(r, "seq write  device / cached plain", "SeqWrite/Device", "SeqWrite/PlainFileCached");
    printf("\nGoal (sequential, at least the lower of 0.5x the plain file and 0.8x the sector pass):\n");
    PrintGoal(r, "seq read ", "SeqRead/Device", "SeqRead/PlainFile", "SeqRead/DecryptOnly");
    PrintGoal(r, "seq write", "SeqWrite/Device", "SeqWrite/PlainFile", "SeqWrite/EncryptOnly");
    benchmark::Shutdown();
    CleanUp();
    return 0;
}
